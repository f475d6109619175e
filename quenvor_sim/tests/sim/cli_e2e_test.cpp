// End-to-end runs of the real quenvor-sim binary: command-line surface, date rules, simulate,
// validate and report over a history file.
#include <gtest/gtest.h>

#include "quenvor_sim/types.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace quenvor_sim::testing;

// Gives each test its own temporary directory and history database. Tests start the program
// through sim, which passes the database settings in the environment, or through run_sim when they
// need different settings.
class SimCliTest : public ::testing::Test {
 protected:
  SimCliTest() : history_(dir_ / "history.db") {
    // 2024-03-01 and 2024-03-03: no PV, 1 kW load, battery at 50 %; 2024-03-02 has no rows.
    history_.add_day(march(1), 0.5f, 1000.0f);
    // The gap between the two days is what the range and strict tests depend on; filling it would
    // change their warnings, counts and exit codes.
    history_.add_day(march(3), 0.5f, 1000.0f);
  }
  std::map<std::string, std::string> env() const {
    return {{"TURSO_URL", "file:" + history_.path().string()}, {"TURSO_AUTH_TOKEN", "local"}};
  }
  RunResult sim(std::vector<std::string> args) { return run_sim(dir_, args, env()); }

  // Must be declared before history_, whose path is made from it: members are constructed in order
  // of declaration.
  quenvor_test::TempDir dir_;
  HistoryDb history_;
};

struct SurfaceCase {
  std::vector<std::string> args;
  // When false, the program gets no database settings, so the options that the environment would
  // supply count as missing.
  bool with_env;
  int code;
  const char* in_out;  // must appear on standard output ("" for none)
  const char* in_err;  // must appear on standard error
};

// Exit code 2 stands for a command line that was refused and 0 for one that was carried out;
// failures during a run give 1 and are covered by the other tests.
TEST_F(SimCliTest, CommandLineSurfaceAndExitCodes) {
  // Some values sit just past a limit: 18446744073709551616 is 2^64, one more than a 64-bit seed
  // can hold, 1e39 is above the float range and 2024-02-30 has the right shape but is no day. A
  // negative price works only with an equals sign, as "-0.5" standing alone is taken for an
  // option. Choices are case-sensitive, so "CSV" is refused for simulate, and "csv" is no output
  // of optimize at all.
  const SurfaceCase cases[] = {
      {{}, true, 2, "", "QuenVOR hindcast simulation engine"},
      {{"--help"}, true, 0, "QuenVOR hindcast simulation engine", ""},
      {{"help"}, true, 0, "Run hindcast simulation for specified date(s)", ""},
      {{"help", "simulate"}, true, 0, "--turso-auth-token", ""},
      {{"simulate", "--help"},
       true,
       0,
       "Turso authentication token (can also be set via TURSO_AUTH_TOKEN env var)",
       ""},
      {{"frobnicate"}, true, 2, "", "frobnicate"},
      {{"simulate", "--date", "2024-05-01", "--from", "2024-05-01"}, true, 2, "", "--date"},
      {{"optimize", "--from", "2024-05-01"}, true, 2, "", "--to"},
      {{"validate", "--date", "2024-05-01"}, false, 2, "", "--turso-auth-token <TURSO_AUTH_TOKEN>"},
      {{"validate", "--date", "2024-05-01"}, false, 2, "", "--turso-url <TURSO_URL>"},
      {{"simulate", "--date", "2024-03-01", "--price-source", "OTE"}, true, 2, "", "OTE"},
      {{"simulate", "--date", "2024-03-01", "--output", "CSV"}, true, 2, "", "CSV"},
      {{"optimize", "--from", "2024-03-01", "--to", "2024-03-01", "--output", "csv"}, true, 2, "", "csv"},
      {{"report"}, true, 2, "", "--input"},
      {{"validate", "--date", "2024-03-01", "--strict=true"}, true, 2, "", "--strict"},
      {{"validate", "--date", "2024-03-01", "--strict", "true"}, true, 2, "", "true"},
      {{"simulate", "--date", "2024-02-30"}, true, 2, "", "2024-02-30"},
      {{"simulate", "--date", "01.05.2024"}, true, 2, "", "01.05.2024"},
      {{"--turso-url", "x", "simulate", "--date", "2024-03-01"}, true, 2, "", "--turso-url"},
      {{"simulate", "--date", "2024-03-01", "--date", "2024-03-01"}, true, 2, "", "--date"},
      {{"simulate", "--date", "2024-03-01", "--flat-export-czk", "-0.5"}, true, 2, "", "--flat-export-czk"},
      {{"optimize", "--from", "2024-03-01", "--to", "2024-03-01", "--top-n", "-1"}, true, 2, "", "--top-n"},
      {{"optimize", "--from", "2024-03-01", "--to", "2024-03-01", "--top-n", "2.5"}, true, 2, "", "--top-n"},
      {{"optimize", "--from", "2024-03-01", "--to", "2024-03-01", "--seed", "18446744073709551616"},
       true,
       2,
       "",
       "--seed"},
      {{"simulate", "--date", "2024-03-01", "--price-source", "flat", "--flat-export-czk=-0.5", "--output", "summary"},
       true,
       0,
       "=== Simulation: 2024-03-01 ===",
       ""},
      // The battery's figures: finite and not negative; a capacity of 0 is a node without one.
      {{"simulate", "--date", "2024-03-01", "--battery-capacity-kwh=-15"},
       true,
       2,
       "",
       "invalid value '-15' for '--battery-capacity-kwh': expected a finite number, at least 0"},
      {{"simulate", "--date", "2024-03-01", "--max-charge-kw", "nan"}, true, 2, "", "'nan' for '--max-charge-kw'"},
      {{"simulate", "--date", "2024-03-01", "--max-discharge-kw=-inf"}, true, 2, "", "'-inf' for '--max-discharge-kw'"},
      {{"optimize", "--from", "2024-03-01", "--to", "2024-03-01", "--battery-capacity-kwh", "1e39"},
       true,
       2,
       "",
       "'1e39' for '--battery-capacity-kwh'"},
      {{"optimize", "--from", "2024-03-01", "--to", "2024-03-01", "--max-charge-kw=-1"},
       true,
       2,
       "",
       "'-1' for '--max-charge-kw'"},
      {{"simulate", "--date", "2024-03-01", "--price-source", "flat", "--battery-capacity-kwh", "0", "--output",
        "summary"},
       true,
       0,
       "  Battery cycles   : 0.000\n",
       ""},
  };
  for (const auto& c : cases) {
    // The joined arguments name the failing case in the test log, since all cases share the same
    // assertions.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto r = run_sim(dir_, c.args, c.with_env ? env() : std::map<std::string, std::string>{});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    // A refused command line must print nothing to standard output, so that a script reading it
    // never takes a usage message for results.
    if (c.code == 2) { EXPECT_EQ(r.out, ""); }
  }
  // The `help` command alone prints the program's help, not its own.
  EXPECT_EQ(sim({"help"}).out, sim({"--help"}).out);
}

// Runs commands that print help, fail for lack of data or refuse the database URL, and searches
// both output streams for the token each time.
TEST_F(SimCliTest, TheTokenNeverShowsInHelpOrErrors) {
  auto e = env();
  e["TURSO_AUTH_TOKEN"] = "s3cr3t-token-value";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"simulate", "--help"},
           {"validate", "--help"},
           {"simulate", "--date", "2024-03-09"},
           {"validate", "--date", "2024-03-01", "--turso-url", "http://192.0.2.1:9"}}) {
    const auto r = run_sim(dir_, args, e);
    // Looking for only the start of the token also catches a shortened form of it.
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
  }
  // Plain http carries the token only to a loopback host; nothing is sent elsewhere.
  const auto r = run_sim(dir_, {"validate", "--date", "2024-03-01", "--turso-url", "http://192.0.2.1:9"}, e);
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 tests whether the text starts this way. The address belongs to a range
  // reserved for documentation, so the message must come from the URL check and not from a failed
  // connection.
  EXPECT_EQ(r.err.rfind("Error: Failed to build libsql remote connection\n\nCaused by:\n    refusing", 0), 0u) << r.err;
}

// An empty database URL (an empty TURSO_URL supplies the option) names no database: it is refused
// as any URL without a scheme the client takes, before anything is read.
TEST_F(SimCliTest, EmptyDatabaseUrlIsRefusedAsAUrl) {
  const std::string rule = "libSQL URL must start with libsql://, https:// or http://\n";
  auto e = env();
  e["TURSO_URL"] = "";
  auto r = run_sim(dir_, {"validate", "--date", "2024-03-01"}, e);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Failed to build libsql remote connection\n\nCaused by:\n    " + rule);
  EXPECT_EQ(r.out, "");
  // The environment still holds a usable URL here; the empty option on the command line takes
  // precedence over it.
  r = sim({"simulate", "--date", "2024-03-01", "--price-source", "flat", "--turso-url", ""});
  EXPECT_EQ(r.code, 1);
  // simulate adds a context line of its own, so two causes remain below it and they are numbered;
  // validate has a single cause above, printed without a number.
  EXPECT_EQ(r.err,
            "Error: connecting to Turso database\n\nCaused by:\n    0: Failed to build libsql remote connection\n"
            "    1: " +
                rule);
  EXPECT_EQ(r.out, "");
}

// These rules concern how options combine, so they end with exit code 1 and one plain line, unlike
// the code 2 of a malformed option.
TEST_F(SimCliTest, DateRules) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--from", "2024-03-01"}, "Error: --from requires --to\n"},
      {{"--to", "2024-03-01"}, "Error: --to requires --from\n"},
      {{}, "Error: provide either --date or both --from and --to\n"},
      {{"--from", "2024-03-02", "--to", "2024-03-01"},
       "Error: --from (2024-03-02) must not be after --to (2024-03-01)\n"},
  };
  for (const auto& [dates, err] : cases) {
    // Both commands must give the same messages for the same dates.
    for (const char* cmd : {"simulate", "validate"}) {
      std::vector<std::string> args{cmd};
      args.insert(args.end(), dates.begin(), dates.end());
      const auto r = sim(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, "");
    }
  }
  // A range includes both ends, leap day included.
  const auto r = sim({"validate", "--from", "2024-02-27", "--to", "2024-03-01"});
  // The first line is 41 characters with its newline. The four days are February 27, 28 and 29 and
  // March 1.
  EXPECT_EQ(r.out.substr(0, 41), "Validating historical data for 4 days...\n");
  // Only March 1 has rows, so the other three days are listed as missing.
  EXPECT_NE(r.err.find("[2024-02-27, 2024-02-28, 2024-02-29]"), std::string::npos) << r.err;
}

TEST_F(SimCliTest, FlatDaySummaryAndJson) {
  // Self-use empties the battery to the 10 % reserve in 16 blocks; from there the safety fallback
  // runs the house from the grid (80 blocks of 0.25 kWh), while the self-use baseline goes on to
  // 0 % and imports 76 blocks.
  auto r = sim({"simulate", "--date", "2024-03-01", "--price-source", "flat", "--output", "summary"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The load is 24 kWh, of which the battery gives 16 * 0.25 = 4 kWh, so 4 / 24 = 16.7 %. The
  // other 20 kWh cost 80 CZK, which is 4 CZK per kWh. The baseline imports 76 * 0.25 = 19 kWh for
  // 76 CZK, so the savings are 76 - 80 = -4.
  const std::string head =
      "=== Simulation: 2024-03-01 ===\n"
      "  Self-sufficiency : 16.7%\n"
      "  Grid import      : 20.000 kWh\n"
      "  Grid export      : 0.000 kWh\n"
      "  Grid cost        : 80.00 CZK\n"
      "  Grid earnings    : 0.00 CZK\n"
      "  Net cost         : 80.00 CZK\n"
      "  Baseline net     : 76.00 CZK\n"
      "  Savings          : -4.00 CZK\n"
      "  Battery cycles   : 0.200\n"
      "  SOC RMSE         : ";
  // Compares only up to the last label, leaving the value of the SOC error open.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.err, "");

  r = sim({"simulate", "--date", "2024-03-01", "--price-source", "flat", "--flat-import-czk", "3.5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("{\n  \"date\": \"2024-03-01\",\n  \"strategy_config\": {\n    \"risk_profile\": \"balanced\",\n", 0),
      0u);
  // Only the import price was given, so 1.5 is the default export price.
  EXPECT_NE(r.out.find("  \"price_source\": {\n    \"FlatTariff\": {\n      \"import_czk_kwh\": 3.5,\n"
                       "      \"export_czk_kwh\": 1.5\n    }\n  },\n"),
            std::string::npos);
  // This is the last block of the day: the simulated battery rests at its 10 % reserve, while the
  // history stays at 50 %.
  EXPECT_NE(r.out.find("    {\n      \"block_start\": \"2024-03-01T23:45:00Z\",\n      \"actual_soc\": 50.0,\n"
                       "      \"simulated_soc\": 10.0,\n      \"actual_mode\": null,\n      \"decided_mode\": {\n"
                       "        \"type\": \"GridPowered\"\n      },\n      \"actual_grid_kwh\": 0.25,\n"
                       "      \"simulated_grid_kwh\": 0.25,\n      \"price_czk_kwh\": 3.5\n    }\n  ],\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n  \"soc_rmse\": "), std::string::npos);
  // The output must end with a single newline after the closing brace.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n}\n");
  // Reads the printed text back with the library, which shows that the output is a complete result
  // and not just similar text.
  auto day = quenvor_sim::day_result_from_json(r.out);
  ASSERT_TRUE(day) << day.error();
  EXPECT_EQ(day->blocks.size(), 96u);
  // The 20 kWh from the grid at 3.5 CZK make 70.
  EXPECT_EQ(day->metrics.grid_cost_czk, 70.0f);
}

TEST_F(SimCliTest, CsvDayChargesInTheCheapHour) {
  // The columns stand in an unusual order and one is unknown, so this passes only if they are
  // looked up by name.
  std::string csv = "hour,date,price_czk_kwh,note\n";
  for (int h = 0; h < 24; ++h) csv += std::to_string(h) + ",2024-03-01," + (h == 2 ? "0.5" : "3") + ",x\n";
  write_file(dir_ / "prices.csv", csv);
  const auto r = sim({"simulate", "--date", "2024-03-01", "--price-source", "csv", "--csv-price-file",
                      (dir_ / "prices.csv").string(), "--output", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // One header and 96 blocks.
  ASSERT_EQ(lines.size(), 97u);
  EXPECT_EQ(lines[0],
            "date,block_start,decided_mode,actual_grid_kwh,simulated_grid_kwh,price_czk_kwh,actual_soc,simulated_soc");
  // The battery covers the load here, so the simulated grid figure is 0 while the history shows
  // 0.25 from the grid.
  EXPECT_EQ(lines[1], "2024-03-01,2024-03-01T00:00:00+00:00,Self,0.25,0,3,50,50");
  // Hour 2 (blocks 8 to 11) is charged at 5 kW: the load and 1.25 kWh of charge come from the grid.
  EXPECT_EQ(lines[9], "2024-03-01,2024-03-01T02:00:00+00:00,Charge,0.25,1.5,0.5,50,30");
  // Only the text before the two battery levels is compared; the next check shows self-use
  // resuming in the first block of hour 3.
  EXPECT_EQ(lines[12].substr(0, 56), "2024-03-01,2024-03-01T02:45:00+00:00,Charge,0.25,1.5,0.5");
  EXPECT_EQ(lines[13].substr(0, 48), "2024-03-01,2024-03-01T03:00:00+00:00,Self,0.25,0");

  // Missing hours and unreadable files fail the day with the cause chain.
  write_file(dir_ / "short.csv", "date,hour,price_czk_kwh\n2024-03-01,0,1\n2024-03-01,24,1\n");
  // The file has rows for hours 0 and 24. Hour 24 fills nothing, so the list of missing hours
  // starts at 1.
  auto bad = sim(
      {"simulate", "--date", "2024-03-01", "--price-source", "csv", "--csv-price-file", (dir_ / "short.csv").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(
      bad.err.find(
          "Error: simulating 2024-03-01\n\nCaused by:\n    incomplete CSV data for 2024-03-01: missing hours: [1, 2,"),
      std::string::npos)
      << bad.err;
  // A file that cannot be opened is named in the message, with the system's reason as a second
  // cause.
  bad = sim(
      {"simulate", "--date", "2024-03-01", "--price-source", "csv", "--csv-price-file", (dir_ / "none.csv").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("Caused by:\n    0: opening CSV price file \"" + (dir_ / "none.csv").string() +
                         "\"\n    1: No such file or directory (os error 2)\n"),
            std::string::npos)
      << bad.err;
  // A directory opens but cannot be read: a read error with its cause, not a file without prices.
  std::filesystem::create_directory(dir_ / "prices.d");
  bad = sim(
      {"simulate", "--date", "2024-03-01", "--price-source", "csv", "--csv-price-file", (dir_ / "prices.d").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(
      bad.err,
      "Error: simulating 2024-03-01\n\nCaused by:\n    0: parsing CSV row\n    1: Is a directory (os error 21)\n");
  // The file option is needed only for this price source, so its absence gives the program's own
  // message.
  bad = sim({"simulate", "--date", "2024-03-01", "--price-source", "csv"});
  EXPECT_EQ(bad.err, "Error: --csv-price-file is required when --price-source=csv\n");
}

// Days without history in a range are skipped with a warning, and the run fails only if no day is
// left.
TEST_F(SimCliTest, RangesWithMissingDays) {
  auto r = sim({"simulate", "--from", "2024-03-01", "--to", "2024-03-03", "--price-source", "flat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: no historical data for 2024-03-02, skipping\n");
  EXPECT_EQ(r.out.rfind("{\n  \"days\": [\n    {\n      \"date\": \"2024-03-01\",", 0), 0u);
  // Checks the join between two days, where the comma follows the closing brace at the same
  // indent.
  EXPECT_NE(r.out.find("\n    },\n    {\n      \"date\": \"2024-03-03\","), std::string::npos);
  // Both days are alike and lose 4 CZK each, so the total is -8; the skipped day is not counted.
  EXPECT_NE(r.out.find("\n  ],\n  \"aggregate\": {\n    \"day_count\": 2,\n    \"total_savings_czk\": -8.0,"),
            std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n}\n");

  r = sim({"simulate", "--from", "2024-03-01", "--to", "2024-03-03", "--price-source", "flat", "--output", "summary"});
  EXPECT_EQ(r.out.rfind("=== Aggregate: 2 days ===\n  Total savings      : -8.00 CZK\n", 0), 0u) << r.out;
  // A range prints only the aggregate: one heading and 13 figures.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 14);

  r = sim({"simulate", "--from", "2024-03-01", "--to", "2024-03-03", "--price-source", "flat", "--output", "csv"});
  // One header for the whole range, then 96 rows for each of the two days.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 192);

  // A range of one day behaves like a single date: its missing history is an error straight away,
  // without the skip warning.
  r = sim({"simulate", "--from", "2024-03-02", "--to", "2024-03-02", "--price-source", "flat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: no historical data available for 2024-03-02\n");

  // With several days every one is warned about first, and then the run fails because nothing is
  // left to simulate.
  r = sim({"simulate", "--from", "2024-03-04", "--to", "2024-03-05", "--price-source", "flat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "warning: no historical data for 2024-03-04, skipping\nwarning: no historical data for 2024-03-05, skipping\n"
      "Error: no data available for any day in the requested range\n");
}

// Without strict a missing day is only a warning and the exit code stays 0; strict turns the same
// finding into a failure.
TEST_F(SimCliTest, ValidateWithAndWithoutStrict) {
  auto r = sim({"validate", "--from", "2024-03-01", "--to", "2024-03-03"});
  EXPECT_EQ(r.code, 0);
  // 576 snapshots over two days are 288 a day.
  EXPECT_EQ(r.out,
            "Validating historical data for 3 days...\n✓ Found 576 snapshots across 2 days\nValidation complete.\n");
  EXPECT_EQ(r.err, "⚠ Missing data for 1 days: [2024-03-02]\n");
  r = sim({"validate", "--from", "2024-03-01", "--to", "2024-03-03", "--strict"});
  EXPECT_EQ(r.code, 1);
  // The counts still appear under strict, but the line that reports completion must not.
  EXPECT_EQ(r.out, "Validating historical data for 3 days...\n✓ Found 576 snapshots across 2 days\n");
  EXPECT_EQ(r.err, "⚠ Missing data for 1 days: [2024-03-02]\nError: Validation failed: missing data\n");
  // With no rows at all the counts are 0, and the run still reaches its last line.
  r = sim({"validate", "--date", "2024-03-05"});
  EXPECT_EQ(r.out,
            "Validating historical data for 1 days...\n✓ Found 0 snapshots across 0 days\nValidation complete.\n");
}

// A saved result must give the same output as the simulation it came from, in each format.
TEST_F(SimCliTest, ReportReproducesASavedResult) {
  std::string csv = "date,hour,price_czk_kwh\n";
  // Hour 5 has a not-a-number price, and 0.3 and 2.675 have no exact binary form, so the test
  // shows whether such values survive being stored and read.
  for (int h = 0; h < 24; ++h)
    csv += "2024-03-01," + std::to_string(h) + "," + (h == 5 ? "NaN" : h == 2 ? "0.3" : "2.675") + "\n";
  write_file(dir_ / "p.csv", csv);
  const std::vector<std::string> base{
      "simulate", "--date", "2024-03-01", "--price-source", "csv", "--csv-price-file", (dir_ / "p.csv").string()};
  auto saved = sim(base);
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_NE(saved.out.find("\"price_czk_kwh\": null"), std::string::npos);  // a NaN price is stored as null
  write_file(dir_ / "day.json", saved.out);
  const auto input = (dir_ / "day.json").string();

  auto r = sim({"report", "--input", input, "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Equal text means that reading and writing again loses nothing, including the null that stands
  // for a not-a-number.
  EXPECT_EQ(r.out, saved.out);
  for (const char* fmt : {"csv", "summary"}) {
    // Runs the same simulation again with the format given directly, to compare it with the report
    // made from the saved JSON.
    auto direct = base;
    direct.insert(direct.end(), {"--output", fmt});
    EXPECT_EQ(sim({"report", "--input", input, "--format", fmt}).out, sim(direct).out) << fmt;
  }
  // The summary is the default format of report.
  EXPECT_EQ(sim({"report", "--input", input}).out, sim({"report", "--input", input, "--format", "summary"}).out);
}

TEST_F(SimCliTest, ReportRefusesBadResultFiles) {
  auto saved = sim({"simulate", "--date", "2024-03-01", "--price-source", "flat"});
  ASSERT_EQ(saved.code, 0);
  auto multi = sim({"simulate", "--from", "2024-03-01", "--to", "2024-03-03", "--price-source", "flat"});
  // Cuts the text at the comma before the last field and closes the object again, so it stays
  // valid JSON and only the field is gone.
  std::string no_rmse = saved.out.substr(0, saved.out.rfind(",\n  \"soc_rmse\"")) + "\n}\n";
  // Drops the opening brace and puts an unknown key with nested values in front of the known ones.
  std::string extra = "{\"extra\": [1, {\"x\": null}]," + saved.out.substr(1);
  // Replaces everything from the blocks up to the metrics with an empty list.
  std::string empty_blocks = saved.out.substr(0, saved.out.find("\"blocks\": [")) + "\"blocks\": [], " +
                             saved.out.substr(saved.out.find("\"metrics\""));
  // A range result has no date at its top level, so report refuses it as incomplete. The bad
  // source inserts text so that the price source becomes just the name "CsvFile" and the old
  // object moves to an unknown key: the JSON stays valid and only the missing path is wrong.
  // Unknown keys and an empty block list are accepted.
  const std::tuple<const char*, std::string, int, const char*> cases[] = {
      {"multi.json", multi.out, 1, "Error: missing field `date`"},
      {"no_rmse.json", no_rmse, 1, "Error: missing field `soc_rmse`"},
      {"trailing.json", saved.out + "x", 1, "Error: trailing characters"},
      {"array.json", "[" + saved.out + "]", 1, "Error: invalid type"},
      {"bad_source.json",
       std::string(saved.out).replace(saved.out.find("{\n    \"FlatTariff\""), 0, "\"CsvFile\", \"x\":"), 1, "Error: "},
      {"extra.json", extra, 0, ""},
      {"empty_blocks.json", empty_blocks, 0, ""},
  };
  for (const auto& [name, text, code, err] : cases) {
    SCOPED_TRACE(name);
    write_file(dir_ / name, text);
    const auto r = sim({"report", "--input", (dir_ / name).string(), "--format", "csv"});
    EXPECT_EQ(r.code, code) << r.err;
    // Only the start is compared, as the message may go on after it.
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
  }
  auto r = sim({"report", "--input", (dir_ / "absent.json").string()});
  EXPECT_EQ(r.code, 1);
  // report prints the system's reason alone, without the context and cause list that simulate
  // gives for a price file.
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
  // A directory opens but fails at the read: the system's read error, not an empty document.
  std::filesystem::create_directory(dir_ / "results.d");
  r = sim({"report", "--input", (dir_ / "results.d").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
}

}  // namespace
