// End-to-end runs of quenvor-sim against loopback peers: the remote libSQL history server and the
// market operator's price data; and the optimize command.
#include <gtest/gtest.h>

#include "quenvor_sim/types.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace quenvor_sim::testing;

// Runs the simulator as a user would, with arguments and environment, and checks its exit code,
// standard output and standard error, often to the byte. The fixture writes three days of history
// to a database file, which a test hands over either directly through local_env or through a Peer
// that serves it behind a token. Market prices come from a second kind of Peer, which answers from
// the files in the ote directory. It reads them on request, so a test can start the peer first and
// change a day's answer between runs, but must write the file before the run that asks for it.
class SimPeersTest : public ::testing::Test {
 protected:
  SimPeersTest() : history_(dir_ / "history.db") {
    // 2024-03-01..03: PV at midday, 800 W load, battery at 40 %.
    for (int d = 1; d <= 3; ++d) {
      // PV differs by day, 1700, 1900 and 2100 W, so a mix-up of days changes the results.
      history_.add_day(march(d), 0.4f, 800.0f, [d](double h) { return h > 8 && h < 16 ? 1500.0 + 200.0 * d : 0.0; });
    }
    std::filesystem::create_directories(dir_ / "ote");
  }
  // Names the history file itself through a file: URL, so no peer is needed for the history.
  std::map<std::string, std::string> local_env() const {
    return {{"TURSO_URL", "file:" + history_.path().string()}, {"TURSO_AUTH_TOKEN", "local"}};
  }
  // Prices with a cheap night and a dear evening, different each day.
  void write_csv_prices() {
    std::string csv = "date,hour,price_czk_kwh\n";
    for (int d = 1; d <= 3; ++d) {
      for (int h = 0; h < 24; ++h) {
        // Hour 0 of day 1 costs 0.35 and hour 4 of day 3 costs 0.85; hours 17 to 20 cost 5.0.
        const float p = h < 5 ? 0.3f + 0.1f * h + 0.05f * d : h >= 17 && h < 21 ? 5.0f : 2.5f;
        csv += "2024-03-0" + std::to_string(d) + "," + std::to_string(h) + "," + std::to_string(p) + "\n";
      }
    }
    write_file(dir_ / "prices.csv", csv);
  }
  // Writes the peer's answer for one day, with hour indices from first to first + hours - 1. With
  // first at 0, 24 hours make a full day, 23 leave hour 23 without a price and 25 add an index 24.
  // The members "extra" and "other" are ones the reader has to ignore.
  void write_ote_day(const std::string& day, int hours, float y = 100.0f, int first = 0) {
    std::string json = "{\"data\": {\"values\": [";
    for (int h = first; h < first + hours; ++h) {
      // Hour 2 costs 20 whatever y is, so a test can tell that prices land on the right hour.
      json += (h > first ? ", " : "") + std::string("{\"x\": ") + std::to_string(h) +
              ", \"y\": " + std::to_string(h == 2 ? 20.0f : y) + ", \"extra\": true}";
    }
    write_file(dir_ / "ote" / (day + ".json"), json + "]}, \"other\": 1}");
  }

  // Must stay above history_, whose path is built from it: members are constructed in the order of
  // declaration and destroyed in reverse.
  quenvor_test::TempDir dir_;
  HistoryDb history_;
};

TEST_F(SimPeersTest, RemoteHistoryGivesTheSameResultAsTheFile) {
  Peer peer({libsql_standin(), history_.path().string(), "good-token"});
  ASSERT_GT(peer.port(), 0);
  const std::vector<std::string> args{"simulate",   "--from",         "2024-03-01", "--to",
                                      "2024-03-03", "--price-source", "flat"};
  const auto local = run_sim(dir_, args, local_env());
  auto remote_args = args;
  // The slash after the URL must do no harm. This run gets no environment, so the two options
  // alone have to select the database.
  remote_args.insert(remote_args.end(), {"--turso-url", peer.url() + "/", "--turso-auth-token", "good-token"});
  const auto remote = run_sim(dir_, remote_args);
  ASSERT_EQ(remote.code, 0) << remote.err;
  // The source of the history must leave no trace in the output, hence the comparison of the whole
  // text.
  EXPECT_EQ(remote.out, local.out);

  // Here the peer is named by the environment instead of by options. One day's 288 snapshots are
  // three for each of its 96 blocks.
  const auto v = run_sim(dir_, {"validate", "--date", "2024-03-02"},
                         {{"TURSO_URL", peer.url()}, {"TURSO_AUTH_TOKEN", "good-token"}});
  EXPECT_EQ(v.out,
            "Validating historical data for 1 days...\n✓ Found 288 snapshots across 1 days\nValidation complete.\n");
}

TEST_F(SimPeersTest, DatabaseFailuresEndTheRunWithTheirCause) {
  // A sample of 2024-03-02 with a NULL load, as a table without the NOT NULL rule can hold.
  {
    // The inner scope closes the database before a peer is started on the file.
    SQLite::Database db((dir_ / "nulls.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE historical_plant_data (timestamp INTEGER PRIMARY KEY, battery_soc REAL, pv_power_w REAL, "
        "battery_power_w REAL, grid_power_w REAL, house_load_w REAL)");
    // 600 s after midnight is the 00:10:00Z that the messages below name.
    db.exec("INSERT INTO historical_plant_data VALUES (" + std::to_string(march(2) + 600) + ", 0.5, 0, 0, 100, NULL)");
  }
  Peer good({libsql_standin(), history_.path().string(), "good-token"});
  Peer nulls({libsql_standin(), (dir_ / "nulls.db").string(), "t"});
  ASSERT_GT(good.port(), 0);
  ASSERT_GT(nulls.port(), 0);

  auto r = run_sim(dir_, {"simulate", "--date", "2024-03-01", "--price-source", "flat", "--turso-url", good.url(),
                          "--turso-auth-token", "wrong-token"});
  EXPECT_EQ(r.code, 1);
  // Context comes first and the root cause last. Causes are numbered when there are several, while
  // a single one stands without a number, as in the validate run below.
  EXPECT_EQ(r.err,
            "Error: fetching snapshots for 2024-03-01\n\nCaused by:\n    0: Failed to query historical_plant_data\n"
            "    1: libSQL server refused the token (HTTP 401)\n");
  // A failed run leaves standard output empty, so a consumer gets no partial result.
  EXPECT_EQ(r.out, "");

  for (const char* cmd : {"simulate", "optimize"}) {
    r = run_sim(dir_, {cmd, "--from", "2024-03-01", "--to", "2024-03-02", "--price-source", "flat", "--turso-url",
                       nulls.url(), "--turso-auth-token", "t"});
    EXPECT_EQ(r.code, 1) << cmd;
    // The text is searched for, not compared whole, because optimize prints its progress to the
    // same stream first.
    EXPECT_NE(r.err.find("Error: fetching snapshots for 2024-03-02\n\nCaused by:\n    0: Failed to parse snapshot row\n"
                         "    1: house_load_w at 2024-03-02T00:10:00Z\n    2: expected a REAL, found NULL\n"),
              std::string::npos)
        << r.err;
  }
  // validate lists a day with a row it cannot read; a database it cannot query ends it at once.
  r = run_sim(dir_, {"validate", "--date", "2024-03-02", "--turso-url", nulls.url(), "--turso-auth-token", "t"});
  EXPECT_EQ(r.code, 1);
  // Unlike in simulate, the bad day is first reported in a list, and the fetch error becomes the
  // first cause under validate's own message.
  EXPECT_EQ(r.err,
            "⚠ Rows that cannot be read on 1 days: [2024-03-02]\nError: Validation failed: a row cannot be read\n\n"
            "Caused by:\n    0: fetching snapshots for 2024-03-02\n    1: Failed to parse snapshot row\n"
            "    2: house_load_w at 2024-03-02T00:10:00Z\n    3: expected a REAL, found NULL\n");
  r = run_sim(dir_, {"validate", "--from", "2024-03-01", "--to", "2024-03-02", "--turso-url", good.url(),
                     "--turso-auth-token", "wrong-token"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Validating historical data for 2 days...\n");
  // A refused token is not the fault of one day, so no date is named and no list of days is
  // printed.
  EXPECT_EQ(r.err,
            "Error: Failed to query historical_plant_data\n\nCaused by:\n"
            "    libSQL server refused the token (HTTP 401)\n");

  // A URL the client cannot use fails the connection, before the CSV rule is looked at.
  r = run_sim(dir_, {"simulate", "--date", "2024-03-01", "--price-source", "csv", "--turso-url", "ftp://x",
                     "--turso-auth-token", "t"});
  // rfind with position 0 tests for a prefix; the detail after it is left open.
  EXPECT_EQ(
      r.err.rfind(
          "Error: connecting to Turso database\n\nCaused by:\n    0: Failed to build libsql remote connection\n", 0),
      0u)
      << r.err;
}

TEST_F(SimPeersTest, MarketOperatorPrices) {
  Peer ote({peer_script("ote_peer.py"), (dir_ / "ote").string()});
  ASSERT_GT(ote.port(), 0);
  auto env = local_env();
  // The request log below shows a single slash before the path, so both of these are dropped.
  env["OTE_BASE_URL"] = ote.url() + "//";
  write_ote_day("2024-03-01", 24, 1000.0f);
  // No price source is named, so this also checks that the market operator is the default.
  auto r = run_sim(dir_, {"simulate", "--date", "2024-03-01", "--output", "csv"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("2024-03-01T01:45:00+00:00,Self,"), std::string::npos);
  EXPECT_NE(r.out.find(",25.3,40,"), std::string::npos);   // 1000 EUR/MWh x 25.3 CZK/EUR
  EXPECT_NE(r.out.find(",0.506,40,"), std::string::npos);  // hour 2: 20 EUR/MWh
  // One line in the log means one request for the whole day, not one per block.
  EXPECT_EQ(read_file(dir_ / "ote" / "requests.log"),
            "/cs/kratkodobe-trhy/elektrina/denni-trh/@@chart-data?date=2024-03-01 accept=application/json\n");
  // Without --output the result is JSON.
  r = run_sim(dir_, {"simulate", "--date", "2024-03-01"}, env);
  EXPECT_NE(r.out.find("\"price_source\": \"OteHistorical\",\n"), std::string::npos);

  // A short market day leaves hours without a price: the run fails instead of pricing them at 0.
  write_ote_day("2024-03-02", 23);
  r = run_sim(dir_, {"simulate", "--date", "2024-03-02"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "Error: simulating 2024-03-02\n\nCaused by:\n    OTE response for 2024-03-02 has no price for hours: [23]\n");
  // Indices 0 to 24: all 24 hours have a price, yet the extra index still fails the run.
  write_ote_day("2024-03-02", 25);
  r = run_sim(dir_, {"simulate", "--date", "2024-03-02"}, env);
  EXPECT_EQ(r.err,
            "Error: simulating 2024-03-02\n\nCaused by:\n"
            "    OTE response for 2024-03-02 contains out-of-range hour index: 24\n");
  // A .status file makes the peer answer with that HTTP status.
  write_file(dir_ / "ote" / "2024-03-03.status", "503");
  r = run_sim(dir_, {"simulate", "--date", "2024-03-03"}, env);
  EXPECT_EQ(r.err,
            "Error: simulating 2024-03-03\n\nCaused by:\n"
            "    OTE API returned status 503 Service Unavailable for 2024-03-03\n");
  // This is well-formed JSON, but an hour index must be a whole number, so the failure is one of
  // type and not of syntax.
  write_file(dir_ / "ote" / "2024-03-01.json", "{\"data\": {\"values\": [{\"x\": 1.5, \"y\": 3}]}}");
  r = run_sim(dir_, {"simulate", "--date", "2024-03-01"}, env);
  EXPECT_EQ(r.err.rfind(
                "Error: simulating 2024-03-01\n\nCaused by:\n    0: parsing OTE JSON response\n    1: invalid type", 0),
            0u)
      << r.err;
  // Nothing is expected to listen on this loopback port. The text of the last cause is left open,
  // as it comes from the failed connection.
  env["OTE_BASE_URL"] = "http://127.0.0.1:1";
  r = run_sim(dir_, {"simulate", "--date", "2024-03-01"}, env);
  EXPECT_EQ(
      r.err.rfind("Error: simulating 2024-03-01\n\nCaused by:\n    0: fetching OTE prices for 2024-03-01\n    1: ", 0),
      0u)
      << r.err;
}

TEST_F(SimPeersTest, OptimizeRanksByTotalSavings) {
  write_csv_prices();
  auto env = local_env();
  const std::vector<std::string> base{"optimize", "--from",           "2024-03-01",
                                      "--to",     "2024-03-03",       "--price-source",
                                      "csv",      "--csv-price-file", (dir_ / "prices.csv").string()};
  // Each call works on its own copy of the base arguments, so options do not pile up between runs.
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return run_sim(dir_, a, env);
  };
  const auto r = with({"--top-n", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Progress goes to standard error, which keeps standard output pure JSON. The seed is 42 when
  // none is given.
  EXPECT_EQ(r.err,
            "Optimizing over 3 days (2024-03-01 to 2024-03-03)\nLoaded 3 days with complete data\n"
            "Running grid search (seed: 42)...\nGrid search complete. Found 3 result(s).\n");
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"params\": {\n      \"num_charge_blocks\": ", 0), 0u) << r.out.substr(0, 200);
  std::vector<double> savings;
  // The key with its colon and space is 21 characters long, so the number starts at at + 21.
  // Adding 10 moves past the start of the match, so that find does not return the same one again.
  for (std::size_t at = 0; (at = r.out.find("\"total_savings_czk\": ", at)) != std::string::npos; at += 10) {
    savings.push_back(std::stod(r.out.substr(at + 21)));
  }
  ASSERT_EQ(savings.size(), 3u);
  EXPECT_GE(savings[0], savings[1]);
  EXPECT_GE(savings[1], savings[2]);
  // The newline after the number keeps rank 1 from matching 10.
  for (int rank = 1; rank <= 3; ++rank)
    EXPECT_NE(r.out.find("\"rank\": " + std::to_string(rank) + "\n"), std::string::npos);

  // The same search gives the same bytes, whatever the seed; all 540 points with a large top-n.
  const auto again = with({"--top-n", "3", "--seed", "7"});
  EXPECT_EQ(again.out, r.out);
  EXPECT_NE(again.err.find("Running grid search (seed: 7)..."), std::string::npos);
  const auto all = with({"--top-n", "1000"});
  EXPECT_NE(all.err.find("Found 540 result(s)."), std::string::npos);
  EXPECT_NE(all.out.find("\"rank\": 540\n"), std::string::npos);

  // Asking for no results is not an error: the exit code is 0, but standard output stays empty,
  // without even an empty list.
  const auto none = with({"--top-n", "0"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("warning: grid search returned no results\n"), std::string::npos);

  const auto table = with({"--top-n", "3", "--output", "summary"});
  // Ten lines for each of the three results and five around them make 35.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3 + 3 * 10 + 2);
  EXPECT_EQ(table.out.rfind("\n┌─ Strategy Parameter Optimization Results ─", 0), 0u);
  EXPECT_NE(table.out.find("│  Rank #1   Total Savings: "), std::string::npos);
  EXPECT_NE(table.out.find("│    target_soc:               "), std::string::npos);
}

TEST_F(SimPeersTest, OptimizeFailuresAndMissingData) {
  auto env = local_env();
  // The history covers 1 to 3 March, so both days are skipped with a warning and nothing is left
  // to search.
  auto r = run_sim(dir_, {"optimize", "--from", "2024-03-05", "--to", "2024-03-06", "--price-source", "flat"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "Optimizing over 2 days (2024-03-05 to 2024-03-06)\nwarning: no historical data for 2024-03-05, skipping\n"
      "warning: no historical data for 2024-03-06, skipping\nError: no complete days available for optimization\n");
  r = run_sim(dir_, {"optimize", "--from", "2024-03-01", "--to", "2024-03-01", "--price-source", "csv"}, env);
  EXPECT_EQ(r.code, 1);
  // The history is loaded before the price file is asked for, so its progress line comes first.
  EXPECT_NE(
      r.err.find("Loaded 1 days with complete data\nError: --csv-price-file is required when --price-source=csv\n"),
      std::string::npos)
      << r.err;

  // Prices are fetched once per day before the search; a day without prices stops it.
  Peer ote({peer_script("ote_peer.py"), (dir_ / "ote").string()});
  env["OTE_BASE_URL"] = ote.url();
  write_ote_day("2024-03-01", 24);
  write_ote_day("2024-03-02", 24);
  r = run_sim(dir_, {"optimize", "--from", "2024-03-01", "--to", "2024-03-02", "--top-n", "1"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'),
            5);  // one result: itself, params, config, constraints, summary
  const auto log = read_file(dir_ / "ote" / "requests.log");
  // Two days give two requests, although all 540 grid points need both days' prices.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  r = run_sim(dir_, {"optimize", "--from", "2024-03-01", "--to", "2024-03-03"}, env);
  EXPECT_EQ(r.code, 1);
  // The peer has no file for the third day and answers 404. The message lacks the "simulating"
  // context seen in simulate, since the prices are fetched before any day is simulated.
  EXPECT_NE(
      r.err.find("Running grid search (seed: 42)...\nError: OTE API returned status 404 Not Found for 2024-03-03\n"),
      std::string::npos)
      << r.err;
}

}  // namespace
