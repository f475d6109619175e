// The planning service: single-flight planning around one `Planner`, with the checks of fresh
// plans and a fallback to the last valid plan.
//
// At most one solve runs at a time and at most one further request waits; a request that
// arrives while another one waits replaces it (the replaced one is answered `Superseded`).
// Every fresh output is checked against its request before it is accepted and remembered as
// the last valid plan; when a solve fails, that plan is served as a fallback while it is still
// valid for the same profile.
//
// Includes Asio (the service runs its solves as coroutines on an executor): include it only
// where planning is requested.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quenvor_base/error.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/planning.hpp"
#include "quenvor_worker/planner/planner.hpp"

namespace quenvor_worker::planner::service {

using quenvor_base::time::UtcTime;

// Why a request got no fresh plan. A plain value (copies are deep); not synchronised.
//
// JSON: the variants without a message as their name ("Timeout"); the others as an object
// whose one key is the name and whose value is the message ({"Solver":"..."}). Reading also
// takes {"Timeout":null} and {"Timeout":{}} for the variants without a message.
struct PlannerFailureReason {
  // Variants in their fixed order.
  enum class Kind : std::uint8_t { InvalidInput, Infeasible, Timeout, NonOptimal, Solver, InvalidSolution, Cancelled };

  Kind kind = Kind::Cancelled;
  // The message of `InvalidInput`, `NonOptimal`, `Solver` and `InvalidSolution`; empty otherwise.
  std::string message;

  static PlannerFailureReason invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static PlannerFailureReason infeasible() { return {Kind::Infeasible, {}}; }
  static PlannerFailureReason timeout() { return {Kind::Timeout, {}}; }
  static PlannerFailureReason non_optimal(std::string m) { return {Kind::NonOptimal, std::move(m)}; }
  static PlannerFailureReason solver(std::string m) { return {Kind::Solver, std::move(m)}; }
  static PlannerFailureReason invalid_solution(std::string m) { return {Kind::InvalidSolution, std::move(m)}; }
  static PlannerFailureReason cancelled() { return {Kind::Cancelled, {}}; }

  // The reason of a planner error; the message is carried over unchanged.
  static PlannerFailureReason from_error(const PlannerError& error);

  // True for the four variants that carry a message.
  bool has_message() const;

  // The log form: the name, and for the message variants the quoted, escaped message in
  // parentheses, e.g. `Solver("no basis")`.
  std::string to_string() const;

  bool operator==(const PlannerFailureReason&) const = default;
};

// The variant's name as written in JSON ("InvalidInput", ..., "Cancelled").
std::string_view kind_name(PlannerFailureReason::Kind kind);

// JSON reader and writer of the reason (found by argument-dependent lookup).
void read(const quenvor_base::json::Cursor& c, PlannerFailureReason& out);
void write(quenvor_base::json::Writer& w, const PlannerFailureReason& v);

// The installation profile a plan is made for. Plain value.
struct ProfileIdentity {
  std::optional<std::int64_t> profile_id;
  std::optional<std::int64_t> profile_version;
  std::string profile_sha256;  // valid only as 64 lower-case hexadecimal digits

  bool operator==(const ProfileIdentity&) const = default;
};

// One planning request. Plain value.
struct PlanningRequest {
  ProfileIdentity identity;
  quenvor_types::planning::PlanningSnapshot snapshot;
  std::uint64_t revision = 0;  // becomes the plan's revision
  UtcTime now{};               // planning time; validity windows are judged at it
};

// The variants of PlannerHealth and PlanningOutcome (declared apart so that they are complete
// before the variants holding them).
namespace health {
// A new plan that passed every check.
struct Fresh {
  PlannerOutput output;
  std::uint64_t revision = 0;  // the request's
  UtcTime created_at{};        // the plan's
  bool operator==(const Fresh&) const = default;
};
// The solve failed; the last valid plan is served instead.
struct Fallback {
  PlannerFailureReason reason;
  PlannerOutput output;        // a copy of the last valid output
  std::uint64_t revision = 0;  // that plan's revision
  UtcTime expires_at{};        // that plan's expiry
  bool operator==(const Fallback&) const = default;
};
// The solve failed and no plan can be served.
struct Unavailable {
  PlannerFailureReason reason;
  bool operator==(const Unavailable&) const = default;
};
}  // namespace health

// What a request's answer says about the planner. Plain value.
struct PlannerHealth {
  using Fresh = health::Fresh;
  using Fallback = health::Fallback;
  using Unavailable = health::Unavailable;

  std::variant<Fresh, Fallback, Unavailable> value;

  bool operator==(const PlannerHealth&) const = default;
};

namespace outcome {
struct Completed {
  PlannerHealth health;
  bool operator==(const Completed&) const = default;
};
// A newer request replaced this one before it was solved; no plan was made for it.
struct Superseded {
  std::uint64_t revision = 0;       // the replaced request's
  std::uint64_t superseded_by = 0;  // the replacing request's
  bool operator==(const Superseded&) const = default;
};
}  // namespace outcome

// The answer to one request. Plain value.
struct PlanningOutcome {
  using Completed = outcome::Completed;
  using Superseded = outcome::Superseded;

  std::variant<Completed, Superseded> value;

  bool operator==(const PlanningOutcome&) const = default;
};

// `Completed` with `Unavailable` { `Cancelled` }: the answer of a request whose solve was
// dropped (service shut down, task failed).
PlanningOutcome cancelled_outcome();

using Check = quenvor_base::Result<void>;

// True when `text` is exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_sha256(std::string_view text);

// Succeeds when id and version are both present or both absent and the digest is 64
// lower-case hexadecimal digits; fails with "profile id and version must both be present or
// both be absent" or "profile sha256 must be lowercase hexadecimal".
[[nodiscard]] Check validate_profile(const ProfileIdentity& identity);

// Checks a plan kept for later use: plan validation, digest equal to `profile_sha256`, both
// timestamps present and ordered, non-empty signature and backend. Fails with the first
// message ("stored plan profile hash mismatch", "stored plan is missing created_at", ...).
[[nodiscard]] Check validate_stored_output(std::string_view profile_sha256, const PlannerOutput& output);

// Checks a fresh output against its request (profile, plan against snapshot, stored-output
// checks, revision, created_at <= now < expires_at). Fails with `InvalidInput` (malformed
// identity) or `InvalidSolution` with the first failed check's message.
[[nodiscard]] std::expected<void, PlannerFailureReason> validate_fresh_output(const PlanningRequest& request,
                                                                              const PlannerOutput& output);

// True when the plan has both timestamps, passes validation and created_at <= now < expires_at.
bool fallback_valid(const quenvor_types::planning::AdvisoryPlan& plan, UtcTime now);

// The single-flight planning service. Copies share one service; it shuts down (answering a
// waiting request and cancelling the running solve with `cancelled_outcome`) when the last
// copy is released. Thread-safe: any thread may call `request` and `install_last_valid`.
// The state lock is never held while the planner runs or while an answer is awaited.
class PlanningService {
 public:
  // A service around `planner` whose solves run as coroutines on `executor`.
  PlanningService(std::shared_ptr<Planner> planner, boost::asio::any_io_executor executor);

  // Registers `request` at once (a waiting request is replaced; an idle service starts a
  // solve) and returns the awaitable of its outcome, which may be awaited later or dropped.
  // It yields `cancelled_outcome()` when the request is dropped unanswered. Never fails.
  [[nodiscard]] boost::asio::awaitable<PlanningOutcome> request(PlanningRequest request);

  // Installs a stored plan as the last valid plan (whatever its age), replacing any other.
  // Fails with the text of validate_profile or validate_stored_output; then nothing changes.
  [[nodiscard]] Check install_last_valid(const ProfileIdentity& identity, PlannerOutput output);

  // Solve tasks started plus shut-downs (each start adds one). For tests and diagnostics.
  std::uint64_t generation() const;

  struct Inner;  // shared with the running solve task
  struct Owner;  // shuts the service down when released

 private:
  std::shared_ptr<Owner> owner_;
};

}  // namespace quenvor_worker::planner::service
