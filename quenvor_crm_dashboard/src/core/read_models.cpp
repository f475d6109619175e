/*
 * Shapes site, telemetry and deployment data into what the dashboard displays, and checks a
 * profile deployment before it is requested. Table rows are built by joining sites with their
 * telemetry summaries, and two JSON specs name the fields of the page data. Small helpers turn
 * states, validity periods and watt values into labels, yes/no answers and text. The planner walks
 * through a fixed series of checks and returns either a filled request or the first error. The
 * functions share no changing state; results depend on the arguments, including the current time,
 * which the caller supplies.
 */
#include "quenvor_crm_dashboard/read_models.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "quenvor_base/time.hpp"

namespace quenvor_crm_dashboard::read_models {

// The spec is built on the first call and lives until the program ends, so the returned reference
// stays valid. The quoted names are the JSON keys: changing one changes the data format, even if
// the member keeps its name.
const json::RecordSpec<SiteTableRow>& json_spec(json::Tag<SiteTableRow>) {
  using T = SiteTableRow;
  static const auto spec = json::record<T>(
      "SiteTableRow",
      {json::field<&T::site_id>("site_id"), json::field<&T::customer_id>("customer_id"), json::field<&T::name>("name"),
       json::field<&T::address>("address"), json::field<&T::monitor_status>("monitor_status"),
       json::field<&T::monitor_status_color>("monitor_status_color"), json::field<&T::last_seen_at>("last_seen_at"),
       json::field<&T::current_export_limit_w>("current_export_limit_w"),
       json::field<&T::max_export_limit_w>("max_export_limit_w"),
       json::field<&T::export_limit_exceeded>("export_limit_exceeded")});
  return spec;
}

const json::RecordSpec<ManagedProfileSiteData>& json_spec(json::Tag<ManagedProfileSiteData>) {
  using T = ManagedProfileSiteData;
  static const auto spec = json::record<T>(
      "ManagedProfileSiteData", {json::field<&T::revisions>("revisions"), json::field<&T::entitlement>("entitlement"),
                                 json::field<&T::intents>("intents"), json::field<&T::events>("events"),
                                 json::field<&T::actor_role>("actor_role"), json::field<&T::projection>("projection"),
                                 json::field<&T::projection_error>("projection_error")});
  return spec;
}

// Returns exactly one row per site, in the order of `sites`. Summaries for unlisted sites are
// ignored, and a site without a summary still gets a row, built from its own fields.
std::vector<SiteTableRow> site_table_rows(const std::vector<quenvor_crm_shared::models::Site>& sites,
                                          const std::vector<model::SiteTelemetrySummary>& summaries) {
  std::vector<SiteTableRow> rows;
  rows.reserve(sites.size());
  for (const auto& site : sites) {
    const model::SiteTelemetrySummary* summary = nullptr;
    // The first summary with a matching site id wins. `summary` points into the caller's vector
    // and stays null when none matches.
    for (const auto& s : summaries) {
      if (s.site_id == site.id) {
        summary = &s;
        break;
      }
    }
    SiteTableRow r;
    r.site_id = site.id;
    r.customer_id = site.customer_id;
    r.name = site.name;
    r.address = site.address;
    r.last_seen_at = site.last_seen_at;
    // No status gives "n/a"; an unrecognised status keeps its own text. Both get the colour
    // kColorOther.
    if (!site.monitor_status) {
      r.monitor_status = "n/a";
      r.monitor_status_color = model::kColorOther;
    } else {
      const std::string& st = *site.monitor_status;
      r.monitor_status = st;
      r.monitor_status_color = st == "online"    ? model::kColorOnline
                               : st == "stale"   ? model::kColorStale
                               : st == "offline" ? model::kColorOffline
                                                 : model::kColorOther;
    }
    if (summary) r.current_export_limit_w = summary->export_limit_w;
    // The telemetry maximum takes precedence over the site's own, and 0 applies when neither
    // exists. With no telemetry maximum and a site value of 5000, the row shows 5000.
    float maximum = 0;
    if (summary && summary->max_export_limit_w) maximum = *summary->max_export_limit_w;
    else if (site.max_export_limit_w) maximum = *site.max_export_limit_w;
    r.max_export_limit_w = maximum;
    // Either the summary's flag or the comparison is enough. Equal values do not count as
    // exceeded, but with no maximum known the bound is 0, so a current limit of 10 W is marked.
    r.export_limit_exceeded = (summary && summary->export_limit_exceeded) ||
                              (r.current_export_limit_w && *r.current_export_limit_w > maximum);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Known states have their underscores replaced, so "rolled_back" becomes "rolled back". Others are
// kept visible: "paused" becomes "unknown (paused)".
std::string deployment_state_label(std::string_view state) {
  // Keep the size equal to the number of entries. A spare slot would hold an empty view, and an
  // empty state would then match it and yield an empty label.
  static constexpr std::array<std::string_view, 13> kKnown{
      "issued",    "staged",    "failed",    "expired",     "received",    "rejected",    "applying",
      "cancelled", "verifying", "succeeded", "staged_only", "rolled_back", "rolling_back"};
  for (auto k : kKnown) {
    if (k != state) continue;
    std::string out(state);
    for (auto& c : out)
      if (c == '_') c = ' ';
    return out;
  }
  return "unknown (" + std::string(state) + ")";
}

// Both ends of the period are inclusive and a missing end is unbounded. With valid_until at second
// 100, 100 is still effective and 101 is not. A date that cannot be parsed makes the entitlement
// ineffective.
bool entitlement_is_effective(const deployments::ManagedDeploymentEntitlement& e, std::int64_t now_unix) {
  if (!e.enabled) return false;
  if (e.valid_from) {
    auto t = quenvor_base::time::parse_rfc3339(*e.valid_from);
    if (!t || quenvor_base::time::unix_seconds(*t) > now_unix) return false;
  }
  if (e.valid_until) {
    auto t = quenvor_base::time::parse_rfc3339(*e.valid_until);
    if (!t || now_unix > quenvor_base::time::unix_seconds(*t)) return false;
  }
  return true;
}

namespace {
std::string watts(float v) {
  // The largest float has 39 digits before the point; with sign, " W" and terminator that is 43
  // bytes, so nothing is cut off.
  char buf[64];
  // "%.0f" rounds half to even in the default rounding mode and keeps "-0".
  std::snprintf(buf, sizeof buf, "%.0f W", static_cast<double>(v));
  return buf;
}
}  // namespace

// The two sides treat a missing value differently: with neither present the text is "n/a / 0 W".
std::string format_export_limit_pair(std::optional<float> current, std::optional<float> maximum) {
  return (current ? watts(*current) : std::string("n/a")) + " / " + watts(maximum.value_or(0.0f));
}

}  // namespace quenvor_crm_dashboard::read_models

namespace quenvor_crm_dashboard::read_models {

namespace {

gateway::DashboardGatewayError contract(std::string code, std::string message, std::uint16_t status = 409) {
  return {std::move(code), std::move(message), status};
}

}  // namespace

// The checks run from the target to the node's active state, and the first failure is returned.
// The order matters, because later steps dereference optionals that earlier ones have proved
// present.
std::expected<deployments::CreateDeploymentIntentRequest, gateway::DashboardGatewayError> plan_profile_deployment(
    const std::vector<deployments::ProfileRevision>& revisions,
    const deployments::ManagedNodeDeploymentProjection& projection, std::string_view target_revision_id) {
  using State = deployments::ManagedProfileActivationState;
  const deployments::ProfileRevision* target = nullptr;
  for (const auto& r : revisions) {
    if (r.id == target_revision_id) {
      target = &r;
      break;
    }
  }
  if (!target) {
    return std::unexpected(
        contract("profile_revision_not_found", "target profile revision was not found for this site", 404));
  }
  if (!target->approved_at) {
    return std::unexpected(contract("profile_revision_not_approved", "target profile revision is not approved"));
  }
  const auto& active = projection.active;
  if (active.state == State::Unmanaged || active.state == State::Unknown) {
    return std::unexpected(
        contract("managed_profile_baseline_unavailable", "node has no trustworthy managed active-profile baseline"));
  }
  // Past the previous check, any state other than Active is handled as a node with no active
  // profile yet, which must report kNoActiveProfileHash.
  const bool is_active = active.state == State::Active;
  if (is_active && !active.profile_revision_id) {
    return std::unexpected(contract("managed_profile_projection_invalid", "active projection has no revision id"));
  }
  if (!active.profile_sha256) {
    return std::unexpected(
        contract("managed_profile_projection_invalid", "managed active projection has no profile hash"));
  }
  if (!is_active && *active.profile_sha256 != kNoActiveProfileHash) {
    return std::unexpected(
        contract("managed_profile_projection_invalid", "bootstrap projection does not use the no-active hash"));
  }
  deployments::CreateDeploymentIntentRequest req;
  req.monitor_id = projection.monitor_id;
  req.target_revision_id = target->id;
  // Carries the hash this plan was based on, so the request states which active profile it
  // assumes.
  req.expected_active_profile_sha256 = *active.profile_sha256;
  req.direction = deployments::DeploymentDirection::Upgrade;
  if (is_active) {
    const deployments::ProfileRevision* current = nullptr;
    for (const auto& r : revisions) {
      // Id and hash must both match; a known id with a different hash is rejected below as an
      // invalid projection.
      if (r.id == *active.profile_revision_id && r.profile_sha256 == *active.profile_sha256) {
        current = &r;
        break;
      }
    }
    if (!current) {
      return std::unexpected(
          contract("managed_profile_projection_invalid", "active projection does not match site revision metadata"));
    }
    if (current->revision_ordinal == target->revision_ordinal) {
      return std::unexpected(contract("managed_profile_target_is_active", "target revision is already active"));
    }
    req.expected_active_revision_id = current->id;
    // Ordinals decide the direction: from 5 to 3 is a downgrade, from 3 to 5 an upgrade. A node
    // without an active profile skips this block and keeps Upgrade.
    if (target->revision_ordinal < current->revision_ordinal)
      req.direction = deployments::DeploymentDirection::Downgrade;
  }
  return req;
}

}  // namespace quenvor_crm_dashboard::read_models
