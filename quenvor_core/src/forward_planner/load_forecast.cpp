/*
 * Estimates the house load for each quarter hour of a day by averaging recent history.
 * compute_load_forecast_conn queries a 7-day window, widens it to 14 days when too few dates have
 * data, and falls back to a flat default when there are no rows. Rows flow from
 * query_load_rows_conn into compute_load_forecast_from_rows, which does the averaging without
 * touching the database. compute_load_forecast is the coroutine entrance to the same path.
 */
#include "quenvor_core/forward_planner/load_forecast.hpp"
#include "quenvor_base/sqlite.hpp"
#include "quenvor_core/forward_planner/load_forecast_async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <array>
#include <set>
#include <string>

#include "quenvor_base/db_async.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_persistence/migrations.hpp"

namespace quenvor_core::forward_planner::load_forecast {

namespace {

constexpr std::string_view kLogTarget = "quenvor_core::forward_planner::load_forecast";
// A window needs rows from this many different dates before its average is accepted without a
// warning.
constexpr std::uint32_t kMinDistinctDates = 3;

}  // namespace

// The parentheses matter: braces would build a two-element vector from the count and the wattage.
std::vector<float> compute_load_fallback() { return std::vector<float>(kSlotsPerDay, kDefaultLoadWatts); }

// Reads the window of days that ends with the given date, in UTC. For 2024-05-10 and 7 days it
// runs from 2024-05-04 00:00 up to, but not including, 2024-05-11 00:00. An absent weekday or
// before is bound as NULL, which switches its filter off. The weekday is text from "0" for Sunday
// to "6", because strftime returns text.
DbResult<LoadRows> query_load_rows_conn(SQLite::Database& db, std::optional<std::string_view> weekday,
                                        std::string_view date, std::uint32_t days,
                                        std::optional<std::int64_t> before) try {
  SQLite::Statement query(db,
                          "SELECT CAST(strftime('%H', timestamp, 'unixepoch') AS INTEGER), "
                          "CAST(strftime('%M', timestamp, 'unixepoch') AS INTEGER), house_load_w, "
                          "date(timestamp, 'unixepoch') FROM historical_plant_data "
                          "WHERE (?1 IS NULL OR strftime('%w', timestamp, 'unixepoch') = ?1) "
                          "AND timestamp >= unixepoch(?2, '+1 day', '-' || ?3 || ' days') "
                          "AND timestamp < unixepoch(?2, '+1 day') AND (?4 IS NULL OR timestamp < ?4) "
                          "ORDER BY timestamp");
  if (weekday) {
    query.bind(1, std::string(*weekday));
  } else {
    query.bind(1);
  }
  query.bind(2, std::string(date));
  query.bind(3, static_cast<std::int64_t>(days));
  if (before) {
    query.bind(4, *before);
  } else {
    query.bind(4);
  }
  LoadRows out;
  std::set<std::string> dates;
  while (query.executeStep()) {
    auto load = query.getColumn(2);
    // A NULL load fails the whole query, so a gap in the data is not averaged in as 0 W.
    if (!load.isInteger() && !load.isFloat()) {
      return std::unexpected(
          quenvor_base::db::make_error(fmt::format("Invalid column type {} at index: 2, name: house_load_w",
                                                   quenvor_base::db::column_type_name(load.getType()))));
    }
    out.rows.push_back({static_cast<std::uint32_t>(query.getColumn(0).getInt64()),
                        static_cast<std::uint32_t>(query.getColumn(1).getInt64()),
                        static_cast<float>(load.getDouble())});
    // The set counts dates, not rows: a hundred rows from one day still count as 1.
    dates.insert(query.getColumn(3).getString());
  }
  out.distinct_dates = static_cast<std::uint32_t>(dates.size());
  return out;
} catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }

// Averages the rows that fall into the same quarter hour, whatever their date. Rows at 08:05 with
// 400 W and 08:10 with 800 W both land in slot 8 * 4 + 0 = 32 and give 600 W. Slots without rows
// keep the default load.
std::vector<float> compute_load_forecast_from_rows(std::span<const LoadRow> rows) {
  std::array<float, kSlotsPerDay> sums{};
  std::array<float, kSlotsPerDay> counts{};
  for (const auto& row : rows) {
    // Checked before the multiplication, since a huge unsigned hour could wrap round to a valid
    // slot. The slot check below then catches minutes past 59 at the end of the day.
    if (row.hour > 23) continue;
    const std::size_t slot = row.hour * 4 + row.minute / 15;
    if (slot >= kSlotsPerDay) continue;
    sums[slot] += row.load_w;
    counts[slot] += 1.0f;
  }
  std::vector<float> out(kSlotsPerDay, kDefaultLoadWatts);
  for (std::size_t i = 0; i < kSlotsPerDay; ++i) {
    if (counts[i] > 0.0f) out[i] = sums[i] / counts[i];
  }
  return out;
}

DbResult<std::vector<float>> compute_load_forecast_conn(SQLite::Database& db, std::chrono::year_month_day date) {
  const std::string day = plan_store::format_date(date);
  // The same-weekday queries over 7 and 14 days could hold at most one and two dates of that
  // weekday, never the three needed, so only the all-weekday windows are asked.
  auto week = query_load_rows_conn(db, std::nullopt, day, 7);
  // The missing table is looked for after the query has failed, so the normal path pays for no
  // extra lookup. Other failures are passed on.
  if (!week) {
    // A node whose main service has not created the archive still plans, on the default load.
    if (!quenvor_persistence::migrations::table_exists(db, "historical_plant_data")) {
      quenvor_base::log::warn(
          kLogTarget,
          fmt::format("Insufficient historical load data for {} (found {} days); using default 500W load estimate", day,
                      0));
      return compute_load_fallback();
    }
    return std::unexpected(std::move(week.error()));
  }
  if (week->distinct_dates >= kMinDistinctDates) return compute_load_forecast_from_rows(week->rows);
  auto fortnight = query_load_rows_conn(db, std::nullopt, day, 14);
  if (!fortnight) return std::unexpected(std::move(fortnight.error()));
  if (fortnight->distinct_dates >= kMinDistinctDates) return compute_load_forecast_from_rows(fortnight->rows);
  // One or two dates are still preferred to the flat default, but the log says so.
  if (!fortnight->rows.empty()) {
    quenvor_base::log::warn(kLogTarget,
                            fmt::format("Limited historical load data for {} (found {} days); using available real "
                                        "rows and defaulting missing 15-minute slots to 500W",
                                        day, fortnight->distinct_dates));
    return compute_load_forecast_from_rows(fortnight->rows);
  }
  quenvor_base::log::warn(
      kLogTarget,
      fmt::format("Insufficient historical load data for {} (found {} days); using default 500W load estimate", day,
                  0));
  return compute_load_fallback();
}

boost::asio::awaitable<DbResult<std::vector<float>>> compute_load_forecast(Connection& conn,
                                                                           std::chrono::year_month_day date) {
  // Capturing date by reference works because the parameter lives in this coroutine's frame, which
  // stays suspended until the call is done.
  co_return co_await quenvor_base::db::call(
      conn, [&date](SQLite::Database& db) { return compute_load_forecast_conn(db, date); });
}

}  // namespace quenvor_core::forward_planner::load_forecast
