// The awaitable form of the planning bridge's one database read.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quenvor_base/db.hpp"
#include "quenvor_worker/plan_bridge_inputs.hpp"

namespace quenvor_worker::plan_bridge {

// latest_stored_battery_soc, run on the connection thread. `conn` must outlive the call.
[[nodiscard]] boost::asio::awaitable<std::optional<float>> latest_stored_battery_soc(
    quenvor_base::db::Connection& conn);

}  // namespace quenvor_worker::plan_bridge
