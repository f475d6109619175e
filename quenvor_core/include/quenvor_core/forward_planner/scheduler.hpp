// Local-day bounds and the day-ahead price and state-of-charge reads of the forward-plan job.
//
// day_bounds_for_date is pure and thread-safe. Functions taking a `SQLite::Database&` run on
// the database-connection thread; the awaitable forms submit them to it. Stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_base/zone.hpp"

namespace quenvor_core::forward_planner::scheduler {

using quenvor_base::db::Connection;
using quenvor_base::db::DbResult;

// Returns (start, end), the Unix seconds of local midnight of `date` and of the next date in
// `zone`: the local day is [start, end). Fails with "ambiguous local midnight for {date} in
// {zone}" when either midnight is skipped or repeated, or "invalid next day for {date}".
[[nodiscard]] quenvor_base::Result<std::pair<std::int64_t, std::int64_t>> day_bounds_for_date(
    std::chrono::year_month_day date, const quenvor_base::zone::Zone& zone);

// Returns `price_czk_kwh` of the `ote_prices` rows of the local day, in time order; empty when no
// prices are known. Fails with the database error of the query, or (after the warning "Could not
// compute local-day bounds for OTE price date {date}") with the error of day_bounds_for_date.
[[nodiscard]] DbResult<std::vector<float>> fetch_ote_prices(SQLite::Database& db, std::chrono::year_month_day date,
                                                            const quenvor_base::zone::Zone& zone);

// Returns the state of charge (percent) of the newest `historical_plant_data` row; nothing when
// there is no row or its value is NULL. Fails with the database error, or with
// "Invalid column type {type} at index: 0, name: battery_soc" for a text or blob value.
[[nodiscard]] DbResult<std::optional<float>> latest_battery_soc(SQLite::Database& db);

}  // namespace quenvor_core::forward_planner::scheduler
