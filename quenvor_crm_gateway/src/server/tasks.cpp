#include "quenvor_crm_gateway/server/tasks_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quenvor_base/log.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_crm_gateway/alerts/delivery_async.hpp"
#include "quenvor_crm_gateway/alerts/retention.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/deployments/expiry_async.hpp"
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

// How long the retention task leaves the thread to requests after a slice, in lengths of the
// slice's hold (from its start to its answer, the commit included).
constexpr int kRetentionYield = 2;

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
    if (!outcome) { log::error(kLogTarget, failure_message, {log::field("error", outcome.error().display())}); }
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
                        co_return co_await deployments::expire_issued_deployment_intents(*state->db, now);
                      });
  // Retention and aggregation of heartbeats, telemetry and aggregates, slice by slice. All a pass
  // must keep is in the database; a failed pass is dropped and the next one starts afresh.
  const alerts::RetentionDays days{inputs.retention_heartbeat_days, inputs.retention_telemetry_days,
                                   inputs.retention_aggregates_days};
  // Each pass starts with the slice size the last one ended with.
  auto readings = std::make_shared<std::int64_t>(0);
  spawn_periodic_task(
      executor, "CRM DB retention maintenance failed", inputs.periods.maintenance,
      [state, days, readings]() -> asio::awaitable<store::GwResult<void>> {
        const auto began = std::chrono::steady_clock::now();
        alerts::RetentionSlices slices;
        slices.first = *readings;
        auto pass = std::make_shared<alerts::RetentionPass>(days, slices);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        auto ran_at = std::make_shared<std::chrono::steady_clock::time_point>();
        std::uint64_t closures = state->db->stats().closures;
        int paused = 0;
        for (;;) {
          auto job = [pass, ran_at](store::Sql& sql) {
            *ran_at = std::chrono::steady_clock::now();
            return pass->run_slice(sql);
          };
          // The checkpoint by itself: inside the requests' transaction SQLite refuses it.
          auto pending = pass->next_runs_alone() ? store::call_alone(*state->db, std::move(job))
                                                 : store::call(*state->db, std::move(job));
          auto more = co_await std::move(pending);
          *readings = pass->next_readings();
          if (!more) co_return std::unexpected(std::move(more.error()));
          if (!*more) break;
          // Closures besides this slice ran since the last one: requests are being served. The
          // thread is left to them for a while before the next slice, so that a client that sends
          // its next request when it has its answer finds the thread free more than half of the
          // time; an idle gateway runs the slices back to back.
          const std::uint64_t now_closures = state->db->stats().closures;
          if (now_closures - closures > 1) {
            const auto held = std::chrono::steady_clock::now() - *ran_at;
            pause.expires_after(
                std::min<std::chrono::steady_clock::duration>(kRetentionYield * held, std::chrono::milliseconds(200)));
            co_await pause.async_wait(asio::use_awaitable);
            ++paused;
          }
          closures = state->db->stats().closures;
        }
        using Ms = std::chrono::duration<double, std::milli>;
        log::debug(kLogTarget, "CRM retention pass done",
                   {log::field("slices", pass->slices()), log::field("checkpoints", pass->checkpoints()),
                    log::field("paused", paused), log::field("longest_slice_ms", Ms(pass->longest_slice()).count()),
                    log::field("pass_ms", Ms(std::chrono::steady_clock::now() - began).count())});
        co_return store::GwResult<void>{};
      });
  // Chat-webhook delivery: a pass does nothing while no webhook URL is configured. One client
  // (and its connections) serves the task for its life.
  auto client =
      quenvor_base::http::Client::create(quenvor_base::http::ClientOptions{std::nullopt, "quenvor-crm-gateway"});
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

}  // namespace quenvor_crm_gateway::app
