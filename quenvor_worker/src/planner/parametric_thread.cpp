#include <boost/asio/awaitable.hpp>

#include "parametric_detail.hpp"
#include "quenvor_base/executor_async.hpp"

namespace quenvor_worker::planner::parametric {

// ---------------------------------------------------------------------------------------
// The solver thread and its request channel

namespace {

// The one-shot reply of a request. A reply dropped unanswered (the thread is gone) answers
// "parametric HiGHS worker stopped".
class ReplyOnce {
 public:
  explicit ReplyOnce(ParametricCbcPlanner::Reply reply) : reply_(std::move(reply)) {}
  ReplyOnce(ReplyOnce&& other) noexcept : reply_(std::move(other.reply_)) { other.reply_ = nullptr; }
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ~ReplyOnce() {
    if (reply_) send(std::unexpected(PlannerError::solver(std::string(kWorkerStopped))));
  }
  void send(PlanResult result) {
    auto reply = std::move(reply_);
    reply_ = nullptr;
    if (reply) reply(std::move(result));
  }

 private:
  ParametricCbcPlanner::Reply reply_;
};

struct SolveRequest {
  PlanningSnapshot snapshot;
  std::chrono::nanoseconds budget;
  std::uint64_t revision = 0;
  ReplyOnce reply;
  quenvor_base::time::UtcTime now;
};

}  // namespace

struct ParametricCbcPlanner::Channel {
  quenvor_base::executor::SerialExecutor<ParametricSolver> solver;
};

ParametricCbcPlanner::ParametricCbcPlanner(std::shared_ptr<Channel> channel, std::chrono::nanoseconds budget)
    : channel_(std::move(channel)), budget_(budget) {}

std::expected<std::shared_ptr<ParametricCbcPlanner>, std::string> ParametricCbcPlanner::create(
    std::chrono::nanoseconds budget) {
  auto started = quenvor_base::executor::SerialExecutor<ParametricSolver>::start(
      ParametricSolver(), std::string(kThreadName));
  if (!started) return std::unexpected(std::string("failed to start parametric HiGHS worker"));
  auto channel = std::make_shared<Channel>(std::move(*started));
  return std::shared_ptr<ParametricCbcPlanner>(new ParametricCbcPlanner(std::move(channel), budget));
}

// Dropping the channel answers the queued requests and ends the solver thread.
ParametricCbcPlanner::~ParametricCbcPlanner() = default;

void ParametricCbcPlanner::submit(PlanningSnapshot snapshot, quenvor_base::time::UtcTime now, std::uint64_t revision,
                                    Reply reply) {
  ReplyOnce once(std::move(reply));
  if (budget_ <= std::chrono::nanoseconds::zero()) {
    once.send(std::unexpected(PlannerError::timeout()));
    return;
  }
  // A request dropped unanswered (its reply destroyed unsent) answers "worker stopped".
  channel_->solver.submit([request = SolveRequest{std::move(snapshot), budget_, revision, std::move(once), now}](
                              ParametricSolver& solver) mutable {
    PlanResult result;
    try {
      result = solver.solve_request(request.snapshot, request.now, request.revision, request.budget);
    } catch (const std::exception& e) {
      result = std::unexpected(PlannerError::solver(e.what()));
    }
    request.reply.send(std::move(result));
  });
}

boost::asio::awaitable<PlanResult> ParametricCbcPlanner::plan_at(PlanningSnapshot snapshot,
                                                                  quenvor_base::time::UtcTime now,
                                                                  std::uint64_t revision) {
  if (budget_ <= std::chrono::nanoseconds::zero()) co_return std::unexpected(PlannerError::timeout());
  auto start = [this, snap = std::move(snapshot), now, revision](Reply reply) mutable {
    submit(std::move(snap), now, revision, std::move(reply));
  };
  co_return co_await quenvor_base::executor::await_reply<PlanResult>(std::move(start));
}

}  // namespace quenvor_worker::planner::parametric
