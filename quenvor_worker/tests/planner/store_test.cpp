// The planner-state store on a real, migrated node database.
#include "quenvor_worker/planner/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "planner_fixtures.hpp"
#include "quenvor_persistence/migrations.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quenvor_base::json;
namespace service = quenvor_worker::planner::service;
namespace store = quenvor_worker::planner::store;
using Invalid = store::PlannerStateInvalid;
using IKind = store::PlannerStateInvalid::Kind;
using quenvor_base::time::UtcTime;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2024-03-01T10:00:00Z
const UtcTime kT = quenvor_base::time::from_unix_seconds(1'709'287'200);
// The same digest goes into the record, its plan and the identity that the tests load with. These
// must agree, because a differing digest is refused as ProfileMismatch.
const std::string kStoreDigest = planner_fixtures::kProfileHash;
// Load and PV use different digits, so a store that swapped the two columns would fail the
// whole-record comparisons.
const std::string kLoadDigest(64, '1');
const std::string kPvDigest(64, '2');

// Builds the valid baseline that the tests store as it is or spoil in one respect. Its parts must
// stay consistent with each other: the digest is repeated in the plan, and the backend and "sig-1"
// are repeated in the diagnostics. Breaking a pair here would make the round trips fail and could
// hide the reason a refusal case is meant to show.
store::PlannerStateRecord record() {
  const auto s = planner_fixtures::site_snapshot(4);
  store::PlannerStateRecord r;
  r.profile_id = 7;
  r.profile_version = 2;
  r.profile_sha256 = kStoreDigest;
  r.structural_signature = "sig-1";
  r.planner_backend = "highs_parametric";
  auto& p = r.advisory_plan;
  p.profile_sha256 = kStoreDigest;
  p.horizon = s.horizon;
  p.user_intent = s.user_intent;
  p.system_modes.assign(4, quenvor_types::schedule::OperationMode::self_use());
  p.revision = 1'709'287'000;
  p.source = "highs_parametric";
  // The loaded plan must still carry the 700 ms although the column holds 1709287200, so the
  // fraction has to survive in the plan's JSON.
  p.created_at = kT + milliseconds(700);  // stored as whole seconds in the column
  p.expires_at = kT + seconds(3600);
  p.objective.total_czk = 12.5f;
  // In order: backend, signature, solve milliseconds, objective, topology build count and warm
  // start. The first two must equal the record's own columns.
  r.diagnostics = {"highs_parametric", "sig-1", 42, 12.5, 2, true};
  r.lineage.forecast_fingerprint_version = 3;
  r.lineage.forecast_selected_at = kT - seconds(30);
  r.lineage.effective_load_sha256 = kLoadDigest;
  r.lineage.effective_pv_sha256 = kPvDigest;
  r.lineage.source_plan_id = "plan-1";
  r.lineage.source_job_id = "job-1";
  // Must lie between the plan's creation at kT + 0.7 s and its expiry at kT + 3600 s. Even kT
  // itself would be refused, being 0.7 s too early.
  r.updated_at = kT + seconds(60);
  return r;
}

service::ProfileIdentity stored_identity() { return {7, 2, kStoreDigest}; }

// Runs the store against a migrated database file in a temporary directory. GoogleTest builds a
// new fixture object for each test, so no rows carry over between tests.
class PlannerStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use conn_ without
  // checking it.
  void SetUp() override {
    auto conn = quenvor_persistence::migrations::init_db_at_path(dir_ / "chat.db");
    ASSERT_TRUE(conn) << conn.error().to_string();
    conn_ = *conn;
  }
  void TearDown() override { conn_.reset(); }

  // The default clock, kT + 120 s, is after the plan's creation and before its expiry, so an
  // untouched record loads as valid. A database error is recorded as a test failure and a default
  // value is returned, which lets the caller carry on to its own comparison.
  store::PlannerStateLoad load(const service::ProfileIdentity& id = stored_identity(),
                               UtcTime now = kT + seconds(120)) {
    auto r = conn_->call_sync([&](SQLite::Database& db) { return store::load_planner_state(db, id, now); });
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : store::PlannerStateLoad{};
  }
  // Returns the result instead of asserting on it, because some tests expect the write to be
  // refused.
  quenvor_base::db::DbResult<void> persist(const store::PlannerStateRecord& rec) {
    return conn_->call_sync([&](SQLite::Database& db) { return store::persist_planner_state(db, rec); });
  }
  // ASSERT_TRUE leaves only this helper when the SQL fails. The calling test is marked as failed
  // but keeps running.
  void exec(const std::string& sql) {
    auto r = conn_->call_sync([&](SQLite::Database& db) { db.exec(sql); });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  static store::PlannerStateLoad invalid(IKind kind) { return {store::PlannerStateLoad::Invalid{{kind, {}}}}; }
  static store::PlannerStateLoad valid(store::PlannerStateRecord r) {
    return {store::PlannerStateLoad::Valid{std::move(r)}};
  }

  // Declared before conn_, so it is destroyed after it and the directory object outlives the
  // connection.
  quenvor_test::TempDir dir_;
  std::shared_ptr<quenvor_base::db::Connection> conn_;
};

TEST_F(PlannerStoreTest, RoundTripHealthyThenDegraded) {
  // An empty table is reported as Missing, which is distinct from an Invalid row and from a
  // database error.
  EXPECT_EQ(load(), store::PlannerStateLoad{store::PlannerStateLoad::Missing{}});

  const auto healthy = record();
  ASSERT_TRUE(persist(healthy));
  EXPECT_EQ(load(), valid(healthy));

  // The degraded write keeps the plan and changes health and updated_at.
  auto degraded = healthy;
  // The failed revision, 99, is unrelated to the plan's own revision, and the record is still
  // accepted.
  degraded.health = store::PlannerStateHealth::degraded(service::PlannerFailureReason::solver("no basis"), 99);
  degraded.updated_at = kT + seconds(90);
  ASSERT_TRUE(persist(degraded));
  EXPECT_EQ(load(), valid(degraded));

  // Reads the raw columns, because a comparison through load would not notice a change in the
  // stored format.
  auto columns = conn_->call_sync([](SQLite::Database& db) {
    // COUNT(*) turns this into an aggregate query with a single result row. SQLite allows the
    // plain columns beside it, and they are well defined as long as the table holds one row.
    SQLite::Statement q(db,
                        "SELECT health_json, health_status, diagnostics_json, created_at, expires_at, updated_at, "
                        "COUNT(*) FROM planner_state");
    q.executeStep();
    return std::vector<std::string>{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                                    q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                                    q.getColumn(6).getString()};
  });
  ASSERT_TRUE(columns);
  // The times are whole Unix seconds: creation at kT + 0.7 s is cut to 1709287200, expiry is 3600
  // s later and the update 90 s later. The final "1" shows that the second write replaced the row
  // instead of adding one.
  EXPECT_EQ(
      *columns,
      (std::vector<std::string>{
          R"({"status":"degraded","reason":{"Solver":"no basis"},"failed_revision":99})", "degraded",
          R"({"backend":"highs_parametric","structural_signature":"sig-1","solve_milliseconds":42,"objective":12.5,"topology_build_count":2,"warm_start":true})",
          "1709287200", "1709290800", "1709287290", "1"}));

  // A record without profile id and version, and without a source plan.
  auto anonymous = healthy;
  // Id and version have to be cleared together, since a record with just one of them is refused as
  // InconsistentIdentity.
  anonymous.profile_id.reset();
  anonymous.profile_version.reset();
  anonymous.lineage.source_plan_id.reset();
  ASSERT_TRUE(persist(anonymous));
  EXPECT_EQ(load({std::nullopt, std::nullopt, kStoreDigest}), valid(anonymous));
}

// Stores a good record, damages it with SQL or loads it with another identity or clock, and
// expects one particular kind of refusal. The kinds also pin the order of the checks: where both
// the identity and the plan JSON are wrong, ProfileMismatch wins.
TEST_F(PlannerStoreTest, LoadRefusesInconsistentRows) {
  struct Case {
    std::string name;
    std::string sql;  // applied to a freshly stored record
    service::ProfileIdentity expected;
    // The clock passed to load, which decides the expiry and future-creation cases.
    UtcTime now;
    store::PlannerStateLoad result;
  };
  const UtcTime now = kT + seconds(120);
  // No WHERE clause is needed, because the table holds a single row when the case's SQL runs.
  const std::string set = "UPDATE planner_state SET ";
  // The last two cases fix the time limits. A plan is already expired when now equals its expiry,
  // kT + 3600 s. At now = kT it counts as created in the future by 0.7 s, so the check uses the
  // plan's exact time; the column's whole second would equal now and pass.
  const Case cases[] = {
      {"text profile id", set + "profile_id = 'seven'", stored_identity(), now, invalid(IKind::MalformedColumn)},
      {"real revision", set + "revision = 1.5", stored_identity(), now, invalid(IKind::MalformedColumn)},
      {"identity before json",
       set + "advisory_plan_json = '{\"x\":1}'",
       {std::nullopt, std::nullopt, kStoreDigest},
       now,
       invalid(IKind::ProfileMismatch)},
      {"other digest", "", {7, 2, std::string(64, 'b')}, now, invalid(IKind::ProfileMismatch)},
      {"other version", "", {7, 3, kStoreDigest}, now, invalid(IKind::ProfileMismatch)},
      {"broken plan json", set + "advisory_plan_json = '{\"x\":1}'", stored_identity(), now,
       invalid(IKind::MalformedJson)},
      {"broken diagnostics", set + "diagnostics_json = '{\"backend\":\"b\"}'", stored_identity(), now,
       invalid(IKind::MalformedJson)},
      {"status without health",
       set + "health_json = '{\"status\":\"degraded\",\"reason\":\"Timeout\",\"failed_revision\":1}'",
       stored_identity(), now, invalid(IKind::InconsistentIdentity)},
      {"created a second off", set + "created_at = created_at + 1", stored_identity(), now,
       invalid(IKind::InconsistentTimestamps)},
      {"revision differs", set + "revision = revision + 1", stored_identity(), now,
       invalid(IKind::InconsistentRevision)},
      {"upper-case pv digest", set + "effective_pv_sha256 = upper('" + std::string(64, 'a') + "')", stored_identity(),
       now, invalid(IKind::MissingLineage)},
      {"backend differs from diagnostics", set + "planner_backend = 'good_lp_highs'", stored_identity(), now,
       invalid(IKind::InconsistentSignature)},
      {"expires now", "", stored_identity(), kT + seconds(3600), invalid(IKind::Expired)},
      {"created after now", "", stored_identity(), kT, invalid(IKind::FutureCreated)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the row damaged by the previous case, so the next record is written to an empty
    // table.
    exec("DELETE FROM planner_state");
    ASSERT_TRUE(persist(record()));
    // With empty SQL the stored row stays intact, and the refusal comes from the expected identity
    // or the clock alone.
    if (!c.sql.empty()) exec(c.sql);
    EXPECT_EQ(load(c.expected, c.now), c.result);
  }
  // Created exactly now is accepted.
  exec("DELETE FROM planner_state");
  ASSERT_TRUE(persist(record()));
  // The record's updated_at, kT + 60 s, is later than this clock, yet the load succeeds: only the
  // creation time is held against now.
  EXPECT_EQ(load(stored_identity(), kT + milliseconds(700)), valid(record()));
}

// JSON has no NaN, so the objective is written as null, and null is not accepted as a number when
// read back. A successful persist therefore does not guarantee a loadable row.
TEST_F(PlannerStoreTest, NonFiniteObjectiveIsStoredAsNullAndThenRefused) {
  auto rec = record();
  rec.diagnostics.objective = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(persist(rec));
  // Checks the stored text directly, since a NaN never compares equal to itself and a record
  // comparison could not be relied on.
  auto text = conn_->call_sync(
      [](SQLite::Database& db) { return db.execAndGet("SELECT diagnostics_json FROM planner_state").getString(); });
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"objective\":null"), std::string::npos);
  EXPECT_EQ(load(), invalid(IKind::MalformedJson));
}

// Persist validates before it writes, so a refused record must leave the earlier row as it was.
TEST_F(PlannerStoreTest, PersistRefusesInconsistentRecordsAndKeepsTheRow) {
  ASSERT_TRUE(persist(record()));
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(store::PlannerStateRecord&);
    std::string message;
  };
  // Persist takes no clock and judges expiry by the record's own updated_at, so an update at
  // exactly the expiry time is refused as Expired. The messages are compared in full, including
  // the quoted detail of InvalidAdvisory.
  const Case cases[] = {
      {"expired at its own update", [](store::PlannerStateRecord& r) { r.updated_at = *r.advisory_plan.expires_at; },
       "invalid planner state: Expired"},
      {"upper-case pv digest",
       [](store::PlannerStateRecord& r) { r.lineage.effective_pv_sha256 = std::string(64, 'A'); },
       "invalid planner state: MissingLineage"},
      {"only a profile id", [](store::PlannerStateRecord& r) { r.profile_version.reset(); },
       "invalid planner state: InconsistentIdentity"},
      {"63-character digest",
       [](store::PlannerStateRecord& r) {
         // Both digests are shortened together, so they still agree and the length rule is what
         // refuses the record.
         r.profile_sha256 = std::string(63, 'a');
         r.advisory_plan.profile_sha256 = r.profile_sha256;
       },
       "invalid planner state: InvalidAdvisory(\"profile_sha256 must be a 64-character lowercase SHA-256 hex "
       "digest\")"},
      {"updated before created", [](store::PlannerStateRecord& r) { r.updated_at = kT; },
       "invalid planner state: InconsistentTimestamps"},
      {"empty signature", [](store::PlannerStateRecord& r) { r.structural_signature.clear(); },
       "invalid planner state: InconsistentSignature"},
      {"fingerprint version 2", [](store::PlannerStateRecord& r) { r.lineage.forecast_fingerprint_version = 2; },
       "invalid planner state: UnsupportedFingerprintVersion"},
      {"no job id", [](store::PlannerStateRecord& r) { r.lineage.source_job_id.clear(); },
       "invalid planner state: MissingLineage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = record();
    rec.advisory_plan.revision += 1;  // would be visible if anything were written
    c.change(rec);
    auto r = persist(rec);
    // Must be fatal, because the next line reads the error, which exists only when the write was
    // refused.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(load(), valid(record()));
  }
}

// A table without the schema's checks, as an older or foreign database might hold.
TEST(PlannerStoreLooseTableTest, FingerprintVersionOutsideAByteIsReadAsZero) {
  const quenvor_test::TempDir dir;
  const fs::path path = dir / "loose.db";
  {
    // The inner block closes the database before the temporary directory object is destroyed.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Without CHECK constraints this table accepts a version of 300. It still needs the columns
    // that persist and load use.
    db.exec(
        "CREATE TABLE planner_state (singleton INTEGER PRIMARY KEY, profile_id INTEGER, profile_version INTEGER, "
        "profile_sha256 TEXT, structural_signature TEXT, planner_backend TEXT, advisory_plan_json TEXT, "
        "diagnostics_json TEXT, health_json TEXT, health_status TEXT, created_at INTEGER, expires_at INTEGER, "
        "revision INTEGER, updated_at INTEGER, forecast_fingerprint_version INTEGER, forecast_selected_at INTEGER, "
        "effective_load_sha256 TEXT, effective_pv_sha256 TEXT, source_plan_id TEXT, source_job_id TEXT)");
    ASSERT_TRUE(store::persist_planner_state(db, record()));
    // 300 is above 255, the largest value of a byte. The load must answer with an unsupported
    // version, neither failing nor calling the column malformed.
    db.exec("UPDATE planner_state SET forecast_fingerprint_version = 300");
    auto r = store::load_planner_state(db, stored_identity(), kT + seconds(120));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r,
              (store::PlannerStateLoad{store::PlannerStateLoad::Invalid{{IKind::UnsupportedFingerprintVersion, {}}}}));
  }
}

// Pins the JSON forms without a database. Rows already stored depend on these names and shapes, so
// a change here means that old rows may no longer load.
TEST(PlannerStoreJsonTest, HealthAndDiagnosticsForms) {
  using H = store::PlannerStateHealth;
  EXPECT_EQ(json::to_string(H::healthy()), R"({"status":"healthy"})");
  EXPECT_EQ(json::to_string(H::degraded(service::PlannerFailureReason::timeout(), 4)),
            R"({"status":"degraded","reason":"Timeout","failed_revision":4})");
  // Reading ignores unknown keys and accepts the keys in any order, even with the status after the
  // fields that belong to it.
  const std::pair<std::string, H> reads[] = {
      {R"({"extra":1,"status":"healthy"})", H::healthy()},
      {R"({"failed_revision":4,"reason":{"Solver":"x"},"status":"degraded","other":true})",
       H::degraded(service::PlannerFailureReason::solver("x"), 4)},
  };
  for (const auto& [text, health] : reads) {
    auto r = json::from_str<H>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, health);
  }
  auto unknown = json::from_str<H>(R"({"status":"sick"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown variant `sick`, expected `healthy` or `degraded`");
  // A degraded status needs its failed revision; there is no default for it.
  auto missing = json::from_str<H>(R"({"status":"degraded","reason":"Timeout"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `failed_revision`");

  // Diagnostics can also be read from an array, matched by position, so reordering the struct's
  // fields would change its meaning.
  auto positional = json::from_str<store::StoredPlannerDiagnostics>(R"(["b","s",1,2.5,3,false])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (store::StoredPlannerDiagnostics{"b", "s", 1, 2.5, 3, false}));
  // Four fields are absent, but the error names just the first of them in field order.
  auto short_object = json::from_str<store::StoredPlannerDiagnostics>(R"({"backend":"b","structural_signature":"s"})");
  ASSERT_FALSE(short_object);
  EXPECT_EQ(short_object.error().message, "missing field `solve_milliseconds`");

  // The detail is printed in quotes with inner quotes escaped, while a kind such as
  // ProfileMismatch prints its bare name.
  EXPECT_EQ((Invalid{IKind::InvalidAdvisory, "bad \"x\""}).to_string(), R"(InvalidAdvisory("bad \"x\""))");
  EXPECT_EQ((Invalid{IKind::ProfileMismatch, {}}).to_string(), "ProfileMismatch");
}

}  // namespace
