// Profile revisions (list, create from TOML, read, approve, diff), the managed-deployment
// entitlement and signing-key events.
#include "common.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_types/installation_profile.hpp"

namespace quenvor_crm_gateway::deployments {

namespace {

using quenvor_types::installation_profile::InstallationProfile;

// Both fields are revision ids, looked up under the site named in the path.
struct RevisionDiffQuery {
  std::string from;
  std::string to;
};

const app::QuerySpec<RevisionDiffQuery>& query_spec(json::Tag<RevisionDiffQuery>) {
  // Static, so the returned reference stays valid after the call.
  static const app::QuerySpec<RevisionDiffQuery> spec = {app::query_field<&RevisionDiffQuery::from>("from"),
                                                         app::query_field<&RevisionDiffQuery::to>("to")};
  return spec;
}

// Turns one record into a JSON response; the status defaults to 200, and the handlers that create
// something pass 201.
template <class T>
http::Response json_answer(const T& record, int status = 200) {
  return app::json_response(json::to_string(record), status);
}

// Joins records that are serialised one by one, with a comma before each but the first: no records
// give `[]`, two give `[a,b]`.
template <class T>
http::Response json_list(const std::vector<T>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += json::to_string(records[i]);
  }
  out += ']';
  return app::json_response(std::move(out));
}

// Needs access to the site but not the admin role.
Awaitable list_revisions(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto job = [u = *user, site_id](store::Sql& sql) -> store::GwResult<std::vector<dep::ProfileRevision>> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    auto found = read_revisions(sql, site_id);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<dep::ProfileRevision> out;
    // Takes just the revision out of each detail record. The profile text stays behind, so this
    // list does not carry what get_revision reserves for admins.
    for (auto& d : *found) out.push_back(std::move(d.revision));
    return out;
  };
  auto done = co_await store::read(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return json_list(*done);
}

// Everything that can be judged from the request alone is checked before the database job is
// queued. The job then inserts the revision, reads it back and writes the audit entry in one
// closure.
Awaitable create_revision(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto body = app::api_json<dep::CreateProfileRevisionRequest>(request);
  if (!body) co_return std::move(body.error());
  if (user->role != "admin") co_return admin_required(request);
  // The client supplies the id, which is used as the row's id and names the revision in later
  // calls.
  if (!dep::canonical_uuid(body->revision_id)) {
    co_return app::error_response(request, invalid("revision_id must be a canonical UUIDv7"));
  }
  // Abbreviated or upper-case commit ids are refused, so one commit is written in one form.
  if (!lower_hex(body->git_sha, 40)) {
    co_return app::error_response(request, invalid("git_sha must be 40 lowercase hexadecimal characters"));
  }
  // A text that does not parse is not stored. Claims and diffs parse the stored text again and
  // depend on this.
  auto profile = InstallationProfile::parse_toml(body->profile_toml);
  if (!profile)
    co_return app::error_response(request, invalid("invalid installation profile: " + profile.error().to_string()));
  // Hashes the canonical form of the parsed profile. The value is stored with the revision and is
  // the same kind of hash that a claim compares with the signed intent.
  auto sha = profile->canonical_sha256();
  if (!sha)
    co_return app::error_response(request,
                                  store::GatewayError::internal("profile hash failed: " + sha.error().to_string()));
  // The request body is moved into the job, while the hash and schema version are copied, so the
  // job does not refer to the parsed profile.
  auto job = [u = *user, site_id, req = std::move(*body), sha = *sha,
              schema = profile->schema_version](store::Sql& sql) -> store::GwResult<dep::ProfileRevision> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    // The ordinal is computed inside the INSERT, per site: the first revision gets 1, and a site
    // whose highest ordinal is 3 gets 4. No separate read can go stale between finding the number
    // and using it.
    auto inserted = sql.execute(
        "INSERT INTO installation_profile_revisions (id, site_id, revision_ordinal, schema_version, git_sha, "
        "profile_sha256, profile_toml, created_by_user_id) VALUES (?1, ?2, "
        "(SELECT COALESCE(MAX(revision_ordinal), 0) + 1 FROM installation_profile_revisions WHERE site_id = ?2), "
        "?3, ?4, ?5, ?6, ?7)",
        store::args(req.revision_id, site_id, static_cast<std::int64_t>(schema), req.git_sha, sha, req.profile_toml,
                    u.id));
    // Write failures go through db_mutation_error rather than the plain database error used for
    // reads.
    if (!inserted) return std::unexpected(store::db_mutation_error(std::move(inserted.error())));
    // Read back because the ordinal was assigned by the INSERT and is not known here; both the
    // audit entry and the answer need it.
    auto stored = read_revision(sql, site_id, req.revision_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The audit entry records the hash in place of the profile text.
    json::Object after;
    after["revision_ordinal"] = stored->revision.revision_ordinal;
    after["schema_version"] = static_cast<std::uint64_t>(schema);
    after["git_sha"] = req.git_sha;
    after["profile_sha256"] = sha;
    // A failed audit fails the closure, so the request does not report success for a revision
    // without its audit entry.
    if (auto a = audit(sql, &u, "profile_revision.create", "installation_profile_revision", req.revision_id, site_id,
                       std::nullopt, json::Value(std::move(after)));
        !a) {
      return std::unexpected(std::move(a.error()));
    }
    // The explicit move is needed: a member of a local object is not moved from on return by
    // itself.
    return std::move(stored->revision);
  };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return json_answer(*done, 201);
}

// Admins only, since the answer includes the full profile text that list_revisions leaves out.
Awaitable get_revision(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  if (user->role != "admin") co_return admin_required(request);
  const std::int64_t site_id = request.param_i64("site_id");
  auto job = [u = *user, site_id,
              rid = request.param_text("revision_id")](store::Sql& sql) -> store::GwResult<dep::ProfileRevisionDetail> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    return read_revision(sql, site_id, rid);
  };
  auto done = co_await store::read(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return json_answer(*done);
}

// Approval is stored as an event of its own; the revision row is not updated by this handler. The
// sequence is read, refuse if approved, insert, read again, audit.
Awaitable approve_revision(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  if (user->role != "admin") co_return admin_required(request);
  const std::int64_t site_id = request.param_i64("site_id");
  auto job = [u = *user, site_id,
              rid = request.param_text("revision_id")](store::Sql& sql) -> store::GwResult<dep::ProfileRevision> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    auto current = read_revision(sql, site_id, rid);
    if (!current) return std::unexpected(std::move(current.error()));
    // A second approval is a conflict rather than a silent success, so one revision does not
    // collect several approval events and audit entries through this route.
    if (current->revision.approved_at) {
      return std::unexpected(store::GatewayError::conflict("profile revision is already approved"));
    }
    auto inserted = sql.execute(
        "INSERT INTO profile_revision_approval_events (event_id, revision_id, site_id, decision, actor_user_id) "
        "VALUES (?1, ?2, ?3, 'approved', ?4)",
        store::args(quenvor_base::uuid::new_v7(), rid, site_id, u.id));
    if (!inserted) return std::unexpected(store::db_mutation_error(std::move(inserted.error())));
    // The first read predates the event. Reading again makes the answer reflect the approval just
    // written.
    auto approved = read_revision(sql, site_id, rid);
    if (!approved) return std::unexpected(std::move(approved.error()));
    json::Object after;
    after["decision"] = "approved";
    // Ties the audit entry to the approved content and not just to the revision id.
    after["profile_sha256"] = approved->revision.profile_sha256;
    if (auto a = audit(sql, &u, "profile_revision.approve", "installation_profile_revision", rid, site_id, std::nullopt,
                       json::Value(std::move(after)));
        !a) {
      return std::unexpected(std::move(a.error()));
    }
    return std::move(approved->revision);
  };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return json_answer(*done);
}

// The canonical JSON document of a stored profile text.
store::GwResult<json::Value> canonical_document(const dep::ProfileRevisionDetail& d) {
  // create_revision accepted this text through the same parser, so a failure here concerns stored
  // data and is reported as an internal error, not as bad input.
  auto profile = InstallationProfile::parse_toml(d.profile_toml);
  if (!profile)
    return std::unexpected(
        store::GatewayError::internal("stored profile does not parse: " + profile.error().to_string()));
  // Goes through the canonical text and parses it back, because the comparison in diff_revisions
  // works on JSON values. Differences in TOML layout alone are gone by then.
  auto text = profile->canonical_json();
  if (!text)
    return std::unexpected(
        store::GatewayError::internal("stored profile has no canonical form: " + text.error().to_string()));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(store::GatewayError::internal("canonical profile is not JSON"));
  return std::move(*value);
}

Awaitable diff_revisions(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto query = app::api_query<RevisionDiffQuery>(request);
  if (!query) co_return std::move(query.error());
  if (user->role != "admin") co_return admin_required(request);
  // Both revisions are read in one closure after one access check, and travel back as a pair in
  // the order from, to.
  auto job =
      [u = *user, site_id, q = std::move(*query)](
          store::Sql& sql) -> store::GwResult<std::pair<dep::ProfileRevisionDetail, dep::ProfileRevisionDetail>> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    auto from = read_revision(sql, site_id, q.from);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = read_revision(sql, site_id, q.to);
    if (!to) return std::unexpected(std::move(to.error()));
    return std::pair{std::move(*from), std::move(*to)};
  };
  auto done = co_await store::read(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  // These names refer into `done`, so it must stay alive and unmoved until the diff has been
  // built.
  const auto& [from, to] = *done;
  // Parsed off the database thread: the texts are already read.
  auto before = canonical_document(from);
  if (!before) co_return app::error_response(request, before.error());
  auto after = canonical_document(to);
  if (!after) co_return app::error_response(request, after.error());
  dep::ProfileRevisionDiff diff;
  diff.from_revision_id = from.revision.id;
  diff.to_revision_id = to.revision.id;
  diff.from_profile_sha256 = from.revision.profile_sha256;
  diff.to_profile_sha256 = to.revision.profile_sha256;
  // Decided by the stored hashes, while the list of changes comes from comparing the documents.
  // Asking for the same revision on both sides gives equal hashes and therefore false.
  diff.changed = diff.from_profile_sha256 != diff.to_profile_sha256;
  // The order of the arguments sets the direction: the first document is the old side, the second
  // the new one.
  diff.changes = profile_changes(*before, *after);
  co_return json_answer(diff);
}

// ---- entitlement ----

store::GwResult<std::optional<dep::ManagedDeploymentEntitlement>> read_entitlement_row(store::Sql& sql,
                                                                                       std::int64_t site_id) {
  auto row = sql.query_row(
      "SELECT site_id, enabled, valid_from, valid_until, updated_at FROM site_managed_deployment_entitlements "
      "WHERE site_id = ?1",
      store::args(site_id));
  if (!row) return std::unexpected(store::GatewayError::database(std::move(row.error())));
  if (!*row) return std::optional<dep::ManagedDeploymentEntitlement>{};
  const store::Row& r = **row;
  // Only the stored integer 1 reads as enabled; NULL or another number reads as disabled. A NULL
  // bound stays absent instead of turning into a text.
  return dep::ManagedDeploymentEntitlement{r.try_integer(0).value_or(0), r.try_integer(1).value_or(0) == 1,
                                           r.try_text(2), r.try_text(3), r.try_text(4).value_or("")};
}

// Like the revision list, this needs access to the site but not the admin role.
Awaitable read_entitlement(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto job = [u = *user, site_id](store::Sql& sql) -> store::GwResult<dep::ManagedDeploymentEntitlement> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    auto found = read_entitlement_row(sql, site_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // A site without a row is answered as not found, so a client can tell it from an entitlement
    // that exists but is disabled.
    if (!*found) return std::unexpected(store::GatewayError::not_found());
    return std::move(**found);
  };
  auto done = co_await store::read(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return json_answer(*done);
}

// Replaces the whole entitlement of a site and records the state before and after it. The request
// is validated in full before the job is queued.
Awaitable update_entitlement(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  const std::int64_t site_id = request.param_i64("id");
  auto body = app::api_json<dep::UpdateManagedDeploymentEntitlementRequest>(request);
  if (!body) co_return std::move(body.error());
  if (user->role != "admin") co_return admin_required(request);
  // Used just to validate the range; what gets stored is the timestamp text as the client sent it.
  std::optional<std::int64_t> from, until;
  if (body->valid_from) {
    auto t = quenvor_base::time::parse_rfc3339(*body->valid_from);
    if (!t) co_return app::error_response(request, invalid("valid_from must be an RFC 3339 timestamp"));
    from = quenvor_base::time::unix_seconds(*t);
  }
  if (body->valid_until) {
    auto t = quenvor_base::time::parse_rfc3339(*body->valid_until);
    if (!t) co_return app::error_response(request, invalid("valid_until must be an RFC 3339 timestamp"));
    until = quenvor_base::time::unix_seconds(*t);
  }
  // Compared as Unix seconds and not as text, so differing offsets are handled: 10:00:00+02:00 and
  // 08:00:00Z are the same instant and pass. Equal bounds are allowed, and a range with one bound
  // missing is not compared.
  if (from && until && *from > *until) {
    co_return app::error_response(request, invalid("valid_from must not be later than valid_until"));
  }
  auto job = [u = *user, site_id,
              req = std::move(*body)](store::Sql& sql) -> store::GwResult<dep::ManagedDeploymentEntitlement> {
    if (auto ok = ensure_site_access(sql, u, site_id); !ok) return std::unexpected(std::move(ok.error()));
    // Must be read ahead of the write, because the upsert overwrites the values the audit entry
    // needs.
    auto before = read_entitlement_row(sql, site_id);
    if (!before) return std::unexpected(std::move(before.error()));
    // One row per site: the first call inserts, later ones take the conflict branch. That branch
    // overwrites both bounds with the request's values, so leaving a bound out does not keep the
    // old one. The timestamp is an SQL expression joined into the statement, which is why there
    // are five bound values for six columns.
    auto written = sql.execute(
        "INSERT INTO site_managed_deployment_entitlements (site_id, enabled, valid_from, valid_until, "
        "updated_by_user_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, " +
            std::string(kNowStamp) +
            ") "
            "ON CONFLICT(site_id) DO UPDATE SET enabled = excluded.enabled, valid_from = excluded.valid_from, "
            "valid_until = excluded.valid_until, updated_by_user_id = excluded.updated_by_user_id, "
            "updated_at = excluded.updated_at",
        store::args(site_id, req.enabled, req.valid_from, req.valid_until, u.id));
    if (!written) return std::unexpected(store::db_mutation_error(std::move(written.error())));
    // Read again to pick up updated_at, which the database computes.
    auto after = read_entitlement_row(sql, site_id);
    if (!after) return std::unexpected(std::move(after.error()));
    // Guards the dereferences that follow.
    if (!*after) return std::unexpected(store::GatewayError::internal("entitlement row missing after its write"));
    // Stays empty when the site had no entitlement before, which marks a first write in the audit
    // entry.
    std::optional<json::Value> before_json;
    if (*before) before_json = json::parse(json::to_string(**before)).value_or(json::Value());
    // The audit call takes JSON values, so the record is serialised and parsed back; a failed
    // parse falls back to a default value instead of failing the update.
    auto after_json = json::parse(json::to_string(**after)).value_or(json::Value());
    if (auto a = audit(sql, &u, "managed_deployment_entitlement.update", "site_managed_deployment_entitlement",
                       std::to_string(site_id), site_id, before_json, after_json);
        !a) {
      return std::unexpected(std::move(a.error()));
    }
    return std::move(**after);
  };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return json_answer(*done);
}

// ---- signing-key events ----

std::string_view key_event_text(dep::DeploymentSigningKeyEventType t) {
  switch (t) {
    case dep::DeploymentSigningKeyEventType::Trusted: return "trusted";
    case dep::DeploymentSigningKeyEventType::Activated: return "activated";
    case dep::DeploymentSigningKeyEventType::Retired: return "retired";
    case dep::DeploymentSigningKeyEventType::Revoked: return "revoked";
  }
  // Reached just for a value outside the enumerators. With no default case in the switch,
  // compilers can warn when a new enumerator is left out.
  return "";
}

// Adds one event to a key's history; earlier rows are not changed. A later claim reads the newest
// row for the key, so storing a "revoked" event here is what stops bundles signed with it.
Awaitable create_signing_key_event(http::Request& request, SharedContext ctx) {
  const auth::AuthenticatedUser* user = auth::authenticated_user(request);
  if (user == nullptr) co_return unauthorized(request);
  auto body = app::api_json<dep::CreateDeploymentSigningKeyEventRequest>(request);
  if (!body) co_return std::move(body.error());
  if (user->role != "admin") co_return admin_required(request);
  // Comes first so that a gateway without a trust domain reports that managed deployment is
  // unavailable, not that the request's domain is wrong.
  if (ctx->state->trust_domain_id.empty()) {
    co_return app::error_response(request, store::GatewayError::managed_deployment_unavailable());
  }
  if (!dep::canonical_uuid(body->event_id))
    co_return app::error_response(request, invalid("event_id must be a canonical UUIDv7"));
  // trusted_key looks up events under this gateway's own domain, so a row for another one would
  // have no effect there.
  if (body->trust_domain_id != ctx->state->trust_domain_id) {
    co_return app::error_response(request, invalid("trust_domain_id is not this gateway's trust domain"));
  }
  // The key id follows the signed text's rule; the probe payload of the signer checks it.
  dep::DeploymentIntentPayload probe;
  probe.protocol_version = 1;
  // The probe is otherwise blank, so validation may fail on its other fields; those errors are
  // ignored and just this one message refuses the request. The comparison is by exact text, so it
  // must be changed together with the validator's wording.
  if (auto v = probe.validate(body->key_id); !v && v.error().to_string() == "invalid deployment intent key_id") {
    co_return app::error_response(request, invalid("invalid deployment signing key_id"));
  }
  auto key = quenvor_base::base64::decode_url(body->public_key_base64url);
  // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters without padding;
  // the padded form has 44 and is refused. The length test and the decoding are both needed, and
  // `!key` must stand before the size is read.
  if (body->public_key_base64url.size() != 43 || !key || key->size() != 32) {
    co_return app::error_response(request,
                                  invalid("public_key_base64url must be a 32-byte Ed25519 key in unpadded base64url"));
  }
  // Checks the form only; the text is stored as sent and is not compared with the current time.
  if (!quenvor_base::time::parse_rfc3339(body->effective_at)) {
    co_return app::error_response(request, invalid("effective_at must be an RFC 3339 timestamp"));
  }
  auto job = [u = *user, req = std::move(*body)](store::Sql& sql) -> store::GwResult<dep::DeploymentSigningKeyEvent> {
    // RETURNING hands back the creation time set by the database, which spares a second read.
    auto row = sql.query_row(
        "INSERT INTO deployment_signing_key_events (event_id, trust_domain_id, key_id, event_type, "
        "public_key_base64url, effective_at, actor_user_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING created_at",
        store::args(req.event_id, req.trust_domain_id, req.key_id, key_event_text(req.event_type),
                    req.public_key_base64url, req.effective_at, u.id));
    if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
    // Built from the request, the acting user's id and the returned creation time, in the member
    // order of the record.
    dep::DeploymentSigningKeyEvent e{req.event_id,
                                     req.trust_domain_id,
                                     req.key_id,
                                     req.event_type,
                                     req.public_key_base64url,
                                     req.effective_at,
                                     u.id,
                                     *row ? (*row)->try_text(0).value_or("") : ""};
    auto after = json::parse(json::to_string(e)).value_or(json::Value());
    // The site argument is empty because a signing key belongs to the trust domain and not to one
    // site.
    if (auto a = audit(sql, &u, "deployment_signing_key.event", "deployment_signing_key", req.key_id, std::nullopt,
                       std::nullopt, after);
        !a) {
      return std::unexpected(std::move(a.error()));
    }
    return e;
  };
  auto done = co_await store::call(*ctx->state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return json_answer(*done, 201);
}

}  // namespace

// The path parameter names differ between routes, `id` in some and `site_id` in others, and each
// handler reads the name used in its own path. Renaming one means changing both. The revision id
// is passed as text, while site ids are typed as integers in the pattern.
void bind_profile_routes(http::Router& r, const SharedContext& ctx) {
  r.get("/sites/{id:i64}/profile-revisions", [ctx](http::Request& q) { return list_revisions(q, ctx); });
  r.post("/sites/{id:i64}/profile-revisions", [ctx](http::Request& q) { return create_revision(q, ctx); });
  r.get("/sites/{site_id:i64}/profile-revisions/{revision_id}",
        [ctx](http::Request& q) { return get_revision(q, ctx); });
  r.post("/sites/{site_id:i64}/profile-revisions/{revision_id}/approve",
         [ctx](http::Request& q) { return approve_revision(q, ctx); });
  r.get("/sites/{id:i64}/profile-diff", [ctx](http::Request& q) { return diff_revisions(q, ctx); });
  r.get("/sites/{id:i64}/managed-deployment-entitlement", [ctx](http::Request& q) { return read_entitlement(q, ctx); });
  r.put("/sites/{id:i64}/managed-deployment-entitlement",
        [ctx](http::Request& q) { return update_entitlement(q, ctx); });
  // The one route here without a site in its path, since its events apply to the whole trust
  // domain.
  r.post("/deployment-signing-key-events", [ctx](http::Request& q) { return create_signing_key_event(q, ctx); });
}

}  // namespace quenvor_crm_gateway::deployments
