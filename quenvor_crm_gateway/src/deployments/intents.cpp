// Deployment intents of a site: issuing a signed intent, cancelling one, the intent and event
// lists. Each write, its events and its audit entry are one database closure.
#include "common.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/deployments/expiry.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::deployments {

namespace {

constexpr std::string_view kNotCancellable = "only an unexpired, not-yet-received intent can be cancelled";
constexpr std::string_view kCancelledDetail = R"({"reason":"operator_cancelled"})";

std::string_view direction_text(dep::DeploymentDirection d) {
  return d == dep::DeploymentDirection::Upgrade ? "upgrade" : "downgrade";
}

// The request's own forms, before anything is read.
store::GwResult<void> check_issue_request(const dep::CreateDeploymentIntentRequest& r) {
  // The first form that fails decides the message. These checks need no database, so a malformed
  // request never reaches the closure and leaves no denial entry.
  if (!dep::canonical_uuid(r.intent_id)) return std::unexpected(invalid("intent_id must be a canonical UUIDv7"));
  if (!dep::canonical_uuid(r.target_revision_id)) {
    return std::unexpected(invalid("target_revision_id must be a canonical UUIDv7"));
  }
  if (r.expected_active_revision_id && !dep::canonical_uuid(*r.expected_active_revision_id)) {
    return std::unexpected(invalid("expected_active_revision_id must be a canonical UUIDv7"));
  }
  // A SHA-256 is 32 bytes, hence 64 hex digits. Upper case is refused because plan_intent compares
  // the hash as plain text. The check also covers a bootstrap request, which must still send a
  // value here.
  if (!lower_hex(r.expected_active_profile_sha256, 64)) {
    return std::unexpected(invalid("expected_active_profile_sha256 must be lowercase SHA-256"));
  }
  return {};
}

// Everything the closure needs, held by value or shared ownership so that nothing refers back to
// the request. `now` is taken once, so the entitlement check, the sweep and the payload's times
// all use the same instant.
struct IssueInput {
  auth::AuthenticatedUser user;
  std::int64_t site_id = 0;
  dep::CreateDeploymentIntentRequest req;
  std::string trust_domain_id;
  std::shared_ptr<const Ed25519DeploymentIntentSigner> signer;
  std::int64_t now = 0;
};

// The deployment rules of an issue request after the site check: entitlement, monitor, target
// revision, the node's active profile, direction and the one-at-a-time rule. Returns the payload
// to sign, or the refusal.
store::GwResult<Decided<dep::DeploymentIntentPayload>> plan_intent(store::Sql& sql, const IssueInput& in) {
  using Out = Decided<dep::DeploymentIntentPayload>;
  // Two kinds of failure are kept apart below. A broken rule returns Refused as a normal value,
  // which issue_in_db records as a denial; a database failure returns an error and is not recorded
  // as one.
  const auto& req = in.req;
  auto ent = sql.query_row(
      "SELECT site_id, enabled, valid_from, valid_until, updated_at FROM site_managed_deployment_entitlements "
      "WHERE site_id = ?1",
      store::args(in.site_id));
  if (!ent) return std::unexpected(store::GatewayError::database(std::move(ent.error())));
  // A site without an entitlement row is treated like one whose entitlement is not in force. Only
  // an enabled value of exactly 1 counts as enabled; null reads as 0.
  if (!*ent || !entitlement_in_force(
                   {in.site_id, (*ent)->try_integer(1).value_or(0) == 1, (*ent)->try_text(2), (*ent)->try_text(3), ""},
                   in.now)) {
    return Out{Refused{store::GatewayError::entitlement_required()}};
  }
  auto monitor = sql.query_row(
      "SELECT m.enabled, m.node_id, s.managed_installation_id FROM monitors m JOIN sites s ON s.id = m.site_id "
      "WHERE m.id = ?1 AND m.site_id = ?2 AND m.archived_at IS NULL",
      store::args(req.monitor_id, in.site_id));
  if (!monitor) return std::unexpected(store::GatewayError::database(std::move(monitor.error())));
  // The query also filters by site and archive state, so a monitor of another site or an archived
  // one gets the same answer as one that does not exist.
  if (!*monitor) return Out{Refused{store::GatewayError::not_found()}};
  if ((*monitor)->try_integer(0).value_or(0) != 1) return Out{Refused{conflict("monitor is disabled")}};
  const std::string node_id = (*monitor)->try_text(1).value_or("");
  const std::string installation_id = (*monitor)->try_text(2).value_or("");
  auto target = read_revision(sql, in.site_id, req.target_revision_id);
  if (!target) {
    // A revision that is missing or belongs to another site is the caller's mistake, so it becomes
    // a refusal and is audited. Other errors pass through unchanged.
    if (target.error().kind() == store::GatewayError::Kind::kNotFound) return Out{Refused{target.error()}};
    return std::unexpected(std::move(target.error()));
  }
  if (!target->revision.approved_at) return Out{Refused{conflict("target profile revision is not approved")}};
  // Intents whose window passed are expired first, so they neither block nor count.
  if (auto swept = expire_stale_issued(sql, in.now, in.site_id, req.monitor_id); !swept) {
    return std::unexpected(std::move(swept.error()));
  }
  // These event types are the ones that hold the monitor. Any other latest event, such as
  // 'expired' or 'cancelled', frees it for a new intent.
  auto pending = sql.query_row(
      "SELECT COUNT(*) FROM profile_deployment_intents i WHERE i.monitor_id = ?1 AND "
      "(SELECT e.event_type FROM profile_deployment_events e WHERE e.intent_id = i.id ORDER BY e.id DESC LIMIT 1) "
      "IN ('issued', 'received', 'staged', 'applying', 'verifying', 'rolling_back')",
      store::args(req.monitor_id));
  if (!pending) return std::unexpected(store::GatewayError::database(std::move(pending.error())));
  if (*pending && (*pending)->try_integer(0).value_or(0) > 0) {
    return Out{Refused{conflict("monitor already has a pending or in-flight deployment intent")}};
  }
  auto node = project_monitor(sql, req.monitor_id);
  if (!node) return std::unexpected(std::move(node.error()));
  const auto& active = node->active;
  using S = dep::ManagedProfileActivationState;
  // Without a known active profile there is nothing to compare the caller's expectation with, and
  // no revision from which to derive the direction.
  if (active.state == S::Unmanaged || active.state == S::Unknown) {
    return Out{Refused{conflict("node has no trustworthy managed active-profile baseline")}};
  }
  const bool bootstrap = active.state == S::Bootstrap;
  // The caller states which profile it believes is active, so a decision made on an outdated view
  // is refused. In bootstrap it must name no revision and send kNoActiveProfileSha256; otherwise
  // both the revision id and the hash must match the node's.
  const bool expected_matches =
      bootstrap ? !req.expected_active_revision_id && req.expected_active_profile_sha256 == dep::kNoActiveProfileSha256
                : req.expected_active_revision_id == active.profile_revision_id &&
                      req.expected_active_profile_sha256 == active.profile_sha256;
  if (!expected_matches) {
    return Out{Refused{conflict("expected active profile does not match the node's active profile")}};
  }
  // A bootstrap has no current revision to compare with, so it always counts as an upgrade.
  dep::DeploymentDirection direction = dep::DeploymentDirection::Upgrade;
  if (!bootstrap) {
    auto current = read_revision(sql, in.site_id, *active.profile_revision_id);
    if (!current) return std::unexpected(std::move(current.error()));
    // Ordinals decide the direction. With ordinal 3 active, target 5 is an upgrade, target 2 a
    // downgrade, and target 3 is refused as already active.
    if (current->revision.revision_ordinal == target->revision.revision_ordinal) {
      return Out{Refused{conflict("target revision is already active")}};
    }
    if (current->revision.revision_ordinal > target->revision.revision_ordinal) {
      direction = dep::DeploymentDirection::Downgrade;
    }
  }
  // The direction is derived from the revisions and the request must agree, so a downgrade cannot
  // happen unless the caller asked for one.
  if (req.direction != direction) {
    return Out{Refused{conflict("deployment direction does not match the revision order")}};
  }
  // The lookup is by id alone, so an id used for any site or monitor is taken. Repeating a request
  // with the same id is refused; the stored intent is not returned again.
  auto used = sql.query_row("SELECT 1 FROM profile_deployment_intents WHERE id = ?1", store::args(req.intent_id));
  if (!used) return std::unexpected(store::GatewayError::database(std::move(used.error())));
  if (*used) return Out{Refused{conflict("intent_id was already used")}};
  // Sequences count per monitor and start at 1: with no intents MAX is null and gives 0 + 1, with
  // 1 to 3 stored the next is 4. Expired and cancelled intents keep their rows, so their numbers
  // are not handed out again.
  auto seq =
      sql.query_row("SELECT COALESCE(MAX(sequence), 0) + 1 FROM profile_deployment_intents WHERE monitor_id = ?1",
                    store::args(req.monitor_id));
  if (!seq) return std::unexpected(store::GatewayError::database(std::move(seq.error())));
  dep::DeploymentIntentPayload p;
  p.protocol_version = 1;
  p.intent_id = req.intent_id;
  p.trust_domain_id = in.trust_domain_id;
  p.installation_id = installation_id;
  p.node_id = node_id;
  p.sequence = static_cast<std::uint64_t>(*seq ? (*seq)->try_integer(0).value_or(1) : 1);
  p.artifact_kind = dep::DeploymentArtifactKind::InstallationProfile;
  // The revision's id, commit and hash come from the stored row, not from the request, so the
  // signature covers what was approved.
  p.profile_revision_id = target->revision.id;
  p.profile_git_sha = target->revision.git_sha;
  p.profile_sha256 = target->revision.profile_sha256;
  p.expected_active_profile_sha256 = req.expected_active_profile_sha256;
  p.issued_at_unix = in.now;
  p.expires_at_unix = in.now + kIntentValiditySeconds;
  return Out{std::move(p)};
}

// Runs the whole issue in one closure: access check, plan, signature, intent row, first event and
// audit entry. The result holds either the signed intent or a refusal that has already been
// audited.
store::GwResult<Decided<dep::SignedDeploymentIntent>> issue_in_db(store::Sql& sql, const IssueInput& in) {
  using Out = Decided<dep::SignedDeploymentIntent>;
  // Missing access is returned as an error before `deny` exists, so no denial is recorded for it
  // here.
  if (auto ok = ensure_site_access(sql, in.user, in.site_id); !ok) return std::unexpected(std::move(ok.error()));
  // Records the refusal and returns it as a successful result, so that the closure's writes are
  // kept. Returning the refusal as an error would put the audit row at risk. If the audit write
  // itself fails, that error replaces the refusal.
  auto deny = [&](store::GatewayError error) -> store::GwResult<Out> {
    json::Object after;
    // The message must be read here, before the error is moved into the result below.
    after["reason"] = error.client_message();
    after["target_revision_id"] = in.req.target_revision_id;
    after["monitor_id"] = in.req.monitor_id;
    if (auto a = audit(sql, &in.user, "profile_deployment_intent.deny", "profile_deployment_intent", in.req.intent_id,
                       in.site_id, std::nullopt, json::Value(std::move(after)));
        !a) {
      return std::unexpected(std::move(a.error()));
    }
    return Out{Refused{std::move(error)}};
  };
  auto planned = plan_intent(sql, in);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (auto* r = std::get_if<Refused>(&*planned)) return deny(std::move(r->error));
  auto& payload = std::get<dep::DeploymentIntentPayload>(*planned);
  auto signed_intent = in.signer->sign(payload);
  // A payload that cannot be signed or put into canonical form is treated like a broken rule: it
  // is audited and answered as a conflict, and no intent row is written.
  if (!signed_intent) return deny(conflict(signed_intent.error()));
  auto text = payload.canonical_signing_bytes(in.signer->key_id());
  if (!text) return deny(conflict(text.error().to_string()));
  const std::string payload_json = json::to_string(payload);
  const auto& req = in.req;
  // The signature, key id and canonical bytes are stored together with the JSON form. A missing
  // expected revision is stored as empty text, which list_intents turns back into an absent value.
  auto inserted = sql.execute(
      "INSERT INTO profile_deployment_intents (id, site_id, monitor_id, sequence, profile_revision_id, direction, "
      "expected_active_revision_id, expected_active_profile_sha256, key_id, signature_base64url, canonical_payload, "
      "payload_json, issued_at_unix, expires_at_unix, created_by_user_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      store::args(req.intent_id, in.site_id, req.monitor_id, static_cast<std::int64_t>(payload.sequence),
                  payload.profile_revision_id, direction_text(req.direction),
                  req.expected_active_revision_id.value_or(""), req.expected_active_profile_sha256,
                  signed_intent->key_id, signed_intent->signature, store::Blob{std::move(*text)}, payload_json,
                  payload.issued_at_unix, payload.expires_at_unix, in.user.id));
  if (!inserted) return std::unexpected(store::db_mutation_error(std::move(inserted.error())));
  // The sweep selects intents by a latest event of "issued" and the pending check by a list of
  // event types. Without this first event both would pass over the intent: it would neither expire
  // nor block another one.
  auto event = insert_event(sql, quenvor_base::uuid::new_v7(), req.intent_id, "crm", "issued", std::nullopt,
                            std::nullopt, std::nullopt);
  if (!event) return std::unexpected(std::move(event.error()));
  auto after = json::parse(payload_json).value_or(json::Value());
  // plan_intent sets no direction in the payload, so it is added here for the audit entry only.
  // The signed and stored forms stay as they are.
  if (after.is_object()) after.as_object()["direction"] = std::string(direction_text(req.direction));
  if (auto a = audit(sql, &in.user, "profile_deployment_intent.issue", "profile_deployment_intent", req.intent_id,
                     in.site_id, std::nullopt, after);
      !a) {
    return std::unexpected(std::move(a.error()));
  }
  return Out{std::move(*signed_intent)};
}

Awaitable issue_intent(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto body = app::api_json<dep::CreateDeploymentIntentRequest>(request);
  if (!body) co_return std::move(body.error());
  if (user->role != "admin") co_return admin_required(request);
  // issue_in_db uses the signer without testing it for null, so this check has to come before the
  // closure is built.
  if (!ctx->signer || ctx->state->trust_domain_id.empty()) {
    co_return app::error_response(request, store::GatewayError::managed_deployment_unavailable());
  }
  if (auto ok = check_issue_request(*body); !ok) co_return app::error_response(request, ok.error());
  // The user is copied and the body moved, so the body must not be used after this line.
  IssueInput in{*user, site_id, std::move(*body), ctx->state->trust_domain_id, ctx->signer, now_unix()};
  auto job = [in = std::move(in)](store::Sql& sql) { return issue_in_db(sql, in); };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  // Errors and audited refusals arrive by different routes but are answered in the same form.
  if (!done) co_return app::error_response(request, done.error());
  if (auto* r = std::get_if<Refused>(&*done)) co_return app::error_response(request, r->error);
  co_return app::json_response(json::to_string(std::get<dep::SignedDeploymentIntent>(*done)), 201);
}

// Cancelling appends a "cancelled" event; the intent row itself is not changed or removed.
// Refusals are returned as errors, so unlike a refused issue they write no audit entry.
Awaitable cancel_intent(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  if (user->role != "admin") co_return admin_required(request);
  const std::int64_t site_id = request.param_i64("site_id");
  auto job = [u = *user, site_id, intent_id = request.param_text("intent_id"),
              now = now_unix()](store::Sql& sql) -> store::GwResult<dep::ProfileDeploymentEvent> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    auto intent = sql.query_row("SELECT expires_at_unix FROM profile_deployment_intents WHERE id = ?1 AND site_id = ?2",
                                store::args(intent_id, site_id));
    if (!intent) return std::unexpected(store::GatewayError::database(std::move(intent.error())));
    // This must come before latest_event, which would report "issued" for an unknown id. The site
    // filter also keeps an intent of another site from being cancelled through this route.
    if (!*intent) return std::unexpected(store::GatewayError::not_found());
    auto latest = latest_event(sql, intent_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    // Once a node has received the intent, its latest event is no longer "issued" and cancelling
    // is refused. With an expiry of 1000, cancelling works at 999 but not at 1000.
    if (latest->type != "issued" || (*intent)->try_integer(0).value_or(0) <= now) {
      return std::unexpected(conflict(std::string(kNotCancellable)));
    }
    auto row = insert_event(sql, quenvor_base::uuid::new_v7(), intent_id, "crm", "cancelled", std::nullopt,
                            "operator_cancelled", std::string(kCancelledDetail));
    if (!row) return std::unexpected(std::move(row.error()));
    // The event is read back because the insert does not supply created_at, which the answer
    // includes.
    auto event = read_event(sql, *row);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto a = audit(sql, &u, "profile_deployment_intent.cancel", "profile_deployment_intent", intent_id, site_id,
                       std::nullopt, json::parse(kCancelledDetail).value_or(json::Value()));
        !a) {
      return std::unexpected(std::move(a.error()));
    }
    return std::move(*event);
  };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return app::json_response(json::to_string(*done));
}

// Lists the site's intents with their current state. Nothing is expired here, so an intent whose
// window has passed still shows "issued" until a sweep records its expiry.
Awaitable list_intents(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto job = [u = *user, site_id](store::Sql& sql) -> store::GwResult<std::string> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    // The id breaks ties between intents created at the same time, which keeps the order stable.
    auto rows = sql.query(
        "SELECT i.id, i.site_id, i.monitor_id, i.sequence, i.profile_revision_id, i.expected_active_revision_id, "
        "i.direction, i.issued_at_unix, i.expires_at_unix, COALESCE((SELECT e.event_type "
        "FROM profile_deployment_events e "
        "WHERE e.intent_id = i.id ORDER BY e.id DESC LIMIT 1), 'issued') "
        "FROM profile_deployment_intents i WHERE i.site_id = ?1 ORDER BY i.created_at DESC, i.id DESC",
        store::args(site_id));
    if (!rows) return std::unexpected(store::GatewayError::database(std::move(rows.error())));
    std::string out = "[";
    for (const store::Row& r : *rows) {
      dep::DeploymentIntentSummary s;
      s.id = r.try_text(0).value_or("");
      s.site_id = r.try_integer(1).value_or(0);
      s.monitor_id = r.try_integer(2).value_or(0);
      s.sequence = static_cast<std::uint64_t>(r.try_integer(3).value_or(0));
      s.profile_revision_id = r.try_text(4).value_or("");
      // Stored empty when no revision was expected to be active (a bootstrap deployment).
      if (auto e = r.try_text(5); e && !e->empty()) s.expected_active_revision_id = std::move(*e);
      s.direction =
          r.try_text(6) == "downgrade" ? dep::DeploymentDirection::Downgrade : dep::DeploymentDirection::Upgrade;
      s.issued_at_unix = r.try_integer(7).value_or(0);
      s.expires_at_unix = r.try_integer(8).value_or(0);
      s.latest_event = r.try_text(9).value_or("issued");
      // The text starts as "[", so a length above 1 means an element is already there and a comma
      // is due. No rows gives "[]".
      if (out.size() > 1) out += ',';
      out += json::to_string(s);
    }
    return out + "]";
  };
  auto done = co_await store::read(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return app::json_response(std::move(*done));
}

Awaitable list_events(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto job = [u = *user, site_id](store::Sql& sql) -> store::GwResult<std::string> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    // Events carry no site of their own in this query; the join to their intent limits them to the
    // site. The row id gives newest first without depending on timestamps.
    auto rows =
        sql.query("SELECT " + std::string(kEventColumns) +
                      " FROM profile_deployment_events e JOIN profile_deployment_intents i ON i.id = e.intent_id "
                      "WHERE i.site_id = ?1 ORDER BY e.id DESC",
                  store::args(site_id));
    if (!rows) return std::unexpected(store::GatewayError::database(std::move(rows.error())));
    std::string out = "[";
    for (const store::Row& r : *rows) {
      if (out.size() > 1) out += ',';
      out += json::to_string(row_to_event(r));
    }
    return out + "]";
  };
  auto done = co_await store::read(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return app::json_response(std::move(*done));
}

}  // namespace

// The parameter names in the paths must match what the handlers read: cancel_intent asks for
// "site_id", the others for "id". Each lambda holds the shared context and passes it by value, so
// a suspended handler keeps it alive.
void bind_intent_routes(http::Router& r, const SharedContext& ctx) {
  r.get("/sites/{id:i64}/deployment-intents", [ctx](http::Request& q) { return list_intents(q, ctx); });
  r.post("/sites/{id:i64}/deployment-intents", [ctx](http::Request& q) { return issue_intent(q, ctx); });
  r.post("/sites/{site_id:i64}/deployment-intents/{intent_id}/cancel",
         [ctx](http::Request& q) { return cancel_intent(q, ctx); });
  r.get("/sites/{id:i64}/deployment-events", [ctx](http::Request& q) { return list_events(q, ctx); });
}

}  // namespace quenvor_crm_gateway::deployments
