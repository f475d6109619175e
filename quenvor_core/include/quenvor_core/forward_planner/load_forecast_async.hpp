// Awaitable forms of "quenvor_core/forward_planner/load_forecast.hpp":
// each runs the function of the same name on the database-connection thread and resumes the
// caller on its own executor.
//
// Includes Asio: include this only in the files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_core/forward_planner/load_forecast.hpp"

namespace quenvor_core::forward_planner::load_forecast {

// compute_load_forecast_conn as one call on the connection thread.
[[nodiscard]] boost::asio::awaitable<DbResult<std::vector<float>>> compute_load_forecast(
    Connection& conn, std::chrono::year_month_day date);

}  // namespace quenvor_core::forward_planner::load_forecast
