// The dashboard's pages and form widgets as pure functions of their data: each writes its
// markup through the one HTML writer (every value escaped, markup only from constants) and
// loads nothing. The server's page renderer runs the loaders and calls these. Safe from any
// thread (each call uses only its own writer).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_crm_dashboard/html.hpp"
#include "quenvor_crm_dashboard/read_models.hpp"
#include "quenvor_crm_dashboard/route.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"
#include "quenvor_crm_shared/deployments.hpp"
#include "quenvor_crm_shared/models.hpp"

namespace quenvor_crm_dashboard::components {

namespace models = quenvor_crm_shared::models;
namespace deployments = quenvor_crm_shared::deployments;
using html::Writer;
using Children = std::function<void(Writer&)>;

// ---- Form widgets -----------------------------------------------------------------------
struct FormInputProps {
  std::string label, name, input_type;
  bool required = false;
  std::string value, placeholder, step;
};
void form_input(Writer& w, const FormInputProps& p);
void form_select(Writer& w, std::string_view label, std::string_view name, const Children& children);
void form_textarea(Writer& w, std::string_view label, std::string_view name, std::string_view value);
// One option per value, `selected` on the one equal to `current` byte for byte.
void fixed_options(Writer& w, const std::vector<std::string_view>& values, std::string_view current);
// An option whose text differs from its value.
void option(Writer& w, std::string_view value, std::string_view text, bool selected);
void hidden_input(Writer& w, std::string_view name, std::string_view value);
struct CrudFormPageProps {
  std::string title;
  Route back_route;
  std::optional<std::string> error;
  std::string form_action, submit_text;
};
void crud_form_page(Writer& w, const CrudFormPageProps& p, const Children& children);

// ---- Layout and plain pages ------------------------------------------------------------
void login(Writer& w);
// The navigation of a signed-in user ("Users" only for the role "admin"), then `page` in main.
void nav_layout(Writer& w, RouteKind current, std::string_view role, const Children& page);
void home(Writer& w, const model::OverviewSummary& s);
void users_page(Writer& w, const std::vector<models::User>& users, const std::optional<std::string>& error);
struct AuditFilters {
  std::optional<std::string> resource_type, actor, action, from, to;
};
// `rows` are those loaded; the page applies the filters itself. With `load_error` (the code of
// a failed load) the banner of that code stands in place of the count and the rows.
void audit_page(Writer& w, std::vector<model::AuditLogRow> rows, const AuditFilters& f,
                const std::optional<std::string>& load_error);
void profile_revision_detail(Writer& w, std::int64_t site_id, const deployments::ProfileRevisionDetail* rev);
void profile_revision_diff(Writer& w, std::int64_t site_id, const deployments::ProfileRevisionDiff* diff);
// The compact JSON of a diff value, "unset" when absent or null.
std::string diff_value(const std::optional<quenvor_base::json::Value>& v);

// ---- Site pages -------------------------------------------------------------------------
void not_found(Writer& w, std::string_view sentence);
void site_detail(Writer& w, const models::Site& site, const std::vector<models::Device>& devices,
                 const std::vector<models::Monitor>& monitors,
                 const std::optional<model::SiteTelemetrySummary>& summary,
                 const read_models::ManagedProfileSiteData* managed, std::int64_t now_unix);
void managed_profile_card(Writer& w, const read_models::ManagedProfileSiteData& data, std::int64_t site_id,
                          std::int64_t now_unix);
// The fleet's sites as cards (with their monitors, latest reading and actions) or, for `view`
// exactly "table", as the table of `rows`; with `customer_id`, only that customer's sites and
// rows. Monitors and summaries are matched to the sites by site id.
struct SitesPageData {
  std::vector<models::Site> sites;
  std::vector<models::Monitor> monitors;
  std::vector<model::SiteTelemetrySummary> summaries;
  std::vector<read_models::SiteTableRow> rows;
};
void sites_page(Writer& w, const SitesPageData& data, std::optional<std::int64_t> customer_id,
                const std::optional<std::string>& view);
void new_site(Writer& w, std::optional<std::int64_t> customer_id, const std::optional<std::string>& error);
void edit_site(Writer& w, const models::Site& site, const std::optional<std::string>& error);
void new_customer(Writer& w, const std::optional<std::string>& error);
void edit_customer(Writer& w, const models::Customer& c, const std::optional<std::string>& error);
void customers_page(Writer& w, const std::vector<models::Customer>& customers);
// `sites` empty when their read failed.
void customer_detail(Writer& w, const models::Customer& c, const std::vector<models::Site>& sites);
void devices_page(Writer& w, std::int64_t site_id, const std::vector<models::Device>& devices);
void new_device(Writer& w, std::int64_t site_id, const std::optional<std::string>& error);
void edit_device(Writer& w, std::int64_t site_id, const models::Device& d, const std::optional<std::string>& error);
void monitors_page(Writer& w, const std::vector<models::Monitor>& monitors);
void monitor_detail(Writer& w, const models::Monitor& m);

// "5000", "2500.5": the shortest text that reads back to the same float; "0" when absent.
std::string float_text(std::optional<float> v);

}  // namespace quenvor_crm_dashboard::components
