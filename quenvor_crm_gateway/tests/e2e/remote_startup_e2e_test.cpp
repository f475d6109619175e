// What a start of the real gateway costs in HTTP calls on the remote backend, as the loopback
// libSQL stand-in counts them: on a fresh database and on the schema a start left (a restart),
// with and without the development seed. Each call is a round trip over a real network (60 ms
// to a distant server), so a start is paid in calls. Fewer calls must not mean fewer checks: a
// restart on a schema that lost pieces still finds and puts back every one.
#include <gtest/gtest.h>

#include "../../../quenvor_base/tests/http/peer.hpp"
#include "crm_support.hpp"
#include "quenvor_test_support.hpp"

namespace remote_startup_e2e {

namespace store = quenvor_crm_gateway::store;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

const std::string kToken = "e2e-remote-startup-token-9e1f";
const std::string kMonitorKey = "qvmon_live__devkit-key-for-remote-startup-0123456789abcdef";

// A restart reads what it checks once and sends the statements between its reads together.
constexpr std::int64_t kRestartCalls = 40;
// A fresh schema costs what a restart does, plus its two migration records, the second
// migration's own batch and (seeded) the rows the seed writes.
constexpr std::int64_t kFreshCalls = 48;

// One stand-in over a database file of its own, and gateways started on it one after another.
class RemoteStartup {
 public:
  explicit RemoteStartup(bool seeded) {
    standin_ = std::make_unique<quenvor_test::PythonPeer>("../libsql/libsql_standin.py",
                                                          std::vector<std::string>{file(), kToken});
    env_ = Env{{"PATH", "/usr/bin:/bin"},
               {"QUENVOR_CRM_DEV_MODE", "1"},
               {"CRM_SESSION_KEY", "e2e-session-key-remote-startup-7c6d5e4f"},
               {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
               {"LIBSQL_URL", standin_->url("")},
               {"LIBSQL_TOKEN", kToken}};
    if (seeded) env_["QUENVOR_CRM_DEVKIT_MONITOR_KEY"] = kMonitorKey;
  }

  std::string file() const { return (dir_ / "remote.db").string(); }

  // Starts a gateway and returns the calls it made until it listened (-1 when it did not start).
  // It is stopped before the next start; nothing else calls the stand-in meanwhile.
  std::int64_t start() {
    gateway_.reset();
    const std::int64_t before = calls();
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(), env_, "gateway" + std::to_string(starts_++));
    if (!gateway_->wait_listening(port_)) {
      ADD_FAILURE() << gateway_->err() << gateway_->out();
      return -1;
    }
    return calls() - before;
  }

  void stop() { gateway_.reset(); }

 private:
  // Pipeline calls the stand-in has answered.
  std::int64_t calls() const {
    auto r = raw_http::request(static_cast<std::uint16_t>(standin_->port()), "GET", "/stats");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return -1;
    auto doc = quenvor_base::json::parse(r->body);
    return doc ? crm_e2e::member_int(*doc, "http_requests") : -1;
  }

  quenvor_test::TempDir dir_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<quenvor_test::PythonPeer> standin_;
  Env env_;
  int starts_ = 0;
  std::unique_ptr<GatewayProcess> gateway_;
};

std::int64_t integer(store::Sql& db, const std::string& q) { return crm_e2e::query_integer(db, q); }

}  // namespace

TEST(RemoteStartupE2e, ARestartCostsAtMostFortyCallsAndAFreshSchemaABoundedFew) {
  for (const bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "with the development seed" : "without a seed");
    RemoteStartup fleet(seeded);
    const std::int64_t fresh = fleet.start();
    const std::int64_t restart = fleet.start();
    const std::int64_t again = fleet.start();
    std::printf("remote start-up calls (%s): fresh %lld, restart %lld\n", seeded ? "seeded" : "no seed",
                static_cast<long long>(fresh), static_cast<long long>(restart));
    EXPECT_GT(fresh, 0);
    EXPECT_LE(fresh, kFreshCalls);
    EXPECT_GT(restart, 0);
    EXPECT_LE(restart, kRestartCalls);
    EXPECT_EQ(again, restart) << "a restart on an unchanged schema costs the same every time";
    fleet.stop();

    // The start-ups did their work: every table, both migrations, the seed's site and monitor
    // with their managed ids.
    auto db = crm_e2e::open_db(fleet.file());
    ASSERT_TRUE(db);
    EXPECT_EQ(integer(*db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "AND name <> 'remote_commit_marks'"),
              26);
    EXPECT_EQ(integer(*db, "SELECT COUNT(*) FROM schema_migrations"), 2);
    EXPECT_EQ(integer(*db, "SELECT COUNT(*) FROM monitors WHERE node_id IS NOT NULL"), seeded ? 1 : 0);
    EXPECT_EQ(integer(*db, "SELECT COUNT(*) FROM sites WHERE managed_installation_id IS NULL"), 0);
  }
}

// Pieces a start puts back, each found by another of its checks: the columns it adds, indexes
// it creates or replaces, the managed ids it assigns, a migration that is not recorded.
TEST(RemoteStartupE2e, ARestartStillRepairsEveryPieceTheSchemaLost) {
  RemoteStartup fleet(true);
  ASSERT_GT(fleet.start(), 0);
  fleet.stop();
  {
    auto db = crm_e2e::open_db(fleet.file());
    ASSERT_TRUE(db);
    auto damaged = db->execute_batch(
        "ALTER TABLE telemetry_5m_aggregates DROP COLUMN count_house_load_w;"
        "ALTER TABLE sites DROP COLUMN notification_email;"
        "DROP INDEX alerts_email_status_next_attempt_idx;"
        "DROP INDEX monitors_status_idx;"
        "DROP INDEX devices_type_idx; CREATE INDEX devices_type_idx ON devices(name);"
        "UPDATE sites SET managed_installation_id = NULL;"
        "UPDATE monitors SET node_id = NULL;"
        "DROP TABLE monitor_enrollment_claims;"
        "DELETE FROM schema_migrations WHERE version = '002_monitor_enrollment_claims';");
    ASSERT_TRUE(damaged) << damaged.error().to_string();
  }
  ASSERT_GT(fleet.start(), 0);
  fleet.stop();
  auto db = crm_e2e::open_db(fleet.file());
  ASSERT_TRUE(db);
  auto has = [&](const std::string& what) { return integer(*db, "SELECT COUNT(*) FROM " + what); };
  EXPECT_EQ(has("pragma_table_info('telemetry_5m_aggregates') WHERE name = 'count_house_load_w'"), 1);
  EXPECT_EQ(has("pragma_table_info('sites') WHERE name = 'notification_email'"), 1);
  EXPECT_EQ(has("sqlite_master WHERE name IN ('alerts_email_status_next_attempt_idx', 'monitors_status_idx')"), 2);
  EXPECT_EQ(crm_e2e::query_text(*db, "SELECT sql FROM sqlite_master WHERE name = 'devices_type_idx'"),
            "CREATE INDEX devices_type_idx ON devices(device_type)");
  EXPECT_EQ(has("sites WHERE managed_installation_id IS NULL"), 0);
  EXPECT_EQ(has("monitors WHERE node_id IS NULL"), 0);
  EXPECT_EQ(has("sqlite_master WHERE name = 'monitor_enrollment_claims'"), 1);
  EXPECT_EQ(has("schema_migrations"), 2);
}

}  // namespace remote_startup_e2e
