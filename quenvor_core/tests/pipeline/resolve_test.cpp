// Block resolution: owners, confidences, priorities, constraints and the fallbacks.
#include <gtest/gtest.h>

#include "pipeline_fixture.hpp"
#include "quenvor_core/pipeline/schedule.hpp"

namespace {

using namespace quenvor_core::testing;
using quenvor_core::pipeline::ComponentRun;
using quenvor_core::pipeline::resolve_block;
using quenvor_types::schedule::OverrideCause;
using O = DecisionOwner;

// One resolution with its expected result. requested_mode and requested_owner describe what was
// wanted before constraints; mode, decision_owner and cause describe what was applied and which
// constraint changed it.
struct ResolveCase {
  const char* name;
  std::vector<ComponentRun> runs;
  OperationMode mode;
  std::string_view source_id;
  std::string reason;
  OperationMode requested_mode;
  O requested_owner;
  O decision_owner;
  std::optional<OverrideCause> cause;
  float confidence;
};

// The cases go from an empty run list to combinations of preferences and constraints. Each varies
// the owner, confidence, priority or allowed modes, so a failure points to one rule.
std::vector<ResolveCase> cases() {
  // Self-use is listed first here, but the expected fallback is grid power, so the choice does not
  // follow list order.
  const auto safety4 = Constraint{{OperationMode::self_use(), OperationMode::force_charge(30),
                                   OperationMode::backup_mode(10), OperationMode::grid_powered()},
                                  "floor"};
  std::vector<ResolveCase> c;
  // With nothing to weigh, the result carries the lowest owner, confidence 0 and no override
  // cause.
  c.push_back({"no component",
               {},
               OperationMode::self_use(),
               "resolver",
               "no component expressed a preference",
               OperationMode::self_use(),
               O::ShutdownCleanup,
               O::ShutdownCleanup,
               std::nullopt,
               0.0f});
  c.push_back({"only a hard-safety constraint falls back to the most conservative allowed mode",
               {run_with("soc_protection", 500, O::HardSafety, safety4)},
               OperationMode::grid_powered(),
               "soc_protection",
               "no component preference survived constraints; chose conservative allowed fallback",
               OperationMode::grid_powered(),
               O::ShutdownCleanup,
               O::HardSafety,
               OverrideCause::SocProtection,
               0.0f});
  // The two sets of allowed modes have no mode in common. The result is grid power, though only
  // one of them allows it, and it is attributed to the constraint with the larger priority, 550
  // over 500.
  c.push_back(
      {"conflicting constraints fail closed",
       {run_with("soc_protection", 500, O::HardSafety,
                 Constraint{{OperationMode::self_use(), OperationMode::grid_powered()}, "a"}),
        run_with("export_cap_constraint", 550, O::HardSafety, Constraint{{OperationMode::force_charge(90)}, "b"})},
       OperationMode::grid_powered(),
       "export_cap_constraint",
       "conflicting constraints left no allowed modes; failing closed",
       OperationMode::self_use(),
       O::ShutdownCleanup,
       O::HardSafety,
       OverrideCause::ExportCap,
       0.0f});
  c.push_back(
      {"higher confidence wins among equal owners",
       {run_with("charge_planner", 80, O::AutomaticPlan, Preference{OperationMode::force_charge(95), 0.8f, "c"}),
        run_with("negative_price", 200, O::AutomaticPlan, Preference{OperationMode::force_discharge(10), 1.0f, "d"})},
       OperationMode::force_discharge(10),
       "negative_price",
       "d",
       OperationMode::force_discharge(10),
       O::AutomaticPlan,
       O::AutomaticPlan,
       std::nullopt,
       1.0f});
  // The winner is listed first here and last in the case before, so neither position may decide;
  // 200 beats 80.
  c.push_back(
      {"equal confidences: the larger priority wins, whatever the order",
       {run_with("negative_price", 200, O::AutomaticPlan, Preference{OperationMode::force_discharge(10), 0.8f, "d"}),
        run_with("charge_planner", 80, O::AutomaticPlan, Preference{OperationMode::force_charge(95), 0.8f, "c"})},
       OperationMode::force_discharge(10),
       "negative_price",
       "d",
       OperationMode::force_discharge(10),
       O::AutomaticPlan,
       O::AutomaticPlan,
       std::nullopt,
       0.8f});
  // A constraint binds only a preference whose owner does not rank above its own, so an automatic
  // plan cannot veto a manual override.
  c.push_back(
      {"a constraint below the preference's owner is ignored",
       {run_with("user_control", 1100, O::ManualOverride, Preference{OperationMode::force_discharge(20), 1.0f, "m"}),
        run_with("charge_planner", 80, O::AutomaticPlan, Constraint{{OperationMode::self_use()}, "low"})},
       OperationMode::force_discharge(20),
       "user_control",
       "m",
       OperationMode::force_discharge(20),
       O::ManualOverride,
       O::ManualOverride,
       std::nullopt,
       1.0f});
  // The discharge is removed although its confidence is 1.0, and self-use at 0.6 is the best that
  // remains. The result mixes its sources: reason and confidence come from the surviving
  // preference, source and owner from the constraint, and the requested fields still show the
  // discharge.
  c.push_back(
      {"a rejected preference gives way to the best allowed one, attributed to the constraint",
       {run_with("negative_price", 200, O::AutomaticPlan, Preference{OperationMode::force_discharge(10), 1.0f, "d"}),
        run_with("charge_planner", 80, O::AutomaticPlan, Preference{OperationMode::self_use(), 0.6f, "s"}),
        run_with("soc_protection", 500, O::HardSafety,
                 Constraint{{OperationMode::self_use(), OperationMode::force_charge(30)}, "floor"})},
       OperationMode::self_use(),
       "soc_protection",
       "s",
       OperationMode::force_discharge(10),
       O::AutomaticPlan,
       O::HardSafety,
       OverrideCause::SocProtection,
       0.6f});
  // The winner is behind on both confidence (0.56 against 1.0) and priority (10 against 80), so
  // the owner has to be compared before either.
  c.push_back(
      {"a higher owner beats a higher confidence",
       {run_with("charge_planner", 80, O::AutomaticPlan, Preference{OperationMode::force_charge(95), 1.0f, "c"}),
        run_with("confirmed", 10, O::ConfirmedProposal, Preference{OperationMode::feed_in_priority(), 0.56f, "f"})},
       OperationMode::feed_in_priority(),
       "confirmed",
       "f",
       OperationMode::feed_in_priority(),
       O::ConfirmedProposal,
       O::ConfirmedProposal,
       std::nullopt,
       0.56f});
  // Grid power is not among the allowed modes, so the fallback moves on to the next kind. Forced
  // charge is taken ahead of backup, although backup is listed first, and keeps the constraint's
  // 95%. Confidence is 0 because no preference survived.
  c.push_back(
      {"the fallback keeps the percent held by the constraint and ignores a kind it lacks",
       {run_with("negative_price_export", 560, O::NegativePriceSafety,
                 Constraint{{OperationMode::backup_mode(12), OperationMode::force_charge(95)}, "neg"}),
        run_with("charge_planner", 80, O::AutomaticPlan, Preference{OperationMode::force_discharge(10), 1.0f, "d"})},
       OperationMode::force_charge(95),
       "negative_price_export",
       "no component preference survived constraints; chose conservative allowed fallback",
       OperationMode::force_discharge(10),
       O::AutomaticPlan,
       O::NegativePriceSafety,
       OverrideCause::NegativePriceExport,
       0.0f});
  // The lowest owner can still restrict the modes, but the resolver is named as the source, and an
  // id with no cause of its own maps to Other.
  c.push_back({"a constraint of a shutdown-cleanup component is attributed to the resolver",
               {run_with("cleanup", 1, O::ShutdownCleanup, Constraint{{OperationMode::self_use()}, "x"})},
               OperationMode::self_use(),
               "resolver",
               "no component preference survived constraints; chose conservative allowed fallback",
               OperationMode::self_use(),
               O::ShutdownCleanup,
               O::ShutdownCleanup,
               OverrideCause::Other,
               0.0f});
  return c;
}

TEST(ResolveBlockTest, OutcomesFollowOwnersConfidencesPrioritiesAndConstraints) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Block 0 is the only one that run_with fills, so every case has to be resolved there.
    const auto r = resolve_block(0, c.runs);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.applied_mode, c.mode);
    EXPECT_EQ(r.source_id, c.source_id);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.requested_mode, c.requested_mode);
    EXPECT_EQ(r.requested_owner, c.requested_owner);
    EXPECT_EQ(r.decision_owner, c.decision_owner);
    EXPECT_EQ(r.override_cause, c.cause);
    EXPECT_EQ(r.confidence, c.confidence);
  }
}

TEST(ResolveBlockTest, OwnerOverridesWeighAnIntentUnderAnotherOwner) {
  auto pref = run_with("charge_planner", 80, O::AutomaticPlan, Preference{OperationMode::force_charge(95), 1.0f, "c"});
  auto user = run_with("user_control", 1100, O::ManualOverride, Preference{OperationMode::self_use(), 1.0f, "u"});
  // Without this line the manual override would win. The override replaces the component's own
  // owner for this block, and since ShutdownCleanup ranks below AutomaticPlan, the larger priority
  // of 1100 no longer helps.
  user.output.owner_overrides[0] = O::ShutdownCleanup;  // weighed below the planner
  const auto r = resolve_block(0, {pref, user});
  EXPECT_EQ(r.source_id, "charge_planner");
}

TEST(ComputeScheduleTest, BlocksPastTheLastPriceStartFromTheStartInstant) {
  const quenvor_core::pipeline::ComposedPipeline empty;
  auto prices = flat_day(3.0f);
  // Leaves blocks 90 to 95 without a price and thus without a start time of their own.
  prices.resize(90);
  // Seven hours after the first price, so the two ways of working out a block start give clearly
  // different times.
  const auto start = day0() + 7h;
  const auto s = quenvor_core::schedule::compute_schedule(inputs_with(prices), empty, start);
  ASSERT_EQ(s.blocks.size(), 96u);
  EXPECT_EQ(s.strategy_version, "composed_v9");
  EXPECT_EQ(s.valid_until - s.valid_from, std::chrono::hours(1));
  EXPECT_EQ(s.blocks[89].block_start, day0() + 89 * 15min);
  // 90 x 15 minutes = 22 h 30 min, counted from start and not from the first price. Block 89 above
  // still has a price and keeps that price's time, so the starts jump by seven hours between the
  // two.
  EXPECT_EQ(s.blocks[90].block_start, start + 22h + 30min);
  EXPECT_EQ(s.blocks[91].block_start, start + 22h + 45min);
  // A pipeline without components still yields a full schedule, with each unclaimed block settled
  // by the resolver.
  EXPECT_EQ(s.blocks[0].reason, "no component expressed a preference");
  EXPECT_EQ(s.blocks[0].source_id, "resolver");
}

}  // namespace
