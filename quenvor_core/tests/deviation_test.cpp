/*
 * Pins down two rules of the deviation code: how long the debounce holds back another replan, and
 * which SOC a plan expects at a given time. The debounce tests set last_triggered_at by hand and
 * ask about chosen moments. The expected-SOC tests pass a start time, sparse blocks and an initial
 * SOC, and compare the answer at various offsets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "quenvor_core/forward_planner/deviation.hpp"

namespace {

using namespace quenvor_core::forward_planner::deviation;
using quenvor_base::time::from_unix_seconds;

TEST(SocDeviationDebounce, FirstCallAlwaysTriggers) {
  auto d = SocDeviationDebounce::with_interval(7200);
  EXPECT_EQ(d.min_interval_secs, 7200);
  EXPECT_FALSE(d.last_triggered_at.has_value());
  // Time 0 is used to show that the missing last trigger decides, not the clock value.
  EXPECT_TRUE(d.can_trigger_replan(from_unix_seconds(0)));
}

TEST(SocDeviationDebounce, WaitsWholeSecondsOfTheInterval) {
  auto d = SocDeviationDebounce::with_interval(7200);
  d.last_triggered_at = from_unix_seconds(1'000'000);
  struct Case {
    std::chrono::nanoseconds after;
    bool expected;
  } cases[] = {
      {std::chrono::seconds(0), false},
      {std::chrono::seconds(7199), false},
      // 7199.999999999 s truncates to 7199.
      {std::chrono::seconds(7200) - std::chrono::nanoseconds(1), false},
      {std::chrono::seconds(7200), true},
      {std::chrono::seconds(90000), true},
      // A clock that went back never triggers.
      {-std::chrono::seconds(10), false},
  };
  // The failure message prints the offset in nanoseconds, which identifies the case.
  for (const auto& c : cases) {
    EXPECT_EQ(d.can_trigger_replan(*d.last_triggered_at + c.after), c.expected) << c.after.count();
  }
}

TEST(SocDeviationDebounce, HugeIntervalSaturates) {
  auto d = SocDeviationDebounce::with_interval(std::numeric_limits<std::uint64_t>::max());
  // The maximum uint64 doesn't fit in int64. Clamping keeps it a very long wait; a wrap to -1
  // would let the next call trigger at once.
  EXPECT_EQ(d.min_interval_secs, std::numeric_limits<std::int64_t>::max());
  d.last_triggered_at = from_unix_seconds(0);
  EXPECT_FALSE(d.can_trigger_replan(from_unix_seconds(4'000'000'000)));
}

TEST(ExpectedSoc, HoldsTheLatestTargetAtOrBeforeTheCurrentSlot) {
  const std::int64_t start = 1'700'000'000;
  // The list is sparse, and slots last 900 seconds: offset 7200 is slot 8 and 10800 is slot 12. A
  // block without a target doesn't clear the earlier one, so slot 7 leaves 60 in force until slot
  // 10.
  const std::vector<PlanSocBlock> blocks = {{0, std::nullopt}, {4, 60.0f}, {7, std::nullopt}, {10, 80.0f}};
  struct Case {
    std::int64_t offset;
    std::optional<float> expected;
  } cases[] = {
      {-1, std::nullopt},                    // before the plan's start
      {0, 40.0f},                            // first slot: the initial SOC whatever the blocks say
      {899, 40.0f},       {30 * 60, 40.0f},  // slot 2: no target yet
      {4 * 900, 60.0f},                      // slot 4 itself
      {2 * 3600, 60.0f},                     // slot 8 holds slot 4's target
      {3 * 3600, 80.0f},                     // slot 12 holds slot 10's target
      {200 * 900, 80.0f},                    // past the last block
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_soc_at_timestamp(start + c.offset, start, blocks, 40.0f), c.expected) << c.offset;
  }
}

TEST(ExpectedSoc, BlocksWithoutTargetsGiveTheInitialSoc) {
  const std::vector<PlanSocBlock> blocks = {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}};
  // 10000 / 900 puts this in slot 11, past every block, yet with no target found the initial SOC
  // stands. An empty list behaves the same.
  EXPECT_EQ(expected_soc_at_timestamp(10'000, 0, blocks, 33.0f), 33.0f);
  EXPECT_EQ(expected_soc_at_timestamp(10'000, 0, {}, 33.0f), 33.0f);
}

}  // namespace
