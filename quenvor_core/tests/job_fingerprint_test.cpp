/*
 * Checks the fingerprint that identifies a forward-plan job: which database rows feed it, how it
 * becomes a dedupe key and a JSON payload, and when a stored payload still matches the database.
 * The fixture wraps the calls under test so that each runs on the node database connection. Tests
 * then change profiles or prices with SQL and compute again. Several expected keys, hashes and
 * error texts are written out in full, so a change to the format or the hashing shows up here.
 */
#include "quenvor_core/forward_planner/job_fingerprint.hpp"

#include <fmt/format.h>

#include "node_db_fixture.hpp"
#include "quenvor_base/json.hpp"

namespace {

namespace jf = quenvor_core::forward_planner::job_fingerprint;
namespace json = quenvor_base::json;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Must name the same day as kDayStart: the fingerprint is asked for by date, while rows are placed
// by seconds from that midnight.
constexpr year_month_day kDate{year(2025), month(1), day(15)};
// Local midnight of 2025-01-15 in Prague.
constexpr std::int64_t kDayStart = 1736895600;

// The tests rely on the base database holding a profiles table in which row 2 is the active one,
// and they create ote_prices themselves in the shape they need.
class JobFingerprintTest : public quenvor_core::testing::NodeDbTest {
 protected:
  quenvor_base::db::DbResult<jf::ForwardPlanJobFingerprint> compute(std::string trigger = "midnight",
                                                                    std::string requested_by = "worker_scheduler") {
    // The lambda captures by reference, which works because call_sync() returns only after it has
    // run.
    return conn_->call_sync([&](SQLite::Database& db) {
      return jf::forward_plan_job_fingerprint(db, kDate, trigger, requested_by, zone_);
    });
  }
  // A failed computation is recorded as a test failure before nullopt is returned, so a test that
  // expects nullopt can't pass by way of an error.
  std::optional<std::int64_t> price() {
    auto f = compute();
    EXPECT_TRUE(f) << f.error().to_string();
    return f ? f->price_update : std::nullopt;
  }
  quenvor_base::db::DbResult<bool> matches(const std::string& payload) {
    return conn_->call_sync(
        [&](SQLite::Database& db) { return jf::forward_plan_payload_matches_current_fingerprint(db, payload, zone_); });
  }
  void create_prices() { exec("CREATE TABLE ote_prices (timestamp INTEGER PRIMARY KEY, price_czk_kwh REAL NOT NULL)"); }

  quenvor_base::zone::Zone zone_ = quenvor_base::zone::default_zone();
};

TEST_F(JobFingerprintTest, EmptyDatabaseGivesTheKeyWithEveryFieldAbsent) {
  const auto path = dir_ / "empty.db";
  // A separate database in which this test creates no tables. Missing profiles and prices must
  // read as absent values, not as errors.
  auto conn = quenvor_base::db::Connection::open(path);
  ASSERT_TRUE(conn);
  auto f = (*conn)->call_sync([&](SQLite::Database& db) {
    return jf::forward_plan_job_fingerprint(db, kDate, "midnight", "worker_scheduler", zone_);
  });
  ASSERT_TRUE(f) << f.error().to_string();
  // Absent fields are spelled "none" and keep their place in the key; only the forecast version
  // has a value of its own here.
  EXPECT_EQ(f->dedupe_key(),
            "forward_plan:2025-01-15:trigger=midnight:profile=none:profile_version=none:price=none:forecast_version=3:"
            "forecast_selected_at=none:effective_load=none:effective_pv=none");
  EXPECT_EQ(f->requested_by, "worker_scheduler");
  EXPECT_FALSE(f->forecast_update || f->load_update || f->forecast_selected_at || f->effective_load_sha256);
}

TEST_F(JobFingerprintTest, ActiveProfileHonoursSoftDeleteOnlyWhereTheColumnExists) {
  // A fixed created_at makes the expected profile_version known, as the version is taken from that
  // column.
  exec("UPDATE profiles SET created_at = 1700000000 WHERE id = 2");
  auto f = compute();
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->profile_id, 2);
  EXPECT_EQ(f->profile_version, 1700000000);

  // A deleted_at of 0 means live, just like NULL.
  exec("UPDATE profiles SET deleted_at = 0 WHERE id = 2");
  EXPECT_EQ(compute()->profile_id, 2);
  // The row is still active, but a nonzero deletion time hides it, and its id and version
  // disappear together.
  exec("UPDATE profiles SET deleted_at = 1700000500 WHERE id = 2");
  EXPECT_EQ(compute()->profile_id, std::nullopt);
  EXPECT_EQ(compute()->profile_version, std::nullopt);

  // An older table without the column: the active row counts whatever else it holds.
  const auto path = dir_ / "old.db";
  auto conn = quenvor_base::db::Connection::open(path);
  ASSERT_TRUE(conn);
  // Row 8 is newer but inactive, so picking it would show that the active flag was ignored.
  ASSERT_TRUE((*conn)->call_sync([](SQLite::Database& db) {
    db.exec(
        "CREATE TABLE profiles (id INTEGER PRIMARY KEY, created_at INTEGER, active INTEGER);"
        "INSERT INTO profiles VALUES (7, 1690000000, 1), (8, 1690000001, 0);");
  }));
  auto old = (*conn)->call_sync([&](SQLite::Database& db) {
    return jf::forward_plan_job_fingerprint(db, kDate, "midnight", "worker_scheduler", zone_);
  });
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(old->profile_id, 7);
  EXPECT_EQ(old->profile_version, 1690000000);
}

TEST_F(JobFingerprintTest, NonIntegerProfileOrPriceCellIsAnError) {
  // SQLite keeps text that it can't convert even in an integer column, so the bad value reaches
  // the reader.
  exec("UPDATE profiles SET created_at = 'yesterday' WHERE id = 2");
  auto f = compute();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "Invalid column type Text at index: 1, name: created_at");

  // Repaired first, so that the price cell is the only thing left to fail.
  exec("UPDATE profiles SET created_at = 1700000000 WHERE id = 2");
  // The price column has no declared type, so the text is stored as it is.
  exec("CREATE TABLE ote_prices (timestamp INTEGER, price_czk_kwh)");
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 'cheap')", kDayStart));
  auto p = compute();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "Invalid column type Text at index: 1, name: price_czk_kwh");
}

TEST_F(JobFingerprintTest, PriceFingerprintFollowsTheDaysRows) {
  create_prices();
  EXPECT_EQ(price(), std::nullopt);
  // Rows of the neighbouring days do not count.
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 9.0), ({}, 9.0)", kDayStart - 3600, kDayStart + 86400));
  // The day includes its own midnight but not the next one: the row at +86400 belongs to the 16th,
  // the one at -3600 to the 14th.
  EXPECT_EQ(price(), std::nullopt);

  // The later hour is inserted first, so the expected value also depends on rows being read in
  // time order.
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 3.0), ({}, 2.5)", kDayStart + 3600, kDayStart));
  // FNV-1a of the two rows and the count, computed independently.
  EXPECT_EQ(price(), -9180167854186157951);

  exec(fmt::format("UPDATE ote_prices SET price_czk_kwh = 0.0 WHERE timestamp = {}", kDayStart + 3600));
  EXPECT_EQ(price(), -7636471906748425479);
  // Negative zero has a different bit pattern from zero but must give the same fingerprint.
  exec(fmt::format("UPDATE ote_prices SET price_czk_kwh = -0.0 WHERE timestamp = {}", kDayStart + 3600));
  EXPECT_EQ(price(), -7636471906748425479);
  exec(fmt::format("UPDATE ote_prices SET price_czk_kwh = 3 WHERE timestamp = {}", kDayStart + 3600));
  EXPECT_EQ(price(), -9180167854186157951);  // an integer cell is taken as real

  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 3.0)", kDayStart + 7200));
  // The new row repeats an existing price, yet the extra hour must still change the value.
  EXPECT_NE(price(), -9180167854186157951);

  // Same rows inserted in another order: same value.
  exec("DROP TABLE ote_prices");
  create_prices();
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 2.5)", kDayStart));
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 3.0)", kDayStart + 3600));
  EXPECT_EQ(price(), -9180167854186157951);
}

// Without price_czk_kwh there is nothing to hash, so the fingerprint falls back to a timestamp.
// The newest row of the day is at +900; the one at +86400 is newer but belongs to the next day.
TEST_F(JobFingerprintTest, PricesTableWithoutPriceColumnGivesTheNewestTimestamp) {
  exec("CREATE TABLE ote_prices (timestamp INTEGER PRIMARY KEY, price_eur_mwh REAL)");
  EXPECT_EQ(price(), std::nullopt);
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 1), ({}, 2), ({}, 3)", kDayStart, kDayStart + 900,
                   kDayStart + 86400));
  EXPECT_EQ(price(), kDayStart + 900);
}

TEST_F(JobFingerprintTest, NegativePriceFingerprintRoundTripsThroughKeyAndPayload) {
  create_prices();
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 0.25)", kDayStart));
  auto f = compute("ote_update");
  ASSERT_TRUE(f);
  // Asserted, since the key and payload texts below contain this number.
  ASSERT_EQ(f->price_update, -7934306134168788578);
  // Filled in by hand so that the key and payload are tested with values where the empty-database
  // test has "none".
  f->forecast_selected_at = 1736940600;
  f->effective_load_sha256 = std::string(64, 'a');
  f->effective_pv_sha256 = std::string(64, 'b');
  const std::string expected_key =
      "forward_plan:2025-01-15:trigger=ote_update:profile=2:profile_version=" + std::to_string(*f->profile_version) +
      ":price=-7934306134168788578:forecast_version=3:forecast_selected_at=1736940600:"
      "effective_load=" +
      std::string(64, 'a') + ":effective_pv=" + std::string(64, 'b');
  // The key has no requested_by, so jobs that differ only in who asked for them share a key. The
  // payload below does carry it.
  EXPECT_EQ(f->dedupe_key(), expected_key);

  const std::string text = json::to_canonical_string(f->to_payload());
  // The canonical form sorts its keys and writes absent fields as null instead of dropping them.
  EXPECT_EQ(text, "{\"date\":\"2025-01-15\",\"effective_load_sha256\":\"" + std::string(64, 'a') +
                      "\",\"effective_pv_sha256\":\"" + std::string(64, 'b') +
                      "\",\"forecast_fingerprint_version\":3,\"forecast_selected_at\":1736940600,"
                      "\"forecast_update\":null,\"load_update\":null,\"price_update\":-7934306134168788578,"
                      "\"profile_id\":2,\"profile_version\":" +
                      std::to_string(*f->profile_version) +
                      ",\"requested_by\":\"worker_scheduler\",\"trigger\":\"ote_update\"}");
  auto back = jf::ForwardPlanJobFingerprint::from_payload(*json::parse(text));
  ASSERT_TRUE(back) << back.error();
  // Compares whole fingerprints, so a field lost on the way through JSON would fail here.
  EXPECT_EQ(*back, *f);
}

TEST_F(JobFingerprintTest, PayloadReadingRules) {
  struct Case {
    const char* payload;
    const char* error;  // nullptr: reads
  };
  // Numbers must be written as integers and fit in int64: 1e3 is refused although it is whole, and
  // 9223372036854775808 is one past the maximum. The lowest value, -9223372036854775808, still
  // fits. Unknown keys are ignored.
  const Case cases[] = {
      {R"({"trigger":"midnight"})", "forward-plan job payload missing date"},
      {R"({"date":5,"trigger":"midnight"})", "forward-plan job payload missing date"},
      {R"({"date":"2025-01-15"})", "forward-plan job payload missing trigger"},
      {R"({"date":"2025-01-15","trigger":"midnight","price_update":1.5})",
       "forward-plan job payload field price_update must be an integer"},
      {R"({"date":"2025-01-15","trigger":"midnight","profile_id":"2"})",
       "forward-plan job payload field profile_id must be an integer"},
      {R"({"date":"2025-01-15","trigger":"midnight","forecast_selected_at":9223372036854775808})",
       "forward-plan job payload field forecast_selected_at must be an integer"},
      {R"({"date":"2025-01-15","trigger":"midnight","load_update":1e3})",
       "forward-plan job payload field load_update must be an integer"},
      {R"({"date":"2025-01-15","trigger":"midnight","effective_pv_sha256":5})",
       "forward-plan job payload field effective_pv_sha256 must be a string"},
      {R"({"date":"2025-01-15","trigger":"midnight","requested_by":7,"extra":[1],"profile_id":null})", nullptr},
      {R"({"date":"2025-01-15","trigger":"midnight","price_update":-9223372036854775808})", nullptr},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.payload);
    ASSERT_TRUE(v) << c.payload;
    auto f = jf::ForwardPlanJobFingerprint::from_payload(*v);
    if (c.error) {
      // Must stop the test here, because error() may not be read from a successful result.
      ASSERT_FALSE(f) << c.payload;
      EXPECT_EQ(f.error().to_string(), c.error) << c.payload;
    } else {
      ASSERT_TRUE(f) << c.payload << ": " << f.error();
      // One readable payload has a number as requested_by and the other has none; both fall back
      // to "unknown". A null profile_id likewise reads the same as a missing one.
      EXPECT_EQ(f->requested_by, "unknown");
      EXPECT_EQ(f->profile_id, std::nullopt);
    }
  }
  auto min = jf::ForwardPlanJobFingerprint::from_payload(
      *json::parse(R"({"date":"2025-01-15","trigger":"midnight","price_update":-9223372036854775808})"));
  // The loop only shows that this payload reads; here the value itself is checked at the edge of
  // the range.
  EXPECT_EQ(min->price_update, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(jf::option_key(-12), "-12");
  EXPECT_EQ(jf::option_key(std::nullopt), "none");
}

TEST_F(JobFingerprintTest, StoredPayloadMatchesUntilAnInputChanges) {
  create_prices();
  exec(fmt::format("INSERT INTO ote_prices VALUES ({}, 2.5)", kDayStart));
  // A different requester from the fixture's default, which must not stop the payload from
  // matching.
  auto f = compute("midnight", "soc_deviation_monitor");
  ASSERT_TRUE(f);
  // Invented values with no rows behind them in this test; the payload matches all the same.
  f->forecast_selected_at = 1736895600;
  f->effective_load_sha256 = std::string(64, 'c');
  f->effective_pv_sha256 = std::string(64, 'd');
  const std::string payload = json::to_canonical_string(f->to_payload());
  EXPECT_EQ(matches(payload), true);

  // Without the current fingerprint version a payload never matches.
  auto old = *f;
  // Tries both a missing version and an older one, with everything else still equal to the current
  // state.
  old.forecast_fingerprint_version.reset();
  EXPECT_EQ(matches(json::to_canonical_string(old.to_payload())), false);
  old.forecast_fingerprint_version = 2;
  EXPECT_EQ(matches(json::to_canonical_string(old.to_payload())), false);

  exec(fmt::format("UPDATE ote_prices SET price_czk_kwh = 2.75 WHERE timestamp = {}", kDayStart));
  EXPECT_EQ(matches(payload), false);
  // Putting the old price back makes the payload match again: the comparison looks at the content,
  // not at whether a write took place.
  exec(fmt::format("UPDATE ote_prices SET price_czk_kwh = 2.5 WHERE timestamp = {}", kDayStart));
  EXPECT_EQ(matches(payload), true);
  // The price has been restored, so only the switch from profile 2 to profile 3 can cause the
  // mismatch.
  exec("UPDATE profiles SET active = 0 WHERE id = 2");
  exec("UPDATE profiles SET active = 1 WHERE id = 3");
  EXPECT_EQ(matches(payload), false);
}

TEST_F(JobFingerprintTest, BadStoredPayloadsAreErrors) {
  auto r = matches("{not json");
  ASSERT_FALSE(r);
  // Only the outermost context is compared, which leaves the JSON parser's own wording free to
  // differ.
  EXPECT_EQ(r.error().context.front(), "invalid forward-plan job payload JSON");

  r = matches(R"({"trigger":"midnight"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "forward-plan job payload missing date");

  // An impossible day, another notation, a missing day and a trailing character. The version is
  // current, so the payload can't be turned down for that before its date is read.
  for (const char* date : {"2025-02-30", "15.1.2025", "2025-01", "2025-01-15x"}) {
    r = matches(fmt::format(R"({{"date":"{}","trigger":"midnight","forecast_fingerprint_version":3}})", date));
    ASSERT_FALSE(r) << date;
    EXPECT_EQ(r.error().context.front(), fmt::format("invalid forward-plan job date \"{}\"", date));
  }
  // February 29 exists in 2024, so the calendar check must let it through.
  EXPECT_EQ(jf::parse_plan_date("2024-02-29"), (year_month_day{year(2024), month(2), day(29)}));
}

TEST_F(JobFingerprintTest, ColumnExistsIsExactAndFalseForMissingTables) {
  auto r = conn_->call_sync([](SQLite::Database& db) {
    // Dereferencing each result expects success, so a missing table has to answer false and not
    // fail. The second name differs only in case and must not match, although SQL itself would
    // accept it.
    return std::vector<bool>{*jf::column_exists(db, "profiles", "deleted_at"),
                             *jf::column_exists(db, "profiles", "Deleted_At"),
                             *jf::column_exists(db, "no_such_table", "id")};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<bool>{true, false, false}));
}

}  // namespace
