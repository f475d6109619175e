// End-to-end runs of quenvor-sim over histories whose battery_soc is not the fraction of full
// charge the simulator reads: a day in percent (as the node database records it), stray values,
// and values at the edge of the tolerance.
#include <gtest/gtest.h>

#include "quenvor_sim/types.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace quenvor_sim::testing;

// Sets battery_soc of the sample at `day_start` + `second`.
void set_soc(HistoryDb& h, std::int64_t day_start, int second, double soc) {
  SQLite::Statement st(h.db(), "UPDATE historical_plant_data SET battery_soc = ?1 WHERE timestamp = ?2");
  st.bind(1, soc);
  st.bind(2, static_cast<std::int64_t>(day_start + second));
  EXPECT_EQ(st.exec(), 1);
}

const std::string kPercentCause =
    "battery_soc is 50.0 at 2024-03-01T00:00:00Z (288 of 288 rows outside 0 to 1): expected a fraction of full "
    "charge, 0 to 1; the day looks recorded in percent\n";

class SimSocUnitsTest : public ::testing::Test {
 protected:
  SimSocUnitsTest() : history_(dir_ / "history.db") {
    history_.add_day(march(1), 50.0f, 1000.0f);  // percent, as the node records it
    history_.add_day(march(2), 0.5f, 1000.0f);   // a fraction
    history_.add_day(march(4), 0.5f, 1000.0f);   // a fraction with values at the edge, below
    set_soc(history_, march(4), 0, 1.009);
    set_soc(history_, march(4), 300, -0.009);
    set_soc(history_, march(4), 600, 1.0);
    set_soc(history_, march(4), 900, 0.0);
    for (int d = 5; d <= 7; ++d) history_.add_day(march(d), 0.5f, 1000.0f);
    set_soc(history_, march(5), 43200, 1.011);  // just outside
    set_soc(history_, march(6), 3600, -0.5);
    set_soc(history_, march(7), 600, 250.0);
  }
  RunResult sim(std::vector<std::string> args) {
    return run_sim(dir_, args, {{"TURSO_URL", "file:" + history_.path().string()}, {"TURSO_AUTH_TOKEN", "local"}});
  }

  quenvor_test::TempDir dir_;
  HistoryDb history_;
};

TEST_F(SimSocUnitsTest, SimulateAndOptimizeRefuseADayOutsideAFraction) {
  const std::pair<const char*, std::string> refused[] = {
      {"2024-03-01", kPercentCause},
      {"2024-03-05",
       "battery_soc is 1.011 at 2024-03-05T12:00:00Z (1 of 288 rows outside 0 to 1): expected a fraction of full "
       "charge, 0 to 1\n"},
      {"2024-03-06",
       "battery_soc is -0.5 at 2024-03-06T01:00:00Z (1 of 288 rows outside 0 to 1): expected a fraction of full "
       "charge, 0 to 1\n"},
      {"2024-03-07",
       "battery_soc is 250.0 at 2024-03-07T00:10:00Z (1 of 288 rows outside 0 to 1): expected a fraction of full "
       "charge, 0 to 1\n"},
  };
  for (const auto& [day, cause] : refused) {
    SCOPED_TRACE(day);
    const std::string err = std::string("Error: checking snapshots for ") + day + "\n\nCaused by:\n    " + cause;
    for (const char* output : {"json", "summary"}) {
      const auto r = sim({"simulate", "--date", day, "--price-source", "flat", "--output", output});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, "");
    }
    const auto r = sim({"optimize", "--from", day, "--to", day, "--price-source", "flat"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // In a range the refused day ends the run: it is not skipped like a missing one, and the good
  // day before it is not printed.
  const auto r = sim({"simulate", "--from", "2024-02-29", "--to", "2024-03-02", "--price-source", "flat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "warning: no historical data for 2024-02-29, skipping\n"
            "Error: checking snapshots for 2024-03-01\n\nCaused by:\n    " +
                kPercentCause);
  EXPECT_EQ(r.out, "");
}

TEST_F(SimSocUnitsTest, ValuesWithinTheToleranceStillSimulate) {
  for (const char* day : {"2024-03-02", "2024-03-04"}) {
    SCOPED_TRACE(day);
    const auto r = sim({"simulate", "--date", day, "--price-source", "flat", "--output", "summary"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("  Battery cycles   : "), std::string::npos) << r.out;
  }
  // The edge values are kept as recorded: the first block starts at 1.009 × 100 %.
  const auto r = sim({"simulate", "--date", "2024-03-04", "--price-source", "flat", "--output", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto row = r.out.substr(r.out.find('\n') + 1);
  EXPECT_NE(row.substr(0, row.find('\n')).find(",100.899994"), std::string::npos) << row.substr(0, row.find('\n'));
}

TEST_F(SimSocUnitsTest, ValidateFailsOnADayOutsideAFractionWithOrWithoutStrict) {
  // 2024-02-29 missing, 2024-03-01 in percent, 2024-03-02 a fraction, 2024-03-03 missing.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    std::vector<std::string> args{"validate", "--from", "2024-02-29", "--to", "2024-03-03"};
    if (strict) args.push_back("--strict");
    const auto r = sim(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Validating historical data for 4 days...\n✓ Found 576 snapshots across 2 days\n");
    EXPECT_EQ(r.err,
              "⚠ Missing data for 2 days: [2024-02-29, 2024-03-03]\n"
              "⚠ battery_soc outside 0 to 1 on 1 days: [2024-03-01]\n"
              "Error: Validation failed: battery_soc is not a fraction\n\nCaused by:\n"
              "    0: checking snapshots for 2024-03-01\n    1: " +
                  kPercentCause);
  }
  // Every refused day is listed; the error names the first.
  auto r = sim({"validate", "--from", "2024-03-04", "--to", "2024-03-07"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("⚠ battery_soc outside 0 to 1 on 3 days: [2024-03-05, 2024-03-06, 2024-03-07]\n"
                        "Error: Validation failed: battery_soc is not a fraction\n\nCaused by:\n"
                        "    0: checking snapshots for 2024-03-05\n    1: battery_soc is 1.011 at ",
                        0),
            0u)
      << r.err;
  // Edge values within the tolerance pass.
  r = sim({"validate", "--from", "2024-03-02", "--to", "2024-03-04", "--strict"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "⚠ Missing data for 1 days: [2024-03-03]\nError: Validation failed: missing data\n");
  r = sim({"validate", "--date", "2024-03-04"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Validating historical data for 1 days...\n✓ Found 288 snapshots across 1 days\nValidation complete.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SimSocUnitsTest, ARemoteHistoryInPercentIsRefusedAlike) {
  Peer peer({libsql_standin(), history_.path().string(), "good-token"});
  ASSERT_GT(peer.port(), 0);
  const auto r = run_sim(dir_, {"simulate", "--date", "2024-03-01", "--price-source", "flat", "--turso-url", peer.url(),
                                "--turso-auth-token", "good-token"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: checking snapshots for 2024-03-01\n\nCaused by:\n    " + kPercentCause);
}

}  // namespace
