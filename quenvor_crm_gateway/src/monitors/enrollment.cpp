/*
 * Issues one-time enrollment codes for a site and trades an open one for a new monitor with its
 * own API key. Creation checks that the given tenant may use the site, stores the code's digest
 * with an expiry and returns the plain code; redemption hashes the presented code the same way,
 * marks the claim consumed, inserts the monitor and links the two. The plain code and key leave in
 * the responses, while the tables get their digests. Neither function opens a transaction, so
 * whether a late failure undoes the earlier writes rests with the caller.
 */
#include "quenvor_crm_gateway/monitors/enrollment.hpp"

#include "quenvor_base/base64.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/monitors/monitor_records.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"

namespace quenvor_crm_gateway::monitors {

namespace qtime = quenvor_base::time;
using store::args;
using store::GatewayError;

namespace {

constexpr std::string_view kClaimPrefix = "qvclaim_live_";

}  // namespace

// The 32 random bytes give 256 bits, and the prefix is part of the text that gets hashed, so a
// code has to be presented whole to match.
std::string generate_enrollment_claim_code() {
  return std::string(kClaimPrefix) + quenvor_base::base64::encode_url(quenvor_base::random::random_bytes(32));
}

store::GwResult<monitoring::EnrollmentClaimResponse> create_enrollment_claim(
    store::Sql& sql, std::optional<std::int64_t> tenant, const auth::AuthenticatedUser& actor, std::int64_t site_id,
    const monitoring::CreateEnrollmentClaimRequest& request, qtime::UtcTime now) {
  const std::uint64_t ttl = request.ttl_seconds.value_or(kClaimDefaultTtlSeconds);
  // Both bounds are inclusive. The value is unsigned here and is cast to signed seconds further
  // down, so the range check has to stay ahead of that cast.
  if (ttl < kClaimMinTtlSeconds || ttl > kClaimMaxTtlSeconds) {
    return std::unexpected(GatewayError::invalid_request("ttl_seconds must be between " +
                                                         std::to_string(kClaimMinTtlSeconds) + " and " +
                                                         std::to_string(kClaimMaxTtlSeconds)));
  }
  auto customer = ensure_site_access(sql, tenant, site_id);
  if (!customer) return std::unexpected(std::move(customer.error()));

  // A missing or blank name is stored as NULL; redemption then passes it to
  // normalized_monitor_name, which picks the default.
  std::optional<std::string> name;
  if (request.monitor_name) {
    if (std::string t(quenvor_base::text::trim_ascii_space(*request.monitor_name)); !t.empty()) name = std::move(t);
  }
  monitoring::EnrollmentClaimResponse out;
  out.site_id = site_id;
  out.claim_code = generate_enrollment_claim_code();
  out.expires_at = qtime::format_db_utc_millis(now + std::chrono::seconds(static_cast<std::int64_t>(ttl)));
  auto row = sql.query_row(
      "INSERT INTO monitor_enrollment_claims (site_id, claim_code_hash, monitor_name, created_by_user_id, expires_at, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id",
      args(site_id, monitor_token_hash(out.claim_code), name, actor.id, out.expires_at,
           qtime::format_db_utc_millis(now)));
  if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
  auto id = *row ? (*row)->try_integer(0) : std::nullopt;
  if (!id) return std::unexpected(GatewayError::database(store::make_error("insert returned no id")));
  out.claim_id = *id;

  store::AuditLogInput audit;
  audit.action = "enrollment_claim.create";
  audit.resource_type = "enrollment_claim";
  audit.resource_id = std::to_string(*id);
  audit.customer_id = *customer;
  audit.site_id = site_id;
  // The audit entry names the claim by id and leaves the code out, as the log would otherwise hold
  // a usable credential.
  audit.after = quenvor_base::json::Object{
      {"claim_id", quenvor_base::json::Value(*id)},
      {"site_id", quenvor_base::json::Value(site_id)},
      {"monitor_name", name ? quenvor_base::json::Value(*name) : quenvor_base::json::Value()},
      {"expires_at", quenvor_base::json::Value(out.expires_at)}};
  auto recorded = audit::record_audit_log(sql, actor, audit);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return out;
}

store::GwResult<monitoring::RedeemEnrollmentClaimResponse> redeem_enrollment_claim(
    store::Sql& sql, const monitoring::RedeemEnrollmentClaimRequest& request, qtime::UtcTime now) {
  // The digest matches byte for byte, so a newline pasted after the code would make it unknown
  // without this trim.
  const std::string code(quenvor_base::text::trim_ascii_space(request.claim_code));
  if (code.empty()) return std::unexpected(GatewayError::invalid_request("claim_code is required"));
  const std::string now_text = qtime::format_db_utc_millis(now);
  // Consuming first, guarded by the open condition, makes a second redeem find nothing even
  // if two arrive together.
  auto claim = sql.query_row(
      "UPDATE monitor_enrollment_claims SET consumed_at = ?2 WHERE claim_code_hash = ?1 AND consumed_at IS NULL "
      "AND revoked_at IS NULL AND datetime(expires_at) > datetime(?2) RETURNING id, site_id, monitor_name",
      args(monitor_token_hash(code), now_text));
  if (!claim) return std::unexpected(GatewayError::database(std::move(claim.error())));
  // Unknown, used, revoked and expired codes get the same answer. Expiry is compared in whole
  // seconds because datetime() drops the fraction: a claim expiring at 12:00:10.900 is already
  // closed at 12:00:10.100, as 12:00:10 is not later than itself.
  if (!*claim) return std::unexpected(GatewayError::not_found());
  const std::int64_t claim_id = (*claim)->try_integer(0).value_or(0);
  const std::int64_t site_id = (*claim)->try_integer(1).value_or(0);
  const std::string name = normalized_monitor_name((*claim)->try_text(2));

  monitoring::RedeemEnrollmentClaimResponse out;
  out.site_id = site_id;
  out.node_id = quenvor_base::uuid::new_v7();
  out.api_key = generate_monitor_api_key();
  auto monitor = sql.query_row(
      "INSERT INTO monitors (site_id, name, api_key_hash, key_rotated_at, enabled, status, monitor_version, "
      "quenvor_version, capabilities_json, node_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 1, 'unknown', ?5, ?6, '[]', ?7, ?4, ?4) RETURNING id",
      args(site_id, name, monitor_token_hash(out.api_key), now_text, request.monitor_version, request.quenvor_version,
           out.node_id));
  if (!monitor) return std::unexpected(GatewayError::database(std::move(monitor.error())));
  out.monitor_id = *monitor ? (*monitor)->try_integer(0).value_or(0) : 0;
  // The link is a second update because the monitor's id does not exist until its insert, which
  // follows the consuming step.
  auto linked = sql.execute("UPDATE monitor_enrollment_claims SET consumed_monitor_id = ?2 WHERE id = ?1",
                            args(claim_id, out.monitor_id));
  if (!linked) return std::unexpected(GatewayError::database(std::move(linked.error())));

  store::AuditLogInput audit;
  audit.action = "monitor.enrollment_claim.redeem";
  audit.resource_type = "monitor";
  audit.resource_id = std::to_string(out.monitor_id);
  audit.site_id = site_id;
  audit.after = quenvor_base::json::Object{{"claim_id", quenvor_base::json::Value(claim_id)},
                                           {"monitor_id", quenvor_base::json::Value(out.monitor_id)},
                                           {"node_id", quenvor_base::json::Value(out.node_id)}};
  // No user is passed to a redemption, so the entry goes under a fixed name and carries no
  // customer id.
  auto recorded = audit::record_unattended_audit_log(sql, "monitor-enrollment", audit);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return out;
}

}  // namespace quenvor_crm_gateway::monitors
