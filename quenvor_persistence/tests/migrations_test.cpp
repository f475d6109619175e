/*
 * Runs the SQLite schema migrations against real database files in a temporary directory. A test
 * first puts the directory in a starting state: no file, an older schema without bookkeeping rows,
 * a damaged page, or planted backup names. It then opens the database through the migration entry
 * points, or calls one of their helpers directly, and inspects what is left on disk: the
 * schema_migrations rows, the tables, the data and the backup files beside the database. Raw
 * connections used for preparation sit in inner blocks or helper functions, so they are closed
 * before the open under test starts.
 */
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace mig = quenvor_persistence::migrations;
using quenvor_base::db::Connection;

namespace {

// Zero-pads to three digits, so 7 becomes "007" and 31 becomes "031". With equal widths, text
// order equals numeric order, which the sets and the ORDER BY version query here depend on.
std::string v3(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", v);
  return buf;
}

// Level 0 gives an empty set; level 3 gives "001", "002", "003". Tests compare this with the
// versions that the code under test reports.
std::set<std::string> versions_up_to(int level) {
  std::set<std::string> out;
  for (int v = 1; v <= level; ++v) out.insert(v3(v));
  return out;
}

// GoogleTest builds a new fixture object for each test, so tests share no database. Loops inside a
// test do share the directory and have to clear it themselves between passes.
class MigrationsTest : public ::testing::Test {
 protected:
  // Sets the path but creates no file; whether a database exists before the open is up to the
  // test.
  void SetUp() override { db_path_ = dir_ / "chat.db"; }

  // Builds a database the way an older node did: the first `level` migrations, no bookkeeping.
  void make_legacy(int level) {
    // OPEN_CREATE is needed because the library opens read-only by default. With level 0 no
    // migration runs, which leaves a database without tables. The connection closes on return, so
    // the caller can open the file at once.
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("PRAGMA synchronous = OFF");  // durability is not under test here
    apply_raw(raw, 1, level);
  }
  static void apply_raw(SQLite::Database& raw, int from, int to) {
    for (int v = from; v <= to; ++v) raw.exec(std::string(mig::migration_list()[v - 1].sql));
  }

  // Matches ".bak" anywhere in the name, so temporary copies such as
  // "chat.db.pre-031.bak.tmp-12-34" are returned too. An empty result therefore also proves that
  // no partial copy was left behind.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".bak") != std::string::npos) out.push_back(name);
    }
    // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // A failed open is reported here and yields null, so callers assert on the pointer before they
  // dereference it.
  std::shared_ptr<Connection> init_ok() {
    auto conn = mig::init_db_at_path(db_path_);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
    return conn ? *conn : nullptr;
  }

  // Returns (version, applied_at) pairs in version order, so index i holds version i + 1 once the
  // record is complete. A failed query makes value() throw, which fails the test.
  static std::vector<std::pair<std::string, std::string>> recorded(Connection& conn) {
    return conn
        .call_sync([](SQLite::Database& db) {
          std::vector<std::pair<std::string, std::string>> rows;
          SQLite::Statement q(db, "SELECT version, applied_at FROM schema_migrations ORDER BY version");
          while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
          return rows;
        })
        .value();
  }

  static std::vector<std::string> columns(Connection& conn, const std::string& table) {
    return conn
        .call_sync([&](SQLite::Database& db) {
          std::vector<std::string> names;
          SQLite::Statement q(db, "PRAGMA table_info(" + table + ")");
          while (q.executeStep()) names.push_back(q.getColumn(1).getString());
          return names;
        })
        .value();
  }

  static std::int64_t scalar(Connection& conn, const std::string& sql) {
    return conn.call_sync([&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); }).value();
  }

  quenvor_test::TempDir dir_;
  fs::path db_path_;
};

// apply_raw indexes the list by version number, so a gap or a swapped pair would make the older
// databases built here wrong as well. A new migration changes this count and the other places that
// expect 31.
TEST_F(MigrationsTest, ListHasThirtyOneVersionsInOrder) {
  const auto list = mig::migration_list();
  ASSERT_EQ(list.size(), 31u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].version, v3(int(i) + 1));
}

TEST_F(MigrationsTest, FreshDataDirectoryIsCreatedAndFullyMigrated) {
  // Neither "a" nor "a/b" exists yet, so the open has to create more than one directory level.
  // init_db takes the directory and puts chat.db in it, while init_db_at_path takes the file
  // itself.
  const fs::path data_dir = dir_ / "a" / "b";
  auto opened = mig::init_db(data_dir);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Connection& conn = **opened;
  EXPECT_TRUE(fs::exists(data_dir / "chat.db"));
  EXPECT_TRUE(backups().empty());

  const auto rows = recorded(conn);
  ASSERT_EQ(rows.size(), 31u);
  // The fraction may be missing or have exactly 3, 6 or 9 digits, and the offset must be written
  // "+00:00". So "2024-05-01T10:00:00.123+00:00" matches, but the same time ending in "Z" or with
  // two fraction digits does not.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, v3(int(i) + 1));
    EXPECT_TRUE(std::regex_match(rows[i].second, rfc3339)) << rows[i].second;
  }
  // SQLite keeps this setting per connection and not in the file, so it has to be read from the
  // connection that the open returned.
  EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), 1);

  // Seeded presets, stored exactly.
  auto profiles = conn.call_sync([](SQLite::Database& db) {
    std::vector<std::string> out;
    // In SQL, joining NULL with || makes the whole result NULL, so the two columns that are NULL
    // in the presets go through COALESCE. Without it the row would lose its text and the
    // comparison would say nothing about the other columns.
    SQLite::Statement q(db,
                        "SELECT id || '|' || name || '|' || source || '|' || is_preset || '|' || active"
                        " || '|' || goal || '|' || COALESCE(components, 'NULL') || '|' || notes"
                        " || '|' || cloudy_threshold_kwh || '|' || COALESCE(deleted_at, 'NULL')"
                        " FROM profiles ORDER BY id");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
  ASSERT_TRUE(profiles.has_value());
  const std::vector<std::string> expected = {
      R"(1|Conservative|preset|1|0|{"primary":"minimize_grid_import","secondary":"maximize_self_consumption"}|NULL|Minimize grid dependency, prioritize self-consumption over arbitrage|10.0|NULL)",
      R"(2|Balanced|preset|1|1|{"primary":"balanced_savings","secondary":"backup_readiness"}|NULL|Balance spot arbitrage with backup reserve (default active profile)|10.0|NULL)",
      R"(3|Peak Earner|preset|1|0|{"primary":"maximize_arbitrage","secondary":"minimize_cycles"}|NULL|Aggressive spot trading, full battery cycling on high spreads|10.0|NULL)",
      R"(4|Export Block Daytime|preset|1|0|{"primary":"export_blocking","secondary":"minimize_grid_import"}|NULL|Reduce site-2 import by prioritizing discharge during peak site-2 demand|10.0|NULL)",
      R"(5|Morning Feed-in Priority|preset|1|0|{"primary":"maximize_feedin","secondary":"balanced_savings"}|NULL|Optimize for feed-in tariff windows (morning solar export bonus)|10.0|NULL)",
      R"(6|Backup Reserve|preset|1|0|{"primary":"backup_readiness","secondary":"minimize_grid_import"}|NULL|Maintain high SOC for grid outage resilience, minimal cycling|10.0|NULL)",
  };
  EXPECT_EQ(*profiles, expected);
  // created_at is left out of the exact strings above and checked only against a lower bound. The
  // count reaches 6 only if each preset passes it.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM profiles WHERE created_at > 1700000000"), 6);
  // The count is 1 only when the row exists and its values match, so one number checks both the
  // seeding and the defaults.
  EXPECT_EQ(
      scalar(conn, "SELECT COUNT(*) FROM execution_mode WHERE id = 1 AND mode = 'dry_run' AND set_by = 'migration'"),
      1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM emergency_stop WHERE id = 1 AND engaged = 0 AND set_by = 'migration'"),
            1);

  // Every table of the list, plus the bookkeeping table.
  auto tables = conn.call_sync([](SQLite::Database& db) {
    std::set<std::string> out;
    // The name filter leaves out tables that SQLite keeps for itself, such as sqlite_sequence.
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
  });
  const std::set<std::string> expected_tables = {"sessions",
                                                 "messages",
                                                 "installation_config",
                                                 "site2_tracking_intervals",
                                                 "execution_mode",
                                                 "dry_run_log",
                                                 "profiles",
                                                 "simulation_runs",
                                                 "simulation_results",
                                                 "forward_plans",
                                                 "forward_plan_blocks",
                                                 "forward_plan_insights",
                                                 "autotune_sessions",
                                                 "autotune_iterations",
                                                 "historical_plant_data",
                                                 "worker_jobs",
                                                 "agent_memory",
                                                 "audit_log",
                                                 "emergency_stop",
                                                 "app_state",
                                                 "forecast_models",
                                                 "forecast_trials",
                                                 "forecast_predictions",
                                                 "forward_plan_forecast_inputs",
                                                 "planner_state",
                                                 "proposals",
                                                 "managed_profile_intents",
                                                 "managed_profile_events",
                                                 "managed_profile_rejections",
                                                 "managed_profile_event_acks",
                                                 "managed_profile_state",
                                                 "schema_migrations"};
  // Set equality fails in both directions: on a missing table and on an extra one, such as a
  // "_new" table left over from a rebuild.
  EXPECT_EQ(tables.value(), expected_tables);

  // Column order the worker's writers rely on.
  EXPECT_EQ(columns(conn, "forward_plans"),
            (std::vector<std::string>{"id", "triggered_by", "plan_date", "horizon_hours", "is_draft", "is_cloudy_day",
                                      "solar_kwh_forecast", "created_at", "reviewed_at", "actual_solar_kwh",
                                      "actual_import_cost_czk", "actual_export_rev_czk", "plan_accuracy_pct",
                                      "activation_eligible"}));
  // A column added or moved by a rebuild shows up here. An INSERT without a column list fills
  // columns by position, so a changed order could put values in the wrong columns without an
  // error.
  EXPECT_EQ(
      columns(conn, "forward_plan_blocks"),
      (std::vector<std::string>{"plan_id", "slot", "block_type", "confidence", "source", "soc_target",
                                "actual_soc_start", "actual_soc_end", "actual_net_cost_czk", "device_dispatch_json"}));
  EXPECT_EQ(columns(conn, "worker_jobs"),
            (std::vector<std::string>{"id", "job_type", "dedupe_key", "payload", "status", "created_at", "requested_at",
                                      "attempts", "started_at", "finished_at", "error", "result"}));
  EXPECT_EQ(columns(conn, "site2_tracking_intervals").size(), 12u);
  // A SQLite trigger handles one kind of event, so refusing both UPDATE and DELETE on
  // managed_profile_events takes two.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 2);
  // The prefix leaves out the indexes that SQLite creates itself for PRIMARY KEY and UNIQUE, which
  // are named sqlite_autoindex_*.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 36);
}

TEST_F(MigrationsTest, UpToDateDatabaseIsLeftAloneWithForeignKeysOn) {
  { ASSERT_TRUE(init_ok()); }
  // The first connection ended with its block, so this opens a complete database from disk. With
  // nothing pending, no backup may appear and the record must stay at 31 rows.
  auto conn = init_ok();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(recorded(*conn).size(), 31u);
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), 1);
}

// Which level each shape of an older database is recognised at.
TEST_F(MigrationsTest, LegacyDetectionFindsTheLevelOfEveryShape) {
  for (int built = 0; built <= 31; ++built) {
    SCOPED_TRACE("built up to " + std::to_string(built));
    // Removing a file that does not exist is no error, so the first pass needs no special case.
    fs::remove(db_path_);
    make_legacy(built);
    // 018 creates worker_jobs, which is the level-19 probe; nothing past 023 has a probe.
    const int expected = built == 18 ? 19 : std::min(built, 23);
    // Opened read-only, the library's default, so detection has to work without writing to the
    // database.
    SQLite::Database raw(db_path_.string());
    EXPECT_EQ(mig::legacy_applied_versions(raw), versions_up_to(expected));
    auto pending = mig::first_pending_migration(raw);
    ASSERT_TRUE(pending.has_value());
    // The result holds an optional version. Detection stops at 23 while the list runs to 31, so
    // one is pending in each pass; if it were absent, "none" would appear in the failure text.
    EXPECT_EQ(pending->value_or("none"), v3(expected + 1));
  }
}

TEST_F(MigrationsTest, LegacyRecordedLevelCountsWhenHigherAndIsCapped) {
  // `recorded` is the level an old schema_version table claims, `shape_built` the level the tables
  // really have, and `expected` the level that must be detected.
  struct Case {
    int recorded;
    int shape_built;
    int expected;
  };
  // The higher of the two levels wins: with 5 recorded and shape 8 the result is 8, with 12
  // recorded and shape 8 it is 12. A record of 40 is cut to 31, the end of the list, and a record
  // of 0 leaves the shape's 3 standing.
  for (const Case c : {Case{5, 8, 8}, Case{12, 8, 12}, Case{40, 0, 31}, Case{0, 3, 3}}) {
    SCOPED_TRACE(std::to_string(c.recorded) + "/" + std::to_string(c.shape_built));
    fs::remove(db_path_);
    make_legacy(c.shape_built);
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TABLE schema_version (version INTEGER)");
    // Two rows are inserted so that the highest has to be found. Taking the row with 1 in the case
    // 12/8 would give 8 instead of 12.
    raw.exec("INSERT INTO schema_version VALUES (1), (" + std::to_string(c.recorded) + ")");
    EXPECT_EQ(mig::legacy_applied_versions(raw), versions_up_to(c.expected));
  }
}

TEST_F(MigrationsTest, ProbesNeverFailAndRejectOddNames) {
  SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // One column has a plain name and the other needs quotes, so the checks below can tell "absent"
  // from "present but not accepted".
  raw.exec("CREATE TABLE t (a_1 INTEGER, \"b-c\" TEXT)");
  EXPECT_TRUE(mig::table_exists(raw, "t"));
  EXPECT_FALSE(mig::table_exists(raw, "missing"));
  EXPECT_TRUE(mig::has_column(raw, "t", "a_1"));
  // has_column compares case exactly, although SQLite itself treats a_1 and A_1 as the same
  // column.
  EXPECT_FALSE(mig::has_column(raw, "t", "A_1"));
  // The column exists, yet the answer is false: a name with a hyphen is refused, and a caller
  // cannot tell that from a missing column.
  EXPECT_FALSE(mig::has_column(raw, "t", "b-c"));
  EXPECT_FALSE(mig::has_column(raw, "t); DROP TABLE t; --", "a_1"));
  EXPECT_FALSE(mig::has_column(raw, "missing", "a_1"));
  // Had the table argument two calls above been run as SQL, t would now be gone.
  EXPECT_TRUE(mig::table_exists(raw, "t"));
  EXPECT_TRUE(mig::table_sql_contains(raw, "t", "a_1 INTEGER"));
  // SQLite stores the CREATE statement as it was written, and the search in that text is
  // case-sensitive.
  EXPECT_FALSE(mig::table_sql_contains(raw, "t", "a_1 integer"));
  EXPECT_FALSE(mig::table_sql_contains(raw, "missing", "a"));
  // Tables that no migration creates do not raise the detected level.
  EXPECT_TRUE(mig::legacy_applied_versions(raw).empty());
}

TEST_F(MigrationsTest, LegacyDatabaseIsBackedUpThenRecordedAndCompleted) {
  make_legacy(23);
  auto conn = init_ok();
  ASSERT_TRUE(conn);
  // The backup is named after the first version still to run, not the last one present: shape 23
  // gives "pre-024".
  EXPECT_EQ(backups(), std::vector<std::string>{"chat.db.pre-024.bak"});

  const auto rows = recorded(*conn);
  ASSERT_EQ(rows.size(), 31u);
  std::set<std::string> legacy_stamps;
  // Rows come in version order, so indexes 0 to 22 are versions 001 to 023. One distinct stamp
  // means they were recorded together, while the rest ran as real migrations.
  for (int i = 0; i < 23; ++i) legacy_stamps.insert(rows[i].second);
  EXPECT_EQ(legacy_stamps.size(), 1u) << "versions 001 to 023 share one timestamp";
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'managed_profile_state'"), 1);

  // The backup is the database as it was before migrating.
  SQLite::Database backup((dir_ / "chat.db.pre-024.bak").string());
  // These three checks place the copy in time: the older schema is there, but neither the pending
  // migrations nor the bookkeeping table had been written yet.
  EXPECT_TRUE(mig::table_exists(backup, "app_state"));
  EXPECT_FALSE(mig::table_exists(backup, "forecast_models"));
  EXPECT_FALSE(mig::table_exists(backup, "schema_migrations"));
}

TEST_F(MigrationsTest, SchemaVersionAboveTheListRecordsEverythingAndRunsNothing) {
  {
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version VALUES (40)");
  }
  auto conn = init_ok();
  ASSERT_TRUE(conn);
  // A backup is tied to pending work. Level 40 is cut to 31, so nothing is pending and no copy is
  // made.
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(recorded(*conn).size(), 31u);
  // profiles was never created although its migration is recorded, which shows that the recorded
  // versions were not run.
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'profiles'"), 0);
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), 1);
}

TEST_F(MigrationsTest, EmptyBookkeepingTableMeansVersionOnePendingThenLegacyIsRecorded) {
  make_legacy(10);
  {
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE);
    // The table's presence alone changes the answer: first_pending_migration finds no rows and
    // says "001", although the tables show level 10.
    raw.exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
    auto pending = mig::first_pending_migration(raw);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->value_or("none"), "001");
  }
  auto conn = init_ok();
  ASSERT_TRUE(conn);
  // The name follows the pending version found before the open repaired the record, so it is
  // "pre-001" and not "pre-011".
  EXPECT_EQ(backups(), std::vector<std::string>{"chat.db.pre-001.bak"});
  const auto rows = recorded(*conn);
  ASSERT_EQ(rows.size(), 31u);
  EXPECT_EQ(rows[0].second, rows[9].second);  // 001 to 010 recorded together
  // The same six presets as on a fresh database, so none was seeded twice.
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM profiles"), 6);
}

TEST_F(MigrationsTest, RebuildsKeepExistingRows) {
  // Rows written by an older node before the rebuilds of 013 and 016.
  {
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    apply_raw(raw, 1, 12);
    // The values go in by position, so they must fit the tables as they stand after 012: nine
    // columns in each. The finished forward_plans has fourteen and forward_plan_blocks ten, so the
    // rebuilds and later changes must carry these nine and fill in the rest.
    raw.exec(
        "INSERT INTO forward_plans VALUES ('p1', 'manual', '2024-05-01', 24, 1, 1, 12.5, 1714521600, 1714608000);"
        "INSERT INTO forward_plan_blocks VALUES ('p1', 7, 'charge', 'low', 'price', 80.0, 20.0, 60.0, -1.25);");
  }
  auto conn = init_ok();
  ASSERT_TRUE(conn);
  EXPECT_EQ(backups(), std::vector<std::string>{"chat.db.pre-013.bak"});
  auto plan = conn->call_sync([](SQLite::Database& db) {
    return db
        .execAndGet(
            "SELECT id || triggered_by || plan_date || horizon_hours || is_draft || is_cloudy_day ||"
            " solar_kwh_forecast || created_at || reviewed_at || COALESCE(actual_solar_kwh, '-') ||"
            " activation_eligible FROM forward_plans")
        .getString();
  });
  // The joined text reads: p1, manual, 2024-05-01, 24, 1, 1, 12.5, 1714521600, 1714608000, "-" for
  // the actual_solar_kwh the old row never had, and 1 for the activation_eligible it was given.
  EXPECT_EQ(plan.value_or(""), "p1manual2024-05-01241112.517145216001714608000-1");
  auto block = conn->call_sync([](SQLite::Database& db) {
    return db
        .execAndGet(
            "SELECT slot || block_type || confidence || source || soc_target || actual_soc_start ||"
            " actual_soc_end || actual_net_cost_czk || device_dispatch_json FROM forward_plan_blocks")
        .getString();
  });
  // The last part, "{}", is the device_dispatch_json an old block receives; the values before it
  // are the ones inserted above.
  EXPECT_EQ(block.value_or(""), "7chargelowprice80.020.060.0-1.25{}");

  // A job of an older node survives the widening of 024.
  fs::remove_all(dir_.path());
  // remove_all deletes the directory too, so it has to be made again. conn still holds the deleted
  // file open until it is reassigned below, which POSIX systems allow.
  fs::create_directories(dir_.path());
  {
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    apply_raw(raw, 1, 23);
    raw.exec("INSERT INTO worker_jobs VALUES ('j1', 'autotune', 'k', '{}', 'failed', 10, 11, 3, 12, 13, 'e', 'r')");
  }
  conn = init_ok();
  ASSERT_TRUE(conn);
  auto job = conn->call_sync([](SQLite::Database& db) {
    return db
        .execAndGet(
            "SELECT id || job_type || dedupe_key || payload || status || created_at || requested_at ||"
            " attempts || started_at || finished_at || error || result FROM worker_jobs")
        .getString();
  });
  // The digits after "failed" are created_at 10, requested_at 11, attempts 3, started_at 12 and
  // finished_at 13. Two swapped columns would change the text.
  EXPECT_EQ(job.value_or(""), "j1autotunek{}failed101131213er");
}

TEST_F(MigrationsTest, BackupTakesTheDatabaseFilesPermissionBits) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    // Each pass starts from an empty directory, so the backup examined is the one made in this
    // pass.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_legacy(23);
    // The mode is set after the file exists because the mode at creation depends on the umask. For
    // the same reason 0664 is worth testing: a common umask of 022 would strip its group write bit
    // from a newly created copy.
    ASSERT_EQ(::chmod(db_path_.c_str(), mode), 0);
    ASSERT_TRUE(init_ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "chat.db.pre-024.bak").c_str(), &st), 0);
    // st_mode also holds the file type, so only the nine permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

TEST_F(MigrationsTest, BackupReplacesSameNameAndKeepsNewestThree) {
  make_legacy(23);
  // Four names belong to this database, one to another database, and one is a temporary copy. The
  // contents are plain text, so a name that survives untouched is not a readable database.
  for (const char* old : {"chat.db.pre-001.bak", "chat.db.pre-002.bak", "chat.db.pre-003.bak", "chat.db.pre-024.bak",
                          "other.db.pre-000.bak", "chat.db.pre-001.bak.tmp-1-2"}) {
    std::ofstream(dir_ / old) << "stale";
  }
  ASSERT_TRUE(init_ok());
  // The new copy takes the place of the stale 024 file, leaving 001, 002, 003 and 024. The three
  // highest stay, so 001 goes. The temporary file and the other database's backup are neither
  // counted nor deleted.
  EXPECT_EQ(backups(),
            (std::vector<std::string>{"chat.db.pre-001.bak.tmp-1-2", "chat.db.pre-002.bak", "chat.db.pre-003.bak",
                                      "chat.db.pre-024.bak", "other.db.pre-000.bak"}));
  // The stale file of the same name was replaced by a real copy.
  SQLite::Database backup((dir_ / "chat.db.pre-024.bak").string());
  EXPECT_TRUE(mig::table_exists(backup, "app_state"));
}

// Overwrites the first bytes of the root page of `table` in the file at `path`.
void damage_root_page(const fs::path& path, const std::string& table) {
  std::int64_t page = 0, page_size = 0;
  {
    SQLite::Database raw(path.string());
    // The root page is where SQLite begins to read a table, so damage there affects this table and
    // leaves the others readable. The connection is closed before the bytes are changed.
    page = raw.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").getInt64();
    page_size = raw.execAndGet("PRAGMA page_size").getInt64();
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so page 5 with 4096-byte pages starts at byte 16384.
  file.seekp((page - 1) * page_size);
  // The page's first byte states its b-tree type, and 0xff is not a valid type, so a check of the
  // file cannot accept the page.
  const std::string garbage(64, '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(MigrationsTest, ADamagedPageStartUpNeverReadsStopsTheOpen) {
  { ASSERT_TRUE(init_ok()); }
  {
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE);
    // No migration uses this table, so ordinary queries at start-up would not touch it; finding
    // the damage takes a check of the whole file.
    raw.exec("CREATE TABLE side_notes (id INTEGER PRIMARY KEY, body TEXT)");
    raw.exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
        "INSERT INTO side_notes SELECT i, printf('%0200d', i) FROM c");
  }
  damage_root_page(db_path_, "side_notes");
  auto failed = mig::init_db_at_path(db_path_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().context.at(0), "SQLite database " + db_path_.string() + " is damaged");
  // SQLite's extended codes keep the primary code in the low byte. SQLITE_CORRUPT_VTAB is 267, for
  // example, and 267 & 0xff is 11, which is SQLITE_CORRUPT.
  EXPECT_EQ(failed.error().code & 0xff, SQLITE_CORRUPT) << failed.error().to_string();
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_LE(failed.error().message.size(), 1200u) << "findings are bounded";
  EXPECT_TRUE(backups().empty());

  // A sound file passes the same check.
  fs::remove(db_path_);
  { ASSERT_TRUE(init_ok()); }
  // The open before this one created the file; this one finds a database already there, so the
  // check runs over existing content and must pass.
  EXPECT_TRUE(init_ok());
}

// A stop asked for while the backup copy runs ends the open: the partial copy is deleted and
// the database is left unmigrated, as it was.
TEST_F(MigrationsTest, StopDuringTheBackupDeletesThePartialCopy) {
  make_legacy(23);
  {
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TABLE bulk (id INTEGER PRIMARY KEY, body BLOB)");
    // 20000 rows of 400 random bytes come to about 8 MB, which gives the copy enough pages for the
    // stop to be noticed before it ends.
    raw.exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) "
        "INSERT INTO bulk SELECT i, randomblob(400) FROM c");
  }
  // Turns true once the temporary copy appears in the directory. The stop therefore falls inside
  // the copy without threads or sleeps, provided the open asks again while it is copying.
  const auto copy_started = [this] {
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().find(".bak.tmp-") != std::string::npos) return true;
    }
    return false;
  };
  mig::OpenOptions options;
  options.stop_requested = copy_started;
  auto stopped = mig::init_db_at_path(db_path_, options);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code & 0xff, SQLITE_INTERRUPT) << stopped.error().to_string();
  EXPECT_EQ(stopped.error().context.at(0),
            "failed to back up " + db_path_.string() + " to " + (dir_ / "chat.db.pre-024.bak").string());
  // backups() would also list a ".bak.tmp-" name, so this covers both the partial copy and a
  // finished one.
  EXPECT_TRUE(backups().empty());
  SQLite::Database raw(db_path_.string());
  // Neither the bookkeeping nor a migration may have started, and the two checks below show that
  // the source file is intact, with its 20000 rows.
  EXPECT_FALSE(mig::table_exists(raw, "schema_migrations"));
  EXPECT_EQ(raw.execAndGet("PRAGMA quick_check").getString(), "ok");
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM bulk").getInt(), 20000);
}

TEST_F(MigrationsTest, LeftoverTemporaryBackupsAreDeletedAndNothingElse) {
  // Two names are leftovers of this database. The others each miss by one trait: a finished
  // backup, another database's leftover, the database itself, and a name that merely begins like a
  // backup. The contents do not matter, as the names decide.
  for (const char* name : {"chat.db.pre-024.bak.tmp-7-123", "chat.db.pre-001.bak.tmp-1-2", "chat.db.pre-024.bak",
                           "other.db.pre-024.bak.tmp-7-123", "chat.db", "chat.db.pre-024.bakery"}) {
    std::ofstream(dir_ / name) << "x";
  }
  auto removed = mig::remove_backup_temporaries(db_path_);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"chat.db", "chat.db.pre-024.bak", "other.db.pre-024.bak.tmp-7-123",
                                         "chat.db.pre-024.bakery"}));
  // Finding nothing to delete is a success with count 0, whereas a directory that cannot be listed
  // is an error.
  EXPECT_EQ(mig::remove_backup_temporaries(db_path_).value(), 0u);
  EXPECT_EQ(mig::remove_backup_temporaries(dir_ / "missing" / "chat.db").error().context.at(0),
            "failed to list backup directory " + (dir_ / "missing").string());
}

TEST_F(MigrationsTest, PruningKeepsTheThreeHighestVersions) {
  // chat.db has five finished backups and other.db four. The files are written within moments of
  // each other, so age could not tell them apart; the version in the name decides.
  for (const char* name : {"chat.db.pre-010.bak", "chat.db.pre-013.bak", "chat.db.pre-016.bak", "chat.db.pre-024.bak",
                           "chat.db.pre-031.bak", "chat.db.pre-031.bak.tmp-12-34", "other.db.pre-001.bak",
                           "other.db.pre-002.bak", "other.db.pre-003.bak", "other.db.pre-004.bak"}) {
    std::ofstream(dir_ / name) << "x";
  }
  ASSERT_TRUE(mig::prune_old_backups(db_path_).has_value());
  // Of 010, 013, 016, 024 and 031 the last three stay. The temporary copy for 031 does not use up
  // a place, and other.db keeps its four because pruning goes by database name.
  EXPECT_EQ(backups(),
            (std::vector<std::string>{"chat.db.pre-016.bak", "chat.db.pre-024.bak", "chat.db.pre-031.bak",
                                      "chat.db.pre-031.bak.tmp-12-34", "other.db.pre-001.bak", "other.db.pre-002.bak",
                                      "other.db.pre-003.bak", "other.db.pre-004.bak"}));
}

TEST_F(MigrationsTest, PruningErrors) {
  // These two paths are refused for their form, with a plain message and no directory context,
  // unlike the missing directory below.
  EXPECT_EQ(mig::prune_old_backups("/").error().to_string(), "database path must have a parent");
  // The byte 0xff never occurs in valid UTF-8. The dot after it also ends the hex escape, so it is
  // not read as a longer number.
  EXPECT_EQ(mig::prune_old_backups(dir_ / "bad\xff.db").error().to_string(),
            "database path must include a UTF-8 file name");
  const fs::path missing = dir_ / "missing";
  auto listed = mig::prune_old_backups(missing / "chat.db");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().context.at(0), "failed to list backup directory " + missing.string());
}

TEST_F(MigrationsTest, FailedMigrationKeepsEarlierOnesAndReportsTheDatabase) {
  // A node that ran an early form of the proposals table without payload_hash.
  {
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(
        "CREATE TABLE proposals (id TEXT PRIMARY KEY, kind_json TEXT, reasoning TEXT, status TEXT,"
        " submitted_at TEXT, expires_at TEXT, before_state_json TEXT, after_state_json TEXT,"
        " approved_at TEXT, execution_result_json TEXT, updated_at TEXT)");
  }
  auto failed = mig::init_db_at_path(db_path_);
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().to_string();
  EXPECT_EQ(failed.error().context.at(0), "failed to migrate SQLite database " + db_path_.string());
  // The context comes first and the cause after a colon, so the reader sees which database failed
  // before the SQL error.
  EXPECT_EQ(text, "failed to migrate SQLite database " + db_path_.string() +
                      ": invalid query: table proposals has no column payload_hash");
  // The file held a table that no probe recognises, so the pending version was 001, and an
  // existing database is copied before that. A newly created file gets no backup.
  EXPECT_EQ(backups(), std::vector<std::string>{"chat.db.pre-001.bak"});

  SQLite::Database raw(db_path_.string());
  // Migrations are kept one by one: 001 to 028 stay applied and recorded when 029 fails, so a
  // later open would begin at 029.
  EXPECT_EQ(mig::applied_versions(raw).value(), versions_up_to(28));
  EXPECT_TRUE(mig::table_exists(raw, "planner_state"));
  EXPECT_FALSE(mig::has_column(raw, "proposals", "payload_hash"));
}

TEST_F(MigrationsTest, ForeignKeysAreBackOnAfterAFailedRebuild) {
  make_legacy(15);
  {
    // 016 copies blocks into a table whose CHECK rejects this row, so 016 fails.
    SQLite::Database raw(db_path_.string(), SQLite::OPEN_READWRITE);
    // The setting belongs to this connection. The row gets in here, while the connection opened
    // below still enforces CHECK.
    raw.exec("PRAGMA ignore_check_constraints = ON");
    raw.exec("INSERT INTO forward_plans (id, triggered_by, plan_date, created_at) VALUES ('p', 'manual', 'd', 1)");
    // Slot 200 lies above 143, the highest slot that the finished schema accepts.
    raw.exec("INSERT INTO forward_plan_blocks VALUES ('p', 200, 'idle', 'low', 'price', NULL, NULL, NULL, NULL)");
  }
  // The plain open is used because init_db_at_path returns no connection on failure, and the
  // foreign key setting can be examined only on the connection that ran the migration.
  auto conn = Connection::open(db_path_);
  ASSERT_TRUE(conn.has_value());
  auto run = (*conn)->call_sync([](SQLite::Database& db) { return mig::run_migrations(db); });
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message.find("CHECK constraint failed"), std::string::npos) << run.error().message;
  // SQLite ignores a change of foreign_keys inside an open transaction, so restoring it works only
  // after the failed migration has been rolled back.
  EXPECT_EQ(scalar(**conn, "PRAGMA foreign_keys"), 1);
  // The older versions 001 to 015 were recorded before 016 ran, and they stay recorded when it
  // fails.
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM schema_migrations"), 15);
  // The half-built table is gone, so a later attempt can create it again under the same name.
  EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'forward_plan_blocks_new'"), 0);
}

TEST_F(MigrationsTest, BodyDropsOnlyTransactionAndForeignKeyLines) {
  struct Case {
    const char* line;
    bool dropped;
  };
  // A line is dropped only if it matches as a whole. Case, leading blanks and repeated closing
  // semicolons do not matter, but a blank before the semicolon does, and so does a second blank
  // before "=". "Begin Transaction" is dropped while "COMMIT TRANSACTION" and "END" stay. The
  // trigger line stays because its BEGIN opens the trigger's body, not a transaction.
  const Case cases[] = {
      {"BEGIN;", true},
      {"  commit;;", true},
      {"\tBegin Transaction;", true},
      {"begin transaction ;", false},
      {"PrAgMa Foreign_Keys = off;", true},
      {"pragma foreign_keys=ON", true},
      {"commit ;", false},
      {"COMMIT TRANSACTION;", false},
      {"END;", false},
      {"CREATE TRIGGER x BEFORE UPDATE ON t BEGIN", false},
      {"PRAGMA foreign_keys  = OFF;", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The first line ends in CRLF and the last has no line end, so each case also shows that
    // "\r\n" becomes "\n" and that no newline is added at the end.
    const std::string sql = std::string("SELECT 1;\r\n") + c.line + "\nSELECT 2;";
    EXPECT_EQ(mig::migration_body(sql),
              c.dropped ? "SELECT 1;\nSELECT 2;" : "SELECT 1;\n" + std::string(c.line) + "\nSELECT 2;");
  }
  EXPECT_TRUE(mig::migration_disables_foreign_keys("x;\npragma foreign_keys = off;"));
  EXPECT_FALSE(mig::migration_disables_foreign_keys("SELECT 1;"));
  int with_pragma = 0;
  for (const auto& m : mig::migration_list()) with_pragma += mig::migration_disables_foreign_keys(m.sql);
  EXPECT_EQ(with_pragma, 4);  // 013, 016, 024 and 030
}

// What the schema must refuse and accept. Each case runs in a transaction that is rolled back.
TEST_F(MigrationsTest, SchemaConstraintsAndTriggers) {
  auto conn = init_ok();
  ASSERT_TRUE(conn);
  const std::string sha(64, 'a');
  const std::string plan =
      "INSERT INTO forward_plans (id, triggered_by, plan_date, created_at) VALUES ('p', 'manual', '2024-01-01', 1);";
  // Ends after VALUES so that each case can add its own row; the dedupe key and status decide
  // which rows collide.
  const std::string job =
      "INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, requested_at) VALUES ";
  const std::string state =
      "INSERT INTO planner_state (singleton, profile_id, profile_version, profile_sha256, structural_signature,"
      " planner_backend, advisory_plan_json, diagnostics_json, health_json, health_status, created_at, expires_at,"
      " revision, updated_at, forecast_fingerprint_version, forecast_selected_at, effective_load_sha256,"
      " effective_pv_sha256, source_plan_id, source_job_id) VALUES ";
  // pid and pver are pasted in as SQL text, so "NULL" gives a real NULL and "3" a number.
  // `created` also fills updated_at. The other columns hold fixed values, so a refusal can be
  // traced to the arguments.
  auto state_row = [&](const std::string& pid, const std::string& pver, int created, int expires, int fp) {
    return state + "(1, " + pid + ", " + pver + ", '" + sha + "', 's', 'b', '{}', '{}', '{}', 'healthy', " +
           std::to_string(created) + ", " + std::to_string(expires) + ", 0, " + std::to_string(created) + ", " +
           std::to_string(fp) + ", 1, '" + sha + "', '" + sha + "', NULL, 'j')";
  };
  const std::string intent =
      "INSERT INTO managed_profile_intents (intent_id, node_id, sequence, envelope_sha256, payload_json, signature,"
      " profile_revision_id, profile_git_sha, profile_sha256, expected_active_profile_sha256, status, lease_owner,"
      " lease_expires_at_unix, created_at, updated_at) VALUES ";
  // status is quoted here, but owner and expiry are raw SQL: pass "'w'" for a text value and
  // "NULL" for none.
  auto intent_row = [&](const std::string& id, int seq, const std::string& status, const std::string& owner,
                        const std::string& expiry) {
    return intent + "('" + id + "', 'n', " + std::to_string(seq) + ", 'e', '{}', 's', 'r', 'g', 'p', 'x', '" + status +
           "', " + owner + ", " + expiry + ", 't', 't')";
  };
  const std::string event =
      "INSERT INTO managed_profile_events (event_id, event_type, created_at) VALUES ('e1', 'staged', 't');";

  // setup prepares rows that must go in without error; statement is the one being judged. Both run
  // in the same transaction.
  struct Case {
    std::string name;
    std::string setup;
    std::string statement;
    const char* error;  // nullptr: must succeed; else a part of the error text
  };
  // Several cases come in pairs that mark a limit from both sides: slot 143 passes and 144 fails;
  // a failed job allows a new one with the same key, while a queued or succeeded one blocks it; a
  // second active model is refused for the same series but accepted for another. A lease is
  // required for a pending intent and forbidden for an activated one. When a rule changes, both
  // sides of its pair need a look.
  const std::vector<Case> cases = {
      {"second active profile", "", "UPDATE profiles SET active = 1 WHERE id = 1", "UNIQUE constraint failed"},
      {"slot 143 accepted", plan,
       "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source) "
       "VALUES ('p', 143, 'feed_in', 'high', 'forecast')",
       nullptr},
      {"slot 144 refused", plan,
       "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source) "
       "VALUES ('p', 144, 'idle', 'high', 'forecast')",
       "CHECK constraint failed"},
      {"unknown block type", plan,
       "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source) "
       "VALUES ('p', 1, 'boost', 'high', 'forecast')",
       "CHECK constraint failed"},
      {"block of a missing plan", "",
       "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source) "
       "VALUES ('nope', 1, 'idle', 'high', 'forecast')",
       "FOREIGN KEY constraint failed"},
      {"forecast_update trigger accepted", "",
       "INSERT INTO forward_plans (id, triggered_by, plan_date, created_at) VALUES ('q', 'forecast_update', 'd', 1)",
       nullptr},
      {"unknown trigger", "",
       "INSERT INTO forward_plans (id, triggered_by, plan_date, created_at) VALUES ('q', 'cron', 'd', 1)",
       "CHECK constraint failed"},
      {"activation_eligible 2", "",
       "INSERT INTO forward_plans (id, triggered_by, plan_date, created_at, activation_eligible) "
       "VALUES ('q', 'manual', 'd', 1, 2)",
       "CHECK constraint failed"},
      {"dispatch array refused", plan,
       "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source, device_dispatch_json) "
       "VALUES ('p', 1, 'idle', 'high', 'forecast', '[]')",
       "CHECK constraint failed"},
      {"dispatch not JSON", plan,
       "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source, device_dispatch_json) "
       "VALUES ('p', 1, 'idle', 'high', 'forecast', '{')",
       "CHECK constraint failed"},
      {"second queued job", job + "('a', 'forward_plan', 'k', '{}', 'queued', 1, 1);",
       job + "('b', 'forward_plan', 'k', '{}', 'queued', 2, 2)", "UNIQUE constraint failed"},
      {"retry after failure", job + "('a', 'forward_plan', 'k', '{}', 'failed', 1, 1);",
       job + "('b', 'forward_plan', 'k', '{}', 'queued', 2, 2)", nullptr},
      {"succeeded blocks new job", job + "('a', 'forward_plan', 'k', '{}', 'succeeded', 1, 1);",
       job + "('b', 'forward_plan', 'k', '{}', 'queued', 2, 2)", "UNIQUE constraint failed"},
      {"forecast_tune job accepted", "", job + "('a', 'forecast_tune', 'k', '{}', 'queued', 1, 1)", nullptr},
      {"unknown job type", "", job + "('a', 'cleanup', 'k', '{}', 'queued', 1, 1)", "CHECK constraint failed"},
      {"second active model",
       "INSERT INTO forecast_models "
       "VALUES ('m1', 's', 'load', 1, 'h', 'p', '{}', 'x', 0, 1, 5, 1.0, 1.0, 1.0, 'active', 1, NULL);",
       "INSERT INTO forecast_models "
       "VALUES ('m2', 's', 'load', 1, 'h', 'p', '{}', 'x', 0, 1, 5, 1.0, 1.0, 1.0, 'active', 2, NULL)",
       "UNIQUE constraint failed"},
      {"active model of another series",
       "INSERT INTO forecast_models "
       "VALUES ('m1', 's', 'load', 1, 'h', 'p', '{}', 'x', 0, 1, 5, 1.0, 1.0, 1.0, 'active', 1, NULL);",
       "INSERT INTO forecast_models "
       "VALUES ('m2', 's', 'pv', 1, 'h', 'p', '{}', 'x', 0, 1, 5, 1.0, 1.0, 1.0, 'active', 2, NULL)",
       nullptr},
      {"unknown forecast failure", plan,
       "INSERT INTO forward_plan_forecast_inputs (plan_id, series_kind, envelope_json, selected_at, primary_failure) "
       "VALUES ('p', 'load', '{}', 1, 'bogus')",
       "CHECK constraint failed"},
      {"known forecast failure", plan,
       "INSERT INTO forward_plan_forecast_inputs (plan_id, series_kind, envelope_json, selected_at, primary_failure) "
       "VALUES ('p', 'load', '{}', 1, 'stale_artifact')",
       nullptr},
      {"valid planner state", "", state_row("3", "4", 10, 20, 3), nullptr},
      {"fingerprint version 2", "", state_row("NULL", "NULL", 10, 20, 2), "CHECK constraint failed"},
      {"profile id without version", "", state_row("3", "NULL", 10, 20, 3), "CHECK constraint failed"},
      {"expiry equal to creation", "", state_row("NULL", "NULL", 10, 10, 3), "CHECK constraint failed"},
      {"events cannot be updated", event, "UPDATE managed_profile_events SET event_type = 'x'",
       "managed profile events are immutable"},
      {"events cannot be deleted", event, "DELETE FROM managed_profile_events", "managed profile events are immutable"},
      {"ack of a missing event", "", "INSERT INTO managed_profile_event_acks VALUES ('missing', 't')",
       "FOREIGN KEY constraint failed"},
      {"staged intent with lease", "", intent_row("i1", 1, "staged", "'w'", "5"), nullptr},
      {"second in-flight intent", intent_row("i1", 1, "staged", "'w'", "5") + ";",
       intent_row("i2", 2, "pending", "'w'", "5"), "UNIQUE constraint failed"},
      {"activated intent with lease", "", intent_row("i1", 1, "activated", "'w'", "5"), "CHECK constraint failed"},
      {"pending intent without expiry", "", intent_row("i1", 1, "pending", "'w'", "NULL"), "CHECK constraint failed"},
      {"activated intent without lease", "", intent_row("i1", 1, "activated", "NULL", "NULL"), nullptr},
      {"second execution mode row", "", "INSERT INTO execution_mode VALUES (2, 'live', 1, 't')",
       "CHECK constraint failed"},
      {"emergency stop engaged 2", "", "UPDATE emergency_stop SET engaged = 2", "CHECK constraint failed"},
      {"second managed state row", "",
       "INSERT INTO managed_profile_state (singleton, trust_domain_id, installation_id, node_id, updated_at) "
       "VALUES (2, 't', 'i', 'n', 'u')",
       "CHECK constraint failed"},
      {"expired proposal accepted", "",
       "INSERT INTO proposals (id, kind_json, reasoning, status, submitted_at, expires_at, payload_hash, updated_at) "
       "VALUES ('x', '{}', 'r', 'expired', 's', 'e', 'h', 'u')",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = conn->call_sync([&](SQLite::Database& db) -> quenvor_base::db::DbResult<void> {
      db.exec("BEGIN");
      // A setup failure is kept and not returned at once, so the ROLLBACK below still runs.
      // Otherwise the transaction would stay open and the next case's BEGIN would fail.
      std::string setup_error;
      try {
        if (!c.setup.empty()) db.exec(c.setup);
      } catch (const std::exception& e) { setup_error = e.what(); }
      quenvor_base::db::DbResult<void> out;
      if (!setup_error.empty()) {
        // The prefix marks errors from the preparation, so they cannot pass for the refusal under
        // test.
        out = std::unexpected(quenvor_base::db::make_error("setup: " + setup_error));
      } else {
        try {
          db.exec(c.statement);
        } catch (...) { out = std::unexpected(quenvor_base::db::detail::current_exception_error()); }
      }
      // By default a failed constraint undoes just its own statement and leaves the transaction
      // open, so the rollback is needed after refusals as well as after successes. The next case
      // then finds the freshly migrated data again.
      db.exec("ROLLBACK");
      return out;
    });
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      // Fatal, because error() must not be read on a success; the remaining cases are then
      // skipped.
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
      // Without this, a setup that failed with "UNIQUE constraint failed" would contain the
      // expected text and the case would pass for the wrong reason.
      EXPECT_EQ(result.error().message.rfind("setup: ", 0), std::string::npos) << result.error().message;
    }
  }
  // A block written without dispatch gets the empty object.
  auto dispatch = conn->call_sync([&](SQLite::Database& db) {
    db.exec("BEGIN");
    db.exec(plan);
    db.exec(
        "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source) "
        "VALUES ('p', 0, 'idle', 'high', 'forecast')");
    // The value is copied out before the rollback removes the row. It is the column's default,
    // since the INSERT does not name device_dispatch_json.
    std::string v = db.execAndGet("SELECT device_dispatch_json FROM forward_plan_blocks").getString();
    db.exec("ROLLBACK");
    return v;
  });
  EXPECT_EQ(dispatch.value_or(""), "{}");
}

}  // namespace
