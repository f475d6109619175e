/*
 * Holds the rules for deploying profiles to managed nodes: who may reach a site, which event may
 * follow which, what a node's report must contain, and what a monitor's stored events add up to.
 * The current state is not read from a stored column; project_monitor replays the events of the
 * monitor's intents in sequence order and derives the active and staged profiles from them.
 * read_projection joins that replay to the site's single enabled monitor, found by managed_target.
 * Database failures and refusals both travel back as GatewayError values.
 */
#include "quenvor_crm_gateway/deployments/service.hpp"

#include <map>
#include <set>

#include "errors.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_crm_gateway::deployments {

namespace {

// "/" before each key, "~" as "~0" and "/" as "~1".
std::string pointer_step(std::string_view base, std::string_view key) {
  // A base of "/" stands for the root and is dropped, so "/" plus "a/b" gives "/a~1b" and not
  // "//a~1b".
  std::string out(base == "/" ? "" : base);
  out += '/';
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Recurses while both sides are objects; at any other pair it records one change for the whole
// value, so an array that differs in one element is reported entire. A null pointer means that the
// key is absent on that side.
void collect_changes(const std::string& path, const json::Value* from, const json::Value* to,
                     std::vector<dep::ProfileFieldChange>& out) {
  if (from != nullptr && to != nullptr && from->is_object() && to->is_object()) {
    // The sorted union of both key sets visits each key once and gives the changes a stable order,
    // whatever order the objects keep.
    std::set<std::string, std::less<>> keys;
    for (const auto& [k, v] : from->as_object()) keys.insert(k);
    for (const auto& [k, v] : to->as_object()) keys.insert(k);
    for (const std::string& k : keys) collect_changes(pointer_step(path, k), from->find(k), to->find(k), out);
    return;
  }
  if (from != nullptr && to != nullptr && *from == *to) return;
  dep::ProfileFieldChange change;
  change.path = path;
  // JSON null is recorded like an absent key: going from null to 5 leaves before unset and sets
  // after to 5.
  if (from != nullptr && !from->is_null()) change.before = *from;
  if (to != nullptr && !to->is_null()) change.after = *to;
  out.push_back(std::move(change));
}

// The caller must have checked that text holds a value, since it is dereferenced at once. Text
// that does not parse gives nullopt.
std::optional<std::int64_t> bound_unix(const std::optional<std::string>& text) {
  auto t = quenvor_base::time::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return quenvor_base::time::unix_seconds(*t);
}

}  // namespace

// Uppercase digits are refused, so accepted hashes can be compared as plain strings.
bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A user tied to a customer gets the same not_found for another customer's site as for a missing
// or archived one, so the answer does not reveal that the site exists. A user without a tenant
// customer passes for every unarchived site.
store::GwResult<void> ensure_site_access(store::Sql& sql, const auth::AuthenticatedUser& user, std::int64_t site_id) {
  auto row = sql.query_row("SELECT customer_id FROM sites WHERE id = ?1 AND archived_at IS NULL", store::args(site_id));
  if (!row) return std::unexpected(db(std::move(row.error())));
  if (!*row) return std::unexpected(store::GatewayError::not_found());
  if (user.tenant_customer_id && (*row)->try_integer(0) != user.tenant_customer_id) {
    return std::unexpected(store::GatewayError::not_found());
  }
  return {};
}

// States without an entry of their own, such as succeeded or rolled_back, are final: nothing may
// follow them. Repeating a state is refused too, as no set contains its own key.
bool legal_transition(std::string_view from, std::string_view to) {
  static const std::map<std::string_view, std::set<std::string_view>> kAllowed = {
      {"received", {"staged", "staged_only", "rejected", "failed"}},
      {"staged", {"applying", "staged_only", "failed"}},
      {"applying", {"verifying", "rolling_back", "failed"}},
      {"verifying", {"succeeded", "rolling_back", "failed"}},
      {"rolling_back", {"rolled_back", "failed"}},
  };
  auto it = kAllowed.find(from);
  return it != kAllowed.end() && it->second.contains(to);
}

// These are exactly the states that have an entry in legal_transition; a state added there with
// successors belongs here as well.
bool in_flight(std::string_view t) {
  return t == "received" || t == "staged" || t == "applying" || t == "verifying" || t == "rolling_back";
}

// The texts must match the spellings that legal_transition and project_monitor compare against.
// The switch has no default, which lets a compiler warn when a new enumerator is not handled.
std::string_view event_type_text(dep::NodeDeploymentEventType type) {
  switch (type) {
    case dep::NodeDeploymentEventType::Rejected: return "rejected";
    case dep::NodeDeploymentEventType::Staged: return "staged";
    case dep::NodeDeploymentEventType::StagedOnly: return "staged_only";
    case dep::NodeDeploymentEventType::Applying: return "applying";
    case dep::NodeDeploymentEventType::Verifying: return "verifying";
    case dep::NodeDeploymentEventType::Succeeded: return "succeeded";
    case dep::NodeDeploymentEventType::Failed: return "failed";
    case dep::NodeDeploymentEventType::RollingBack: return "rolling_back";
    case dep::NodeDeploymentEventType::RolledBack: return "rolled_back";
  }
  return "";
}

// Ties the reported hash to the signed payload: staging through success must name the new profile,
// while rolled_back must name the profile that was expected to be active before. Rejected, failed
// and rolling_back events pass without a hash check.
store::GwResult<void> validate_event_integrity(const dep::NodeDeploymentEventReport& report,
                                               const dep::DeploymentIntentPayload& payload) {
  using T = dep::NodeDeploymentEventType;
  const std::string* wanted = nullptr;
  switch (report.event_type) {
    case T::Staged:
    case T::StagedOnly:
    case T::Applying:
    case T::Verifying:
    case T::Succeeded: wanted = &payload.profile_sha256; break;
    case T::RolledBack: wanted = &payload.expected_active_profile_sha256; break;
    case T::Rejected:
    case T::Failed:
    case T::RollingBack: return {};
  }
  // For the checked events a missing hash is refused just like a wrong one.
  if (!report.reported_profile_sha256 || *report.reported_profile_sha256 != *wanted) {
    return std::unexpected(
        store::GatewayError::invalid_request("reported profile hash does not match the authorized deployment outcome"));
  }
  return {};
}

store::GwResult<void> validate_event_report(const dep::NodeDeploymentEventReport& report) {
  auto refuse = [](std::string m) -> store::GwResult<void> {
    return std::unexpected(store::GatewayError::invalid_request(std::move(m)));
  };
  if (!dep::canonical_uuid(report.event_id)) return refuse("event_id must be a canonical UUIDv7");
  if (report.reported_profile_sha256 && !lower_hex(*report.reported_profile_sha256, 64)) {
    return refuse("reported_profile_sha256 must be lowercase SHA-256");
  }
  const bool wants_code = report.event_type == dep::NodeDeploymentEventType::Rejected ||
                          report.event_type == dep::NodeDeploymentEventType::Failed;
  // Comparing the two flags catches both mistakes: a rejected or failed event without a code, and
  // any other event that carries one.
  bool code_ok = report.failure_code.has_value() == wants_code;
  if (code_ok && report.failure_code) {
    const std::string& c = *report.failure_code;
    code_ok = !c.empty() && c.size() <= 64;
    for (char ch : c) code_ok = code_ok && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
  }
  if (!code_ok) {
    return refuse(
        "failure_code must be a 1..=64 byte lowercase code and is required only for rejected or failed events");
  }
  // The limit applies to the serialized JSON, so quotes, braces and escapes count towards it.
  if (report.detail && json::to_string(*report.detail).size() > kEventDetailMaxBytes) {
    return refuse("deployment event detail exceeds 4096 bytes");
  }
  return {};
}

std::vector<dep::ProfileFieldChange> profile_changes(const json::Value& from, const json::Value& to) {
  std::vector<dep::ProfileFieldChange> out;
  collect_changes("/", &from, &to, out);
  return out;
}

// Both bounds are inclusive: with 100 to 200, the seconds 100 and 200 are in force, 99 and 201 are
// not. An absent bound leaves that side open, but one that cannot be parsed denies the
// entitlement.
bool entitlement_in_force(const dep::ManagedDeploymentEntitlement& e, std::int64_t now_unix) {
  if (!e.enabled) return false;
  if (e.valid_from) {
    auto from = bound_unix(e.valid_from);
    if (!from || now_unix < *from) return false;
  }
  if (e.valid_until) {
    auto until = bound_unix(e.valid_until);
    if (!until || now_unix > *until) return false;
  }
  return true;
}

// The row order carries the logic: sequence order lets later intents override earlier ones, and
// event id order makes an intent's last row its latest event. The inner join on events leaves out
// an intent that has none.
store::GwResult<NodeProjection> project_monitor(store::Sql& sql, std::int64_t monitor_id) {
  auto rows = sql.query(
      "SELECT i.id, i.sequence, i.profile_revision_id, r.profile_sha256, e.event_type "
      "FROM profile_deployment_intents i "
      "JOIN installation_profile_revisions r ON r.id = i.profile_revision_id "
      "JOIN profile_deployment_events e ON e.intent_id = i.id "
      "WHERE i.monitor_id = ?1 ORDER BY i.sequence ASC, e.id ASC",
      store::args(monitor_id));
  if (!rows) return std::unexpected(db(std::move(rows.error())));
  NodeProjection p;
  p.active.state = dep::ManagedProfileActivationState::Bootstrap;
  p.active.profile_sha256 = std::string(dep::kNoActiveProfileSha256);
  // One intent at a time: its history ends at its latest event.
  struct History {
    std::string id;
    std::uint64_t sequence = 0;
    std::string revision_id;
    std::string sha;
    std::string latest;
    bool started_applying = false;
  };
  // Folds one finished history into the projection. Outcomes not named here, such as rejected,
  // rolled_back or a failure before applying began, leave the earlier active and staged profiles
  // standing.
  auto settle = [&p](const History& h) {
    dep::ManagedStagedProfileProjection staged{h.id, h.sequence, h.revision_id, h.sha};
    if (h.latest == "succeeded") {
      p.active = {dep::ManagedProfileActivationState::Active, h.id, h.sequence, h.revision_id, h.sha};
      p.staged_only.reset();
    } else if (h.latest == "staged_only") {
      p.staged_only = staged;
    } else if ((h.latest == "failed" || h.latest == "expired") && h.started_applying) {
      // The node may have changed its profile part way: no trustworthy baseline.
      p.active = dep::ManagedActiveProfileProjection{dep::ManagedProfileActivationState::Unknown, {}, {}, {}, {}};
      p.staged_only.reset();
    }
  };
  std::optional<History> current;
  for (const store::Row& row : *rows) {
    auto id = row.text(0);
    auto seq = row.integer(1);
    auto rev = row.text(2);
    auto sha = row.text(3);
    auto type = row.text(4);
    if (!id || !seq || !rev || !sha || !type)
      return std::unexpected(store::GatewayError::internal("unreadable deployment row"));
    // A change of id closes the previous history, so an intent's rows must arrive next to each
    // other.
    if (!current || current->id != *id) {
      if (current) settle(*current);
      current = History{*id, static_cast<std::uint64_t>(*seq), *rev, *sha, {}, false};
    }
    current->latest = *type;
    // The flag stays set once raised. Staged, applying, failed therefore ends as Unknown, while
    // staged, failed keeps the earlier active profile.
    if (*type == "applying" || *type == "verifying" || *type == "rolling_back") current->started_applying = true;
  }
  // No id change follows the last intent, so it has to be settled after the loop.
  if (current) settle(*current);
  return p;
}

// Demands exactly one enabled, unarchived monitor. Zero or several is a conflict, because picking
// one could aim a deployment at the wrong node.
store::GwResult<ManagedTarget> managed_target(store::Sql& sql, std::int64_t site_id) {
  auto rows = sql.query(
      "SELECT m.id, m.node_id, s.managed_installation_id FROM monitors m JOIN sites s ON s.id = m.site_id "
      "WHERE m.site_id = ?1 AND m.enabled = 1 AND m.archived_at IS NULL ORDER BY m.id",
      store::args(site_id));
  if (!rows) return std::unexpected(db(std::move(rows.error())));
  if (rows->empty()) return std::unexpected(store::GatewayError::conflict("site has no enabled managed monitor"));
  if (rows->size() > 1)
    return std::unexpected(store::GatewayError::conflict("site has ambiguous enabled managed monitors"));
  const store::Row& r = rows->front();
  ManagedTarget t;
  t.monitor_id = r.try_integer(0).value_or(0);
  t.node_id = r.try_text(1).value_or("");
  t.installation_id = r.try_text(2).value_or("");
  if (!dep::canonical_uuid(t.installation_id)) {
    return std::unexpected(store::GatewayError::conflict("site has no managed installation id"));
  }
  if (!dep::canonical_uuid(t.node_id))
    return std::unexpected(store::GatewayError::conflict("managed monitor has no node id"));
  return t;
}

// The history belongs to the monitor, not the site: once another monitor is the enabled one, the
// projection is built from that monitor's intents.
store::GwResult<dep::ManagedNodeDeploymentProjection> read_projection(store::Sql& sql, std::int64_t site_id) {
  auto target = managed_target(sql, site_id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto node = project_monitor(sql, target->monitor_id);
  if (!node) return std::unexpected(std::move(node.error()));
  return dep::ManagedNodeDeploymentProjection{site_id,         target->monitor_id,      target->installation_id,
                                              target->node_id, std::move(node->active), std::move(node->staged_only)};
}

}  // namespace quenvor_crm_gateway::deployments
