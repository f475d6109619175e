/*
 * Gives planner errors a readable text and a short kind name, and supplies the default entry point
 * that forwards a snapshot to plan_at.
 */
#include "quenvor_worker/planner/planner.hpp"

#include <fmt/format.h>

namespace quenvor_worker::planner {

// The infeasible and timeout texts are fixed and leave out message; the other kinds append it.
std::string PlannerError::to_string() const {
  switch (kind) {
    case Kind::InvalidInput: return fmt::format("invalid planner input: {}", message);
    case Kind::Infeasible: return "planner problem is infeasible";
    case Kind::Timeout: return "planner solve timed out";
    case Kind::Solver: return fmt::format("planner solver failed: {}", message);
    case Kind::NonOptimal: return fmt::format("planner solver stopped without an optimal solution: {}", message);
    case Kind::InvalidSolution: return fmt::format("planner returned an invalid solution: {}", message);
  }
  // Reached only when kind holds a value outside the cases above; the text is then empty.
  return {};
}

// The views point at string literals, so they stay valid for the whole program.
std::string_view kind_name(PlannerError::Kind kind) {
  switch (kind) {
    case PlannerError::Kind::InvalidInput: return "InvalidInput";
    case PlannerError::Kind::Infeasible: return "Infeasible";
    case PlannerError::Kind::Timeout: return "Timeout";
    case PlannerError::Kind::Solver: return "Solver";
    case PlannerError::Kind::NonOptimal: return "NonOptimal";
    case PlannerError::Kind::InvalidSolution: return "InvalidSolution";
  }
  return {};
}

// Plans for the current UTC time with revision 0; call plan_at directly to choose either.
boost::asio::awaitable<PlanResult> Planner::plan(quenvor_types::planning::PlanningSnapshot snapshot) {
  co_return co_await plan_at(std::move(snapshot), quenvor_base::time::now_utc(), 0);
}

}  // namespace quenvor_worker::planner
