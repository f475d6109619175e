#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"

namespace quenvor_worker::runtime {

namespace {

// The service with the executor its solve tasks run on. The solves themselves run on the
// planner's solver thread; this one thread only carries the service's bookkeeping, so the
// service does not depend on whichever loop happened to ask first.
struct ServiceHolder {
  boost::asio::thread_pool pool{1};
  std::optional<planner::service::PlanningService> service;
};

}  // namespace

std::expected<planner::service::PlanningService, std::string> production_planning_service() {
  static std::mutex mutex;
  // Never destroyed: the service lives until the process ends.
  static ServiceHolder* holder = nullptr;
  std::lock_guard lock(mutex);
  if (holder == nullptr) {
    auto planner = planner::parametric::ParametricCbcPlanner::create(kPlannerBudget);
    if (!planner) return std::unexpected(planner.error());
    auto* fresh = new ServiceHolder;
    fresh->service.emplace(std::shared_ptr<planner::Planner>(std::move(*planner)), fresh->pool.get_executor());
    holder = fresh;
  }
  return *holder->service;
}

}  // namespace quenvor_worker::runtime
