#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

// The service with the executor its solve tasks run on. The solves themselves run on the
// planner's solver thread; this one thread only carries the service's bookkeeping, so the
// service does not depend on whichever loop happened to ask first. The service goes first.
struct PlanningServiceCell::Held {
  boost::asio::thread_pool pool{1};
  std::optional<planner::service::PlanningService> service;
};

PlanningServiceCell::PlanningServiceCell() = default;
PlanningServiceCell::~PlanningServiceCell() = default;

quenvor_base::Result<planner::service::PlanningService> PlanningServiceCell::get() {
  std::lock_guard lock(mutex_);
  if (held_ == nullptr) {
    auto planner = planner::parametric::ParametricCbcPlanner::create(kPlannerBudget);
    if (!planner) return std::unexpected(std::move(planner.error()));
    auto fresh = std::make_unique<Held>();
    fresh->service.emplace(std::shared_ptr<planner::Planner>(std::move(*planner)), fresh->pool.get_executor());
    held_ = std::move(fresh);
  }
  return *held_->service;
}

}  // namespace quenvor_worker::runtime
