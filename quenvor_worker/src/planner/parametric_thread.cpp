/*
 * Hands plan requests to a solver that sits behind an executor thread. A caller awaits plan_at,
 * which passes its arguments to submit; submit moves them into a closure and queues it, and the
 * closure sends the result back through a reply sender. The solver is reached here only as the
 * argument of that closure.
 */
#include <boost/asio/awaitable.hpp>

#include "parametric_detail.hpp"
#include "quenvor_base/executor_async.hpp"

namespace quenvor_worker::planner::parametric {

// ---------------------------------------------------------------------------------------
// The solver thread and its request channel

namespace {

// Owns all its data, since the closure holding it can run after submit has returned. submit fills
// the members by position, so their order must match the initializer there.
struct SolveRequest {
  PlanningSnapshot snapshot;
  std::chrono::nanoseconds budget;
  std::uint64_t revision = 0;
  quenvor_base::executor::ReplySender<PlanResult> reply;
  quenvor_base::time::UtcTime now;
};

}  // namespace

struct ParametricCbcPlanner::Channel {
  quenvor_base::executor::SerialExecutor<ParametricSolver> solver;
};

ParametricCbcPlanner::ParametricCbcPlanner(std::shared_ptr<Channel> channel, std::chrono::nanoseconds budget)
    : channel_(std::move(channel)), budget_(budget) {}

quenvor_base::Result<std::shared_ptr<ParametricCbcPlanner>> ParametricCbcPlanner::create(
    std::chrono::nanoseconds budget) {
  // The thread starts before a planner exists, so a failed start comes back as an error result.
  auto started =
      quenvor_base::executor::SerialExecutor<ParametricSolver>::start(ParametricSolver(), std::string(kThreadName));
  if (!started) return quenvor_base::fail("failed to start parametric HiGHS worker");
  auto channel = std::make_shared<Channel>(std::move(*started));
  return std::shared_ptr<ParametricCbcPlanner>(new ParametricCbcPlanner(std::move(channel), budget));
}

// Dropping the channel answers the queued requests and ends the solver thread.
ParametricCbcPlanner::~ParametricCbcPlanner() = default;

void ParametricCbcPlanner::submit(PlanningSnapshot snapshot, quenvor_base::time::UtcTime now, std::uint64_t revision,
                                  Reply reply) {
  // Dropped unanswered (the thread is gone), it answers "parametric HiGHS worker stopped".
  quenvor_base::executor::ReplySender<PlanResult> once(
      [reply = std::move(reply)](std::optional<PlanResult> result) mutable {
        if (!reply) return;
        if (result) {
          reply(std::move(*result));
        } else {
          reply(std::unexpected(PlannerError::solver(std::string(kWorkerStopped))));
        }
      });
  // A zero or negative budget answers with a timeout at once and queues nothing.
  if (budget_ <= std::chrono::nanoseconds::zero()) {
    once(std::unexpected(PlannerError::timeout()));
    return;
  }
  // A request dropped unanswered (its reply destroyed unsent) answers "worker stopped".
  channel_->solver.submit([request = SolveRequest{std::move(snapshot), budget_, revision, std::move(once), now}](
                              ParametricSolver& solver) mutable {
    PlanResult result;
    // A std::exception from the solve becomes a solver error, so the caller still gets a reply.
    // The solver receives the whole budget; time spent queued is not subtracted here.
    try {
      result = solver.solve_request(request.snapshot, request.now, request.revision, request.budget);
    } catch (const std::exception& e) { result = std::unexpected(PlannerError::solver(e.what())); }
    request.reply(std::move(result));
  });
}

boost::asio::awaitable<PlanResult> ParametricCbcPlanner::plan_at(PlanningSnapshot snapshot,
                                                                 quenvor_base::time::UtcTime now,
                                                                 std::uint64_t revision) {
  if (budget_ <= std::chrono::nanoseconds::zero()) co_return std::unexpected(PlannerError::timeout());
  // Captures this, so the planner must stay alive until the lambda has run.
  auto start = [this, snap = std::move(snapshot), now, revision](Reply reply) mutable {
    submit(std::move(snap), now, revision, std::move(reply));
  };
  co_return co_await quenvor_base::executor::await_reply<PlanResult>(std::move(start));
}

}  // namespace quenvor_worker::planner::parametric
