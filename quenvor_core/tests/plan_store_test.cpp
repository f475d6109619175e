/*
 * Checks how a generated forward plan is written to the node database and how a planner config is
 * derived from a goal profile. The database tests build a plan with sample_plan, alter it where a
 * case needs it, persist it through the shared connection and read the rows back as text with SQL.
 * Plans go in either through the advisory call, wrapped by persist in a transaction, or directly
 * through the call that takes an activation flag. The config test needs no database.
 */
#include "quenvor_core/forward_planner/plan_store.hpp"

#include "node_db_fixture.hpp"
#include "plan_fixture.hpp"

namespace {

namespace fp = quenvor_core::forward_planner::plan_store;
using quenvor_core::testing::sample_plan;
using quenvor_types::device::DeviceId;

class ForwardPlanStoreTest : public quenvor_core::testing::NodeDbTest {
 protected:
  // Commits when the store reports success. On an error the transaction object goes out of scope
  // uncommitted and rolls back, so a plan row or blocks written before the failure disappear.
  quenvor_base::db::DbResult<void> persist(const fp::GeneratedForwardPlan& plan) {
    return conn_->call_sync([&plan](SQLite::Database& db) {
      SQLite::Transaction tx(db);
      auto r = fp::persist_generated_advisory_forward_plan(db, plan);
      if (r) tx.commit();
      return r;
    });
  }
};

TEST_F(ForwardPlanStoreTest, StoresThePlanAnd144Blocks) {
  // The store stamps created_at from the clock, so the test brackets the call with two readings in
  // whole seconds instead of expecting a fixed value.
  const auto before = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
  auto plan = sample_plan("6f1c2a9e-7d44-4b7e-9a51-0c1d2e3f4a5b");
  ASSERT_TRUE(persist(plan));
  const auto after = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());

  // Joining the columns with '|' checks the row in one query. In SQL a single NULL operand turns
  // the whole joined text into NULL, so nullable columns go in as IS NULL tests, which give 1 or
  // 0.
  EXPECT_EQ(scalar("SELECT triggered_by || '|' || plan_date || '|' || horizon_hours || '|' || is_draft || '|' || "
                   "is_cloudy_day || '|' || solar_kwh_forecast || '|' || activation_eligible || '|' || "
                   "(reviewed_at IS NULL) || '|' || (actual_solar_kwh IS NULL) FROM forward_plans"),
            "midnight|2025-03-09|36|0|1|20.0|0|1|1");
  const auto created = std::stoll(scalar("SELECT created_at FROM forward_plans"));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);

  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || MIN(slot) || '|' || MAX(slot) FROM forward_plan_blocks"), "144|0|143");
  // Slot 2 lies below 16, so it is a charge block, and it is even, so its target is 20 + 2 * 0.5 =
  // 21.0.
  EXPECT_EQ(scalar("SELECT block_type || '|' || confidence || '|' || source || '|' || soc_target "
                   "FROM forward_plan_blocks WHERE slot = 2"),
            "charge|high|price|21.0");
  // Slot 101 is past the charging slots and odd: an idle block whose missing target must be stored
  // as NULL, not as 0.
  EXPECT_EQ(scalar("SELECT block_type || '|' || confidence || '|' || source || '|' || (soc_target IS NULL) "
                   "FROM forward_plan_blocks WHERE slot = 101"),
            "idle|low|forecast|1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM forward_plan_blocks WHERE actual_soc_start IS NOT NULL OR "
                   "actual_soc_end IS NOT NULL OR actual_net_cost_czk IS NOT NULL"),
            "0");
  // Devices in byte order, each in its own JSON form.
  std::string expected =
      "{\"heat_pump\":" + quenvor_base::json::to_string(plan.blocks[5].device_dispatch.begin()->second) +
      ",\"water_heater\":" + quenvor_base::json::to_string(plan.blocks[5].device_dispatch.rbegin()->second) + "}";
  // The fixture adds water_heater before heat_pump, so this also shows that the order comes from
  // the map's sorting and not from insertion. The map's first and last entries are the two
  // devices.
  EXPECT_EQ(scalar("SELECT device_dispatch_json FROM forward_plan_blocks WHERE slot = 5"), expected);
}

TEST_F(ForwardPlanStoreTest, EdgeShapesOfPlans) {
  // A plan without blocks is accepted and leaves a lone plan row. The 17.5 given to the trigger
  // does not appear in triggered_by, which holds just the kind.
  auto empty = sample_plan("no-blocks", 0);
  empty.trigger = fp::ForwardPlanTrigger::soc_delta(17.5f);
  ASSERT_TRUE(persist(empty));
  EXPECT_EQ(scalar("SELECT triggered_by FROM forward_plans WHERE id = 'no-blocks'"), "soc_delta");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM forward_plan_blocks"), "0");

  auto bare = sample_plan("bare-dispatch", 1);
  // An empty map is stored as the text {} and not as NULL; a NULL would make the joined result
  // below NULL too.
  bare.blocks[0].device_dispatch.clear();
  bare.blocks[0].block_type = fp::PlanBlockType::FeedIn;
  ASSERT_TRUE(persist(bare));
  EXPECT_EQ(
      scalar("SELECT block_type || device_dispatch_json FROM forward_plan_blocks WHERE plan_id = 'bare-dispatch'"),
      "feed_in{}");

  // The same id again: the database error, and the transaction leaves nothing behind.
  auto again = persist(sample_plan("bare-dispatch", 3));
  // The repeated id collides on the plan row. The single block still counted belongs to the first
  // bare-dispatch plan, so none of the three new blocks was kept.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "UNIQUE constraint failed: forward_plans.id");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM forward_plan_blocks"), "1");
}

TEST_F(ForwardPlanStoreTest, InvalidDispatchWritesNothing) {
  auto plan = sample_plan("bad", 144);
  // The bad entry sits in block 140, behind 140 valid blocks, so a check made while inserting
  // would already have written rows. The call below opens no transaction here, and the zero counts
  // therefore rest on the store function itself.
  plan.blocks[140].device_dispatch.begin()->second.plan_revision = 0;
  auto r = conn_->call_sync(
      [&plan](SQLite::Database& db) { return fp::persist_generated_forward_plan_with_activation(db, plan, true); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "plan_revision must be non-zero");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM forward_plans"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM forward_plan_blocks"), "0");

  fp::DeviceDispatchMap none;
  EXPECT_EQ(fp::serialize_device_dispatch(none).value(), "{}");
}

// The same kind of plan stored through the advisory call has activation_eligible 0; here the true
// argument must reach the column as 1.
TEST_F(ForwardPlanStoreTest, ActivationFlagIsTheCallersChoice) {
  auto plan = sample_plan("eligible", 2);
  auto r = conn_->call_sync(
      [&plan](SQLite::Database& db) { return fp::persist_generated_forward_plan_with_activation(db, plan, true); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(scalar("SELECT activation_eligible FROM forward_plans"), "1");
}

TEST(PlanConfig, DerivedFromTheGoalProfile) {
  quenvor_types::goal_profile::GoalProfile goal{"g",
                                                3,
                                                quenvor_types::goal_profile::GoalPriority::MaxSavings,
                                                quenvor_types::goal_profile::ExportPolicy::allow(),
                                                0.2f,
                                                4.5f,
                                                12.0f};
  const auto strategy = quenvor_types::goal_profile::derive_strategy_config(goal);
  const auto config = fp::plan_config_from_goal_profile(goal);
  // These three are compared with derive_strategy_config instead of literals, so retuning that
  // derivation does not break this test as long as the config still follows it.
  EXPECT_EQ(config.num_charge_blocks, strategy.num_charge_blocks);
  EXPECT_EQ(config.charge_threshold_czk, strategy.charge_threshold_czk);
  EXPECT_EQ(config.target_soc, strategy.target_soc);
  EXPECT_EQ(config.force_discharge_min_price_czk, 4.5f);
  // The goal holds the reserve as a fraction and the config as a percentage: 0.2 becomes 20. The
  // scaling may round, hence the tolerant comparison.
  EXPECT_FLOAT_EQ(config.force_discharge_min_soc_pct, 20.0f);
  EXPECT_EQ(config.cloudy_threshold_kwh, 12.0f);
  // The values from here on are pinned as literals; changing one of these settings in the config
  // means changing it here as well.
  EXPECT_EQ(config.min_consecutive_charge_blocks, 2u);
  EXPECT_EQ(config.price_lookahead_hours, 24u);
  EXPECT_EQ(config.max_discharge_blocks, 6u);
  EXPECT_EQ(config.min_price_spread_czk, 0.0f);
  EXPECT_EQ(config.reserve_soc_pct, 15.0f);
  EXPECT_TRUE(config.allow_grid_charging);
}

}  // namespace
