/*
 * Checks how stored goals are decoded and how the active profile is loaded. Goal texts come in two
 * forms, the current GoalProfile JSON and a legacy primary/secondary pair that is mapped to fixed
 * settings; the decoding tests cover both without a database. The loading tests start from the
 * rows already present in the node database, change them with plain SQL and read them back through
 * the synchronous or the asynchronous load. A missing profile is a success holding an empty
 * optional, while a bad goal or a failed query is an error.
 */
#include "quenvor_core/profile_store.hpp"
#include "quenvor_core/profile_store_async.hpp"

#include "node_db_fixture.hpp"

namespace {

namespace ps = quenvor_core::profile_store;
namespace gp = quenvor_types::goal_profile;
using gp::ExportPolicy;
using gp::GoalPriority;
using gp::GoalProfile;

class ProfileStoreTest : public quenvor_core::testing::NodeDbTest {};

// Fills the seventh field of the goal with 10.0 for every expected value, so a legacy goal that
// decodes to another value there fails the comparison.
GoalProfile profile(std::string name, std::uint8_t aggr, GoalPriority prio, ExportPolicy policy, float soc,
                    float price) {
  return GoalProfile{std::move(name), aggr, prio, policy, soc, price, 10.0f};
}

TEST(GoalDecoding, LegacyGoalsMapThroughTheFixedTable) {
  struct Case {
    const char* goal;
    GoalProfile expected;
  };
  // The primary text becomes the profile name unchanged and selects the settings; the secondary
  // can change the priority. With balanced_savings, a secondary of maximize_self_consumption turns
  // MaxSavings into MaxSelfConsumption, while backup_readiness leaves it. Key order and extra keys
  // do not matter, and a two-element array is read as primary, then secondary. The maximize_feedin
  // and Balanced_Savings rows end up with the same settings as balanced_savings and differ in name
  // alone.
  const Case cases[] = {
      {R"({"primary":"balanced_savings","secondary":"backup_readiness"})",
       profile("balanced_savings", 3, GoalPriority::MaxSavings, ExportPolicy::allow(), 0.2f, 4.0f)},
      {R"({"primary":"balanced_savings","secondary":"maximize_self_consumption"})",
       profile("balanced_savings", 3, GoalPriority::MaxSelfConsumption, ExportPolicy::allow(), 0.2f, 4.0f)},
      {R"({"primary":"export_blocking","secondary":"minimize_grid_import"})",
       profile("export_blocking", 3, GoalPriority::MaxSelfConsumption, ExportPolicy::block(), 0.2f, 4.0f)},
      {R"({"primary":"backup_readiness"})",
       profile("backup_readiness", 1, GoalPriority::MaxBackupReserve, ExportPolicy::block(), 0.5f, 999.0f)},
      {R"({"primary":"maximize_arbitrage","secondary":null})",
       profile("maximize_arbitrage", 5, GoalPriority::MaxSavings, ExportPolicy::allow(), 0.1f, 3.0f)},
      {R"({"secondary":"x","primary":"minimize_grid_import","extra":1})",
       profile("minimize_grid_import", 1, GoalPriority::MaxSelfConsumption, ExportPolicy::allow(), 0.3f, 999.0f)},
      {R"({"primary":"maximize_feedin"})",
       profile("maximize_feedin", 3, GoalPriority::MaxSavings, ExportPolicy::allow(), 0.2f, 4.0f)},
      {R"({"primary":"Balanced_Savings"})",
       profile("Balanced_Savings", 3, GoalPriority::MaxSavings, ExportPolicy::allow(), 0.2f, 4.0f)},
      {R"(["backup_readiness", null])",
       profile("backup_readiness", 1, GoalPriority::MaxBackupReserve, ExportPolicy::block(), 0.5f, 999.0f)},
  };
  for (const auto& c : cases) {
    auto decoded = ps::deserialize_goal_profile(c.goal);
    // A failed decode ends the whole test here, since the comparison below would dereference a
    // result without a value.
    ASSERT_TRUE(decoded) << c.goal << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.expected) << c.goal;
  }
}

TEST(GoalDecoding, CurrentFormWinsAndFailuresReportIt) {
  // Encoding and decoding must return an equal goal. The name and settings match no row of the
  // legacy table, so a detour through the legacy mapping would show up.
  const GoalProfile current =
      profile("night owl", 4, GoalPriority::MaxBackupReserve, ExportPolicy::limit_to(3000), 0.35f, 5.5f);
  auto decoded = ps::deserialize_goal_profile(quenvor_base::json::to_string(current));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, current);

  // The three texts are a pair without a primary, a pair with the primary given twice, and text
  // that is not JSON. Neither form accepts them, and the error reported is that of decoding the
  // current form, so the legacy attempt leaves no trace in the message.
  for (const char* bad : {R"({"secondary":"backup_readiness"})", R"({"primary":"a","primary":"b"})", "nope"}) {
    auto failed = ps::deserialize_goal_profile(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().to_string(), quenvor_base::json::from_str<GoalProfile>(bad).error().to_string());
  }
}

TEST_F(ProfileStoreTest, SeededActivePresetIsReadWithItsLegacyGoal) {
  auto row = quenvor_core::testing::run(ps::load_active_profile(*conn_));
  ASSERT_TRUE(row) << row.error().to_string();
  // Two layers are checked before the double dereference below: the result has to be a success,
  // and the optional inside it has to hold a row.
  ASSERT_TRUE(row->has_value());
  const ps::ProfileRow& r = **row;
  EXPECT_EQ(r.id, 2);
  EXPECT_EQ(r.name, "Balanced");
  EXPECT_TRUE(r.is_preset);
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.goal, profile("balanced_savings", 3, GoalPriority::MaxSavings, ExportPolicy::allow(), 0.2f, 4.0f));
  EXPECT_EQ(r.components, std::nullopt);
  EXPECT_EQ(r.source, "preset");
  EXPECT_EQ(r.notes, "Balance spot arbitrage with backup reserve (default active profile)");
  // The creation time is not pinned, so a lower bound is enough to rule out zero or an unset
  // value.
  EXPECT_GT(r.created_at, 1'600'000'000);
}

TEST_F(ProfileStoreTest, SoftDeletionAndAbsence) {
  struct Case {
    const char* update;
    bool found;
  };
  // The updates run in order on one database, each on top of the one before. A deleted_at of 0
  // counts as not deleted, and a real time hides the profile. The last case clears the deletion
  // again, so the missing active flag is the sole reason nothing is found.
  const Case cases[] = {
      {"UPDATE profiles SET deleted_at = 0 WHERE id = 2", true},
      {"UPDATE profiles SET deleted_at = 1700000000 WHERE id = 2", false},
      {"UPDATE profiles SET deleted_at = NULL, active = 0", false},
  };
  for (const auto& c : cases) {
    exec(c.update);
    auto row = conn_->call_sync([](SQLite::Database& db) { return ps::load_active_profile(db); });
    // Absence must not be an error: the result is a success in all three cases, and just the
    // optional differs.
    ASSERT_TRUE(row) << c.update << ": " << row.error().to_string();
    EXPECT_EQ(row->has_value(), c.found) << c.update;
  }
}

TEST_F(ProfileStoreTest, UndecodableGoalIsAQueryError) {
  exec(R"(UPDATE profiles SET goal = '{"secondary":"backup_readiness"}' WHERE id = 2)");
  // The decoder's own message is computed here and appended to the expected text, so the test pins
  // the wrapping around it and not the JSON wording.
  const std::string goal_error =
      quenvor_base::json::from_str<GoalProfile>(R"({"secondary":"backup_readiness"})").error().to_string();
  auto row = quenvor_core::testing::run(ps::load_active_profile(*conn_));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().to_string(),
            "load_active_profile query failed: Conversion error from type Text at index: 0, " + goal_error);

  // Dropping the table comes last because nothing can be loaded afterwards. The failed query
  // carries the same prefix as the undecodable goal.
  exec("DROP TABLE profiles");
  row = quenvor_core::testing::run(ps::load_active_profile(*conn_));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().to_string(), "load_active_profile query failed: no such table: profiles");
}

}  // namespace
