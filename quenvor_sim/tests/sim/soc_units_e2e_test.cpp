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

// Unix seconds of 00:00 UTC of 2024-05-DD.
std::int64_t may(int day) { return 1714521600 + static_cast<std::int64_t>(day - 1) * 86400; }

// Adds a day of 96 quarter-hourly readings with battery_soc `soc(i)` for reading i.
template <class Soc>
void add_quarter_hours(HistoryDb& h, std::int64_t day_start, Soc soc) {
  SQLite::Statement st(h.db(), "INSERT INTO historical_plant_data VALUES (?1, ?2, 0.0, 0.0, 1000.0, 1000.0)");
  for (int i = 0; i < 96; ++i) {
    st.bind(1, static_cast<std::int64_t>(day_start + 900 * i));
    st.bind(2, static_cast<double>(soc(i)));
    st.exec();
    st.reset();
  }
}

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
    "battery_soc is 50.0 at 2024-03-01T00:00:00Z (288 of 288 rows more than 0.05 outside 0 to 1): expected a "
    "fraction of full charge, 0 to 1; the day looks recorded in percent\n";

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
    set_soc(history_, march(8), 0, 30.0, 4);     // more than a few far outside: no fraction day
    set_soc(history_, march(9), 0, 3.0, 3);      // a few: glitches
    set_soc(history_, march(10), 0, -1.0, 288);  // a "no reading" mark all day
    set_soc(history_, march(11), 7200, std::numeric_limits<double>::infinity());
    history_.add_day(march(12), 0.5f, 1000.0f);
    set_soc(history_, march(12), 10800, -std::numeric_limits<double>::infinity());
    history_.add_day(march(13), 0.5f, 1000.0f);  // a battery that reads a little over full all afternoon
    set_soc(history_, march(13), 43200, 1.04, 144);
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
       "battery_soc is 30.0 at 2024-03-08T00:00:00Z (4 of 288 rows more than 0.05 outside 0 to 1): expected a "
       "fraction of full charge, 0 to 1\n"},
      {"2024-03-10",
       "battery_soc is -1.0 at 2024-03-10T00:00:00Z (288 of 288 rows more than 0.05 outside 0 to 1): expected a "
       "fraction of full charge, 0 to 1\n"},
      // One value that is not a finite number refuses its day: it is no stray to clamp.
      {"2024-03-11",
       "battery_soc is inf at 2024-03-11T02:00:00Z, which is not a finite number: expected a fraction of full "
       "charge, 0 to 1\n"},
      {"2024-03-12",
       "battery_soc is -inf at 2024-03-12T03:00:00Z, which is not a finite number: expected a fraction of full "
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
      {"2024-03-02", 0, 0, 50.0, 50.0},  {"2024-03-04", 2, 0, 100.0, 100.0},  // 1.009 starts the day at full
      {"2024-03-05", 1, 48, 100.0, {}},  {"2024-03-06", 1, 4, 0.0, {}},
      {"2024-03-07", 1, 0, 50.0, 50.0},  // the glitch is block 0's last reading
      {"2024-03-09", 3, 0, 100.0, {}},   {"2024-03-09", 3, 1, 50.0, {}},
      {"2024-03-13", 144, 47, 50.0, {}}, {"2024-03-13", 144, 48, 100.0, {}},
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
  auto r = sim({"validate", "--from", "2024-03-04", "--to", "2024-03-13"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "⚠ battery_soc outside 0 to 1 in 152 readings, clamped: [1.009 at 2024-03-04T00:00:00Z, -0.009 at "
            "2024-03-04T00:05:00Z, 1.011 at 2024-03-05T12:00:00Z, -0.5 at 2024-03-06T01:00:00Z, 250.0 at "
            "2024-03-07T00:10:00Z, 3.0 at 2024-03-09T00:00:00Z, 3.0 at 2024-03-09T00:05:00Z, 3.0 at "
            "2024-03-09T00:10:00Z, 1.04 at 2024-03-13T12:00:00Z, 1.04 at 2024-03-13T12:05:00Z, and 142 more]\n"
            "⚠ battery_soc is not a fraction on 4 days: [2024-03-08, 2024-03-10, 2024-03-11, 2024-03-12]\n"
            "Error: Validation failed: battery_soc is not a fraction\n\nCaused by:\n"
            "    0: checking snapshots for 2024-03-08\n    1: battery_soc is 30.0 at 2024-03-08T00:00:00Z (4 of 288 "
            "rows more than 0.05 outside 0 to 1): expected a fraction of full charge, 0 to 1\n");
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

// A day in percent whose battery sat near empty for much of it is still refused, in every
// command, while isolated strays beside it are clamped.
TEST_F(SimSocUnitsTest, APercentDayIsRefusedAndStraysClampedWhateverTheBatterysLevel) {
  add_quarter_hours(history_, may(1), [](int i) { return i < 48 ? 1.0 : 50.0; });  // at 1 % half the day
  add_quarter_hours(history_, may(2), [](int i) { return i < 90 ? 1.4 : 1.0; });
  add_quarter_hours(history_, may(3), [](int i) { return 20.0 + 60.0 * i / 95; });
  add_quarter_hours(history_, may(4), [](int i) { return i == 24 ? 3.0 : 0.5; });
  add_quarter_hours(history_, may(5), [](int i) { return i == 10 ? 1.02 : i == 40 ? -0.01 : i == 70 ? 3.0 : 0.5; });
  struct Case {
    const char* day;
    std::string cause;  // of the refusal; empty when the day runs
    int clamped = 0;
  };
  const std::string percent = ": expected a fraction of full charge, 0 to 1; the day looks recorded in percent\n";
  const Case cases[] = {
      {"2024-05-01",
       "battery_soc is 50.0 at 2024-05-01T12:00:00Z (48 of 96 rows more than 0.05 outside 0 to 1)" + percent},
      {"2024-05-02",
       "battery_soc is 1.4 at 2024-05-02T00:00:00Z (90 of 96 rows more than 0.05 outside 0 to 1)" + percent},
      {"2024-05-03",
       "battery_soc is 20.0 at 2024-05-03T00:00:00Z (96 of 96 rows more than 0.05 outside 0 to 1)" + percent},
      {"2024-05-04", "", 1},
      {"2024-05-05", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    const std::vector<std::string> dates{"--from", c.day, "--to", c.day};
    std::vector<std::vector<std::string>> commands{{"simulate", "--price-source", "flat"},
                                                   {"optimize", "--price-source", "flat", "--top-n", "1"},
                                                   {"validate"},
                                                   {"validate", "--strict"}};
    for (auto& args : commands) {
      SCOPED_TRACE(args[0] + (args.size() == 2 ? " --strict" : ""));
      const bool validate = args[0] == "validate";
      args.insert(args.end(), dates.begin(), dates.end());
      const auto r = sim(args);
      if (c.cause.empty()) {
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string n = std::to_string(c.clamped);
        EXPECT_NE(r.err.find(validate ? "⚠ battery_soc outside 0 to 1 in " + n + " readings, clamped: ["
                                      : std::string("warning: ") + c.day + " has " + n +
                                            " battery_soc readings outside 0 to 1, clamped\n"),
                  std::string::npos)
            << r.err;
        continue;
      }
      EXPECT_EQ(r.code, 1);
      const std::string context = std::string("checking snapshots for ") + c.day;
      EXPECT_NE(r.err.find(validate ? "    0: " + context + "\n    1: " + c.cause
                                    : context + "\n\nCaused by:\n    " + c.cause),
                std::string::npos)
          << r.err;
      if (!validate) { EXPECT_EQ(r.out, ""); }
    }
  }
}

// A row the reader cannot take (a NULL or a text 'NaN' battery_soc) names its day and time in
// every command, and validate lists it and goes on to the rest of the range.
TEST_F(SimSocUnitsTest, AnUnreadableBatteryReadingNamesItsDayAndTimeAndValidateGoesOn) {
  HistoryDb loose(dir_ / "nullable.db", true);
  loose.add_day(march(1), 50.0f, 1000.0f);  // percent
  for (int d = 2; d <= 4; ++d) loose.add_day(march(d), 0.5f, 1000.0f);
  loose.db().exec("UPDATE historical_plant_data SET battery_soc = NULL WHERE timestamp = " +
                  std::to_string(march(2) + 9000));
  loose.db().exec("UPDATE historical_plant_data SET battery_soc = 'NaN' WHERE timestamp = " +
                  std::to_string(march(3) + 14400));
  set_soc(loose, march(4), 0, 1.02);
  // 2024-03-05 has no rows.
  const std::string null_row =
      "Failed to parse snapshot row\n    2: battery_soc at 2024-03-02T02:30:00Z\n    3: expected a REAL, found NULL\n";
  const std::string text_row =
      "Failed to parse snapshot row\n    2: battery_soc at 2024-03-03T04:00:00Z\n    3: expected a REAL, found TEXT\n";
  // simulate's and optimize's chain starts one cause higher.
  const auto shifted = [](std::string chain) {
    for (const auto& [from, to] : {std::pair{"    2: ", "    1: "}, std::pair{"    3: ", "    2: "}}) {
      chain.replace(chain.find(from), 7, to);
    }
    return chain;
  };
  Peer peer({libsql_standin(), loose.path().string(), "good-token"});
  ASSERT_GT(peer.port(), 0);
  const std::pair<const char*, std::string> readers[] = {{"local", "file:" + loose.path().string()},
                                                         {"remote", peer.url()}};
  for (const auto& [name, url] : readers) {
    SCOPED_TRACE(name);
    const std::map<std::string, std::string> env{{"TURSO_URL", url}, {"TURSO_AUTH_TOKEN", "good-token"}};
    for (const auto& [day, chain] : {std::pair{"2024-03-02", null_row}, std::pair{"2024-03-03", text_row}}) {
      SCOPED_TRACE(day);
      const std::string err =
          std::string("Error: fetching snapshots for ") + day + "\n\nCaused by:\n    0: " + shifted(chain);
      auto r = run_sim(dir_, {"simulate", "--date", day, "--price-source", "flat"}, env);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, err);
      r = run_sim(dir_, {"optimize", "--from", day, "--to", day, "--price-source", "flat"}, env);
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    }
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(strict);
      std::vector<std::string> args{"validate", "--from", "2024-03-01", "--to", "2024-03-05"};
      if (strict) args.push_back("--strict");
      auto r = run_sim(dir_, args, env);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "Validating historical data for 5 days...\n✓ Found 576 snapshots across 2 days\n");
      EXPECT_EQ(r.err,
                "⚠ Missing data for 1 days: [2024-03-05]\n"
                "⚠ Rows that cannot be read on 2 days: [2024-03-02, 2024-03-03]\n"
                "⚠ battery_soc outside 0 to 1 in 1 readings, clamped: [1.02 at 2024-03-04T00:00:00Z]\n"
                "⚠ battery_soc is not a fraction on 1 days: [2024-03-01]\n"
                "Error: Validation failed: battery_soc is not a fraction\n\nCaused by:\n"
                "    0: checking snapshots for 2024-03-01\n    1: " +
                    kPercentCause);
      // The error names the first refused day, whichever way it was refused.
      args[2] = "2024-03-02";
      r = run_sim(dir_, args, env);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err,
                "⚠ Missing data for 1 days: [2024-03-05]\n"
                "⚠ Rows that cannot be read on 2 days: [2024-03-02, 2024-03-03]\n"
                "⚠ battery_soc outside 0 to 1 in 1 readings, clamped: [1.02 at 2024-03-04T00:00:00Z]\n"
                "Error: Validation failed: a row cannot be read\n\nCaused by:\n"
                "    0: fetching snapshots for 2024-03-02\n    1: " +
                    null_row);
    }
  }
}

TEST_F(SimSocUnitsTest, ValidateHelpSaysWhatStrictFailsOnAndWhatIsClamped) {
  const auto r = sim({"validate", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("  --strict                    Fail on warnings instead of just reporting\n"
                       "                                (a missing day fails; clamped battery_soc strays do not)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("\nbattery_soc is read as a fraction of full charge, 0 to 1. Readings within 0.05 of it, and up to 3\n"
                 "a day further out, are strays: clamped into 0 to 1 and listed as a warning that never fails. A day\n"
                 "with more readings further out (a day recorded in percent), a battery_soc that is not a finite\n"
                 "number, or a row that cannot be read (a NULL, a text) fails validation, with or without --strict.\n"),
      std::string::npos)
      << r.out;
}

}  // namespace
