/*
 * Runs advisory planning requests one at a time and answers with a fresh plan, a still valid
 * earlier one, the reason there is none, or word that a newer request took its place. `request`
 * starts a solve task or parks the request in a single waiting slot. The task, `drive`, runs the
 * planner through `run_plan`, judges the result in `settle`, replies and then takes the waiting
 * request. Service and task share `Inner` under its mutex, and a generation number tells a task
 * whether it has been overtaken. The JSON form of failure reasons and the plan checks are also
 * here.
 */
#include "quenvor_worker/planner/planning_service.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "quenvor_base/executor_async.hpp"
#include "quenvor_base/log.hpp"

namespace quenvor_worker::planner::service {

namespace asio = boost::asio;
namespace json = quenvor_base::json;
namespace planning = quenvor_types::planning;

namespace {

constexpr std::string_view kLogTarget = "quenvor_worker::planner::service";

// The position of a name is the numeric value of its `Kind`: `kind_name` indexes this list and
// `read` casts the index back. The order must follow the enum, and a new kind needs its name at
// the matching place.
const std::vector<std::string_view>& reason_names() {
  static const std::vector<std::string_view> names = {"InvalidInput", "Infeasible",      "Timeout",  "NonOptimal",
                                                      "Solver",       "InvalidSolution", "Cancelled"};
  return names;
}

// Also decides the JSON shape: these four kinds are written as an object around the message, the
// other three as a bare string. `read` and `write` both depend on it, so moving a kind across
// changes the format.
bool kind_has_message(PlannerFailureReason::Kind k) {
  using K = PlannerFailureReason::Kind;
  return k == K::InvalidInput || k == K::NonOptimal || k == K::Solver || k == K::InvalidSolution;
}

using quenvor_base::fail;

}  // namespace

// ---------------------------------------------------------------------------------------
// Failure reasons

PlannerFailureReason PlannerFailureReason::from_error(const PlannerError& error) {
  using E = PlannerError::Kind;
  switch (error.kind) {
    case E::InvalidInput: return invalid_input(error.message);
    case E::Infeasible: return infeasible();
    case E::Timeout: return timeout();
    case E::Solver: return solver(error.message);
    case E::NonOptimal: return non_optimal(error.message);
    case E::InvalidSolution: return invalid_solution(error.message);
  }
  // Reached only when `kind` holds a value outside the enumerators; the message then survives
  // under `Solver`.
  return solver(error.message);
}

bool PlannerFailureReason::has_message() const { return kind_has_message(kind); }

std::string PlannerFailureReason::to_string() const {
  if (!has_message()) return std::string(kind_name(kind));
  return fmt::format("{}({})", kind_name(kind), json::debug_quoted(message));
}

std::string_view kind_name(PlannerFailureReason::Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // The bound check also covers negative values, which the cast turns into very large indexes.
  return i < reason_names().size() ? reason_names()[i] : std::string_view("?");
}

// Accepts "Timeout", {"Timeout": null} and {"Timeout": {}} for a kind without a message, but only
// the object form, such as {"Solver": "text"}, for a kind with one. `out` is assigned only once
// everything has been checked, so a failed read leaves it untouched.
void read(const json::Cursor& c, PlannerFailureReason& out) {
  using json::NodeKind;
  const auto& names = reason_names();
  auto lookup = [&](std::string_view name, std::int64_t pos) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<PlannerFailureReason::Kind>(i);
    }
    json::detail::fail(json::unknown_variant_message(name, names), pos);
  };
  const json::Node& n = c.node();
  const json::Document& doc = c.doc();
  const bool text = c.mode() == json::Mode::Text;
  if (n.kind == NodeKind::String) {
    const auto kind = lookup(c.str(), c.value_pos());
    if (kind_has_message(kind)) c.fail_at_value("invalid type: unit variant, expected newtype variant");
    out = {kind, {}};
    return;
  }
  if (n.kind == NodeKind::Object) {
    if (n.c.count == 0) {
      if (text) json::detail::fail("expected value", n.end);
      c.fail_invalid_value("map with a single key");
    }
    // Text input goes on to read the first member, so that an error in it is reported ahead of the
    // surplus members; other input is refused at once.
    if (n.c.count > 1 && !text) c.fail_invalid_value("map with a single key");
    const json::Cursor inner = c.enter();
    const json::Member& m = doc.members[n.c.first];
    const auto kind = lookup(doc.key(m), text ? static_cast<std::int64_t>(m.key_end) : -1);
    const json::Cursor value = inner.at(m.value);
    PlannerFailureReason r{kind, {}};
    if (kind_has_message(kind)) {
      if (value.kind() != NodeKind::String) value.fail_invalid_type("a string");
      r.message = std::string(value.str());
    } else {
      const bool empty_object = value.kind() == NodeKind::Object && value.node().c.count == 0;
      if (value.kind() != NodeKind::Null && !empty_object) value.fail_invalid_type("unit");
    }
    // Only text input gets here with several members. The reported position is the first character
    // after the first value that is not whitespace, where the closing brace would have been.
    if (n.c.count > 1) {
      std::size_t p = doc.nodes[m.value].end;
      while (p < doc.text.size() &&
             (doc.text[p] == ' ' || doc.text[p] == '\n' || doc.text[p] == '\t' || doc.text[p] == '\r')) {
        ++p;
      }
      json::detail::fail("expected value", static_cast<std::int64_t>(p));
    }
    out = std::move(r);
    return;
  }
  if (text) json::detail::fail("expected value", n.start + 1);
  c.fail_invalid_type("string or map");
}

void write(json::Writer& w, const PlannerFailureReason& v) {
  if (!v.has_message()) {
    w.string(kind_name(v.kind));
    return;
  }
  w.begin_object();
  w.key(kind_name(v.kind));
  w.string(v.message);
  w.end_object();
}

// A cancellation is not an outcome of its own: callers see a completed request whose health is
// unavailable with the reason `Cancelled`.
PlanningOutcome cancelled_outcome() {
  return PlanningOutcome{
      PlanningOutcome::Completed{PlannerHealth{PlannerHealth::Unavailable{PlannerFailureReason::cancelled()}}}};
}

// ---------------------------------------------------------------------------------------
// Checks

bool is_lower_hex_sha256(std::string_view text) {
  // SHA-256 gives 32 bytes, two hex digits each. Upper case is refused because hashes are compared
  // as plain text, where "AB" and "ab" would differ.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Check validate_profile(const ProfileIdentity& identity) {
  if (identity.profile_id.has_value() != identity.profile_version.has_value()) {
    return fail("profile id and version must both be present or both be absent");
  }
  if (!is_lower_hex_sha256(identity.profile_sha256)) return fail("profile sha256 must be lowercase hexadecimal");
  return {};
}

// Looks at the output alone, without a clock or a snapshot, so an expired plan passes. Callers
// that care about the time check it themselves, as `validate_fresh_output` and `fallback_valid`
// do.
Check validate_stored_output(std::string_view profile_sha256, const PlannerOutput& output) {
  const auto& plan = output.plan;
  if (auto r = plan.validate(); !r) return r;
  if (plan.profile_sha256 != profile_sha256) return fail("stored plan profile hash mismatch");
  if (!plan.created_at) return fail("stored plan is missing created_at");
  if (!plan.expires_at) return fail("stored plan is missing expires_at");
  if (!(*plan.created_at < *plan.expires_at)) return fail("stored plan timestamps are inconsistent");
  if (output.structural_signature.empty() || output.backend.empty())
    return fail("stored diagnostics identity is missing");
  return {};
}

// The failing step sets the kind of the reason: a bad identity is `InvalidInput`, which `settle`
// never covers with a fallback, while a bad plan is `InvalidSolution`, which may get one.
std::expected<void, PlannerFailureReason> validate_fresh_output(const PlanningRequest& request,
                                                                const PlannerOutput& output) {
  if (auto r = validate_profile(request.identity); !r) {
    return std::unexpected(PlannerFailureReason::invalid_input(r.error().to_string()));
  }
  if (auto r = output.plan.validate_against(request.snapshot); !r) {
    return std::unexpected(PlannerFailureReason::invalid_solution(r.error().to_string()));
  }
  if (auto r = validate_stored_output(request.identity.profile_sha256, output); !r) {
    return std::unexpected(PlannerFailureReason::invalid_solution(r.error().to_string()));
  }
  if (output.plan.revision != request.revision) {
    return std::unexpected(PlannerFailureReason::invalid_solution("planner revision does not match request"));
  }
  // Both timestamps can be dereferenced because `validate_stored_output` has already refused a
  // plan without them. The valid span includes its start and excludes its end: for a plan from 100
  // to 200, a request at 100 passes and one at 200 fails.
  if (*output.plan.created_at > request.now || !(request.now < *output.plan.expires_at)) {
    return std::unexpected(
        PlannerFailureReason::invalid_solution("planner output is future-created or already expired"));
  }
  return {};
}

// Applies the same half-open time span as for fresh output, but to the time of the new request, so
// a plan that was good when remembered can be refused later.
bool fallback_valid(const planning::AdvisoryPlan& plan, UtcTime now) {
  if (!plan.created_at || !plan.expires_at) return false;
  if (!plan.validate()) return false;
  return *plan.created_at <= now && now < *plan.expires_at && *plan.created_at < *plan.expires_at;
}

// ---------------------------------------------------------------------------------------
// The service

namespace {

using ReplySender = quenvor_base::executor::ReplySender<PlanningOutcome>;

// The answer of a request; `cancelled_outcome` when its sender was released unanswered.
asio::awaitable<PlanningOutcome> receive(quenvor_base::executor::ReplyReceiver<PlanningOutcome> receiver) {
  std::optional<PlanningOutcome> got = co_await std::move(receiver).receive();
  if (!got) co_return cancelled_outcome();
  co_return std::move(*got);
}

// The cancellation handle of a solve task: aborting it ends the task's wait for the planner
// at once (the planner's own work runs on and its result is dropped).
struct AbortState {
  std::mutex m;
  bool aborted = false;
  std::move_only_function<void()> on_abort;

  void abort() {
    std::move_only_function<void()> f;
    {
      std::lock_guard lk(m);
      if (aborted) return;
      aborted = true;
      f = std::move(on_abort);
    }
    // Called after the lock is released, since the callback goes on to take the lock of a
    // `PlanRace` and runs code from outside this type.
    if (f) f();
  }
  // Registers what an abort does; false when already aborted.
  bool set_on_abort(std::move_only_function<void()> f) {
    std::lock_guard lk(m);
    // A late registration is refused rather than run here, so the caller must finish by itself;
    // `run_plan` does so. Otherwise an abort that falls between two solves of a task would be
    // lost.
    if (aborted) return false;
    on_abort = std::move(f);
    return true;
  }
};

// Whichever comes first of the planner's answer and an abort.
struct PlanRace {
  std::mutex m;
  std::move_only_function<void(std::optional<PlanResult>)> complete;

  // The first caller takes the handler away under the lock, and later ones find it empty and do
  // nothing. The explicit null is needed because a moved-from function object need not be empty.
  void finish(std::optional<PlanResult> r) {
    std::move_only_function<void(std::optional<PlanResult>)> c;
    {
      std::lock_guard lk(m);
      c = std::move(complete);
      complete = nullptr;
    }
    if (c) c(std::move(r));
  }
};

// Runs the planner; nothing when aborted or when the planner failed by an exception.
asio::awaitable<std::optional<PlanResult>> run_plan(std::shared_ptr<Planner> planner,
                                                    planning::PlanningSnapshot snapshot, UtcTime now,
                                                    std::uint64_t revision, std::shared_ptr<AbortState> abort) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&](auto handler) {
    auto race = std::make_shared<PlanRace>();
    auto hex = asio::get_associated_executor(handler);
    race->complete = [h = std::move(handler), hex](std::optional<PlanResult> r) mutable {
      // Posting keeps the waiting coroutine from resuming inside the caller of `finish`, which may
      // be the thread that is aborting or the initiation itself.
      asio::post(hex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    };
    // The abort is registered before the planner starts, so there is no moment at which the
    // planner runs and an abort cannot end the wait.
    if (!abort->set_on_abort([race] { race->finish(std::nullopt); })) {
      race->finish(std::nullopt);
      return;
    }
    // The planner runs as a separate coroutine rather than being awaited directly; that is what
    // lets the wait end early while the planner carries on. Its late result then meets an already
    // finished race.
    asio::co_spawn(ex, planner->plan_at(std::move(snapshot), now, revision),
                   [race](std::exception_ptr e, PlanResult r) {
                     if (e) {
                       quenvor_base::log::error(kLogTarget, "planner failed with an exception");
                       race->finish(std::nullopt);
                     } else {
                       race->finish(std::move(r));
                     }
                   });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<PlanResult>)>(
      initiate, asio::use_awaitable);
}

}  // namespace

struct LastValid {
  ProfileIdentity identity;
  PlannerOutput output;
};

struct Pending {
  PlanningRequest request;
  ReplySender reply;
};

// State common to the service and its solve task. Tasks hold this object but not `Owner`, so a
// running solve does not delay shut-down.
struct PlanningService::Inner {
  std::shared_ptr<Planner> planner;
  asio::any_io_executor executor;
  std::mutex m;
  // State, guarded by `m`.
  std::optional<Pending> pending;
  std::optional<LastValid> last_valid;
  // Goes up when a solve task starts and at shut-down, but not when a running task moves on to the
  // waiting request.
  std::uint64_t generation = 0;
  std::shared_ptr<AbortState> abort_handle;
  bool solving = false;
  bool closed = false;
};

struct PlanningService::Owner {
  std::shared_ptr<Inner> inner;

  ~Owner() {
    std::optional<Pending> pending;
    std::shared_ptr<AbortState> abort;
    {
      std::lock_guard lk(inner->m);
      inner->closed = true;
      inner->solving = false;
      // Makes the running task and its guard see a foreign generation, so neither touches the
      // state again.
      ++inner->generation;
      abort = std::exchange(inner->abort_handle, nullptr);
      pending = std::exchange(inner->pending, std::nullopt);
    }
    // Taken out under the lock but answered after it, as with the abort below, so that no outside
    // code runs while `m` is held.
    if (pending) pending->reply(cancelled_outcome());
    if (abort) abort->abort();
  }
};

namespace {

using Inner = PlanningService::Inner;

// Clears the running state when a solve task is dropped before it ends normally, provided no
// newer task or shut-down has taken over.
class SolvingGuard {
 public:
  SolvingGuard(std::shared_ptr<Inner> inner, std::uint64_t generation)
      : inner_(std::move(inner)), generation_(generation) {}
  // The guard is moved into the coroutine's parameters. The source is disarmed so that its
  // destruction does not clear the state of a task that is just starting.
  SolvingGuard(SolvingGuard&& o) noexcept
      : inner_(std::move(o.inner_)), generation_(o.generation_), armed_(std::exchange(o.armed_, false)) {}
  SolvingGuard& operator=(SolvingGuard&&) = delete;
  ~SolvingGuard() {
    if (!armed_ || !inner_) return;
    std::optional<Pending> pending;
    std::shared_ptr<AbortState> abort;
    {
      std::lock_guard lk(inner_->m);
      // If task 4 is dropped after shut-down has raised the generation to 5, the state is no
      // longer its to clear.
      if (inner_->generation != generation_) return;
      inner_->solving = false;
      abort = std::exchange(inner_->abort_handle, nullptr);
      pending = std::exchange(inner_->pending, std::nullopt);
    }
    if (pending) pending->reply(cancelled_outcome());
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<Inner> inner_;
  std::uint64_t generation_;
  bool armed_ = true;
};

// Checks the planner's result and picks the health: fresh (remembered as the last valid
// plan), fallback or unavailable.
PlannerHealth settle(Inner& inner, const PlanningRequest& request, PlanResult result) {
  PlannerFailureReason reason;
  if (result) {
    auto checked = validate_fresh_output(request, *result);
    if (checked) {
      {
        // Remembered before the answer is built, because the output is moved into that answer
        // below; `created_at` is copied out first for the same reason.
        std::lock_guard lk(inner.m);
        inner.last_valid = LastValid{request.identity, *result};
      }
      const UtcTime created_at = *result->plan.created_at;
      return PlannerHealth{PlannerHealth::Fresh{std::move(*result), request.revision, created_at}};
    }
    reason = std::move(checked.error());
  } else {
    reason = PlannerFailureReason::from_error(result.error());
  }
  // Held to the end of the function, since `last` refers into the shared state and the fallback
  // copies from it.
  std::lock_guard lk(inner.m);
  const auto& last = inner.last_valid;
  // Invalid input gets no fallback, as an older plan would hide the caller's mistake. Otherwise
  // the whole identity must be equal, not just the profile hash.
  const bool fallback = reason.kind != PlannerFailureReason::Kind::InvalidInput && last &&
                        last->identity == request.identity && fallback_valid(last->output.plan, request.now);
  quenvor_base::log::warn(
      kLogTarget, "advisory planning failed",
      {quenvor_base::log::field("reason", reason.to_string()), quenvor_base::log::field("revision", request.revision),
       quenvor_base::log::field("fallback", fallback)});
  if (!fallback) return PlannerHealth{PlannerHealth::Unavailable{std::move(reason)}};
  return PlannerHealth{PlannerHealth::Fallback{std::move(reason), last->output, last->output.plan.revision,
                                               *last->output.plan.expires_at}};
}

// One solve task: solves its request, then each request that waited meanwhile.
asio::awaitable<void> drive(std::shared_ptr<Inner> inner, PlanningRequest request, ReplySender reply,
                            std::uint64_t generation, SolvingGuard guard, std::shared_ptr<AbortState> abort) {
  for (;;) {
    // The snapshot is copied, since `settle` still needs it in the request to check the plan.
    auto op = run_plan(inner->planner, request.snapshot, request.now, request.revision, abort);
    std::optional<PlanResult> result = co_await std::move(op);
    if (!result) co_return;  // dropped: the guard and the reply's release answer for us
    // Must run before `m` is taken below: `settle` locks it too, and the mutex is not recursive.
    PlannerHealth health = settle(*inner, request, std::move(*result));
    std::optional<Pending> next;
    {
      std::lock_guard lk(inner->m);
      if (inner->closed || inner->generation != generation) {
        reply(cancelled_outcome());
        guard.disarm();
        co_return;
      }
      reply(PlanningOutcome{PlanningOutcome::Completed{std::move(health)}});
      // Taking the waiting request and clearing `solving` happen under one lock. A request
      // arriving at this moment is therefore either picked up here or finds no task running and
      // starts one; it cannot be left waiting.
      next = std::exchange(inner->pending, std::nullopt);
      if (!next) {
        inner->abort_handle.reset();
        inner->solving = false;
        guard.disarm();
      }
    }
    if (!next) co_return;
    request = std::move(next->request);
    reply = std::move(next->reply);
  }
}

}  // namespace

PlanningService::PlanningService(std::shared_ptr<Planner> planner, asio::any_io_executor executor)
    : owner_(std::make_shared<Owner>()) {
  owner_->inner = std::make_shared<Inner>();
  owner_->inner->planner = std::move(planner);
  owner_->inner->executor = std::move(executor);
}

// Not a coroutine itself: the request is submitted during the call, and the returned awaitable
// only waits for the answer.
asio::awaitable<PlanningOutcome> PlanningService::request(PlanningRequest request) {
  auto channel = quenvor_base::executor::ReplyChannel<PlanningOutcome>::open();
  ReplySender reply = std::move(channel.sender);
  const std::shared_ptr<Inner>& inner = owner_->inner;
  std::unique_lock lk(inner->m);
  if (inner->closed) {
    lk.unlock();
    quenvor_base::log::error(kLogTarget, "request submitted to shutting-down MPC service");
    reply(cancelled_outcome());
    return receive(std::move(channel.receiver));
  }
  if (inner->solving) {
    // Only the latest arrival waits. With revision 7 solving and 8 waiting, the arrival of 9
    // answers 8 with `Superseded{8, 9}`. Arrival order decides; revision numbers are not compared.
    std::optional<Pending> replaced = std::exchange(inner->pending, std::nullopt);
    const std::uint64_t newest = request.revision;
    inner->pending.emplace(Pending{std::move(request), std::move(reply)});
    if (replaced) replaced->reply(PlanningOutcome{PlanningOutcome::Superseded{replaced->request.revision, newest}});
    lk.unlock();
    return receive(std::move(channel.receiver));
  }
  inner->solving = true;
  const std::uint64_t generation = ++inner->generation;
  // Released before the spawn because the task and its guard lock `m` themselves.
  lk.unlock();

  auto abort = std::make_shared<AbortState>();
  asio::co_spawn(inner->executor,
                 drive(inner, std::move(request), std::move(reply), generation, SolvingGuard(inner, generation), abort),
                 [](std::exception_ptr e) {
                   if (e) quenvor_base::log::error(kLogTarget, "MPC solve task failed");
                 });

  lk.lock();
  // The task may already have ended, or the service shut down, while the lock was free. Storing
  // the handle then would leave a stale one behind, so it is aborted instead, which does nothing
  // to a finished task.
  if (inner->solving && !inner->closed && inner->generation == generation) {
    inner->abort_handle = abort;
  } else {
    lk.unlock();
    abort->abort();
  }
  return receive(std::move(channel.receiver));
}

// Lets a plan obtained elsewhere serve as the fallback. Expiry is not checked here, because
// `settle` tests it against the time of each failed request. On failure the previous plan stays.
Check PlanningService::install_last_valid(const ProfileIdentity& identity, PlannerOutput output) {
  if (auto r = validate_profile(identity); !r) return r;
  if (auto r = validate_stored_output(identity.profile_sha256, output); !r) return r;
  std::lock_guard lk(owner_->inner->m);
  owner_->inner->last_valid = LastValid{identity, std::move(output)};
  return {};
}

std::uint64_t PlanningService::generation() const {
  std::lock_guard lk(owner_->inner->m);
  return owner_->inner->generation;
}

}  // namespace quenvor_worker::planner::service
