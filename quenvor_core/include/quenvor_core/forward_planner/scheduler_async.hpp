// Awaitable forms of "quenvor_core/forward_planner/scheduler.hpp":
// each runs the function of the same name on the database-connection thread and resumes the
// caller on its own executor.
//
// Includes Asio: include this only in the files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_core/forward_planner/scheduler.hpp"

namespace quenvor_core::forward_planner::scheduler {

[[nodiscard]] boost::asio::awaitable<DbResult<std::vector<float>>> fetch_ote_prices(Connection& conn,
                                                                                    std::chrono::year_month_day date,
                                                                                    quenvor_base::zone::Zone zone);

[[nodiscard]] boost::asio::awaitable<DbResult<std::optional<float>>> latest_battery_soc(Connection& conn);

}  // namespace quenvor_core::forward_planner::scheduler
