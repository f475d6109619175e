/*
 * Checks how a day's price list of some length is stretched or cut to a fixed number of plan
 * slots, with zeros when there are no prices.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quenvor_worker/plan_bridge.hpp"

namespace {

using quenvor_worker::plan_bridge::prices_for_slots;

TEST(PricesForSlots, SpreadsTheDaysPricesOverThePlanSlots) {
  struct Case {
    std::vector<float> prices;
    std::vector<float> expected;
  } cases[] = {
      {{}, {0.0f, 0.0f, 0.0f, 0.0f}},
      {{1.0f, 2.0f}, {1.0f, 1.0f, 2.0f, 2.0f}},
      {{1.0f, 2.0f, 3.0f, 4.0f}, {1.0f, 2.0f, 3.0f, 4.0f}},
      {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {1.0f, 2.0f, 3.0f, 4.0f}},
      {{1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 2.0f, 3.0f}},
  };
  // The expected values follow index slot * count / 4, rounded down: three prices give 0, 0, 1, 2,
  // so the first is repeated.
  for (const auto& c : cases) EXPECT_EQ(prices_for_slots(c.prices, 4), c.expected);
}

TEST(PricesForSlots, HourlyPricesCoverFourQuarterHours) {
  std::vector<float> hourly(24);
  for (int h = 0; h < 24; ++h) hourly[h] = static_cast<float>(h);
  const auto slots = prices_for_slots(hourly, 96);
  ASSERT_EQ(slots.size(), 96u);
  for (int i = 0; i < 96; ++i) EXPECT_EQ(slots[i], static_cast<float>(i / 4)) << i;
}

}  // namespace
