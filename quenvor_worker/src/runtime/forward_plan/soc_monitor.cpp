/*
 * Compares the newest battery SOC with the value today's plan expects at this moment, and enqueues
 * a fresh plan job when the gap is above the configured threshold. The configuration and the
 * debounce are checked first, followed by queries for the current SOC, the plan, its blocks and
 * the SOC at plan creation, and a failed or empty step can end the check early. The readers are
 * plain functions run through db::call, and the coroutine joins their results. Checks share only
 * the debounce state, whose mutex is released before each co_await.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "quenvor_base/db_async.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/sqlite.hpp"
#include "quenvor_persistence/state_store.hpp"
#include "quenvor_persistence/state_store_async.hpp"
#include "quenvor_types/config/runtime.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

namespace deviation = quenvor_core::forward_planner::deviation;
using quenvor_base::db::DbResult;
using quenvor_base::db::make_error;
using namespace forward_plan_detail;

namespace {

// A `battery_soc` cell as percent; NULL or text is an error.
float soc_cell(const SQLite::Column& column) {
  // SQLite's own conversion would turn NULL into 0.0, which would look like an empty battery, so
  // the type is tested before the value is read.
  const int type = column.getType();
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
    throw std::runtime_error(
        fmt::format("Invalid column type {} at index: 0, name: battery_soc", quenvor_base::db::column_type_name(type)));
  }
  return static_cast<float>(column.getDouble());
}

// The newest telemetry SOC, or the newest not later than `at` when given.
DbResult<std::optional<float>> telemetry_soc(SQLite::Database& db, std::optional<std::int64_t> at) {
  // The placeholder ?1 exists only in the first text, so the bind below has to depend on the same
  // condition.
  SQLite::Statement q(db, at ? "SELECT battery_soc FROM telemetry WHERE timestamp <= ?1 ORDER BY timestamp DESC LIMIT 1"
                             : "SELECT battery_soc FROM telemetry ORDER BY timestamp DESC LIMIT 1");
  if (at) q.bind(1, static_cast<std::int64_t>(*at));
  // No matching row is an empty optional and not an error, which lets the caller log the two cases
  // differently.
  if (!q.executeStep()) return std::optional<float>{};
  return std::optional<float>(soc_cell(q.getColumn(0)));
}

// `created_at` later serves as the upper bound for telemetry timestamps, so both columns have to
// use the same unit.
struct ActivePlan {
  std::string id;
  std::int64_t created_at = 0;
};

// The newest non-draft plan of the local day `plan_date`.
DbResult<std::optional<ActivePlan>> active_plan_of_day(SQLite::Database& db, const std::string& plan_date) {
  // The rowid settles ties: of two plans for the day that share one created_at, the row with the
  // higher rowid is taken.
  SQLite::Statement q(db,
                      "SELECT id, created_at FROM forward_plans WHERE is_draft = 0 AND plan_date = ?1 "
                      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  q.bind(1, plan_date);
  if (!q.executeStep()) return std::optional<ActivePlan>{};
  return std::optional<ActivePlan>(ActivePlan{q.getColumn(0).getString(), q.getColumn(1).getInt64()});
}

// Gives the blocks in slot order. A plan without blocks yields an empty vector, while one bad slot
// fails the whole read.
DbResult<std::vector<deviation::PlanSocBlock>> plan_blocks(SQLite::Database& db, const std::string& plan_id) {
  SQLite::Statement q(db, "SELECT slot, soc_target FROM forward_plan_blocks WHERE plan_id = ?1 ORDER BY slot");
  q.bind(1, plan_id);
  std::vector<deviation::PlanSocBlock> blocks;
  while (q.executeStep()) {
    const std::int64_t slot = q.getColumn(0).getInt64();
    // The slot is narrowed to eight bits below, where 256 would wrap to 0 and pass for the first
    // slot of the day.
    if (slot < 0 || slot > 255)
      return std::unexpected(make_error(fmt::format("forward plan block slot {} is out of range", slot)));
    deviation::PlanSocBlock block;
    block.slot = static_cast<std::uint8_t>(slot);
    // For NULL the field keeps the value the block was constructed with; reading the column would
    // give 0.0, a real target.
    if (!q.getColumn(1).isNull()) block.soc_target = static_cast<float>(q.getColumn(1).getDouble());
    blocks.push_back(block);
  }
  return blocks;
}

}  // namespace

// `now` serves the debounce, the choice of local day, the expected SOC and the enqueue, so one
// check works on a single instant. The frame holds its own share of `state`, which keeps the mutex
// alive across suspensions.
boost::asio::awaitable<void> check_soc_deviation(Connection& conn, std::shared_ptr<SocDebounceState> state, Zone zone,
                                                 UtcTime now) {
  namespace log = quenvor_base::log;
  auto loading = quenvor_persistence::state_store::load_state<quenvor_types::config::runtime::RuntimeConfig>(
      conn, "runtime_config");
  auto config = co_await std::move(loading);
  if (!config) {
    log::warn(kTarget,
              fmt::format("Failed to load runtime config for SOC deviation check: {}", config.error().to_string()));
    co_return;
  }
  if (!*config) {
    log::warn(kTarget, "No runtime config found for SOC deviation check");
    co_return;
  }
  const auto& control = (**config).control;
  const float threshold = control.forward_plan_soc_deviation_threshold_pct;
  {
    std::lock_guard lock(state->mutex);
    // The debounce is created by the first check that gets a configuration, and one that exists
    // keeps its interval even if the setting changes. The threshold, by contrast, is read again on
    // each check.
    if (!state->debounce) {
      state->debounce = deviation::SocDeviationDebounce::with_interval(control.forward_plan_soc_replan_debounce_secs);
    }
  }
  {
    std::lock_guard lock(state->mutex);
    if (!state->debounce->can_trigger_replan(now)) co_return;
  }

  auto read_current = [](SQLite::Database& db) { return telemetry_soc(db, std::nullopt); };
  auto current = co_await quenvor_base::db::call(conn, std::move(read_current));
  if (!current) {
    log::warn(kTarget, fmt::format("Failed to query current SOC: {}", current.error().to_string()));
    co_return;
  }
  if (!*current) {
    log::warn(kTarget, "No telemetry data available for SOC deviation check");
    co_return;
  }

  // The plan of the current local day: after the next-day plan is stored in the afternoon, the
  // newest plan is tomorrow's, whose slots say nothing about now.
  const auto today = zone.local_date(now);
  const std::string today_label = quenvor_core::forward_planner::plan_store::format_date(today);
  auto read_plan = [today_label](SQLite::Database& db) { return active_plan_of_day(db, today_label); };
  auto plan = co_await quenvor_base::db::call(conn, std::move(read_plan));
  if (!plan) {
    log::warn(kTarget, fmt::format("Failed to query active forward plan: {}", plan.error().to_string()));
    co_return;
  }
  if (!*plan) co_return;
  const ActivePlan active = **plan;

  // The lambda holds its own copy of the id, so it does not depend on a local variable of this
  // coroutine.
  auto read_blocks = [id = active.id](SQLite::Database& db) { return plan_blocks(db, id); };
  auto blocks = co_await quenvor_base::db::call(conn, std::move(read_blocks));
  if (!blocks) {
    log::warn(kTarget, fmt::format("Failed to load forward plan blocks: {}", blocks.error().to_string()));
    co_return;
  }

  // Finds the SOC the plan started from: with created_at 1000 and readings at 990 and 1010, the
  // one at 990 is used.
  auto read_initial = [at = active.created_at](SQLite::Database& db) { return telemetry_soc(db, at); };
  auto initial = co_await quenvor_base::db::call(conn, std::move(read_initial));
  if (!initial) {
    log::warn(kTarget, fmt::format("Failed to query initial SOC: {}", initial.error().to_string()));
    co_return;
  }
  if (!*initial) {
    log::warn(kTarget, "No telemetry data at plan start time for SOC deviation check");
    co_return;
  }

  // Slot 0 of a plan is the local midnight that begins its date.
  const std::int64_t day_start = quenvor_base::time::unix_seconds(zone.local_midnight_earliest(today));
  const auto expected =
      deviation::expected_soc_at_timestamp(quenvor_base::time::unix_seconds(now), day_start, *blocks, **initial);
  // Without an expected value there is nothing to compare, so the check ends quietly and the
  // debounce is left as it was.
  if (!expected) co_return;
  const float actual = **current;
  const float deviation_pct = std::fabs(actual - *expected);
  // The gap has to be strictly larger: with a threshold of 10, SOC 60 against an expected 50 stops
  // here, while 61 goes on, as does 39. The negated form also stops on NaN, for which the
  // comparison is false.
  if (!(deviation_pct > threshold)) co_return;

  log::info(kTarget, "SOC deviation exceeds threshold, triggering forward plan refresh",
            {log::field("actual_soc", actual), log::field("expected_soc", *expected),
             log::field("deviation_pct", deviation_pct), log::field("threshold_pct", threshold)});
  {
    // The time is stamped before the enqueue is awaited and whatever its result, so the debounce
    // interval counts from the decision to replan. Checks that returned earlier do not touch it.
    std::lock_guard lock(state->mutex);
    state->debounce->last_triggered_at = now;
  }
  auto enqueue = enqueue_forward_plan_job(conn, today, zone, ForwardPlanTrigger::soc_delta(deviation_pct),
                                          std::string(kSocMonitorRequester), now);
  auto enqueued = co_await std::move(enqueue);
  log_enqueue_result(enqueued, today_label);
}

}  // namespace quenvor_worker::runtime
