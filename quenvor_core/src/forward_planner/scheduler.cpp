/*
 * Turns a calendar date and a time zone into a range of Unix seconds, reads the spot prices stored
 * in that range from SQLite, and separately reads the newest recorded battery charge level. Each
 * read has two forms: a synchronous function that does the work on an open database, and a
 * coroutine that passes that function to the connection's async call. Failures come back as error
 * results, and exceptions thrown while querying are converted to the same form in the synchronous
 * functions.
 */
#include "quenvor_core/forward_planner/scheduler.hpp"
#include "quenvor_base/sqlite.hpp"
#include "quenvor_core/forward_planner/scheduler_async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "quenvor_base/db_async.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"

namespace quenvor_core::forward_planner::scheduler {

namespace {

constexpr std::string_view kLogTarget = "quenvor_core::forward_planner::scheduler";

// A clock change at midnight can make local 00:00 occur twice or not at all. Either case is
// refused instead of picking an instant, so a day's bounds are exact or absent.
quenvor_base::Result<std::int64_t> unique_midnight(std::chrono::year_month_day date,
                                                   const quenvor_base::zone::Zone& zone) {
  auto r = zone.resolve_local(date, std::chrono::nanoseconds{0});
  if (r.kind != quenvor_base::zone::LocalKind::Unique) {
    return quenvor_base::fail(
        fmt::format("ambiguous local midnight for {} in {}", plan_store::format_date(date), zone.name()));
  }
  return quenvor_base::time::unix_seconds(r.earliest);
}

}  // namespace

quenvor_base::Result<std::pair<std::int64_t, std::int64_t>> day_bounds_for_date(std::chrono::year_month_day date,
                                                                                const quenvor_base::zone::Zone& zone) {
  // Must run before the sys_days conversion below, which would carry an impossible day such as 30
  // February into March instead of failing.
  if (!date.ok()) return quenvor_base::fail(fmt::format("invalid next day for {}", plan_store::format_date(date)));
  auto start = unique_midnight(date, zone);
  if (!start) return std::unexpected(std::move(start.error()));
  // Day arithmetic on sys_days carries over month and year ends: 2024-02-29 gives 2024-03-01. The
  // end is resolved as its own local midnight, not as start plus 86400 seconds, so a day with a
  // clock change comes out at its real length.
  const std::chrono::year_month_day next{std::chrono::sys_days(date) + std::chrono::days{1}};
  if (!next.ok() || next <= date) {
    return quenvor_base::fail(fmt::format("invalid next day for {}", plan_store::format_date(date)));
  }
  auto end = unique_midnight(next, zone);
  if (!end) return std::unexpected(std::move(end.error()));
  return std::pair{*start, *end};
}

DbResult<std::vector<float>> fetch_ote_prices(SQLite::Database& db, std::chrono::year_month_day date,
                                              const quenvor_base::zone::Zone& zone) {
  auto bounds = day_bounds_for_date(date, zone);
  if (!bounds) {
    quenvor_base::log::warn(kLogTarget, fmt::format("Could not compute local-day bounds for OTE price date {}",
                                                    plan_store::format_date(date)));
    return std::unexpected(quenvor_base::db::make_error(bounds.error().to_string()));
  }
  try {
    // The range is half-open, so a row stamped exactly at the next midnight belongs to the next
    // day. A day without rows yields an empty vector, not an error.
    SQLite::Statement query(db,
                            "SELECT price_czk_kwh FROM ote_prices WHERE timestamp >= ?1 AND timestamp < ?2 "
                            "ORDER BY timestamp");
    query.bind(1, static_cast<std::int64_t>(bounds->first));
    query.bind(2, static_cast<std::int64_t>(bounds->second));
    std::vector<float> prices;
    while (query.executeStep()) prices.push_back(static_cast<float>(query.getColumn(0).getDouble()));
    return prices;
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

boost::asio::awaitable<DbResult<std::vector<float>>> fetch_ote_prices(Connection& conn,
                                                                      std::chrono::year_month_day date,
                                                                      quenvor_base::zone::Zone zone) {
  // Captures by reference (the awaiting frame outlives the call): g++ 12 destroys a by-value
  // capture that owns memory twice on this path.
  co_return co_await quenvor_base::db::call(
      conn, [&date, &zone](SQLite::Database& db) { return fetch_ote_prices(db, date, zone); });
}

DbResult<std::optional<float>> latest_battery_soc(SQLite::Database& db) try {
  SQLite::Statement query(db, "SELECT battery_soc FROM historical_plant_data ORDER BY timestamp DESC LIMIT 1");
  // An empty table and a NULL in the newest row both succeed with no value, which callers can tell
  // apart from a failed query.
  if (!query.executeStep()) return std::optional<float>{};
  auto column = query.getColumn(0);
  if (column.isNull()) return std::optional<float>{};
  // SQLite may hold text in a numeric column and getDouble would quietly convert it, so other
  // types are reported as errors.
  if (!column.isInteger() && !column.isFloat()) {
    return std::unexpected(
        quenvor_base::db::make_error(fmt::format("Invalid column type {} at index: 0, name: battery_soc",
                                                 quenvor_base::db::column_type_name(column.getType()))));
  }
  return std::optional<float>(static_cast<float>(column.getDouble()));
} catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }

boost::asio::awaitable<DbResult<std::optional<float>>> latest_battery_soc(Connection& conn) {
  co_return co_await quenvor_base::db::call(conn, [](SQLite::Database& db) { return latest_battery_soc(db); });
}

}  // namespace quenvor_core::forward_planner::scheduler
