// The real gateway binary while another connection holds the database file's write lock past the
// gateway's busy timeout: the writes waiting together cannot begin their transaction, and every
// one of them is answered, and logged, with the database's own error. Run in the sanitizer tree
// too, where reading a freed error stops the gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crm_support.hpp"
#include "quenvor_test_support.hpp"

namespace store = quenvor_crm_gateway::store;
using crm_e2e::Reply;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;
using gateway_e2e::lines_with;

namespace {

const std::string kLockedMonitorKey = "qvmon_live__devkit-key-for-locked-db-0123456789abcdefghij";

TEST(LockedDatabaseE2e, WritesThatCannotBeginAreAnsweredAndLoggedWithTheDatabasesError) {
  quenvor_test::TempDir dir;
  const std::uint16_t port = gateway_e2e::free_port();
  const std::string db_path = (dir / "crm.db").string();
  GatewayProcess gateway(dir.path(), Env{{"PATH", "/usr/bin:/bin"},
                                         {"QUENVOR_CRM_DEV_MODE", "1"},
                                         {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kLockedMonitorKey},
                                         {"CRM_SESSION_KEY", "e2e-session-key-locked-db-9f8e7d6c5b4a"},
                                         {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
                                         {"CRM_DATABASE_URL", db_path}});
  ASSERT_TRUE(gateway.wait_listening(port)) << gateway.err() << gateway.out();
  auto db = crm_e2e::open_db(db_path);
  ASSERT_TRUE(db);
  const std::int64_t site = crm_e2e::query_integer(*db, "SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
  const std::string key = crm_e2e::add_service_caller(*db, "locked@e2e.test", "admin");
  ASSERT_FALSE(key.empty());
  const std::string bearer = "Authorization: Bearer " + key;
  ASSERT_EQ(crm_e2e::api_call(port, {bearer}, "GET", "/customers").status, 200);

  // Held past the gateway's 5 s busy timeout by each request below (one at a time, so that each
  // waits once).
  ASSERT_TRUE(db->execute_batch("BEGIN IMMEDIATE"));
  const Reply hb = crm_e2e::api_call(port, {"Authorization: Bearer " + kLockedMonitorKey}, "POST", "/heartbeat",
                                     R"({"site_id":)" + std::to_string(site) +
                                         R"(,"monitor_version":"1","uptime_seconds":5,"capabilities":["telemetry"]})");
  // A read is served from the last commit; only its credential's last-use time cannot be stored.
  const Reply listed = crm_e2e::api_call(port, {bearer}, "GET", "/customers");
  ASSERT_TRUE(db->execute_batch("ROLLBACK"));

  EXPECT_EQ(hb.status, 503) << hb.text;
  EXPECT_EQ(hb.error_code(), "database_unavailable") << hb.text;
  EXPECT_EQ(listed.status, 200) << listed.text;

  ASSERT_TRUE(gateway.wait_out("failed to persist heartbeat")) << gateway.out();
  ASSERT_TRUE(gateway.wait_out("credential last-use time not recorded")) << gateway.out();
  const std::string out = gateway.out();
  const auto failed_heartbeats = lines_with(out, "failed to persist heartbeat");
  ASSERT_EQ(failed_heartbeats.size(), 1u) << out;
  // Nothing ran, so no monitor is known: the line names none rather than a made-up one.
  EXPECT_NE(failed_heartbeats[0].find("error=\"database is locked\""), std::string::npos) << failed_heartbeats[0];
  EXPECT_EQ(failed_heartbeats[0].find("monitor_id="), std::string::npos) << failed_heartbeats[0];
  for (const auto& line : lines_with(out, "credential last-use time not recorded")) {
    EXPECT_NE(line.find("error=\"database is locked\""), std::string::npos) << line;
  }

  // Served again once the lock is gone; the gateway is still the one started above.
  EXPECT_EQ(crm_e2e::api_call(port, {bearer}, "POST", "/customers", R"({"name":"After The Lock s.r.o."})").status, 201);
  gateway.stop();
  EXPECT_EQ(gateway.err().find("AddressSanitizer"), std::string::npos) << gateway.err();
}

}  // namespace
