#include "quenvor_crm_gateway/server/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quenvor_base/log.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/alerts/delivery_async.hpp"
#include "quenvor_crm_gateway/alerts/retention.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::app {

namespace asio = boost::asio;
namespace log = quenvor_base::log;

void TickSchedule::taken(Clock::time_point now) {
  if (now < next_) now = next_;
  auto periods = (now - start_) / period_;
  next_ = start_ + period_ * (periods + 1);
}

namespace {

asio::awaitable<void> periodic_loop(std::string failure_message, std::chrono::milliseconds period, TaskPass pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TickSchedule schedule(TickSchedule::Clock::now(), period);
  // The first tick is due at once and only starts the clock.
  schedule.taken(TickSchedule::Clock::now());
  for (;;) {
    timer.expires_at(schedule.next_due());
    co_await timer.async_wait(asio::use_awaitable);
    schedule.taken(TickSchedule::Clock::now());
    store::GwResult<void> outcome = co_await pass();
    if (!outcome) {
      log::error(kLogTarget, failure_message, {log::field("error", outcome.error().display())});
    }
  }
}

}  // namespace

void spawn_periodic_task(const asio::any_io_executor& executor, std::string failure_message,
                         std::chrono::milliseconds period, TaskPass pass) {
  asio::co_spawn(executor, periodic_loop(std::move(failure_message), period, std::move(pass)), asio::detached);
}

TaskPeriods TaskPeriods::from(std::optional<std::int64_t> override_secs) {
  TaskPeriods p;
  if (override_secs) {
    p.maintenance = std::chrono::seconds(*override_secs);
    p.delivery = std::chrono::seconds(*override_secs);
  }
  return p;
}

void start_periodic_tasks(const asio::any_io_executor& executor, TaskInputs inputs) {
  const SharedState state = inputs.state;
  // Liveness sweep of the monitors (stale 120 s, offline 300 s, alert de-duplication 900 s).
  spawn_periodic_task(executor, "CRM monitor liveness refresh failed", inputs.periods.maintenance,
                      [state]() -> asio::awaitable<store::GwResult<void>> {
                        auto sweep = [](store::Sql& sql) {
                          return monitors::sweep_liveness(sql, monitors::kLifecycle, quenvor_base::time::now_utc());
                        };
                        co_return co_await store::call(*state->db, std::move(sweep));
                      });
  spawn_periodic_task(executor, "CRM deployment expiry sweep failed", inputs.periods.maintenance,
                      [state]() -> asio::awaitable<store::GwResult<void>> {
                        auto now = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
                        co_return co_await expire_issued_deployment_intents(*state->db, now);
                      });
  // Retention and aggregation of heartbeats, telemetry and aggregates. The progress lives as
  // long as the task; a step works on a copy, kept only once its work is committed, so that a
  // failed commit cannot leave readings behind the progress unaggregated.
  auto progress = std::make_shared<alerts::RetentionProgress>();
  const alerts::RetentionDays days{inputs.retention_heartbeat_days, inputs.retention_telemetry_days,
                                   inputs.retention_aggregates_days};
  spawn_periodic_task(executor, "CRM DB retention maintenance failed", inputs.periods.maintenance,
                      [state, progress, days]() -> asio::awaitable<store::GwResult<void>> {
                        for (int step = 0; step < alerts::kRetentionSteps; ++step) {
                          auto job = [next = *progress, days, step](
                                         store::Sql& sql) mutable -> store::GwResult<alerts::RetentionProgress> {
                            if (auto r = alerts::run_retention_step(sql, step, days, next); !r) {
                              return std::unexpected(std::move(r.error()));
                            }
                            return next;
                          };
                          auto done = co_await store::call(*state->db, std::move(job));
                          if (!done) co_return std::unexpected(std::move(done.error()));
                          *progress = std::move(*done);
                        }
                        co_return store::GwResult<void>{};
                      });
  // Chat-webhook delivery: a pass does nothing while no webhook URL is configured. One client
  // (and its connections) serves the task for its life.
  auto client = quenvor_base::http::Client::create(quenvor_base::http::ClientOptions{
      std::nullopt, "quenvor-crm-gateway"});
  if (!client) {
    log::error(kLogTarget, "CRM Mattermost alert delivery failed", {log::field("error", client.error().message)});
  } else {
    std::shared_ptr<quenvor_base::http::Client> http_client = *client;
    std::string url = inputs.mattermost_webhook_url;
    spawn_periodic_task(executor, "CRM Mattermost alert delivery failed", inputs.periods.delivery,
                        [state, http_client, url]() -> asio::awaitable<store::GwResult<void>> {
                          co_return co_await alerts::send_due_mattermost_alerts(*state->db, *http_client, url);
                        });
  }
  if (inputs.email_pass) {
    spawn_periodic_task(executor, "CRM email alert delivery failed", inputs.periods.delivery,
                        std::move(*inputs.email_pass));
  }
}

store::GwResult<void> expire_intent(store::Sql& sql, std::string_view intent_id, std::int64_t site_id,
                                    std::string_view failure_code) {
  const std::string event_id = quenvor_base::uuid::new_v7();
  const std::string detail = R"({"reason":")" + std::string(failure_code) + R"("})";
  auto event = sql.execute(
      "INSERT INTO profile_deployment_events (event_id, intent_id, source, event_type, failure_code, detail_json) "
      "VALUES (?1, ?2, 'crm', 'expired', ?3, ?4)",
      store::args(event_id, intent_id, failure_code, detail));
  if (!event) return std::unexpected(store::GatewayError::database(std::move(event.error())));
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
  if (!expired) co_return std::unexpected(std::move(expired.error()));
  co_return store::GwResult<void>{};
}

}  // namespace quenvor_crm_gateway::app
