// The planning service driven on one io_context with a planner whose solves end when the test
// says so.
#include "quenvor_worker/planner/planning_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <stdexcept>

#include "planner_fixtures.hpp"

namespace {

namespace asio = boost::asio;
namespace json = quenvor_base::json;
namespace service = quenvor_worker::planner::service;
namespace planning = quenvor_types::planning;
using quenvor_worker::planner::PlannerError;
using quenvor_worker::planner::PlannerOutput;
using quenvor_worker::planner::PlanResult;
using Reason = service::PlannerFailureReason;
using std::chrono::minutes;

// Fixed clock for the whole file. Requests carry it as their `now` and plan windows are offsets
// from it, so no result depends on when the tests run.
const quenvor_base::time::UtcTime kServiceNow = quenvor_base::time::from_unix_seconds(1'700'000'000);

// A planner whose every call waits until the test finishes it.
class GatedPlanner final : public quenvor_worker::planner::Planner {
 public:
  // One pending solve. `finish` is a move-only function because it owns the coroutine's completion
  // handler, which can be moved but not copied.
  struct Call {
    std::uint64_t revision = 0;
    quenvor_base::time::UtcTime now{};
    std::move_only_function<void(PlanResult)> finish;
    // Shared with the suspended plan_at() frame, so setting it here changes what that coroutine
    // does once it resumes. plan_at() replaces this default with its own flag.
    std::shared_ptr<bool> throw_on_resume = std::make_shared<bool>(false);
  };

  asio::awaitable<PlanResult> plan_at(planning::PlanningSnapshot, quenvor_base::time::UtcTime now,
                                      std::uint64_t revision) override {
    // Created before the suspension so that both this frame and the recorded Call hold it. The
    // test writes it while the coroutine is suspended and the check after the await reads it.
    auto flag = std::make_shared<bool>(false);
    auto initiate = [this, now, revision, flag](auto handler) {
      // The executor has to be taken from the handler before the handler is moved into `finish`.
      auto ex = asio::get_associated_executor(handler);
      Call c;
      c.revision = revision;
      c.now = now;
      c.throw_on_resume = flag;
      c.finish = [h = std::move(handler), ex](PlanResult r) mutable {
        // Posting instead of calling the handler directly keeps the coroutine from resuming inside
        // the test's finish() call. The result therefore shows only after the next run(). Both
        // lambdas are mutable because they move the handler out, which makes it good for one
        // completion.
        asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      };
      calls.push_back(std::move(c));
    };
    PlanResult r =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(PlanResult)>(initiate, asio::use_awaitable);
    // Thrown after the resume, inside the coroutine, so the exception reaches whoever awaits
    // plan_at() and the delivered result is dropped.
    if (*flag) throw std::runtime_error("planner blew up");
    co_return r;
  }
  std::string_view name() const override { return "highs_parametric"; }

  // Ends solve `i` once; its handler is consumed. at() throws if that solve was never started, so
  // a test that finishes a call too early fails instead of reading past the end.
  void finish(std::size_t i, PlanResult r) {
    auto f = std::move(calls.at(i).finish);
    f(std::move(r));
  }
  void fail_by_exception(std::size_t i) {
    *calls.at(i).throw_on_resume = true;
    // Resuming needs some PlanResult, but this one is never returned: the flag makes plan_at()
    // throw first.
    finish(i, std::unexpected(PlannerError::solver("unused")));
  }

  // In start order and never erased, so an index stays valid after its solve ends and size()
  // counts the solves started so far.
  std::vector<Call> calls;
};

const std::string kDigest = planner_fixtures::kProfileHash;

// A well-formed identity with id 7 and version 2 both present. Tests pass another digest to get a
// profile that differs in nothing else.
service::ProfileIdentity identity(std::string digest = kDigest) { return {7, 2, std::move(digest)}; }

planning::PlanningSnapshot snapshot() { return planner_fixtures::site_snapshot(4); }

// A plan that answers snapshot() with `revision`, valid in [created, expires).
PlannerOutput output_for(std::uint64_t revision, quenvor_base::time::UtcTime created = kServiceNow - minutes(1),
                         quenvor_base::time::UtcTime expires = kServiceNow + minutes(60)) {
  // Profile hash, horizon and intent come from the same snapshot that request() sends, so the
  // output passes the service's checks unless a test alters it. The four modes match the four
  // slots.
  const auto s = snapshot();
  PlannerOutput out;
  auto& p = out.plan;
  p.profile_sha256 = s.profile_sha256;
  p.horizon = s.horizon;
  p.user_intent = s.user_intent;
  p.system_modes.assign(4, quenvor_types::schedule::OperationMode::self_use());
  p.revision = revision;
  p.source = "highs_parametric";
  p.created_at = created;
  p.expires_at = expires;
  // Neither this nor the backend may be empty, or validate_stored_output() refuses the plan.
  out.structural_signature = "sig";
  out.backend = "highs_parametric";
  return out;
}

service::PlanningRequest request(std::uint64_t revision, service::ProfileIdentity id = identity(),
                                 quenvor_base::time::UtcTime now = kServiceNow) {
  return {std::move(id), snapshot(), revision, now};
}

using Slot = std::shared_ptr<std::optional<service::PlanningOutcome>>;

}  // namespace

namespace quenvor_worker::planner::service {
// Readable failure output.
void PrintTo(const PlanningOutcome& o, std::ostream* os) {
  if (auto* s = std::get_if<PlanningOutcome::Superseded>(&o.value)) {
    *os << "Superseded{" << s->revision << ", " << s->superseded_by << "}";
    return;
  }
  // Superseded has returned above, so the value must be Completed here. Just one of the three
  // tests below can match. Plans are shown by revision only, so two unequal outcomes can print the
  // same text.
  const auto& h = std::get<PlanningOutcome::Completed>(o.value).health.value;
  if (auto* f = std::get_if<PlannerHealth::Fresh>(&h)) *os << "Fresh{revision " << f->revision << "}";
  if (auto* f = std::get_if<PlannerHealth::Fallback>(&h))
    *os << "Fallback{" << f->reason.to_string() << ", revision " << f->revision << "}";
  if (auto* f = std::get_if<PlannerHealth::Unavailable>(&h)) *os << "Unavailable{" << f->reason.to_string() << "}";
}
}  // namespace quenvor_worker::planner::service

namespace {

service::PlanningOutcome fresh(PlannerOutput out) {
  // Read before `out` is moved. Braced initializers are evaluated left to right, so reading these
  // fields inside the return expression would come after the move.
  const auto created = *out.plan.created_at;
  const auto revision = out.plan.revision;
  return {service::PlanningOutcome::Completed{{service::PlannerHealth::Fresh{std::move(out), revision, created}}}};
}
// The reason belongs to the request that failed, while revision and expiry belong to the older
// plan being served. If request 11 fails after plan 10, the outcome carries revision 10.
service::PlanningOutcome fallback(Reason reason, PlannerOutput last) {
  const auto revision = last.plan.revision;
  const auto expires = *last.plan.expires_at;
  return {service::PlanningOutcome::Completed{
      {service::PlannerHealth::Fallback{std::move(reason), std::move(last), revision, expires}}}};
}
service::PlanningOutcome unavailable(Reason reason) {
  return {service::PlanningOutcome::Completed{{service::PlannerHealth::Unavailable{std::move(reason)}}}};
}
// `by` is the request that directly displaced this one, not the newest one: with 2, 3 and 4 queued
// in turn, request 2 reports 3.
service::PlanningOutcome superseded(std::uint64_t revision, std::uint64_t by) {
  return {service::PlanningOutcome::Superseded{revision, by}};
}

// Everything runs on the test's own thread. submit() queues a request, run() advances the
// coroutines until they wait on the planner, and planner->finish() followed by another run()
// delivers the answer.
class MpcServiceTest : public ::testing::Test {
 protected:
  // Declared first: outlives the planner and the service, whose coroutines it runs.
  asio::io_context io;
  // Shared with the service, so a test can still finish a call after the service has been
  // destroyed.
  std::shared_ptr<GatedPlanner> planner = std::make_shared<GatedPlanner>();
  // Optional so that a test can destroy the service with reset() while requests are pending.
  std::optional<service::PlanningService> service{std::in_place, planner, io.get_executor()};

  // service->request() is called here, so requests register in the order of the submit() calls,
  // before any run(). The slot is shared because the completion handler may fire after the caller
  // has dropped its copy.
  Slot submit(service::PlanningRequest r) {
    auto slot = std::make_shared<std::optional<service::PlanningOutcome>>();
    asio::co_spawn(io, service->request(std::move(r)), [slot](std::exception_ptr e, service::PlanningOutcome o) {
      // An exception leaves the slot empty, which the tests' checks on the slot then report.
      if (!e) *slot = std::move(o);
    });
    return slot;
  }
  void run() {
    // A poll that runs out of work leaves the context stopped, and later polls would return at
    // once without this restart.
    io.restart();
    // poll() runs what is ready and returns. io.run() would block here, since a coroutine waiting
    // on a gated solve still counts as outstanding work.
    io.poll();
  }
  // Solves one request to a fresh plan, leaving it as the last valid plan.
  void make_last_valid(std::uint64_t revision) {
    auto a = submit(request(revision));
    run();
    planner->finish(planner->calls.size() - 1, output_for(revision));
    run();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(*a);
    ASSERT_EQ(**a, fresh(output_for(revision)));
  }
  // The outcome of one request whose solve ends with `result`.
  service::PlanningOutcome solve_once(service::PlanningRequest r, PlanResult result) {
    // The service must be idle here. With a solve already running, this request would only wait,
    // and the newest call finished below would belong to another request.
    auto slot = submit(std::move(r));
    run();
    planner->finish(planner->calls.size() - 1, std::move(result));
    run();
    EXPECT_TRUE(*slot);
    // ASSERT cannot be used in a function that returns a value, so a missing answer is reported by
    // the EXPECT and replaced with the cancelled outcome instead of dereferencing an empty
    // optional.
    return slot->value_or(service::cancelled_outcome());
  }
};

// Reasons without a message are written as a bare string and those with one as an object with a
// single key. The text form quotes and escapes the message the same way.
TEST(PlannerFailureReasonTest, JsonAndTextForms) {
  struct Case {
    Reason reason;
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {Reason::invalid_input("bad"), R"({"InvalidInput":"bad"})", R"(InvalidInput("bad"))"},
      {Reason::infeasible(), R"("Infeasible")", "Infeasible"},
      {Reason::timeout(), R"("Timeout")", "Timeout"},
      {Reason::non_optimal("gap"), R"({"NonOptimal":"gap"})", R"(NonOptimal("gap"))"},
      {Reason::solver("say \"hi\"\n"), R"({"Solver":"say \"hi\"\n"})", R"(Solver("say \"hi\"\n"))"},
      {Reason::invalid_solution("x"), R"({"InvalidSolution":"x"})", R"(InvalidSolution("x"))"},
      {Reason::cancelled(), R"("Cancelled")", "Cancelled"},
  };
  // Each JSON form is read back through both the text parser and the parsed-value path, which must
  // agree.
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(c.reason), c.json);
    EXPECT_EQ(c.reason.to_string(), c.text);
    auto back = json::from_str<Reason>(c.json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.reason);
    auto from_value = json::from_value<Reason>(*json::parse(c.json));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.reason);
  }
  // Reasons without a message may also be read from the object form when the payload is null or an
  // empty object.
  for (const char* unit : {R"({"Timeout":null})", R"({"Timeout":{}})"}) {
    auto r = json::from_str<Reason>(unit);
    ASSERT_TRUE(r) << unit;
    EXPECT_EQ(*r, Reason::timeout());
  }
  struct Bad {
    std::string json;
    std::string message;
  };
  // Columns count from 1 and point at the last character read: "Nope" with its quotes is 6
  // characters long, and the 5 in {"Solver":5} is the 11th.
  const Bad bad[] = {
      {R"("Nope")",
       "unknown variant `Nope`, expected one of `InvalidInput`, `Infeasible`, `Timeout`, `NonOptimal`, `Solver`, "
       "`InvalidSolution`, `Cancelled` at line 1 column 6"},
      {R"({"Solver":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"("Solver")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"Timeout":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
  };
  for (const auto& b : bad) {
    auto r = json::from_str<Reason>(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().to_string(), b.message);
  }
}

// Messages must carry over unchanged. Cancelled is not in the table, as no planner error listed
// here maps to it.
TEST(PlannerFailureReasonTest, MapsEveryPlannerError) {
  const std::pair<PlannerError, Reason> cases[] = {
      {PlannerError::invalid_input("a"), Reason::invalid_input("a")},
      {PlannerError::infeasible(), Reason::infeasible()},
      {PlannerError::timeout(), Reason::timeout()},
      {PlannerError::solver("b"), Reason::solver("b")},
      {PlannerError::non_optimal("c"), Reason::non_optimal("c")},
      {PlannerError::invalid_solution("d"), Reason::invalid_solution("d")},
  };
  for (const auto& [error, reason] : cases) EXPECT_EQ(Reason::from_error(error), reason);
}

TEST(MpcChecksTest, ProfileIdentity) {
  // The three bad digests differ in one way each: 63 characters, upper case, and a last character
  // outside a to f. They share one message. The other two have a valid digest but only half of the
  // id and version pair.
  const std::pair<service::ProfileIdentity, std::string> refused[] = {
      {{7, 2, std::string(63, 'a')}, "profile sha256 must be lowercase hexadecimal"},
      {{7, 2, std::string(64, 'A')}, "profile sha256 must be lowercase hexadecimal"},
      {{7, 2, std::string(63, 'a') + "g"}, "profile sha256 must be lowercase hexadecimal"},
      {{7, std::nullopt, kDigest}, "profile id and version must both be present or both be absent"},
      {{std::nullopt, 2, kDigest}, "profile id and version must both be present or both be absent"},
  };
  for (const auto& [id, message] : refused) {
    auto r = service::validate_profile(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), message);
  }
  EXPECT_TRUE(service::validate_profile({7, 2, kDigest}));
  // A profile may have no id and version at all; the digest alone then identifies it.
  EXPECT_TRUE(service::validate_profile({std::nullopt, std::nullopt, kDigest}));
}

TEST(MpcChecksTest, StoredOutput) {
  // Starts from an output that is accepted and changes one thing, so each refusal can come only
  // from that change.
  auto with = [](auto change) {
    auto o = output_for(5);
    change(o);
    return o;
  };
  const std::pair<PlannerOutput, std::string> refused[] = {
      {with([](PlannerOutput& o) { o.plan.system_modes.clear(); }),
       "system_modes must contain one entry per planning slot"},
      {with([](PlannerOutput& o) { o.plan.profile_sha256 = std::string(64, 'b'); }),
       "stored plan profile hash mismatch"},
      {with([](PlannerOutput& o) { o.plan.created_at.reset(); }), "stored plan is missing created_at"},
      {with([](PlannerOutput& o) { o.plan.expires_at.reset(); }), "stored plan is missing expires_at"},
      {with([](PlannerOutput& o) { o.plan.expires_at = o.plan.created_at; }),
       "stored plan timestamps are inconsistent"},
      {with([](PlannerOutput& o) { o.backend.clear(); }), "stored diagnostics identity is missing"},
      {with([](PlannerOutput& o) { o.structural_signature.clear(); }), "stored diagnostics identity is missing"},
  };
  for (const auto& [output, message] : refused) {
    auto r = service::validate_stored_output(kDigest, output);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().to_string(), message);
  }
  EXPECT_TRUE(service::validate_stored_output(kDigest, output_for(5)));
}

TEST_F(MpcServiceTest, NewestWaitingRequestWinsAndRunsInTheSameTask) {
  auto a = submit(request(1));
  run();
  EXPECT_EQ(service->generation(), 1u);
  ASSERT_EQ(planner->calls.size(), 1u);

  // Only one request can wait behind the running solve, so 3 displaces 2 and 4 displaces 3. The
  // displaced ones are answered at once, without waiting for solve 1.
  auto b = submit(request(2));
  auto c = submit(request(3));
  auto d = submit(request(4));
  run();
  EXPECT_EQ(planner->calls.size(), 1u);  // a running solve is never interrupted
  ASSERT_TRUE(*b);
  EXPECT_EQ(**b, superseded(2, 3));
  ASSERT_TRUE(*c);
  EXPECT_EQ(**c, superseded(3, 4));
  EXPECT_FALSE(*d);

  // Finishing solve 1 both answers `a` and starts the waiting request within the same run().
  // Revisions 2 and 3 never reach the planner.
  planner->finish(0, output_for(1));
  run();
  ASSERT_TRUE(*a);
  EXPECT_EQ(**a, fresh(output_for(1)));
  ASSERT_EQ(planner->calls.size(), 2u);
  EXPECT_EQ(planner->calls[1].revision, 4u);
  EXPECT_EQ(service->generation(), 1u);  // same task

  planner->finish(1, output_for(4));
  run();
  ASSERT_TRUE(*d);
  EXPECT_EQ(**d, fresh(output_for(4)));

  // The queue was empty when solve 4 ended, so that task is over and this request has to start
  // another, which raises the generation.
  auto e = submit(request(5));
  run();
  EXPECT_EQ(service->generation(), 2u);  // idle again: a new task
  planner->finish(2, output_for(5));
  run();
  EXPECT_EQ(**e, fresh(output_for(5)));
}

TEST_F(MpcServiceTest, RequestIsRegisteredAtTheCallAndAnAbandonedAnswerIsDropped) {
  auto first = service->request(request(1));  // never awaited
  auto second = submit(request(2));
  run();
  // The first request occupies the solver although nobody awaits it, so the second waits behind it
  // instead of superseding it.
  ASSERT_EQ(planner->calls.size(), 1u);
  EXPECT_EQ(planner->calls[0].revision, 1u);
  { auto gone = std::move(first); }
  // The result has no receiver any more, but the solve still has to end before the service moves
  // on to the waiting request.
  planner->finish(0, output_for(1));
  run();
  ASSERT_EQ(planner->calls.size(), 2u);
  planner->finish(1, output_for(2));
  run();
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, fresh(output_for(2)));
}

TEST_F(MpcServiceTest, FailureFallsBackToTheLastValidPlanOfTheSameProfile) {
  // Leaves plan 10 as the fallback, valid from one minute before kServiceNow until 60 minutes
  // after it. The failures below do not remove it.
  make_last_valid(10);
  const auto last = output_for(10);

  // Same profile, inside the last plan's window.
  EXPECT_EQ(solve_once(request(11), std::unexpected(PlannerError::infeasible())), fallback(Reason::infeasible(), last));
  EXPECT_EQ(solve_once(request(12), std::unexpected(PlannerError::solver("no basis"))),
            fallback(Reason::solver("no basis"), last));
  // A fresh output that fails its checks falls back too.
  EXPECT_EQ(solve_once(request(13), output_for(99)),
            fallback(Reason::invalid_solution("planner revision does not match request"), last));

  // No fallback: another digest, id present on one side only, invalid input, expired window.
  auto other_digest = identity(std::string(64, 'b'));
  EXPECT_EQ(solve_once(request(14, other_digest), std::unexpected(PlannerError::timeout())),
            unavailable(Reason::timeout()));
  // This identity is valid and has the same digest, but it lacks the id and version stored with
  // the plan, so it counts as another profile.
  EXPECT_EQ(solve_once(request(15, {std::nullopt, std::nullopt, kDigest}), std::unexpected(PlannerError::timeout())),
            unavailable(Reason::timeout()));
  // Identity and window both match here; the kind of failure alone rules out the fallback.
  EXPECT_EQ(solve_once(request(16), std::unexpected(PlannerError::invalid_input("bad"))),
            unavailable(Reason::invalid_input("bad")));
  // `now` equals the plan's expiry exactly. The end of the window is exclusive, so the plan is
  // already too old.
  EXPECT_EQ(solve_once(request(17, identity(), kServiceNow + minutes(60)), std::unexpected(PlannerError::timeout())),
            unavailable(Reason::timeout()));
  // A malformed identity never falls back, even with a fine output.
  EXPECT_EQ(solve_once(request(18, {7, std::nullopt, kDigest}), output_for(18)),
            unavailable(Reason::invalid_input("profile id and version must both be present or both be absent")));
}

TEST_F(MpcServiceTest, FreshOutputWindowIsCreatedAtOrBeforeNowAndExpiresAfterIt) {
  // Expiry equal to `now` is refused. No plan has been accepted yet in this test, so the failures
  // show as Unavailable and not as Fallback.
  EXPECT_EQ(solve_once(request(2), output_for(2, kServiceNow - minutes(5), kServiceNow)),
            unavailable(Reason::invalid_solution("planner output is future-created or already expired")));
  EXPECT_EQ(solve_once(request(3), output_for(3, kServiceNow + minutes(1), kServiceNow + minutes(5))),
            unavailable(Reason::invalid_solution("planner output is future-created or already expired")));
  // A plan that does not answer the snapshot.
  auto wrong = output_for(4);
  // Horizon and modes both grow to five, so the plan agrees with itself and only its mismatch with
  // the four-slot snapshot is left to find.
  wrong.plan.horizon.slots = 5;
  wrong.plan.system_modes.push_back(quenvor_types::schedule::OperationMode::self_use());
  EXPECT_EQ(solve_once(request(4), wrong),
            unavailable(Reason::invalid_solution("advisory horizon does not match planning snapshot")));
  // Created exactly now is accepted and becomes the last valid plan.
  EXPECT_EQ(solve_once(request(1), output_for(1, kServiceNow, kServiceNow + minutes(5))),
            fresh(output_for(1, kServiceNow, kServiceNow + minutes(5))));
  // Plan 1 is served although requests 2 to 4 came before it: a plan's revision has to match its
  // own request, not exceed earlier ones.
  EXPECT_EQ(solve_once(request(5), std::unexpected(PlannerError::infeasible())),
            fallback(Reason::infeasible(), output_for(1, kServiceNow, kServiceNow + minutes(5))));
  // Each fresh output replaces it.
  EXPECT_EQ(solve_once(request(6), output_for(6)), fresh(output_for(6)));
  EXPECT_EQ(solve_once(request(7), std::unexpected(PlannerError::infeasible())),
            fallback(Reason::infeasible(), output_for(6)));
}

TEST_F(MpcServiceTest, InstallLastValidChecksAndReplaces) {
  struct Refused {
    service::ProfileIdentity id;
    std::string message;
  };
  // The last digest is well formed, so it passes the identity check and fails only because the
  // plan carries kDigest.
  const Refused refused[] = {
      {{7, 2, std::string(63, 'a')}, "profile sha256 must be lowercase hexadecimal"},
      {{7, 2, std::string(64, 'A')}, "profile sha256 must be lowercase hexadecimal"},
      {{7, std::nullopt, kDigest}, "profile id and version must both be present or both be absent"},
      {{7, 2, std::string(64, 'c')}, "stored plan profile hash mismatch"},
  };
  for (const auto& r : refused) {
    auto result = service->install_last_valid(r.id, output_for(3));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), r.message);
  }
  // Nothing was installed.
  EXPECT_EQ(solve_once(request(4), std::unexpected(PlannerError::timeout())), unavailable(Reason::timeout()));

  // An expired plan is installed but never served.
  ASSERT_TRUE(service->install_last_valid(identity(), output_for(3, kServiceNow - minutes(60), kServiceNow)));
  // Installing checks the plan's form and that its timestamps are in order, not whether it is
  // still current. Expiry is tested against the request's `now` when a fallback is needed.
  EXPECT_EQ(solve_once(request(5), std::unexpected(PlannerError::timeout())), unavailable(Reason::timeout()));

  // A valid stored plan replaces it and is served.
  ASSERT_TRUE(service->install_last_valid(identity(), output_for(3)));
  // The replacement has the same revision as the expired plan, so installing does not require a
  // newer one.
  EXPECT_EQ(solve_once(request(6), std::unexpected(PlannerError::timeout())),
            fallback(Reason::timeout(), output_for(3)));
}

TEST_F(MpcServiceTest, ShutDownCancelsTheRunningAndTheWaitingRequest) {
  auto a = submit(request(1));
  run();
  auto b = submit(request(2));
  run();
  ASSERT_EQ(planner->calls.size(), 1u);
  // Destroyed with one solve suspended in the planner and one request waiting. Both callers must
  // still get an answer, which the next run() delivers.
  service.reset();
  run();
  ASSERT_TRUE(*a);
  EXPECT_EQ(**a, service::cancelled_outcome());
  ASSERT_TRUE(*b);
  EXPECT_EQ(**b, service::cancelled_outcome());
  // The planner's late answer goes nowhere.
  planner->finish(0, output_for(1));
  run();
  // The waiting request was cancelled, so the late result must not start a solve for it.
  EXPECT_EQ(planner->calls.size(), 1u);
}

TEST_F(MpcServiceTest, TaskStoppedByAFailureAnswersCancelledAndFreesTheService) {
  auto a = submit(request(1));
  run();
  auto b = submit(request(2));
  run();
  // The exception ends the task that serves the queue, so the waiting request is cancelled with
  // the running one and never reaches the planner.
  planner->fail_by_exception(0);
  run();
  ASSERT_TRUE(*a);
  EXPECT_EQ(**a, service::cancelled_outcome());
  ASSERT_TRUE(*b);
  EXPECT_EQ(**b, service::cancelled_outcome());
  EXPECT_EQ(planner->calls.size(), 1u);

  // The service must not stay marked as busy after the failure. This request starts a second task,
  // hence generation 2.
  EXPECT_EQ(solve_once(request(3), output_for(3)), fresh(output_for(3)));
  EXPECT_EQ(service->generation(), 2u);
}

}  // namespace
