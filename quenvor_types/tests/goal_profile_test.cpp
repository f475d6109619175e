/*
 * Pins down the JSON form of goal profiles, export policies and user intents, and the strategy
 * settings derived from a profile. The reading tests are tables of Case pairs: each input goes
 * through decode, and its result is compared as one string, either the value written back as JSON
 * or "error: " and the message, so wording and column numbers count too. The later tests build
 * values in code and check the equality of intents and policies, then the numbers that
 * derive_strategy_config yields for an aggressiveness and a priority. No test changes state that
 * another one reads, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "json_case.hpp"
#include "quenvor_types/goal_profile.hpp"

namespace json = quenvor_base::json;
using namespace quenvor_types::goal_profile;
using quenvor_types::testing::Case;
using quenvor_types::testing::decode;

namespace {

// Output has one fixed member order and floats always show a decimal point, so the input's order
// and number style are lost: a minimum of 1 comes back as 1.0 and a price of 5 as 5.0. A missing
// cloudy_threshold_kwh is written as 10.0, while a missing name or force_discharge_min_price_czk
// is an error.
TEST(GoalProfile, ReadsAndWrites) {
  // Columns count from 1. A bad scalar is reported at its last character: 256 ends at column 32. A
  // missing member is noticed when the object closes, so the row without a name fails at its final
  // brace, column 53, and of the several members missing there the first in written order is
  // named. Errors about a policy's watts land one character past the policy's own brace: that
  // brace is column 91 in the row without watts, and the error says 92.
  const Case cases[] = {
      {R"({"name":"Eco","aggressiveness":3,"priority":"max_savings","export_policy":{"type":"allow"},"force_discharge_min_soc":0.2,"force_discharge_min_price_czk":4.5})",
       R"({"name":"Eco","aggressiveness":3,"priority":"max_savings","export_policy":{"type":"allow"},"force_discharge_min_soc":0.2,"force_discharge_min_price_czk":4.5,"cloudy_threshold_kwh":10.0})"},
      // Any key order, unknown keys skipped, one-key object form of the priority, integers as floats.
      {R"({"extra":{"a":[1]},"force_discharge_min_price_czk":5,"cloudy_threshold_kwh":7.5,"export_policy":{"watts":3000,"type":"limit_to"},"force_discharge_min_soc":1,"priority":{"max_self_consumption":null},"aggressiveness":0,"name":""})",
       R"({"name":"","aggressiveness":0,"priority":"max_self_consumption","export_policy":{"type":"limit_to","watts":3000},"force_discharge_min_soc":1.0,"force_discharge_min_price_czk":5.0,"cloudy_threshold_kwh":7.5})"},
      // No range checks on reading.
      {R"({"name":"x","aggressiveness":255,"priority":"max_backup_reserve","export_policy":{"type":"block","watts":3000},"force_discharge_min_soc":-3,"force_discharge_min_price_czk":-1e3})",
       R"({"name":"x","aggressiveness":255,"priority":"max_backup_reserve","export_policy":{"type":"block"},"force_discharge_min_soc":-3.0,"force_discharge_min_price_czk":-1000.0,"cloudy_threshold_kwh":10.0})"},
      // Positional form; the trailing defaulted value may be left out.
      {R"(["P",2,"max_savings",["limit_to",500],0.1,2.5])",
       R"({"name":"P","aggressiveness":2,"priority":"max_savings","export_policy":{"type":"limit_to","watts":500},"force_discharge_min_soc":0.1,"force_discharge_min_price_czk":2.5,"cloudy_threshold_kwh":10.0})"},
      {R"({"name":"Eco","aggressiveness":3,"priority":"max_savings","export_policy":{"type":"allow"},"force_discharge_min_soc":0.2})",
       "error: missing field `force_discharge_min_price_czk` at line 1 column 121"},
      {R"({"aggressiveness":3,"export_policy":{"type":"allow"}})", "error: missing field `name` at line 1 column 53"},
      {R"({"name":"a","name":"b"})", "error: duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","aggressiveness":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 32"},
      {R"({"name":"a","aggressiveness":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 31"},
      {R"({"name":"a","aggressiveness":1,"priority":"max_self"})",
       "error: unknown variant `max_self`, expected one of `max_savings`, `max_self_consumption`, `max_backup_reserve` "
       "at line 1 column 52"},
      {R"({"name":"a","aggressiveness":1,"priority":"max_savings","export_policy":{"type":"limit_to"}})",
       "error: missing field `watts` at line 1 column 92"},
      {R"({"name":"a","aggressiveness":1,"priority":"max_savings","export_policy":{"type":"limit_to","watts":-5}})",
       "error: invalid value: integer `-5`, expected u32 at line 1 column 103"},
      // Outside a user intent a numeric tag is the wrong type.
      {R"({"name":"a","aggressiveness":1,"priority":"max_savings","export_policy":{"type":1}})",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 81"},
      {R"({"name":"a","aggressiveness":1,"priority":"max_savings","export_policy":"allow"})",
       "error: invalid type: string \"allow\", expected internally tagged enum ExportPolicy at line 1 column 79"},
      {R"(["a",1])", "error: invalid length 2, expected struct GoalProfile with 7 elements at line 1 column 7"},
      {R"("a")", "error: invalid type: string \"a\", expected struct GoalProfile at line 1 column 3"},
  };
  // This is a plain string comparison, so a changed message, column or float format fails the row.
  // The loop goes on after a failure, and the streamed input tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(decode<GoalProfile>(c.input), c.expected) << c.input;
}

// The tag decides which members count. A block policy has no watts, so the 3000 sent with it is
// accepted and not written back, while limit_to cannot do without the member. The tag may also
// come after the members it governs.
TEST(ExportPolicy, ReadsAndWrites) {
  // watts is a u32: 4294967295, or 2^32 - 1, is read, and 4294967296 is refused instead of
  // wrapping to 0. Errors about the tag itself do keep a column, such as 14, where "deny" ends. In
  // the array form the tag is not counted, hence length 0 for an array that holds just limit_to.
  const Case cases[] = {
      {R"({"type":"allow"})", R"({"type":"allow"})"},
      {R"({"type":"block","watts":3000})", R"({"type":"block"})"},
      {R"({"watts":3000,"type":"limit_to","x":1})", R"({"type":"limit_to","watts":3000})"},
      {R"(["limit_to",4294967295])", R"({"type":"limit_to","watts":4294967295})"},
      {R"(["block"])", R"({"type":"block"})"},
      // Errors inside a top-level tagged value carry no position.
      {R"({"type":"limit_to"})", "error: missing field `watts`"},
      {R"({"type":"limit_to","watts":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"type":"limit_to","watts":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"limit_to","watts":"5"})", "error: invalid type: string \"5\", expected u32"},
      {R"(["limit_to"])", "error: invalid length 0, expected struct variant ExportPolicy::LimitTo with 1 element"},
      {R"({"watts":5})", "error: missing field `type` at line 1 column 11"},
      {R"({"type":"allow","type":"block"})", "error: duplicate field `type` at line 1 column 22"},
      {R"({"type":"deny"})",
       "error: unknown variant `deny`, expected one of `allow`, `block`, `limit_to` at line 1 column 14"},
      {R"({"type":2,"watts":5})", "error: invalid type: integer `2`, expected variant identifier at line 1 column 9"},
      {"5", "error: invalid type: integer `5`, expected internally tagged enum ExportPolicy at line 1 column 1"},
  };
  // Here the policy is the outermost value. The same missing watts inside a GoalProfile is
  // reported with a column, so the two tables differ on purpose.
  for (const auto& c : cases) EXPECT_EQ(decode<ExportPolicy>(c.input), c.expected) << c.input;
}

// The four intents other than apply_goal_profile have no members, and an aggressiveness sent with
// save_money is dropped. The tag may come last, so members met before it must be kept until the
// variant is known.
TEST(UserIntent, ReadsAndWrites) {
  // Tag indexes follow the order allow 0, block 1, limit_to 2, so reordering the policy variants
  // would change what a numeric tag means. Member errors have no column, even those from the
  // nested policy, but errors on the intent's own tag do: "spend_money" ends at column 21. Array
  // lengths again leave out the tag, so apply_goal_profile followed by 3 has length 1.
  const Case cases[] = {
      {R"({"type":"save_money","aggressiveness":3})", R"({"type":"save_money"})"},
      {R"({"type":"preserve_reserve"})", R"({"type":"preserve_reserve"})"},
      {R"({"type":"maximize_self_use"})", R"({"type":"maximize_self_use"})"},
      {R"(["export_guard_only"])", R"({"type":"export_guard_only"})"},
      {R"({"export_policy":{"type":"limit_to","watts":3000},"priority":"max_backup_reserve","aggressiveness":4,"type":"apply_goal_profile"})",
       R"({"type":"apply_goal_profile","aggressiveness":4,"priority":"max_backup_reserve","export_policy":{"type":"limit_to","watts":3000}})"},
      {R"(["apply_goal_profile",2,{"max_savings":null},["allow"]])",
       R"({"type":"apply_goal_profile","aggressiveness":2,"priority":"max_savings","export_policy":{"type":"allow"}})"},
      // Inside an intent the policy's tag may be given as its index.
      {R"({"type":"apply_goal_profile","aggressiveness":1,"priority":"max_savings","export_policy":{"type":0}})",
       R"({"type":"apply_goal_profile","aggressiveness":1,"priority":"max_savings","export_policy":{"type":"allow"}})"},
      {R"({"type":"apply_goal_profile","aggressiveness":1,"priority":"max_savings","export_policy":{"type":1}})",
       R"({"type":"apply_goal_profile","aggressiveness":1,"priority":"max_savings","export_policy":{"type":"block"}})"},
      {R"({"type":"apply_goal_profile","aggressiveness":1,"priority":"max_savings","export_policy":{"type":2,"watts":700}})",
       R"({"type":"apply_goal_profile","aggressiveness":1,"priority":"max_savings","export_policy":{"type":"limit_to","watts":700}})"},
      {R"({"type":"apply_goal_profile","aggressiveness":1,"priority":"max_savings","export_policy":{"type":3}})",
       "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"apply_goal_profile"})", "error: missing field `aggressiveness`"},
      {R"({"type":"apply_goal_profile","aggressiveness":3,"export_policy":{"type":"allow"}})",
       "error: missing field `priority`"},
      {R"({"type":"apply_goal_profile","aggressiveness":3,"priority":"max_savings"})",
       "error: missing field `export_policy`"},
      {R"({"type":"apply_goal_profile","aggressiveness":300,"priority":"max_savings","export_policy":{"type":"allow"}})",
       "error: invalid value: integer `300`, expected u8"},
      {R"({"type":"apply_goal_profile","aggressiveness":3,"priority":"best","export_policy":{"type":"allow"}})",
       "error: unknown variant `best`, expected one of `max_savings`, `max_self_consumption`, `max_backup_reserve`"},
      {R"(["apply_goal_profile",3])",
       "error: invalid length 1, expected struct variant UserIntent::ApplyGoalProfile with 3 elements"},
      {R"({"type":"spend_money"})",
       "error: unknown variant `spend_money`, expected one of `apply_goal_profile`, `save_money`, `preserve_reserve`, "
       "`maximize_self_use`, `export_guard_only` at line 1 column 21"},
      {R"({"aggressiveness":3})", "error: missing field `type` at line 1 column 20"},
      {R"("save_money")",
       "error: invalid type: string \"save_money\", expected internally tagged enum UserIntent at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode<UserIntent>(c.input), c.expected) << c.input;
}

TEST(UserIntent, Equality) {
  // The checks against this value change the limit, the aggressiveness, the priority and the kind
  // of policy one at a time, so a comparison that forgot one of them fails on its own line.
  const auto a = UserIntent::apply_goal_profile(3, GoalPriority::MaxSavings, ExportPolicy::limit_to(1000));
  EXPECT_EQ(a, UserIntent::apply_goal_profile(3, GoalPriority::MaxSavings, ExportPolicy::limit_to(1000)));
  // Equality has to reach into the policy's watts and not stop at its type.
  EXPECT_NE(a, UserIntent::apply_goal_profile(3, GoalPriority::MaxSavings, ExportPolicy::limit_to(1001)));
  EXPECT_NE(a, UserIntent::apply_goal_profile(4, GoalPriority::MaxSavings, ExportPolicy::limit_to(1000)));
  EXPECT_NE(a, UserIntent::apply_goal_profile(3, GoalPriority::MaxSelfConsumption, ExportPolicy::limit_to(1000)));
  EXPECT_NE(a, UserIntent::apply_goal_profile(3, GoalPriority::MaxSavings, ExportPolicy::block()));
  EXPECT_NE(a, UserIntent::save_money());
  EXPECT_EQ(UserIntent::save_money(), UserIntent::save_money());
  // Neither of these intents has members, so the kind alone must tell them apart.
  EXPECT_NE(UserIntent::save_money(), UserIntent::preserve_reserve());
  // Unused members never decide equality.
  UserIntent s = UserIntent::save_money();
  // The member can be set on any intent object although save_money gives it no meaning, so the
  // comparison has to look at the kind before it looks at members.
  s.aggressiveness = 9;
  EXPECT_EQ(s, UserIntent::save_money());
  ExportPolicy b = ExportPolicy::block();
  // For limit_to the watts matter, as 1000 against 1001 shows above; on a block policy the 5 has
  // to be ignored.
  b.watts = 5;
  EXPECT_EQ(b, ExportPolicy::block());
}

// Aggressiveness gives base values and the priority then adjusts them. At level 3 MaxSavings has
// reserve 20 and discharge 3.5, and MaxSelfConsumption has 25 and 4.5, so 5 and 1 are added. The
// addition applies to 999 as well, which is why level 0 gives 1000. MaxBackupReserve gives reserve
// 50 and discharge 999 at both levels tried, though their base values differ.
TEST(DeriveStrategyConfig, TableAndPriorityAdjustments) {
  // One input pair and its expected settings. low_price is compared only when peak is true, so the
  // 0 in the other rows is filler.
  struct Row {
    // An int prints as a number in the trace message below, where a uint8_t would come out as a
    // character.
    int aggressiveness;
    GoalPriority priority;
    float charge, reserve, target, spread, discharge;
    int blocks;
    bool peak;
    float low_price;
  };
  const auto S = GoalPriority::MaxSavings, C = GoalPriority::MaxSelfConsumption, B = GoalPriority::MaxBackupReserve;
  // Levels 6 and up are tried with 6, 9 and 255, which share one result. They keep level 5's
  // reserve 10, target 80, spread 0.3 and low price 2.5, but charge falls from 5 to 0, discharge
  // goes from 2.5 to 999 and blocks from 6 to 4. Levels 0 and 1 differ in the block count alone.
  // Peak discharge is present from level 3.
  const Row rows[] = {
      {0, S, 0, 30, 100, 999, 999, 4, false, 0},     {1, S, 0, 30, 100, 999, 999, 2, false, 0},
      {2, S, 2, 25, 95, 1, 4, 3, false, 0},          {3, S, 3, 20, 90, 0.7f, 3.5f, 4, true, 1.5f},
      {4, S, 4, 15, 85, 0.5f, 3, 5, true, 2.0f},     {5, S, 5, 10, 80, 0.3f, 2.5f, 6, true, 2.5f},
      {6, S, 0, 10, 80, 0.3f, 999, 4, true, 2.5f},   {9, S, 0, 10, 80, 0.3f, 999, 4, true, 2.5f},
      {255, S, 0, 10, 80, 0.3f, 999, 4, true, 2.5f}, {0, C, 0, 35, 100, 999, 1000, 4, false, 0},
      {3, C, 3, 25, 90, 0.7f, 4.5f, 4, true, 1.5f},  {5, B, 5, 50, 80, 0.3f, 999, 6, true, 2.5f},
      {2, B, 2, 50, 95, 1, 999, 3, false, 0},
  };
  for (const auto& r : rows) {
    GoalProfile p;
    // The rows must stay within 0 to 255; 256 would turn into 0 here and check the wrong level.
    p.aggressiveness = static_cast<std::uint8_t>(r.aggressiveness);
    p.priority = r.priority;
    const auto c = derive_strategy_config(p);
    SCOPED_TRACE(testing::Message() << "aggressiveness " << r.aggressiveness << " priority " << int(r.priority));
    // Floats are compared exactly, so a derived spread must be the very float that 0.7f denotes,
    // and arithmetic that rounds the last bit differently fails.
    EXPECT_EQ(c.charge_threshold_czk, r.charge);
    EXPECT_EQ(c.constraints.min_reserve_soc, r.reserve);
    EXPECT_EQ(c.target_soc, r.target);
    EXPECT_EQ(c.min_spread_czk, r.spread);
    EXPECT_EQ(c.discharge_threshold_czk, r.discharge);
    EXPECT_EQ(c.num_charge_blocks, r.blocks);
    // A mismatch has to end the test, since the block below dereferences peak_discharge. The rows
    // after it are then not run.
    ASSERT_EQ(c.peak_discharge.has_value(), r.peak);
    if (r.peak) {
      EXPECT_TRUE(c.peak_discharge->enabled);
      EXPECT_EQ(c.peak_discharge->low_price_threshold_czk, r.low_price);
      // The peak settings use the reserve after the priority adjustment: level 5 with
      // MaxBackupReserve expects 50 here, not the base value 10.
      EXPECT_EQ(c.peak_discharge->target_soc_at_low_price_start, r.reserve);
      EXPECT_EQ(c.peak_discharge->min_recharge_target_soc, r.target);
      EXPECT_EQ(c.peak_discharge->min_peak_window_blocks, 4);
      EXPECT_EQ(c.peak_discharge->min_low_price_window_blocks, 8);
    }
    // Fixed in every derived configuration.
    EXPECT_EQ(c.risk_profile, quenvor_types::config::strategy::RiskProfile::Balanced);
    // Checks that no threshold is set, which is not the same as a threshold of zero; the written
    // form below shows it as null.
    EXPECT_FALSE(c.opportunistic_charge_threshold_czk);
    EXPECT_TRUE(c.negative_price_inhibit_export);
    EXPECT_EQ(c.negative_price_inhibit_threshold_czk, 0.0f);
    EXPECT_EQ(c.constraints.max_charge_rate_fraction, 1.0f);
    EXPECT_TRUE(c.battery_planning_enabled);
  }
}

// Fixes the member names, their order and the number format. An unset threshold is written as null
// and not left out, and the float 0.3f appears as 0.3, not with the longer digits it has when
// widened to a double.
TEST(DeriveStrategyConfig, WrittenForm) {
  GoalProfile p;
  p.aggressiveness = 9;
  p.priority = GoalPriority::MaxSavings;
  EXPECT_EQ(
      json::to_string(derive_strategy_config(p)),
      R"({"risk_profile":"balanced","num_charge_blocks":4,"charge_threshold_czk":0.0,"discharge_threshold_czk":999.0,"min_spread_czk":0.3,"target_soc":80.0,"opportunistic_charge_threshold_czk":null,"negative_price_inhibit_export":true,"negative_price_inhibit_threshold_czk":0.0,"constraints":{"min_reserve_soc":10.0,"max_charge_rate_fraction":1.0},"peak_discharge":{"enabled":true,"low_price_threshold_czk":2.5,"target_soc_at_low_price_start":10.0,"min_recharge_target_soc":80.0,"min_peak_window_blocks":4,"min_low_price_window_blocks":8},"battery_planning_enabled":true})");
}

}  // namespace
