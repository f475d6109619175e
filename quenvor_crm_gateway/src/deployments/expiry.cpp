/*
 * Closes deployment intents whose validity passed while they were still waiting to be received.
 * The sweep first collects the affected intents, then appends an "expired" event and an audit row
 * for each. It can run on its own through the awaitable, across all sites, or inside another
 * closure for one site and monitor, as plan_intent does. Because the new event becomes the latest
 * one, a second sweep no longer finds the same intent.
 */
#include "quenvor_crm_gateway/deployments/expiry_async.hpp"

#include <vector>

#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::deployments {

namespace asio = boost::asio;

store::GwResult<void> expire_intent(store::Sql& sql, std::string_view intent_id, std::int64_t site_id,
                                    std::string_view failure_code) {
  const std::string event_id = quenvor_base::uuid::new_v7();
  // The code is placed in the JSON text without escaping, so it must contain no quotes,
  // backslashes or control characters.
  const std::string detail = R"({"reason":")" + std::string(failure_code) + R"("})";
  auto event = sql.execute(
      "INSERT INTO profile_deployment_events (event_id, intent_id, source, event_type, failure_code, detail_json) "
      "VALUES (?1, ?2, 'crm', 'expired', ?3, ?4)",
      store::args(event_id, intent_id, failure_code, detail));
  if (!event) return std::unexpected(store::GatewayError::database(std::move(event.error())));
  // The event id is stored as request_id, which ties this audit row to the event written above.
  auto audit = sql.execute(
      "INSERT INTO audit_logs (actor_user_id, actor_email, action, resource_type, resource_id, site_id, "
      "request_id, after_json) VALUES (NULL, 'system', 'profile_deployment_intent.expire', "
      "'profile_deployment_intent', ?1, ?2, ?3, ?4)",
      store::args(intent_id, site_id, event_id, detail));
  if (!audit) return std::unexpected(store::GatewayError::database(std::move(audit.error())));
  return {};
}

store::GwResult<std::int64_t> expire_stale_issued(store::Sql& sql, std::int64_t now_unix,
                                                  std::optional<std::int64_t> site_id,
                                                  std::optional<std::int64_t> monitor_id) {
  // Only intents whose latest event is "issued" qualify; one that a node has already received is
  // left alone even when late. The comparison is strict, so with an expiry of 1000 the sweep acts
  // from 1001 on. A null site or monitor lifts that filter.
  auto rows = sql.query(
      "SELECT i.id, i.site_id FROM profile_deployment_intents i "
      "WHERE i.expires_at_unix < ?1 "
      "AND (?2 IS NULL OR i.site_id = ?2) AND (?3 IS NULL OR i.monitor_id = ?3) "
      "AND (SELECT e.event_type FROM profile_deployment_events e WHERE e.intent_id = i.id "
      "     ORDER BY e.id DESC LIMIT 1) = 'issued' "
      "ORDER BY i.sequence ASC",
      store::args(now_unix, site_id, monitor_id));
  if (!rows) return std::unexpected(store::GatewayError::database(std::move(rows.error())));
  struct Expiring {
    std::string id;
    std::int64_t site_id;
  };
  // All ids are copied out and checked before the first write, so an unreadable row stops the
  // sweep before it changes anything.
  std::vector<Expiring> expiring;
  expiring.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.text(0);
    if (!id) return std::unexpected(store::GatewayError::database(std::move(id.error())));
    auto site = row.integer(1);
    if (!site) return std::unexpected(store::GatewayError::database(std::move(site.error())));
    expiring.push_back({std::move(*id), *site});
  }
  for (const auto& intent : expiring) {
    if (auto done = expire_intent(sql, intent.id, intent.site_id, "intent_validity_expired"); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return static_cast<std::int64_t>(expiring.size());
}

asio::awaitable<store::GwResult<void>> expire_issued_deployment_intents(store::Database& db, std::int64_t now_unix) {
  auto sweep = [now_unix](store::Sql& sql) -> store::GwResult<std::int64_t> {
    return expire_stale_issued(sql, now_unix, std::nullopt, std::nullopt);
  };
  auto expired = co_await store::call(db, std::move(sweep));
  // The number of expired intents is dropped; callers learn only whether the sweep succeeded.
  if (!expired) co_return std::unexpected(std::move(expired.error()));
  co_return store::GwResult<void>{};
}

}  // namespace quenvor_crm_gateway::deployments
