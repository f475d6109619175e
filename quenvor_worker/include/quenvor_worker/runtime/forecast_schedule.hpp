// The forecast part of the scheduler's daily-work pass: queues the fit, tune and predict jobs
// due for the next local day. The queue's de-duplication absorbs the repeats of later passes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_worker/runtime/loops.hpp"

namespace quenvor_worker::runtime {

// Enqueues the forecast jobs due at `pass_time` for the installation identity, one after
// another; logs every failure itself (identity, next date, horizon, each enqueue) and returns
// nothing.
[[nodiscard]] boost::asio::awaitable<void> enqueue_forecast_schedule(const LoopContext& ctx, UtcTime pass_time);

}  // namespace quenvor_worker::runtime
