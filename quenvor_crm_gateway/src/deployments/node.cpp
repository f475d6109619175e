// What a site's monitor agent calls for its node: claiming the next signed bundle and
// reporting the node's deployment events; and the operators' projection of the node. Each
// call's authentication, checks and writes are one database closure.
#include "common.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/deployments/expiry.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_crm_shared/deployment_verify.hpp"
#include "quenvor_types/installation_profile.hpp"

namespace quenvor_crm_gateway::deployments {

namespace {

namespace log = quenvor_base::log;
using quenvor_types::installation_profile::InstallationProfile;

// The log target passed with the error entry for a stored bundle that failed verification.
constexpr std::string_view kTarget = "quenvor_crm_gateway::routes::node_deployments";

// A monitor call refused before anything was written.
struct MonitorRefusal {
  // HTTP status of the answer: 401 when the token matches no monitor, 403 when the monitor is
  // known but disabled.
  int status;
  // These views are read by the route coroutine after the database closure has returned, so they
  // must point at text that outlives it. The refusals built in authenticate use string literals.
  std::string_view code;
  std::string_view message;
};

// Empty means the monitor may go on. `out` is written just in that case, so callers must return on
// a refusal before they use the monitor. The refusal is an ordinary value rather than a
// GatewayError, which lets the routes answer with its exact status, code and message.
std::optional<MonitorRefusal> authenticate(store::Sql& sql, const std::string& key, monitors::KeyedMonitor& out) {
  auto found = monitors::authenticate_monitor_token(sql, key);
  if (!found) return MonitorRefusal{401, "unauthorized", "Invalid monitor credentials"};
  // Tested after the lookup, so a disabled monitor with a matching token gets 403 and an unknown
  // token gets 401.
  if (!found->enabled) return MonitorRefusal{403, "monitor_disabled", "disabled"};
  out = *found;
  return std::nullopt;
}

// The key that must have signed `intent`: this gateway's own while it is not revoked, or
// another key of the trust domain whose latest event trusts it. None when nothing trusts it.
store::GwResult<std::optional<dep::TrustedDeploymentKey>> trusted_key(store::Sql& sql, const Context& ctx,
                                                                      const dep::SignedDeploymentIntent& intent) {
  const std::string& domain = ctx.state->trust_domain_id;
  // Latest means the last row inserted for this key, by descending id. The event's effective_at is
  // not consulted, so a later row takes over as soon as it is stored.
  auto row = sql.query_row(
      "SELECT event_type, public_key_base64url FROM deployment_signing_key_events "
      "WHERE trust_domain_id = ?1 AND key_id = ?2 ORDER BY id DESC LIMIT 1",
      store::args(domain, intent.key_id));
  if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
  // Stays empty when the key has no event at all, which the steps below treat differently from a
  // revocation.
  const std::optional<std::string> latest = *row ? (*row)->try_text(0) : std::nullopt;
  // This must come before the test for the gateway's own key, or a revoked signer of this gateway
  // would still verify its old intents. An event type other than "revoked", including "retired",
  // goes on to the steps below.
  if (latest == "revoked") return std::optional<dep::TrustedDeploymentKey>{};
  // The gateway's own key needs no event row: the key in memory is used, not the text from the
  // table.
  if (ctx.signer && intent.key_id == ctx.signer->key_id()) {
    return dep::TrustedDeploymentKey{domain, ctx.signer->key_id(), ctx.signer->public_key()};
  }
  if (!latest) return std::optional<dep::TrustedDeploymentKey>{};
  auto raw = quenvor_base::base64::decode_url((*row)->try_text(1).value_or(""));
  // A stored key text that does not decode counts as no key, so the caller sees an untrusted key
  // and not a database error.
  if (!raw) return std::optional<dep::TrustedDeploymentKey>{};
  return dep::TrustedDeploymentKey{domain, intent.key_id, std::move(*raw)};
}

// Rebuilds a stored bundle and checks it as the node will: the payload rules, the signature
// with the trusted key, the binding to this site and node, the validity window at `at_unix`,
// the sequence, and the profile text against the signed hash. The message says what failed.
struct StoredIntent {
  // pick_intent fills this struct by position from its SELECT list, so the order of the members
  // and of the columns must change together.
  std::string id;
  std::uint64_t sequence = 0;
  std::string revision_id;
  std::string key_id;
  std::string signature;
  // The payload text as stored; verify_bundle parses it and compares it with the id, sequence and
  // revision columns above.
  std::string payload_json;
  std::string profile_toml;
};

// The result has two layers. The outer error is a database failure, which fails the whole claim.
// The inner error is a verdict on the stored bundle, which claim_in_db records as a "failed"
// event. Returning a database failure as the inner kind would end a good intent for a passing
// fault.
store::GwResult<std::expected<dep::NodeDeploymentBundle, std::string>> verify_bundle(
    store::Sql& sql, const Context& ctx, const StoredIntent& s, const monitors::KeyedMonitor& m, std::int64_t at_unix) {
  using Checked = std::expected<dep::NodeDeploymentBundle, std::string>;
  auto payload = json::from_str<dep::DeploymentIntentPayload>(s.payload_json);
  if (!payload) return Checked(std::unexpected("stored deployment intent is invalid: " + payload.error().to_string()));
  dep::SignedDeploymentIntent intent{s.key_id, std::move(*payload), s.signature};
  // Checks the payload's own rules before its fields are compared with anything else.
  if (auto v = intent.payload.validate(intent.key_id); !v) {
    return Checked(std::unexpected("stored deployment intent is invalid: " + v.error().to_string()));
  }
  // The claim selects by the row's columns, while the node receives the payload. The two must name
  // the same intent, sequence and revision, otherwise the order and state kept here would describe
  // something other than what is delivered.
  if (intent.payload.intent_id != s.id || intent.payload.sequence != s.sequence ||
      intent.payload.profile_revision_id != s.revision_id) {
    return Checked(
        std::unexpected(std::string("stored deployment intent is invalid: payload does not match its intent")));
  }
  auto target = managed_target(sql, m.site_id);
  // Collects what the payload is held against: installation, node, time and last accepted
  // sequence. It is filled from this database and the caller's time, not from the payload under
  // test.
  dep::DeploymentIntentExpectation expected;
  if (target) {
    expected.installation_id = target->installation_id;
    expected.node_id = target->node_id;
  } else {
    // Without a managed target, the installation and node ids are read straight from the monitor
    // and its site, so the signature check still has a binding to compare with.
    auto row = sql.query_row(
        "SELECT s.managed_installation_id, m.node_id FROM monitors m JOIN sites s ON s.id = m.site_id WHERE m.id = ?1",
        store::args(m.id));
    if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
    if (*row) {
      expected.installation_id = (*row)->try_text(0).value_or("");
      expected.node_id = (*row)->try_text(1).value_or("");
    }
  }
  // The caller's time, not the clock: for a bundle handed out again this is the moment it was
  // first received.
  expected.now_unix = at_unix;
  // The highest sequence among the monitor's other intents that have a "received" event, or 0 when
  // there is none. The intent itself is left out because on a repeated claim it has such an event
  // already. With 4 and 5 both received and 5 claimed again, the result is 4, so 5 is not measured
  // against itself.
  auto last = sql.query_row(
      "SELECT COALESCE(MAX(i.sequence), 0) FROM profile_deployment_intents i WHERE i.monitor_id = ?1 AND i.id <> ?2 "
      "AND EXISTS (SELECT 1 FROM profile_deployment_events e WHERE e.intent_id = i.id AND e.event_type = 'received')",
      store::args(m.id, s.id));
  if (!last) return std::unexpected(store::GatewayError::database(std::move(last.error())));
  expected.last_accepted_sequence = static_cast<std::uint64_t>(*last ? (*last)->try_integer(0).value_or(0) : 0);
  auto key = trusted_key(sql, ctx, intent);
  if (!key) return std::unexpected(std::move(key.error()));
  // No usable key is a verdict on the bundle and goes into the inner layer, unlike the failed
  // lookup above it.
  if (!*key)
    return Checked(std::unexpected(std::string("stored deployment intent is invalid: signing key is not trusted")));
  if (auto ok = dep::verify_signed_intent(intent, **key, expected); !ok) {
    return Checked(std::unexpected("stored deployment intent is invalid: " + ok.error().message));
  }
  auto profile = InstallationProfile::parse_toml(s.profile_toml);
  if (!profile) return Checked(std::unexpected("stored deployment profile is invalid: " + profile.error().to_string()));
  // The hash is taken from the parsed profile's canonical form, as create_revision does when it
  // stores a revision, so both sides compare the same kind of value.
  auto sha = profile->canonical_sha256();
  if (!sha) return Checked(std::unexpected("stored deployment profile is invalid: " + sha.error().to_string()));
  if (*sha != intent.payload.profile_sha256) {
    return Checked(std::unexpected(std::string("stored deployment profile hash does not match signed intent")));
  }
  // The intent is moved out here because nothing reads it afterwards. The profile goes out as the
  // stored TOML text, not as a rendering of the parsed profile.
  return Checked(dep::NodeDeploymentBundle{std::move(intent), s.profile_toml});
}

// In-flight intents of the monitor whose latest event is at least the lease old get an
// "expired" event with their audit entry.
store::GwResult<void> expire_lapsed_leases(store::Sql& sql, std::int64_t monitor_id, std::int64_t now) {
  // The join keeps just the newest event of an intent, so progress restarts the lease: an intent
  // received long ago but reported "applying" a moment ago is left alone. Intents without an event
  // do not join at all. An event exactly one lease old already counts as lapsed because the
  // comparison is `<=`.
  auto rows = sql.query(
      "SELECT i.id, i.site_id FROM profile_deployment_intents i JOIN profile_deployment_events e ON e.id = "
      "  (SELECT MAX(x.id) FROM profile_deployment_events x WHERE x.intent_id = i.id) "
      "WHERE i.monitor_id = ?1 "
      "AND e.event_type IN ('received', 'staged', 'applying', 'verifying', 'rolling_back') "
      "AND CAST(strftime('%s', e.created_at) AS INTEGER) <= ?2 ORDER BY i.sequence ASC",
      store::args(monitor_id, now - kInFlightLeaseSeconds));
  if (!rows) return std::unexpected(store::GatewayError::database(std::move(rows.error())));
  // Goes in ascending sequence and stops at the first failure, which the claim passes on as its
  // own error.
  for (const store::Row& r : *rows) {
    auto done = expire_intent(sql, r.try_text(0).value_or(""), r.try_integer(1).value_or(0), "in_flight_lease_expired");
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

// Returns the monitor's lowest-sequence intent whose newest event is `state`, or empty when there
// is none. An intent without events counts as "issued". The expiry time matters for "issued"
// alone: an intent the node already took may be past expires_at_unix and is still found under
// "received".
store::GwResult<std::optional<StoredIntent>> pick_intent(store::Sql& sql, std::int64_t monitor_id,
                                                         std::string_view state, std::int64_t now) {
  auto row = sql.query_row(
      "SELECT i.id, i.sequence, i.profile_revision_id, i.key_id, i.signature_base64url, i.payload_json, r.profile_toml "
      "FROM profile_deployment_intents i JOIN installation_profile_revisions r ON r.id = i.profile_revision_id "
      "WHERE i.monitor_id = ?1 AND (?2 <> 'issued' OR i.expires_at_unix > ?3) AND "
      "COALESCE((SELECT e.event_type FROM profile_deployment_events e WHERE e.intent_id = i.id ORDER BY e.id DESC "
      "LIMIT 1), 'issued') = ?2 ORDER BY i.sequence ASC LIMIT 1",
      store::args(monitor_id, state, now));
  if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
  if (!*row) return std::optional<StoredIntent>{};
  const store::Row& r = **row;
  // The column numbers follow the SELECT list above, with the profile text of the joined revision
  // last.
  return StoredIntent{r.try_text(0).value_or(""), static_cast<std::uint64_t>(r.try_integer(1).value_or(0)),
                      r.try_text(2).value_or(""), r.try_text(3).value_or(""),
                      r.try_text(4).value_or(""), r.try_text(5).value_or(""),
                      r.try_text(6).value_or("")};
}

// The claim's answer: a bundle, nothing pending, or a refusal.
struct ClaimOutcome {
  // With all three members empty the outcome means nothing to hand out, which the route answers
  // with 204.
  std::optional<MonitorRefusal> refusal;
  std::optional<store::GatewayError> error;  // answered after the closure's writes commit
  std::optional<dep::NodeDeploymentBundle> bundle;
};

// Runs in a fixed order: authenticate, expire old intents, choose one, verify it, then record the
// result. A returned error fails the closure, while an error placed in ClaimOutcome travels inside
// a successful result, so that the writes made before it are kept.
store::GwResult<ClaimOutcome> claim_in_db(store::Sql& sql, const Context& ctx, const std::string& key,
                                          std::int64_t now) {
  ClaimOutcome out;
  monitors::KeyedMonitor m;
  if (auto refused = authenticate(sql, key, m)) {
    out.refusal = refused;
    return out;
  }
  // Both expiries come before the selection. An intent whose lease has lapsed would otherwise
  // still count as in flight below and hold back the next issued one.
  if (auto e = expire_stale_issued(sql, now, std::nullopt, m.id); !e) return std::unexpected(std::move(e.error()));
  if (auto e = expire_lapsed_leases(sql, m.id, now); !e) return std::unexpected(std::move(e.error()));
  // A bundle the node took already is handed out again, checked at the time it was taken.
  auto again = pick_intent(sql, m.id, "received", now);
  if (!again) return std::unexpected(std::move(again.error()));
  // A "received" intent is preferred to a new one, which covers an answer lost on its way to the
  // node: the next claim gets the same intent again.
  std::optional<StoredIntent> chosen = std::move(*again);
  std::int64_t checked_at = now;
  bool fresh = false;
  if (chosen) {
    auto latest = latest_event(sql, chosen->id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    // The newest event is the "received" one, since pick_intent matched on it. If a bundle expires
    // at 1000, was received at 990 and is claimed again at 1010, it is checked at 990 and still
    // lies inside its validity window.
    checked_at = latest->at_unix;
  } else {
    // Intents without events yield NULL in the subquery and are not counted, so waiting intents do
    // not block one another. Once the node reports a state outside this list, the next issued
    // intent can be claimed.
    auto busy = sql.query_row(
        "SELECT COUNT(*) FROM profile_deployment_intents i WHERE i.monitor_id = ?1 AND "
        "(SELECT e.event_type FROM profile_deployment_events e WHERE e.intent_id = i.id ORDER BY e.id DESC LIMIT 1) "
        "IN ('received', 'staged', 'applying', 'verifying', 'rolling_back')",
        store::args(m.id));
    if (!busy) return std::unexpected(store::GatewayError::database(std::move(busy.error())));
    if (*busy && (*busy)->try_integer(0).value_or(0) > 0) return out;  // one intent in flight at a time
    auto next = pick_intent(sql, m.id, "issued", now);
    if (!next) return std::unexpected(std::move(next.error()));
    chosen = std::move(*next);
    fresh = true;
  }
  if (!chosen) return out;
  // The site is needed for the audit entry of a failed bundle; it stays empty if the row has none.
  auto site = sql.query_row("SELECT site_id FROM profile_deployment_intents WHERE id = ?1", store::args(chosen->id));
  if (!site) return std::unexpected(store::GatewayError::database(std::move(site.error())));
  const std::optional<std::int64_t> site_id = *site ? (*site)->try_integer(0) : std::nullopt;
  // Tested after the choice, so a node with nothing pending gets 204 even on a gateway without a
  // trust domain. Returning before verification leaves the chosen intent in its state instead of
  // ending it as failed over a missing setting.
  if (ctx.state->trust_domain_id.empty()) {
    out.error = store::GatewayError::managed_deployment_unavailable();
    return out;
  }
  auto checked = verify_bundle(sql, ctx, *chosen, m, checked_at);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked) {
    // Never handed out: the intent ends as failed so that it no longer blocks the monitor.
    const std::string reason = checked->error();
    log::error(kTarget, "stored deployment bundle failed verification",
               {log::field("intent_id", chosen->id), log::field("monitor_id", m.id), log::field("error", reason)});
    json::Object detail;
    detail["reason"] = "stored_bundle_invalid";
    detail["message"] = reason;
    // Serialised from a copy, because `detail` itself is moved into the audit entry further down.
    const std::string detail_text = json::to_string(json::Value(detail));
    // The event's source is "crm" here and "node" for a delivery, which tells the gateway's own
    // verdict from a step taken by the node.
    auto e = insert_event(sql, quenvor_base::uuid::new_v7(), chosen->id, "crm", "failed", std::nullopt,
                          "stored_bundle_invalid", detail_text);
    if (!e) return std::unexpected(std::move(e.error()));
    if (auto a = audit(sql, nullptr, "profile_deployment_intent.deny", "profile_deployment_intent", chosen->id, site_id,
                       std::nullopt, json::Value(std::move(detail)));
        !a) {
      return std::unexpected(std::move(a.error()));
    }
    // Put into the outcome and not returned as an error, so the "failed" event and its audit entry
    // stay stored. If they were lost, the next claim would choose the same intent and fail on it
    // again.
    out.error = store::GatewayError::internal(reason);
    return out;
  }
  // Written for a first delivery only. A repeated claim adds no event, so the lease keeps running
  // from the first "received" and the check time above does not move.
  if (fresh) {
    auto e = insert_event(sql, quenvor_base::uuid::new_v7(), chosen->id, "node", "received", std::nullopt, std::nullopt,
                          std::nullopt);
    if (!e) return std::unexpected(std::move(e.error()));
  }
  out.bundle = std::move(**checked);
  return out;
}

// ctx is taken by value, so the coroutine holds its own reference to the shared state across the
// co_await.
Awaitable claim_deployment(http::Request& request, SharedContext ctx) {
  auto token = auth::bearer_token(request.headers);
  if (!token) co_return app::api_error(request, 401, "unauthorized", "Authentication required");
  // The time is fixed when the job is built, so expiry, selection and the validity check use one
  // instant even if the job has to wait for the database.
  auto job = [ctx, key = std::move(*token), now = now_unix()](store::Sql& sql) {
    return claim_in_db(sql, *ctx, key, now);
  };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  // Refusal and error are looked at before the bundle, because an empty bundle alone would be
  // answered as nothing pending.
  if (done->refusal)
    co_return app::api_error(request, done->refusal->status, done->refusal->code, done->refusal->message);
  if (done->error) co_return app::error_response(request, *done->error);
  if (!done->bundle) {
    http::Response empty;
    empty.status = 204;
    co_return empty;
  }
  co_return app::json_response(json::to_string(dep::ClaimNodeDeploymentResponse{std::move(*done->bundle)}));
}

// A successful result holds exactly one of the two, which is why the route may dereference the ack
// once it has ruled out a refusal.
struct ReportOutcome {
  std::optional<MonitorRefusal> refusal;
  std::optional<dep::NodeDeploymentEventAck> ack;
};

// Authenticates first, then checks the report alone, then against the signed payload, then for a
// repeat and last for a legal transition. The insert at the end is the one write made here.
store::GwResult<ReportOutcome> report_in_db(store::Sql& sql, const std::string& key, const std::string& intent_id,
                                            const dep::NodeDeploymentEventReport& report) {
  ReportOutcome out;
  monitors::KeyedMonitor m;
  if (auto refused = authenticate(sql, key, m)) {
    out.refusal = refused;
    return out;
  }
  if (auto ok = validate_event_report(report); !ok) return std::unexpected(std::move(ok.error()));
  // The monitor id is part of the lookup, so an intent of another monitor is answered as not
  // found, just like an unknown id.
  auto intent = sql.query_row("SELECT payload_json FROM profile_deployment_intents WHERE id = ?1 AND monitor_id = ?2",
                              store::args(intent_id, m.id));
  if (!intent) return std::unexpected(store::GatewayError::database(std::move(intent.error())));
  if (!*intent) return std::unexpected(store::GatewayError::not_found());
  auto payload = json::from_str<dep::DeploymentIntentPayload>((*intent)->try_text(0).value_or(""));
  if (!payload)
    return std::unexpected(
        store::GatewayError::internal("stored deployment intent is invalid: " + payload.error().to_string()));
  // Needs the stored payload, so it can only run once the intent is known to belong to this
  // monitor.
  if (auto ok = validate_event_integrity(report, *payload); !ok) return std::unexpected(std::move(ok.error()));
  const std::string type(event_type_text(report.event_type));
  // Serialised once and used both for the comparison with a stored event and for the insert, so a
  // repeated report compares equal as text.
  const std::optional<std::string> detail =
      report.detail ? std::optional(json::to_string(*report.detail)) : std::nullopt;
  // The repeat check must come before the transition check. If a node resends "staged" after
  // "applying" has been stored, the transition from "applying" back to "staged" would be judged
  // instead of the event being recognised as known.
  auto seen = sql.query_row(
      "SELECT intent_id, event_type, reported_profile_sha256, failure_code, detail_json FROM profile_deployment_events "
      "WHERE event_id = ?1",
      store::args(report.event_id));
  if (!seen) return std::unexpected(store::GatewayError::database(std::move(seen.error())));
  if (*seen) {
    const store::Row& r = **seen;
    // The id alone is not enough: intent, type, hash, failure code and detail must match too. An
    // absent optional field equals a NULL column, so reports without them can be repeated as well.
    const bool same = r.try_text(0) == intent_id && r.try_text(1) == type &&
                      r.try_text(2) == report.reported_profile_sha256 && r.try_text(3) == report.failure_code &&
                      r.try_text(4) == detail;
    if (!same) return std::unexpected(store::GatewayError::conflict("event_id was already used for a different event"));
    // The true marks an event stored earlier; a newly inserted one is acknowledged with false.
    // Nothing is written for a repeat.
    out.ack = dep::NodeDeploymentEventAck{report.event_id, true};
    return out;
  }
  auto latest = latest_event(sql, intent_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!legal_transition(latest->type, type)) {
    return std::unexpected(
        store::GatewayError::conflict("illegal deployment transition from " + latest->type + " to " + type));
  }
  // Stored under the id the node chose, not a generated one, which is what lets a later repeat be
  // found.
  auto e = insert_event(sql, report.event_id, intent_id, "node", type, report.reported_profile_sha256,
                        report.failure_code, detail);
  if (!e) return std::unexpected(std::move(e.error()));
  out.ack = dep::NodeDeploymentEventAck{report.event_id, false};
  return out;
}

Awaitable report_deployment_event(http::Request& request, SharedContext ctx) {
  auto body = app::api_json<dep::NodeDeploymentEventReport>(request);
  if (!body) co_return std::move(body.error());
  auto token = auth::bearer_token(request.headers);
  if (!token) co_return app::api_error(request, 401, "unauthorized", "Authentication required");
  auto job = [key = std::move(*token), intent_id = request.param_text("intent_id"),
              report = std::move(*body)](store::Sql& sql) { return report_in_db(sql, key, intent_id, report); };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  if (done->refusal)
    co_return app::api_error(request, done->refusal->status, done->refusal->code, done->refusal->message);
  co_return app::json_response(json::to_string(*done->ack));
}

// For signed-in users rather than monitors: access to the site is checked inside the same closure
// that reads the projection.
Awaitable read_projection_route(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  // The user is copied into the job, so the closure does not depend on a pointer into the request.
  auto job = [u = *user, site_id](store::Sql& sql) -> store::GwResult<dep::ManagedNodeDeploymentProjection> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    return read_projection(sql, site_id);
  };
  auto done = co_await store::read(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return app::json_response(json::to_string(*done));
}

}  // namespace

// The two monitor calls go on the public router because they carry a monitor token and no user
// session; their handlers authenticate it inside the closure. The projection needs a signed-in
// user and goes on the authenticated router. The names in braces must match those the handlers
// read.
void bind_node_routes(http::Router& public_routes, http::Router& authenticated, const SharedContext& ctx) {
  public_routes.post("/deployments/claim", [ctx](http::Request& q) { return claim_deployment(q, ctx); });
  public_routes.post("/deployments/{intent_id}/events",
                     [ctx](http::Request& q) { return report_deployment_event(q, ctx); });
  authenticated.get("/sites/{id:i64}/managed-node-deployment",
                    [ctx](http::Request& q) { return read_projection_route(q, ctx); });
}

}  // namespace quenvor_crm_gateway::deployments
