// The counts behind the site and device lists' totals: after writes of every kind that move
// them, each count is the number of its rows as a reading of the rows gives it (a site's
// liveness taken from its monitors themselves), on every backend; and a start on a fleet an
// older build left, without the counts, builds them from its rows.
#include <gtest/gtest.h>

#include <random>

#include "list_counts_reading.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using list_counts_reading::kCounted;
using list_counts_reading::kCountedDevices;
using list_counts_reading::kStored;
using list_counts_reading::kStoredDevices;
using store::Sql;

// What an older build's layout had: no column, table or trigger of theirs.
constexpr const char* kWithoutCounts =
    "DROP TRIGGER sites_counts_insert; DROP TRIGGER sites_counts_delete; DROP TRIGGER sites_counts_update; "
    "DROP TRIGGER monitors_liveness_insert; DROP TRIGGER monitors_liveness_delete; "
    "DROP TRIGGER monitors_liveness_update; DROP TRIGGER devices_counts_insert; DROP TRIGGER devices_counts_delete; "
    "DROP TRIGGER devices_counts_update; DROP TABLE site_list_counts; DROP TABLE device_list_counts; "
    "ALTER TABLE sites DROP COLUMN liveness;";

constexpr const char* kLifecycles[] = {"planning", "active", "maintenance", "retired"};
constexpr const char* kKinds[] = {"legacy", "new", "hybrid"};
constexpr const char* kStatuses[] = {"online", "stale", "offline", "unknown", "disabled"};
constexpr const char* kTypes[] = {"controller", "inverter", "battery", "meter"};

class ListCountsTest : public DbTest {
 protected:
  std::vector<std::string> texts(const std::string& sql) {
    auto rows = run([&](Sql& s) { return s.query(sql); });
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().to_string());
    std::vector<std::string> out;
    for (const store::Row& r : rows.value_or(store::Rows{})) out.push_back(r.try_text(0).value_or("<null>"));
    return out;
  }

  void expect_counts_are_the_rows() {
    const auto counted = texts(kCounted);
    EXPECT_FALSE(counted.empty());
    EXPECT_EQ(texts(kStored), counted);
    EXPECT_EQ(texts(kStoredDevices), texts(kCountedDevices));
  }

  // A row of `table` picked by `pick` inside the statement (one round trip a write); NULL for none.
  static std::string any(const char* table, std::uint32_t pick) {
    const std::string t(table);
    return "(SELECT id FROM " + t + " WHERE id >= (SELECT " + std::to_string(pick) + " % IFNULL(MAX(id), 1) + 1 FROM " +
           t + ") ORDER BY id LIMIT 1)";
  }

  // `n` writes of every kind that moves a count, as the gateway and older builds make them:
  // sites made, changed, archived, brought back and deleted (their monitors with them), alone
  // or with their customer;
  // monitors made, given statuses (heartbeats and the liveness sweep), enabled, disabled,
  // archived, moved to another site and deleted; heartbeats that keep the status; devices made,
  // given another type, archived, brought back and deleted.
  void random_writes(std::mt19937& rng, int n) {
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
    for (int i = 0; i < n; ++i) {
      const std::string site = any("sites", rng());
      const std::string monitor = any("monitors", rng());
      const std::string lifecycle = kLifecycles[pick(4)];
      const std::string kind = kKinds[pick(3)];
      const std::string status = kStatuses[pick(5)];
      const std::string device = any("devices", rng());
      const std::string type = kTypes[pick(4)];
      const int op = pick(20);
      switch (op == 13 || op == 14 ? 0 : op == 15 ? 16 : op) {
        case 0:
          exec("INSERT OR IGNORE INTO customers (id, name) VALUES (2, 'd')");
          exec("INSERT INTO sites (customer_id, name, lifecycle_status, install_kind) VALUES (?1, 'r', ?2, ?3)",
               store::args(1 + pick(2), lifecycle, kind));
          break;
        case 1: exec("UPDATE sites SET lifecycle_status = ?1 WHERE id = " + site, store::args(lifecycle)); break;
        case 2:
          exec("UPDATE sites SET install_kind = ?1, lifecycle_status = ?2, name = 'c' WHERE id = " + site,
               store::args(kind, lifecycle));
          break;
        case 3: exec("UPDATE sites SET archived_at = '2026-01-01' WHERE archived_at IS NULL AND id = " + site); break;
        case 4: exec("UPDATE sites SET archived_at = NULL WHERE id = " + site); break;
        case 5:
          // A customer's deletion takes its sites, their monitors and devices with it.
          exec(pick(4) == 0 ? std::string("DELETE FROM customers WHERE id = 2")
                            : "DELETE FROM sites WHERE id = " + site);
          break;
        case 6:
        case 7:
          exec("INSERT INTO monitors (site_id, api_key_hash, enabled, status) SELECT s, ?1, ?2, ?3 FROM (SELECT " +
                   site + " AS s) WHERE s IS NOT NULL",
               store::args("key-" + std::to_string(rng()), pick(4) != 0 ? 1 : 0, status));
          break;
        case 8: exec("UPDATE monitors SET status = ?1 WHERE id = " + monitor, store::args(status)); break;
        case 9: exec("UPDATE monitors SET enabled = 1 - enabled WHERE id = " + monitor); break;
        case 10:
          exec("UPDATE monitors SET archived_at = CASE WHEN archived_at IS NULL THEN '2026-01-01' END WHERE id = " +
               monitor);
          break;
        case 11: exec("UPDATE monitors SET site_id = IFNULL(" + site + ", site_id) WHERE id = " + monitor); break;
        case 16:
          exec("INSERT INTO devices (site_id, name, device_type) SELECT s, 'd', ?1 FROM (SELECT " + site +
                   " AS s) WHERE s IS NOT NULL",
               store::args(type));
          break;
        case 17: exec("UPDATE devices SET device_type = ?1, name = 'e' WHERE id = " + device, store::args(type)); break;
        case 18:
          exec("UPDATE devices SET archived_at = CASE WHEN archived_at IS NULL THEN '2026-01-01' END WHERE id = " +
               device);
          break;
        case 19: exec("DELETE FROM devices WHERE id = " + device); break;
        default:
          exec(pick(2) == 0
                   ? "DELETE FROM monitors WHERE id = " + monitor
                   : "UPDATE monitors SET last_seen_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = " + monitor);
          break;
      }
      if (HasFatalFailure()) return;
    }
  }
};

TEST_P(ListCountsTest, TheCountsAreTheRowsAfterRandomWritesOfEveryKind) {
  exec("INSERT INTO customers (id, name) VALUES (1, 'c')");
  std::mt19937 rng(20261219);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(random_writes(rng, 120));
    expect_counts_are_the_rows();
  }
  // Many sites came and went, and some stayed with monitors of several statuses.
  EXPECT_GT(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'sites'"), 80);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM sites"), 5);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM site_list_counts WHERE liveness <> ''"), 4);
  EXPECT_GT(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'devices'"), 30);
}

// 20,000 sites (one in ten archived) with a monitor or two of every status and a device each,
// stored by an older build (with the managed ids it gives): a start gives every site its liveness and counts them, and
// the writes after it (by any build) move the counts.
TEST_P(ListCountsTest, AStartCountsTheFleetAnOlderBuildLeft) {
  auto older = run([](Sql& s) { return s.execute_batch(kWithoutCounts); });
  ASSERT_TRUE(older) << older.error().to_string();
  const std::string numbers = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) ";
  auto filled = run([&](Sql& s) {
    return s.execute_batch(
        "INSERT INTO customers (id, name) VALUES (1, 'c');\n" + numbers +
        "INSERT INTO sites (id, customer_id, name, lifecycle_status, install_kind, archived_at, "
        "managed_installation_id) SELECT x, 1, 's', "
        "CASE x % 4 WHEN 0 THEN 'planning' WHEN 1 THEN 'active' WHEN 2 THEN 'maintenance' ELSE 'retired' END, "
        "CASE x % 3 WHEN 0 THEN 'legacy' WHEN 1 THEN 'new' ELSE 'hybrid' END, "
        "CASE WHEN x % 10 = 0 THEN '2026-01-01' END, 'm' || x FROM n;\n" +
        numbers +
        "INSERT INTO monitors (site_id, api_key_hash, node_id, enabled, status, archived_at) SELECT x, 'a' || x, "
        "'a' || x, x % 7 <> 0, "
        "CASE x % 5 WHEN 0 THEN 'online' WHEN 1 THEN 'stale' WHEN 2 THEN 'offline' WHEN 3 THEN 'unknown' "
        "ELSE 'disabled' END, CASE WHEN x % 11 = 0 THEN '2026-01-01' END FROM n WHERE x % 6 <> 0;\n" +
        numbers +
        "INSERT INTO monitors (site_id, api_key_hash, node_id, status) SELECT x, 'b' || x, 'b' || x, CASE x % 3 "
        "WHEN 0 THEN 'offline' "
        "ELSE 'online' END FROM n WHERE x % 4 = 0;\n" +
        numbers +
        "INSERT INTO devices (site_id, name, device_type, archived_at) SELECT x, 'd', CASE x % 3 WHEN 0 THEN "
        "'inverter' WHEN 1 THEN 'battery' ELSE 'meter' END, CASE WHEN x % 50 = 0 THEN '2026-01-01' END FROM n;");
  });
  ASSERT_TRUE(filled) << filled.error().to_string();
  auto started = store::init_db(*db_, cipher_, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  expect_counts_are_the_rows();
  EXPECT_EQ(scalar("SELECT SUM(n) FROM site_list_counts"), 18000);
  EXPECT_EQ(scalar("SELECT SUM(n) FROM device_list_counts"), 19600);
  std::mt19937 rng(7);
  ASSERT_NO_FATAL_FAILURE(random_writes(rng, 200));
  expect_counts_are_the_rows();
}
STORE_BACKENDS(ListCountsTest);

}  // namespace
}  // namespace store_test
