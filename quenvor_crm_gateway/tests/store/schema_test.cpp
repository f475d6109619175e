#include <gtest/gtest.h>

#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/schema.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using store::Sql;

// The parameter picks where the database lives. Tests branch on it where an in-memory database
// behaves differently, as with the journal mode or a restart.
class SchemaTest : public testing::TestWithParam<Where> {
 protected:
  // gtest builds a new fixture object for each test, so a test does not see another's Place.
  void SetUp() override { place_ = std::make_unique<Place>(GetParam()); }

  // Can be called several times in one test: for a file the later handle sees what the earlier one
  // wrote, which is how the tests play a restart.
  std::shared_ptr<store::Database> start() { return store::Database::start(place_->open()); }

  // The same cipher serves each start within a test. The error is a plain string, so tests can
  // compare or search its text.
  std::expected<void, std::string> init(store::Database& db) { return store::init_db(db, cipher_, std::nullopt); }

  // Builds an older layout on a database that has no schema yet.
  void prepare(store::Database& db, const std::string& batch) {
    // Also serves to write rows after init has run, not only to build a layout beforehand.
    auto r = db.call_alone_sync([&](Sql& s) { return s.execute_batch(batch); });
    // A failed ASSERT returns from this helper only; the calling test records the failure and runs
    // on.
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Returns the first column of each row in query order, with "<null>" where no text can be read.
  // A failed query records a test failure and gives an empty vector, so a caller that indexes the
  // result relies on the query yielding a row.
  static std::vector<std::string> texts(store::Database& db, const std::string& sql) {
    auto rows = db.call_sync([&](Sql& s) { return s.query(sql); });
    EXPECT_TRUE(rows) << sql;
    std::vector<std::string> out;
    if (rows) {
      for (auto& r : *rows) out.push_back(r.try_text(0).value_or("<null>"));
    }
    return out;
  }
  // Gives -1 for a failed query, for no row and for a value that is not an integer, without
  // recording a failure itself. The caller's comparison has to catch it, so -1 must not be an
  // expected value.
  static std::int64_t scalar(store::Database& db, const std::string& sql) {
    auto r = db.call_sync([&](Sql& s) { return s.query_row(sql); });
    return r && *r ? (*r)->try_integer(0).value_or(-1) : -1;
  }
  // Sorting by type and name makes two dumps comparable whatever order the objects were created
  // in. SQLite stores a NULL sql for automatic indexes, and without IFNULL the whole concatenation
  // would become NULL and lose the object's name.
  static std::string schema_dump(store::Database& db) {
    std::string out;
    for (auto& t :
         texts(db, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY type, name")) {
      out += t + "\n";
    }
    return out;
  }

  // The fleet's tables; the remote backend keeps the marks of its commits beside them.
  static constexpr const char* kFleetTables =
      "SELECT COUNT(*) FROM sqlite_master "
      "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> 'remote_commit_marks'";

  TestCipher cipher_;
  // Owned by the fixture, so it outlives the database handles that tests hold as locals and stays
  // the same between two starts.
  std::unique_ptr<Place> place_;
};

TEST_P(SchemaTest, FreshDatabaseGetsEveryTableTriggerAndBothMigrations) {
  quenvor_test::LogCapture log("quenvor_crm_gateway=info");
  auto db = start();
  auto ready = init(*db);
  ASSERT_TRUE(ready) << ready.error();
  // The query leaves out SQLite's own tables and the remote backend's commit marks, so one number
  // fits whichever backend runs.
  EXPECT_EQ(scalar(*db, kFleetTables), 26);
  // The append-only tables' ten, the four that hand a unique value's digest on, and the nine
  // that keep the site and device lists' counts.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 23);
  // The rowid grows with each insert here, so this order is the order in which the versions were
  // recorded, not their alphabetical order.
  EXPECT_EQ(texts(*db, "SELECT version FROM schema_migrations ORDER BY rowid"),
            (std::vector<std::string>{"001_baseline", "002_monitor_enrollment_claims"}));
  auto applied = texts(*db, "SELECT applied_at FROM schema_migrations");
  // An empty list would pass this loop unnoticed; the check of the two recorded versions above
  // covers that case. Times here carry a numeric UTC offset, unlike the Z form found in other
  // tables.
  for (auto& a : applied) EXPECT_NE(a.find("+00:00"), std::string::npos) << a;
  // Two versions are recorded but the message is expected once, so recording the baseline must not
  // log it too.
  EXPECT_EQ(log.count("applying CRM schema migration"), 1u);
  EXPECT_EQ(log.count("version=002_monitor_enrollment_claims"), 1u);
  // The alerts table already accepts the newest type; sites and monitors have their upgrade columns.
  for (auto* col : {"notification_email", "managed_installation_id"}) {
    EXPECT_EQ(scalar(*db, std::string("SELECT COUNT(*) FROM pragma_table_info('sites') WHERE name = '") + col + "'"),
              1);
  }
  auto sql = texts(*db, "SELECT sql FROM sqlite_master WHERE name = 'alerts'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0].find("export_power_violation"), std::string::npos);
  // SQLite cannot use write-ahead logging for an in-memory database, so the mode is checked for
  // the file parameter only.
  if (GetParam() == Where::kFile) { EXPECT_EQ(texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"}); }
  // SQLite keeps this setting per connection and does not store it in the database, so it has to
  // be switched on whenever one is opened.
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);

  // A restart changes nothing and logs no migration.
  const std::string before = schema_dump(*db);
  // Lets go of the first handle before the same place is opened again.
  db.reset();
  if (GetParam() == Where::kMemory) return;  // a new private database every time
  auto again = start();
  // A second capture, so that the migration logged by the first init does not enter the zero count
  // below.
  quenvor_test::LogCapture log2("quenvor_crm_gateway=info");
  ASSERT_TRUE(init(*again));
  EXPECT_EQ(schema_dump(*again), before);
  EXPECT_EQ(log2.count("applying CRM schema migration"), 0u);
  EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM schema_migrations"), 2);
}

// A version that init does not know stops it with an error. The check has to come before the
// baseline, or a database written by a newer build would be altered before it is refused.
TEST_P(SchemaTest, UnknownRecordedVersionsAreRefusedSortedBeforeAnyBaselineStatement) {
  struct Case {
    std::vector<std::string> recorded;
    std::string message;
  };
  // The second case records 010_b before 009_a and expects them the other way round, which proves
  // the sorting. The third differs from a known version in letter case only, so names must match
  // exactly.
  const std::vector<Case> cases = {
      {{"003_future"}, R"(Failed to create tables: UnknownMigrations { unknown: ["003_future"] })"},
      {{"010_b", "009_a"}, R"(Failed to create tables: UnknownMigrations { unknown: ["009_a", "010_b"] })"},
      {{"001_BASELINE"}, R"(Failed to create tables: UnknownMigrations { unknown: ["001_BASELINE"] })"},
  };
  if (GetParam() == Where::kMemory) GTEST_SKIP() << "needs a database that outlives its connection";
  for (const Case& c : cases) {
    // Gives each case an empty database. The previous handle went out of scope with its loop pass,
    // and removing a file that does not exist is no error.
    std::filesystem::remove(place_->file());
    auto db = start();
    std::string batch = "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL);";
    // The applied_at value 'x' is no time at all, so the refusal has to rest on the version name.
    for (auto& v : c.recorded) batch += "INSERT INTO schema_migrations VALUES ('" + v + "', 'x');";
    prepare(*db, batch);
    auto ready = init(*db);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), c.message);
    // The one table is schema_migrations, made by the batch above. A single baseline table would
    // raise the count to 2.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1) << "no baseline statement ran";
  }
}

TEST_P(SchemaTest, MissingSecondMigrationIsRunOnce) {
  if (GetParam() == Where::kMemory) GTEST_SKIP();
  {
    auto db = start();
    ASSERT_TRUE(init(*db));
    // Deleting the record makes 002 look unapplied, and dropping its table lets the last check
    // prove that the migration ran rather than just being recorded again.
    auto r = db->call_sync([](Sql& s) {
      return s.execute_batch(
          "DROP TABLE monitor_enrollment_claims; DELETE FROM schema_migrations WHERE version LIKE '002%';");
    });
    ASSERT_TRUE(r);
  }
  // Starts after the first init, which logged 002 as well; otherwise the count would be 2.
  quenvor_test::LogCapture log("quenvor_crm_gateway=info");
  auto db = start();
  ASSERT_TRUE(init(*db));
  EXPECT_EQ(log.count("version=002_monitor_enrollment_claims"), 1u);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'monitor_enrollment_claims'"), 1);
}

// A layout from before the upgrade columns and rebuilt tables: every row survives, legacy
// columns are carried over, and the rules of the current schema hold afterwards.
constexpr const char* kOldLayout = R"(PRAGMA foreign_keys=OFF;
CREATE TABLE customers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE sites (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_id INTEGER NOT NULL REFERENCES customers(id),
  name TEXT NOT NULL, address TEXT, latitude REAL, longitude REAL, type TEXT, created_at TEXT);
CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, site_id INTEGER NOT NULL REFERENCES sites(id),
  name TEXT NOT NULL, type TEXT, serial TEXT, model TEXT, firmware TEXT, created_at TEXT);
CREATE TABLE monitors (id INTEGER PRIMARY KEY AUTOINCREMENT, site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE RESTRICT,
  api_key_hash text NOT NULL UNIQUE, status TEXT DEFAULT 'offline', version TEXT, last_seen TEXT,
  api_capabilities TEXT, consecutive_missed INTEGER, created_at TEXT);
CREATE TABLE alerts (id INTEGER PRIMARY KEY AUTOINCREMENT, monitor_id INTEGER REFERENCES monitors(id),
  alert_type TEXT, message TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending', created_at TEXT);
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, role TEXT, created_at TEXT);
CREATE TABLE oauth_states (id INTEGER PRIMARY KEY, state_hash TEXT, created_at TEXT);
INSERT INTO customers (id, name) VALUES (1, 'Old Customer');
INSERT INTO sites (id, customer_id, name, type, created_at) VALUES (3, 1, 'Old Site', 'hybrid', '2024-01-01T00:00:00.000Z');
INSERT INTO sites (id, customer_id, name, created_at) VALUES (4, 1, 'Second', NULL);
INSERT INTO devices (id, site_id, name, type, serial) VALUES (5, 3, 'Inverter', 'inverter', 'SN-1');
INSERT INTO devices (id, site_id, name) VALUES (6, 3, 'Unknown kind');
INSERT INTO monitors (id, site_id, api_key_hash, status, version, last_seen, api_capabilities, consecutive_missed, created_at)
  VALUES (7, 3, 'hash-7', 'online', '0.9.1', '2024-02-02T00:00:00.000Z', 'a, b,,c', 4, '2024-01-02T00:00:00.000Z');
INSERT INTO alerts (id, monitor_id, alert_type, message, status, created_at) VALUES (11, 7, NULL, 'Link down', 'failed', '2024-03-01T00:00:00.000Z');
INSERT INTO alerts (id, monitor_id, alert_type, message, status, created_at) VALUES (12, 99, 'monitor_error', '  ', 'sent', NULL);
INSERT INTO users (id, email, role, created_at) VALUES (21, '  Admin@Example.COM ', 'owner', '2023-05-05');
INSERT INTO users (id, email, role, created_at) VALUES (22, 'viewer@example.com', 'viewer', NULL);
INSERT INTO oauth_states (id, state_hash, created_at) VALUES (1, 'x', 'y');
)";

TEST_P(SchemaTest, OlderLayoutIsUpgradedInPlaceKeepingItsRows) {
  if (GetParam() == Where::kMemory) GTEST_SKIP() << "an older layout lives in a file";
  {
    auto db = start();
    // The batch turns foreign keys off first, because alert 12 names monitor 99, which has no row.
    // The setting ends with this connection, so it does not reach the upgrade.
    prepare(*db, kOldLayout);
  }
  auto db = start();
  auto ready = init(*db);
  ASSERT_TRUE(ready) << ready.error();

  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sites"), 2);
  // Site 3 takes its kind from the old type column; site 4 had none and falls back to 'new'.
  EXPECT_EQ(texts(*db, "SELECT install_kind FROM sites ORDER BY id"), (std::vector<std::string>{"hybrid", "new"}));
  // The old table had no updated_at, so the value comes from the row's created_at.
  EXPECT_EQ(texts(*db, "SELECT updated_at FROM sites WHERE id = 3"),
            std::vector<std::string>{"2024-01-01T00:00:00.000Z"});
  // Device 6 had a NULL type and becomes 'other'.
  EXPECT_EQ(texts(*db, "SELECT device_type FROM devices ORDER BY id"), (std::vector<std::string>{"inverter", "other"}));
  // Managed identities: one distinct UUIDv7 per site and monitor.
  auto ids = texts(*db, "SELECT managed_installation_id FROM sites UNION ALL SELECT node_id FROM monitors");
  // Two sites and one monitor. UNION ALL keeps duplicates, and the monitor's id comes last, so
  // ids[2] is compared again after the second start.
  ASSERT_EQ(ids.size(), 3u);
  for (auto& id : ids) EXPECT_TRUE(quenvor_base::uuid::is_canonical_lowercase(id)) << id;
  EXPECT_NE(ids[0], ids[1]);

  // Monitors: legacy columns carried over, then the table rebuilt without them.
  EXPECT_EQ(texts(*db,
                  "SELECT monitor_version || '|' || last_seen_at || '|' || capabilities_json || '|' || "
                  "consecutive_failures || '|' || status FROM monitors WHERE id = 7"),
            std::vector<std::string>{"0.9.1|2024-02-02T00:00:00.000Z|a, b,,c|4|online"});
  // The values moved as they were: version 0.9.1 to monitor_version, last_seen to last_seen_at,
  // consecutive_missed 4 to consecutive_failures, and 'a, b,,c' to capabilities_json without being
  // parsed.
  EXPECT_EQ(scalar(*db,
                   "SELECT COUNT(*) FROM pragma_table_info('monitors') "
                   "WHERE name IN ('version', 'last_seen', 'api_capabilities', 'consecutive_missed')"),
            0);
  // The old table declared ON DELETE RESTRICT. SQLite cannot alter a foreign key's action in
  // place, so CASCADE here shows that the table was really rebuilt.
  EXPECT_EQ(scalar(*db,
                   "SELECT COUNT(*) FROM pragma_foreign_key_list('monitors') "
                   "WHERE \"table\" = 'sites' AND on_delete = 'CASCADE'"),
            1);

  // Alerts: normalised, widened, ids kept.
  EXPECT_EQ(texts(*db,
                  "SELECT title || '|' || message || '|' || dedupe_key || '|' || site_id "
                  "|| '|' || mattermost_status || '|' || email_status FROM alerts WHERE id = 11"),
            std::vector<std::string>{"Link down|Link down|monitor_offline:monitor:7|3|failed|suppressed"});
  // Alert 11 above found site 3 through monitor 7, and its NULL type counted as monitor_offline in
  // the dedupe key. Alert 12 has nothing to draw on: its message is blank, so title and message
  // both get the fallback, and monitor 99 does not exist, so there is no site. IFNULL keeps that
  // NULL from wiping out the whole string.
  EXPECT_EQ(texts(*db, "SELECT title || '|' || message || '|' || IFNULL(site_id, 'null') FROM alerts WHERE id = 12"),
            std::vector<std::string>{"Monitor alert|Monitor alert|null"});
  auto inserted = db->call_sync([](Sql& s) {
    return s.query_row("INSERT INTO alerts (site_id, alert_type) VALUES (3, 'export_power_violation') RETURNING id");
  });
  // The error is read only when the call failed; a call that succeeded without returning a row has
  // no error to print.
  ASSERT_TRUE(inserted && *inserted) << (inserted ? "" : inserted.error().to_string());
  // The highest kept id is 12, so 13 shows that numbering goes on after the old rows.
  EXPECT_EQ((*inserted)->try_integer(0), 13);

  // Users: rebuilt with normalised values, ids kept.
  EXPECT_EQ(texts(*db, "SELECT email || '|' || role || '|' || active || '|' || created_at FROM users ORDER BY id"),
            (std::vector<std::string>{
                "admin@example.com|viewer|1|2023-05-05",
                "viewer@example.com|viewer|1|" + texts(*db, "SELECT created_at FROM users WHERE id = 22")[0]}));
  // OAuth states with a state_hash column start over empty in the current layout.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM oauth_states"), 0);
  // The old table had only state_hash, so a column named exactly state proves the replacement.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM pragma_table_info('oauth_states') WHERE name = 'state'"), 1);

  // The same number as for a fresh database: the upgrade adds each table that was missing and
  // leaves none over.
  EXPECT_EQ(scalar(*db, kFleetTables), 26);
  // Looks for working copies left behind by a table rebuild. In LIKE an underscore matches any one
  // character, so the patterns catch slightly more than the literal suffixes.
  EXPECT_EQ(scalar(*db,
                   "SELECT COUNT(*) FROM sqlite_master "
                   "WHERE name LIKE '%__new' OR name LIKE '%__rebuilt' OR name LIKE '%_legacy'"),
            0);
  // The list pages' indexes, on the rebuilt users and monitors tables too.
  EXPECT_EQ(texts(*db,
                  "SELECT tbl_name || '.' || name FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('customers_archived_idx', 'customers_list_idx', 'sites_archived_idx', 'sites_list_idx', "
                  "'sites_lifecycle_list_idx', 'sites_lifecycle_kind_list_idx', 'sites_kind_list_idx', "
                  "'devices_archived_idx', 'devices_list_idx', "
                  "'devices_type_list_idx', 'monitors_site_liveness_idx', 'monitors_liveness_idx', 'users_email_idx') "
                  "ORDER BY name"),
            (std::vector<std::string>{
                "customers.customers_archived_idx", "customers.customers_list_idx", "devices.devices_archived_idx",
                "devices.devices_list_idx", "devices.devices_type_list_idx", "monitors.monitors_liveness_idx",
                "monitors.monitors_site_liveness_idx", "sites.sites_archived_idx", "sites.sites_kind_list_idx",
                "sites.sites_lifecycle_kind_list_idx", "sites.sites_lifecycle_list_idx", "sites.sites_list_idx",
                "users.users_email_idx"}));
  // Checked again after the upgrade, since a table rebuild that switched enforcement off would
  // have to switch it back on.
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
  auto check = db->call_sync([](Sql& s) { return s.query("PRAGMA foreign_key_check"); });
  ASSERT_TRUE(check);

  // A second start on the upgraded database changes nothing.
  auto monitor_sql = texts(*db, "SELECT sql FROM sqlite_master WHERE name = 'monitors'");
  db.reset();
  auto again = start();
  ASSERT_TRUE(init(*again));
  EXPECT_EQ(texts(*again, "SELECT sql FROM sqlite_master WHERE name = 'monitors'"), monitor_sql);
  // The node id must survive a restart: a site or monitor that has one is not given another.
  EXPECT_EQ(texts(*again, "SELECT node_id FROM monitors"), std::vector<std::string>{ids[2]});
}

// A fleet as the current build writes it: every row already in its upgraded form.
constexpr const char* kCurrentFleet = R"(
INSERT INTO customers (id, name, email) VALUES (1, 'c', 'c@example.test');
INSERT INTO sites (id, customer_id, name, install_kind) VALUES (1, 1, 'one', 'new'), (2, 1, 'two', 'hybrid');
INSERT INTO devices (site_id, name, device_type, serial) VALUES (1, 'Inverter', 'inverter', 'SN-1'), (2, 'Meter', 'meter', NULL);
INSERT INTO monitors (id, site_id, api_key_hash, status, monitor_version) VALUES (1, 1, 'h1', 'online', '1.2.0'), (2, 2, 'h2', 'unknown', NULL);
INSERT INTO users (email, role) VALUES ('admin@example.test', 'admin');
INSERT INTO alerts (id, monitor_id, site_id, alert_type, severity, dedupe_key, title, message, status, retry_count,
  next_attempt_at, last_error, mattermost_status, mattermost_retry_count, mattermost_sent_at, email_status, email_retry_count,
  email_next_attempt_at, email_last_error)
  VALUES (1, 1, 1, 'monitor_offline', 'warning', 'monitor_offline:monitor:1', 'Offline', 'Monitor offline', 'failed', 1,
  '2030-01-01T00:01:00.000Z', 'email: smtp down', 'sent', 0, '2030-01-01T00:00:00.000Z', 'failed', 1,
  '2030-01-01T00:01:00.000Z', 'smtp down');
INSERT INTO alerts (id, monitor_id, site_id, alert_type, severity, dedupe_key, title, message, status, retry_count,
  next_attempt_at, last_error, mattermost_status, mattermost_retry_count, email_status, email_retry_count,
  email_next_attempt_at, email_last_error)
  VALUES (2, 2, 2, 'monitor_offline', 'warning', 'monitor_offline:monitor:2', 'Offline', 'Monitor offline', 'failed', 1,
  NULL, 'email: smtp down', 'pending', 0, 'failed', 1, '2030-01-01T00:01:00.000Z', 'smtp down');
)";

// Takes three starts: one to create the schema and write the fleet, one to settle the ids that the
// fleet's rows lack, and one that is measured.
TEST_P(SchemaTest, StartOnACurrentFleetChangesNoRow) {
  if (GetParam() == Where::kMemory) GTEST_SKIP() << "needs a database that outlives its connection";
  {
    auto db = start();
    ASSERT_TRUE(init(*db));
    prepare(*db, kCurrentFleet);
  }
  // The first start after these writes gives the new sites and monitors their managed ids.
  {
    auto db = start();
    // Without this extra start the measured one would still have two sites and two monitors to
    // update, and its change count could not be 0.
    ASSERT_TRUE(init(*db));
  }
  // One NULL would turn the whole concatenation into NULL, so each column is shown as '-' instead.
  // Alert 1 is the telling row: its overall status is failed with an e-mail error while its chat
  // status is sent, so copying the overall state would show up here.
  const std::string chat =
      "SELECT IFNULL(mattermost_status, '-') || '|' || IFNULL(mattermost_next_attempt_at, '-') || '|' || "
      "IFNULL(mattermost_sent_at, '-') || '|' || IFNULL(mattermost_last_error, '-') FROM alerts ORDER BY id";
  auto db = start();
  ASSERT_TRUE(init(*db));
  // SQLite counts the rows changed on a connection since it was opened, including updates that
  // write back the same value. The handle is new, so the rows written earlier are not in the sum,
  // and a needless rewrite is.
  auto changed = db->call_alone_sync([](Sql& s) { return s.query_row("SELECT total_changes()"); });
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->try_integer(0), 0) << "a start rewrote rows that needed nothing";
  // The chat channel keeps its own state: the e-mail channel's failure stays out of it.
  EXPECT_EQ(texts(*db, chat), (std::vector<std::string>{"sent|-|2030-01-01T00:00:00.000Z|-", "pending|-|-|-"}));

  // Rows written later that do need a step still get it at the next start.
  prepare(*db,
          "INSERT INTO sites (id, customer_id, name, install_kind, timezone) VALUES (3, 1, 'three', 'hybrid', '  ');"
          "INSERT INTO monitors (id, site_id, api_key_hash, name, capabilities_json, monitor_version) "
          "VALUES (3, 3, 'h3', '', ' ', ' 2.0 ');"
          "UPDATE alerts SET title = '  ' WHERE id = 2;");
  // Without the reset, the assignment below would open the new database while the old handle was
  // still held.
  db.reset();
  db = start();
  ASSERT_TRUE(init(*db));
  // A timezone of blanks counts as missing and gets the default. 36 is the length of a UUID in its
  // text form with hyphens.
  EXPECT_EQ(texts(*db, "SELECT timezone || '|' || length(managed_installation_id) FROM sites WHERE id = 3"),
            std::vector<std::string>{"Europe/Prague|36"});
  // The empty name and the blank capabilities get defaults, while the version ' 2.0 ' has a value
  // and is only trimmed.
  EXPECT_EQ(texts(*db,
                  "SELECT name || '|' || capabilities_json || '|' || monitor_version || '|' || length(node_id) "
                  "FROM monitors WHERE id = 3"),
            std::vector<std::string>{"Primary monitor|[]|2.0|36"});
  // The blank title is filled from the row's message, 'Monitor offline'; the earlier title
  // 'Offline' is gone for good.
  EXPECT_EQ(texts(*db, "SELECT title FROM alerts WHERE id = 2"), std::vector<std::string>{"Monitor offline"});
  EXPECT_EQ(texts(*db, chat), (std::vector<std::string>{"sent|-|2030-01-01T00:00:00.000Z|-", "pending|-|-|-"}));
}

TEST_P(SchemaTest, ManagedIdsAreGivenInOneTransaction) {
  if (GetParam() == Where::kMemory) GTEST_SKIP() << "needs a database that outlives its connection";
  {
    auto db = start();
    ASSERT_TRUE(init(*db));
    // No row here has a managed id, so the next start has six to give. The trigger lets monitors 1
    // and 2 through and aborts on monitor 3.
    prepare(*db,
            "INSERT INTO customers (id, name) VALUES (1, 'c');"
            "INSERT INTO sites (id, customer_id, name) VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 1, 'c');"
            "INSERT INTO monitors (id, site_id, api_key_hash) VALUES (1, 1, 'h1'), (2, 2, 'h2'), (3, 3, 'h3');"
            // The last monitor's id cannot be written: the whole backfill must go back.
            "CREATE TRIGGER refuse_node_id BEFORE UPDATE OF node_id ON monitors WHEN NEW.id = 3 "
            "BEGIN SELECT RAISE(ABORT, 'node id refused'); END;");
  }
  // Reads as sites without an id, a slash, then monitors without an id.
  const std::string missing =
      "SELECT (SELECT COUNT(*) FROM sites WHERE managed_installation_id IS NULL) || '/' || "
      "(SELECT COUNT(*) FROM monitors WHERE node_id IS NULL)";
  {
    auto db = start();
    auto ready = init(*db);
    ASSERT_FALSE(ready);
    // Finding the trigger's own text shows that init failed in the backfill and not at some other
    // step.
    EXPECT_NE(ready.error().find("node id refused"), std::string::npos) << ready.error();
    // All six ids are still missing, including those of the sites and of monitors 1 and 2, which
    // the trigger does not refuse. Committing row by row could have left a result such as 0/1.
    EXPECT_EQ(texts(*db, missing), std::vector<std::string>{"3/3"});
    // The handle still takes writes after the failed init, so the obstacle can be removed before
    // the next start.
    prepare(*db, "DROP TRIGGER refuse_node_id;");
  }
  auto db = start();
  ASSERT_TRUE(init(*db));
  EXPECT_EQ(texts(*db, missing), std::vector<std::string>{"0/0"});
  // COUNT(DISTINCT) skips NULL, so 3 means that each monitor has an id of its own.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(DISTINCT node_id) FROM monitors"), 3);
}

TEST_P(SchemaTest, ColumnHelpersAndLayoutPredicates) {
  auto db = start();
  ASSERT_TRUE(init(*db));
  // The checks in this lambda are EXPECT ones because it returns a value, and gtest's ASSERT
  // macros work only in functions that return void.
  auto r = db->call_alone_sync([](Sql& s) -> store::DbResult<void> {
    // A table that does not exist is no error: the answer is a plain false.
    auto missing = store::column_exists(s, "no_such_table", "id");
    EXPECT_TRUE(missing && !*missing);
    EXPECT_TRUE(store::ensure_column(s, "sites", "name", "TEXT"));  // exists: nothing runs
    // SQLite accepts a NOT NULL column in ALTER TABLE only with a default that is not NULL, hence
    // the 3.
    EXPECT_TRUE(store::ensure_column(s, "sites", "probe_col", "INTEGER NOT NULL DEFAULT 3"));
    auto info = store::column_info(s, "sites", "probe_col");
    // The default is reported as its source text, so it is the string "3" and not a number.
    EXPECT_TRUE(info && *info && (*info)->declared_type == "INTEGER" && (*info)->not_null &&
                (*info)->default_value == std::optional<std::string>("3"));
    // The predicates are tried on the tables init has just made. If the two disagreed, a current
    // table would be taken for an outdated one.
    auto users = store::table_columns(s, "users");
    EXPECT_TRUE(users && store::users_schema_matches_data_model(*users));
    auto oauth = store::table_columns(s, "oauth_states");
    EXPECT_TRUE(oauth && store::oauth_states_schema_matches_data_model(*oauth));
    auto rebuild = store::monitors_table_needs_rebuild(s);
    EXPECT_TRUE(rebuild && !*rebuild);
    return {};
  });
  ASSERT_TRUE(r);
  using C = store::TableColumnInfo;
  // Defaults are compared as text, so this must match the expression in the schema, outer
  // parentheses included.
  const std::optional<std::string> strf = "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";
  std::vector<C> users = {{"role", "text", true, "'viewer'", false},
                          {"created_at", "text", true, strf, false},
                          {"updated_at", "text", true, strf, false}};
  EXPECT_TRUE(store::users_schema_matches_data_model(users));
  // Changes one property of one column, so only the lost NOT NULL can explain the refusal.
  users[2].not_null = false;
  EXPECT_FALSE(store::users_schema_matches_data_model(users));
  // The columns after the first are already right; the extra id alone must cause the refusal, as
  // removing it below proves.
  std::vector<C> oauth = {{"id", "INTEGER", false, {}, false},
                          {"state", "TEXT", false, {}, true},
                          {"created_at", "TEXT", true, strf, false},
                          {"expires_at", "TEXT", true, {}, false}};
  EXPECT_FALSE(store::oauth_states_schema_matches_data_model(oauth));
  oauth.erase(oauth.begin());
  EXPECT_TRUE(store::oauth_states_schema_matches_data_model(oauth));
}

TEST_P(SchemaTest, SchemaRulesHold) {
  auto db = start();
  ASSERT_TRUE(init(*db));
  // Returns an empty string on success and the error text otherwise, so a rule can be tested by
  // the kind of refusal and not just by the fact of one.
  auto fails = [&](const std::string& sql) {
    auto r = db->call_sync([&](Sql& s) { return s.execute_batch(sql); });
    return r ? std::string() : r.error().to_string();
  };
  // The later checks build on these rows: monitor 1 belongs to site 1, while revision r1 belongs
  // to site 2. The printf calls fill the digest columns with 40 and 64 zeros.
  ASSERT_EQ(fails("INSERT INTO customers (id, name) VALUES (1, 'c'); "
                  "INSERT INTO sites (id, customer_id, name) VALUES (1, 1, 's');"
                  "INSERT INTO sites (id, customer_id, name) VALUES (2, 1, 't'); "
                  "INSERT INTO users (id, email) VALUES (1, 'u@x');"
                  "INSERT INTO monitors (id, site_id, api_key_hash) VALUES (1, 1, 'h1');"
                  "INSERT INTO installation_profile_revisions (id, site_id, revision_ordinal, schema_version, git_sha, "
                  "profile_sha256, profile_toml, created_by_user_id) "
                  "VALUES ('r1', 2, 1, 1, printf('%040d', 0), printf('%064d', 0), '', 1);"),
            "");
  EXPECT_EQ(texts(*db, "SELECT created_at FROM customers")[0].size(), 19u);  // CURRENT_TIMESTAMP form
  // 24 characters is the form with a T, milliseconds and a closing Z, as in
  // 2024-01-01T00:00:00.000Z; the 19 above have a space and whole seconds.
  EXPECT_EQ(texts(*db, "SELECT created_at FROM sites WHERE id = 1")[0].size(), 24u);
  // The update sets the column to its own value and is still refused, so the rule covers the act
  // of updating, not just a changed value.
  EXPECT_NE(fails("UPDATE installation_profile_revisions SET profile_toml = profile_toml")
                .find("installation profile revisions are immutable"),
            std::string::npos);
  // An intent whose monitor belongs to another site breaks the composite key.
  EXPECT_NE(
      fails(
          "INSERT INTO profile_deployment_intents (id, site_id, monitor_id, sequence, profile_revision_id, direction, "
          "expected_active_revision_id, expected_active_profile_sha256, key_id, signature_base64url, "
          "canonical_payload, payload_json, issued_at_unix, expires_at_unix, created_by_user_id) "
          "VALUES ('i1', 2, 1, 1, 'r1', 'upgrade', 'r0', printf('%064d', 0), 'k', 's', x'00', '{}', 1, 2, 1)")
          .find("FOREIGN KEY"),
      std::string::npos);
  EXPECT_NE(fails("DELETE FROM sites WHERE id = 2").find("FOREIGN KEY"), std::string::npos);  // revisions RESTRICT
  EXPECT_NE(fails("INSERT INTO alerts (site_id, alert_type) VALUES (1, 'bogus')").find("CHECK"), std::string::npos);
  // The first insert has to succeed, so that the identical one after it can fail only as a
  // duplicate.
  EXPECT_EQ(
      fails("INSERT INTO telemetry_5m_aggregates "
            "(bucket_start, site_id, sample_count, first_observed_at, last_observed_at) VALUES ('b', 1, 1, 'x', 'y')"),
      "");
  EXPECT_NE(
      fails("INSERT INTO telemetry_5m_aggregates "
            "(bucket_start, site_id, sample_count, first_observed_at, last_observed_at) VALUES ('b', 1, 1, 'x', 'y')")
          .find("UNIQUE"),
      std::string::npos);
  // Unlike site 2, this site has no profile revision to hold it back. Its monitor was the only
  // one, so none may remain.
  EXPECT_EQ(fails("DELETE FROM sites WHERE id = 1"), "");  // cascades its monitor
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM monitors"), 0);
}

// gtest does not run TEST_P cases until the suite is instantiated with parameters, so this line
// must name the fixture.
STORE_BACKENDS(SchemaTest);

}  // namespace
}  // namespace store_test
