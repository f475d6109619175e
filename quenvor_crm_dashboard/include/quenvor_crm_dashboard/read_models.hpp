// Records the site pages read whole (a sites-table row, the managed-profile card's data) and
// small pure helpers that present or judge deployment data.
//
// Declared once with the JSON layer (JSON answer and CBOR hydration form, same keys, absent
// values as null). Plain value types; the functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/gateway.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"
#include "quenvor_crm_shared/deployments.hpp"
#include "quenvor_crm_shared/models.hpp"

namespace quenvor_crm_dashboard::read_models {

namespace json = quenvor_base::json;
namespace deployments = quenvor_crm_shared::deployments;

struct SiteTableRow {
  std::int64_t site_id = 0;
  std::int64_t customer_id = 0;
  std::string name;
  std::optional<std::string> address;
  std::string monitor_status;        // "n/a" when the site has none
  std::string monitor_status_color;  // "#rrggbb"
  std::optional<std::string> last_seen_at;
  std::optional<float> current_export_limit_w;
  std::optional<float> max_export_limit_w;  // always filled by the sites table
  bool export_limit_exceeded = false;
};

struct ManagedProfileSiteData {
  std::vector<deployments::ProfileRevision> revisions;
  std::optional<deployments::ManagedDeploymentEntitlement> entitlement;
  std::vector<deployments::DeploymentIntentSummary> intents;
  std::vector<deployments::ProfileDeploymentEvent> events;
  std::string actor_role;
  std::optional<deployments::ManagedNodeDeploymentProjection> projection;
  std::optional<std::string> projection_error;
};

const json::RecordSpec<SiteTableRow>& json_spec(json::Tag<SiteTableRow>);
const json::RecordSpec<ManagedProfileSiteData>& json_spec(json::Tag<ManagedProfileSiteData>);

// One row per site in site order: status and colour from the site, current limit from the
// site's first summary, maximum from the summary, else the site, else 0; exceeded when the
// summary says so or the current limit lies strictly above the maximum.
std::vector<SiteTableRow> site_table_rows(const std::vector<quenvor_crm_shared::models::Site>& sites,
                                          const std::vector<model::SiteTelemetrySummary>& summaries);

// A known state code with '_' as ' ' ("rolled back"); anything else "unknown (<code>)".
std::string deployment_state_label(std::string_view state);

// True when enabled and `now_unix` lies within the (inclusive, whole-second) bounds; an
// unreadable bound makes it false.
bool entitlement_is_effective(const deployments::ManagedDeploymentEntitlement& e, std::int64_t now_unix);

// The no-active hash: what a node without a managed profile reports as its active hash.
inline constexpr std::string_view kNoActiveProfileHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The dashboard's checks of a deploy button against the site's revisions and the node's
// projection, in their fixed order. Returns the request to send (its `intent_id` left empty for
// the caller to draw), or the first failed check's error (status 404 or 409).
[[nodiscard]] std::expected<deployments::CreateDeploymentIntentRequest, gateway::DashboardGatewayError>
plan_profile_deployment(const std::vector<deployments::ProfileRevision>& revisions,
                        const deployments::ManagedNodeDeploymentProjection& projection,
                        std::string_view target_revision_id);

// "4600 W / 5000 W"; an absent current limit is "n/a", an absent maximum "0 W".
std::string format_export_limit_pair(std::optional<float> current, std::optional<float> maximum);

}  // namespace quenvor_crm_dashboard::read_models
