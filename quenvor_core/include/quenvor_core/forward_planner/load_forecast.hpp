// The household load of a day estimated from the plant history in `historical_plant_data`:
// the average house load per 15-minute UTC slot over the most recent days, 500 W where history
// is missing.
//
// Stateless and thread-safe. Functions taking a `SQLite::Database&` run on the
// database-connection thread (on the caller's connection or transaction); the awaitable form
// submits the work to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quenvor_base/db.hpp"

namespace quenvor_core::forward_planner::load_forecast {

using quenvor_base::db::Connection;
using quenvor_base::db::DbResult;

// Slots of a UTC day, 15 minutes each.
inline constexpr std::size_t kSlotsPerDay = 96;
// The load assumed where history is missing, W.
inline constexpr float kDefaultLoadWatts = 500.0f;

// One history sample: its UTC hour and minute and the house load in W.
struct LoadRow {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  float load_w = 0.0f;
};

// The samples of a history query, in timestamp order, and the number of distinct UTC dates.
struct LoadRows {
  std::vector<LoadRow> rows;
  std::uint32_t distinct_dates = 0;
};

// Returns 96 values of 500 W.
std::vector<float> compute_load_fallback();

// Returns the samples of the `days` whole UTC days ending with `date` ("YYYY-MM-DD"), only those
// of `weekday` ("0" = Sunday .. "6") when given, and only those stamped before `before` (unix
// seconds) when given. Fails with the database error, also for a NULL or text load.
[[nodiscard]] DbResult<LoadRows> query_load_rows_conn(SQLite::Database& db, std::optional<std::string_view> weekday,
                                                      std::string_view date, std::uint32_t days,
                                                      std::optional<std::int64_t> before = std::nullopt);

// Returns the 96 slot averages of `rows` (500 W for slots without samples; rows past 23:59 are
// ignored).
std::vector<float> compute_load_forecast_from_rows(std::span<const LoadRow> rows);

// Returns the 96-slot forecast for `date`: the average over 7 days when they hold at least 3
// dates, else over 14 days, with 500 W in empty slots and all 500 W without history (or without
// the table). Fails with the database error of a query.
[[nodiscard]] DbResult<std::vector<float>> compute_load_forecast_conn(SQLite::Database& db,
                                                                      std::chrono::year_month_day date);

}  // namespace quenvor_core::forward_planner::load_forecast
