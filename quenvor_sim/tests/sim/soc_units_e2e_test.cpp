// End-to-end runs of quenvor-sim over histories whose battery_soc is not always the fraction of
// full charge the simulator reads: days in percent (as the node database records it), days no
// fraction could be, and stray readings outside 0 to 1 in fraction days, which are clamped.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

#include "quenvor_sim/types.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace quenvor_sim::testing;

// Sets battery_soc of the `count` samples from `day_start` + `second` on (one every 5 minutes).
void set_soc(HistoryDb& h, std::int64_t day_start, int second, double soc, int count = 1) {
  SQLite::Statement st(h.db(),
                       "UPDATE historical_plant_data SET battery_soc = ?1 WHERE timestamp >= ?2 AND timestamp < ?3");
  st.bind(1, soc);
  st.bind(2, static_cast<std::int64_t>(day_start + second));
  st.bind(3, static_cast<std::int64_t>(day_start + second + 300 * count));
  EXPECT_EQ(st.exec(), count);
}

// Unix seconds of 00:00 UTC of 2024-04-DD.
std::int64_t april(int day) { return 1711929600 + static_cast<std::int64_t>(day - 1) * 86400; }

// actual_soc and simulated_soc of block `block` of `day` in simulate's CSV ({-1, -1} when absent).
std::pair<double, double> csv_soc(const std::string& csv, const std::string& day, int block) {
  std::istringstream in(csv);
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(day + ",", 0) != 0 || seen++ != block) continue;
    const auto last = line.rfind(',');
    const auto before = line.rfind(',', last - 1);
    return {std::stod(line.substr(before + 1, last - before - 1)), std::stod(line.substr(last + 1))};
  }
  return {-1.0, -1.0};
}

const std::string kPercentCause =
    "battery_soc is 50.0 at 2024-03-01T00:00:00Z (288 of 288 rows outside 0 to 1): expected a fraction of full "
    "charge, 0 to 1; the day looks recorded in percent\n";

class SimSocUnitsTest : public ::testing::Test {
 protected:
  SimSocUnitsTest() : history_(dir_ / "history.db") {
    history_.add_day(march(1), 50.0f, 1000.0f);  // percent, as the node records it
    history_.add_day(march(2), 0.5f, 1000.0f);   // a fraction
    history_.add_day(march(4), 0.5f, 1000.0f);   // a fraction starting just above full
    set_soc(history_, march(4), 0, 1.009);
    set_soc(history_, march(4), 300, -0.009);
    set_soc(history_, march(4), 600, 1.0);
    set_soc(history_, march(4), 900, 0.0);
    for (int d = 5; d <= 11; ++d) history_.add_day(march(d), 0.5f, 1000.0f);
    set_soc(history_, march(5), 43200, 1.011);
    set_soc(history_, march(6), 3600, -0.5);
    set_soc(history_, march(7), 600, 250.0);     // one glitch, far from any fraction
    set_soc(history_, march(8), 0, 30.0, 145);   // just over half the day far above 1: percent
    set_soc(history_, march(9), 0, 3.0, 144);    // half the day: still strays
    set_soc(history_, march(10), 0, -1.0, 288);  // a "no reading" mark all day
    set_soc(history_, march(11), 7200, std::numeric_limits<double>::infinity());
    // A month of fractions with one reading above full and one below empty, each first of its day.
    for (int d = 1; d <= 30; ++d) history_.add_day(april(d), 0.5f, 1000.0f);
    set_soc(history_, april(15), 0, 1.02);
    set_soc(history_, april(20), 0, -0.01);
  }
  RunResult sim(std::vector<std::string> args) {
    return run_sim(dir_, args, {{"TURSO_URL", "file:" + history_.path().string()}, {"TURSO_AUTH_TOKEN", "local"}});
  }

  quenvor_test::TempDir dir_;
  HistoryDb history_;
};

TEST_F(SimSocUnitsTest, AMonthWithOneReadingAboveFullAndOneBelowEmptyRunsClamped) {
  const std::string warnings =
      "warning: 2024-04-15 has 1 battery_soc readings outside 0 to 1, clamped\n"
      "warning: 2024-04-20 has 1 battery_soc readings outside 0 to 1, clamped\n";
  auto r = sim({"simulate", "--from", "2024-04-01", "--to", "2024-04-30", "--price-source", "flat", "--output", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, warnings);
  // The two readings start their days at full and at empty, as the replay keeps every state.
  EXPECT_EQ(csv_soc(r.out, "2024-04-14", 0), (std::pair{50.0, 50.0}));
  EXPECT_EQ(csv_soc(r.out, "2024-04-15", 0), (std::pair{100.0, 100.0}));
  EXPECT_EQ(csv_soc(r.out, "2024-04-20", 0), (std::pair{0.0, 0.0}));
  std::istringstream rows(r.out);
  std::size_t n = 0;
  for (std::string line; std::getline(rows, line); ++n) {
    if (n == 0) continue;
    const auto last = line.rfind(','), before = line.rfind(',', last - 1);
    for (const double soc : {std::stod(line.substr(before + 1)), std::stod(line.substr(last + 1))}) {
      EXPECT_TRUE(soc >= 0.0 && soc <= 100.0) << line;
    }
  }
  EXPECT_EQ(n, 1u + 30 * 96);

  r = sim({"simulate", "--from", "2024-04-01", "--to", "2024-04-30", "--price-source", "flat", "--output", "summary"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, warnings);
  EXPECT_EQ(r.out.rfind("=== Aggregate: 30 days ===\n", 0), 0u) << r.out;

  r = sim({"optimize", "--from", "2024-04-01", "--to", "2024-04-30", "--price-source", "flat", "--top-n", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Optimizing over 30 days (2024-04-01 to 2024-04-30)\n" + warnings +
                       "Loaded 30 days with complete data\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\"total_savings_czk\""), std::string::npos) << r.out;

  // validate names them as a warning and passes, with or without --strict.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    std::vector<std::string> args{"validate", "--from", "2024-04-01", "--to", "2024-04-30"};
    if (strict) args.push_back("--strict");
    r = sim(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "Validating historical data for 30 days...\n✓ Found 8640 snapshots across 30 days\nValidation complete.\n");
    EXPECT_EQ(r.err,
              "⚠ battery_soc outside 0 to 1 in 2 readings, clamped: [1.02 at 2024-04-15T00:00:00Z, -0.01 at "
              "2024-04-20T00:00:00Z]\n");
  }
}

TEST_F(SimSocUnitsTest, SimulateAndOptimizeRefuseADayThatIsNoFraction) {
  const std::pair<const char*, std::string> refused[] = {
      {"2024-03-01", kPercentCause},
      {"2024-03-08",
       "battery_soc is 30.0 at 2024-03-08T00:00:00Z (145 of 288 rows outside 0 to 1): expected a fraction of full "
       "charge, 0 to 1; the day looks recorded in percent\n"},
      {"2024-03-10",
       "battery_soc is -1.0 at 2024-03-10T00:00:00Z (288 of 288 rows outside 0 to 1): expected a fraction of full "
       "charge, 0 to 1\n"},
      {"2024-03-11",
       "battery_soc is inf at 2024-03-11T02:00:00Z (1 of 288 rows outside 0 to 1): expected a fraction of full "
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

TEST_F(SimSocUnitsTest, StrayReadingsAreClampedIntoAFraction) {
  struct Case {
    const char* day;
    int clamped;  // readings outside 0 to 1
    int block;
    double actual_soc;                    // of that block, percent
    std::optional<double> simulated_soc;  // when the case pins it
  };
  const Case cases[] = {
      {"2024-03-02", 0, 0, 50.0, 50.0},   {"2024-03-04", 2, 0, 100.0, 100.0},  // 1.009 starts the day at full
      {"2024-03-05", 1, 48, 100.0, {}},   {"2024-03-06", 1, 4, 0.0, {}},
      {"2024-03-07", 1, 0, 50.0, 50.0},  // the glitch is block 0's last reading
      {"2024-03-09", 144, 47, 100.0, {}}, {"2024-03-09", 144, 48, 50.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.day) + " block " + std::to_string(c.block));
    const std::string warning = c.clamped ? std::string("warning: ") + c.day + " has " + std::to_string(c.clamped) +
                                                " battery_soc readings outside 0 to 1, clamped\n"
                                          : "";
    auto r = sim({"simulate", "--date", c.day, "--price-source", "flat", "--output", "summary"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, warning);
    EXPECT_NE(r.out.find("  Battery cycles   : "), std::string::npos) << r.out;
    r = sim({"simulate", "--date", c.day, "--price-source", "flat", "--output", "csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto [actual, simulated] = csv_soc(r.out, c.day, c.block);
    EXPECT_EQ(actual, c.actual_soc);
    if (c.simulated_soc) { EXPECT_EQ(simulated, *c.simulated_soc); }
  }
}

TEST_F(SimSocUnitsTest, ValidateWarnsOfStrayReadingsAndFailsOnADayThatIsNoFraction) {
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
              "⚠ battery_soc is not a fraction on 1 days: [2024-03-01]\n"
              "Error: Validation failed: battery_soc is not a fraction\n\nCaused by:\n"
              "    0: checking snapshots for 2024-03-01\n    1: " +
                  kPercentCause);
  }
  // Stray readings are listed (the first ten) and counted; every refused day is listed and the
  // error names the first.
  auto r = sim({"validate", "--from", "2024-03-04", "--to", "2024-03-11"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "⚠ battery_soc outside 0 to 1 in 149 readings, clamped: [1.009 at 2024-03-04T00:00:00Z, -0.009 at "
            "2024-03-04T00:05:00Z, 1.011 at 2024-03-05T12:00:00Z, -0.5 at 2024-03-06T01:00:00Z, 250.0 at "
            "2024-03-07T00:10:00Z, 3.0 at 2024-03-09T00:00:00Z, 3.0 at 2024-03-09T00:05:00Z, 3.0 at "
            "2024-03-09T00:10:00Z, 3.0 at 2024-03-09T00:15:00Z, 3.0 at 2024-03-09T00:20:00Z, and 139 more]\n"
            "⚠ battery_soc is not a fraction on 3 days: [2024-03-08, 2024-03-10, 2024-03-11]\n"
            "Error: Validation failed: battery_soc is not a fraction\n\nCaused by:\n"
            "    0: checking snapshots for 2024-03-08\n    1: battery_soc is 30.0 at 2024-03-08T00:00:00Z (145 of 288 "
            "rows outside 0 to 1): expected a fraction of full charge, 0 to 1; the day looks recorded in percent\n");
  // Strays alone pass; --strict still fails only on a missing day.
  r = sim({"validate", "--from", "2024-03-02", "--to", "2024-03-04", "--strict"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "⚠ Missing data for 1 days: [2024-03-03]\n"
            "⚠ battery_soc outside 0 to 1 in 2 readings, clamped: [1.009 at 2024-03-04T00:00:00Z, -0.009 at "
            "2024-03-04T00:05:00Z]\n"
            "Error: Validation failed: missing data\n");
  r = sim({"validate", "--date", "2024-03-07"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Validating historical data for 1 days...\n✓ Found 288 snapshots across 1 days\nValidation complete.\n");
  EXPECT_EQ(r.err, "⚠ battery_soc outside 0 to 1 in 1 readings, clamped: [250.0 at 2024-03-07T00:10:00Z]\n");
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
