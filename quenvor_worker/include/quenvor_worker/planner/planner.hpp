// The planner interface of the worker: a planning snapshot in, an advisory plan with the
// diagnostics of its solve out.
//
// Includes <boost/asio/awaitable.hpp> (the result is awaited from Asio coroutines): include it
// only where planning is requested or implemented.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/time.hpp"
#include "quenvor_types/planning.hpp"

namespace quenvor_worker::planner {

// Why a planner produced no plan. A plain value (copies are deep); not synchronised.
struct PlannerError {
  // Variants in their fixed order.
  enum class Kind : std::uint8_t { InvalidInput, Infeasible, Timeout, Solver, NonOptimal, InvalidSolution };

  Kind kind = Kind::Solver;
  // The carried text of `InvalidInput`, `Solver`, `NonOptimal` and `InvalidSolution`; empty
  // for the others.
  std::string message;

  static PlannerError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
  static PlannerError infeasible() { return {Kind::Infeasible, {}}; }
  static PlannerError timeout() { return {Kind::Timeout, {}}; }
  static PlannerError solver(std::string message) { return {Kind::Solver, std::move(message)}; }
  static PlannerError non_optimal(std::string message) { return {Kind::NonOptimal, std::move(message)}; }
  static PlannerError invalid_solution(std::string message) { return {Kind::InvalidSolution, std::move(message)}; }

  // The display text, for example "invalid planner input: {message}" or
  // "planner solve timed out".
  std::string to_string() const;

  bool operator==(const PlannerError&) const = default;
};

// The variant's name: "InvalidInput", "Infeasible", "Timeout", "Solver", "NonOptimal",
// "InvalidSolution".
std::string_view kind_name(PlannerError::Kind kind);

// A plan and the diagnostics of the solve that made it. A plain value (copies are deep).
struct PlannerOutput {
  quenvor_types::planning::AdvisoryPlan plan;
  std::string structural_signature;  // of the canonical model the plan was solved from
  std::string backend;               // the planner's name, e.g. "highs_parametric"
  std::uint64_t solve_milliseconds = 0;
  double objective = 0.0;  // objective value of the final (economic) stage
  std::uint64_t topology_build_count = 0;
  bool warm_start = false;  // the solver accepted the warm start of the final stage
  // (objective − proven bound) ÷ |objective| of the final stage; none when no bound is known.
  std::optional<double> proven_gap = std::nullopt;

  bool operator==(const PlannerOutput&) const = default;
};

using PlanResult = std::expected<PlannerOutput, PlannerError>;

// A planner. Implementations are thread-safe: any number of callers on any threads may
// request plans at the same time (share one planner through a std::shared_ptr).
class Planner {
 public:
  virtual ~Planner() = default;

  // `plan_at(snapshot, now_utc(), 0)`.
  [[nodiscard]] virtual boost::asio::awaitable<PlanResult> plan(quenvor_types::planning::PlanningSnapshot snapshot);

  // Plans `snapshot` as of `now`; the plan carries `revision`. The snapshot is taken by value,
  // so the caller's copy may go at once. Returns the output, or the planner's error.
  [[nodiscard]] virtual boost::asio::awaitable<PlanResult> plan_at(quenvor_types::planning::PlanningSnapshot snapshot,
                                                                   quenvor_base::time::UtcTime now,
                                                                   std::uint64_t revision) = 0;

  // A static name of the planner (its backend name).
  virtual std::string_view name() const = 0;
};

}  // namespace quenvor_worker::planner
