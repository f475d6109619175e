// The real gateway binary in development mode, restarted after an operator renamed the kit's
// site: it starts again (and again), and the kit's monitor key works for the new kit's site.
#include <gtest/gtest.h>

#include "../app/raw_http.hpp"
#include "gateway_process.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

namespace store = quenvor_crm_gateway::store;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

namespace {

// Shared by the environment and the bearer header, so the key the gateway is given is the one the
// heartbeat presents.
const std::string kSeedE2eKey = "qvmon_live__devkit-key-for-seed-e2e-0123456789abcdefghijk";

// Reads the first column of the first row as an integer. EXPECT rather than ASSERT, since ASSERT
// needs a void function; a missing row or non-integer value gives -1, which no COUNT can equal.
std::int64_t seed_count(store::Sql& db, const std::string& q) {
  auto row = db.query_row(q);
  EXPECT_TRUE(row && *row) << q;
  return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
}

}  // namespace

TEST(DevkitSeedE2e, RestartsAfterTheSeededSiteWasRenamed) {
  quenvor_test::TempDir dir;
  const std::uint16_t port = gateway_e2e::free_port();
  // All three runs share this environment, so each restart opens the same database file with the
  // same key.
  const Env env{{"PATH", "/usr/bin:/bin"},
                {"QUENVOR_CRM_DEV_MODE", "1"},
                {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kSeedE2eKey},
                {"CRM_SESSION_KEY", "e2e-session-key-devkit-seed-5a4b3c2d1e0f"},
                {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
                {"CRM_DATABASE_URL", (dir.path() / "crm.db").string()}};
  {
    GatewayProcess first(dir.path(), env, "first");
    ASSERT_TRUE(first.wait_listening(port)) << first.err();
    first.stop();
  }
  {
    // The scope closes this connection before the next gateway starts.
    auto sql = store::open_local((dir.path() / "crm.db").string());
    ASSERT_TRUE(sql);
    ASSERT_TRUE((*sql)->execute("UPDATE sites SET name = 'Lab bench' WHERE name = 'QuenVOR RPi5 Devkit'"));
  }
  // The second start meets a database without the kit's site name; the third meets one where it
  // exists again.
  for (const char* name : {"second", "third"}) {
    GatewayProcess again(dir.path(), env, name);
    ASSERT_TRUE(again.wait_listening(port)) << name << ": " << again.err();
    auto sql = store::open_local((dir.path() / "crm.db").string());
    ASSERT_TRUE(sql);
    // The gateway is still running on this file, so wait up to 5 seconds for a lock instead of
    // failing at once.
    ASSERT_TRUE((*sql)->execute_batch("PRAGMA busy_timeout = 5000;"));
    EXPECT_EQ(seed_count(**sql, "SELECT COUNT(*) FROM customers"), 2) << name;
    // The renamed site plus the newly seeded one make 2; a third start that seeded again would
    // make 3.
    EXPECT_EQ(seed_count(**sql, "SELECT COUNT(*) FROM sites"), 2) << name;
    if (std::string_view(name) == "third") continue;  // a heartbeat again would be rate limited
    // Fetches an id, not a count; the old row is now 'Lab bench', so the name finds the new site.
    const std::int64_t site = seed_count(**sql, "SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
    auto beat = raw_http::request(
        port, "POST", "/api/v1/heartbeat", {"Content-Type: application/json", "Authorization: Bearer " + kSeedE2eKey},
        R"({"site_id":)" + std::to_string(site) + R"(,"monitor_version":"1.0.0","uptime_seconds":5})");
    ASSERT_TRUE(beat) << name;
    EXPECT_EQ(beat->status, 200) << beat->body;
  }
}
