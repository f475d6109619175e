/*
 * Checks how the devkit seed is configured from the environment and what it writes to the
 * database. The first test needs no database: it feeds variable combinations to `from_env` and
 * compares the parsed result. The others run once per backend and pass a hand-built config to
 * `init_db`, where calling it again on the same connection plays the part of a restart. Row counts
 * taken after each call show whether a start reused the kit, added another or wrote nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/seed.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

// Sets or clears the seed's variables for one test.
class SeedEnv {
 public:
  // A null pointer unsets its variable, so a case never inherits a value from the one before it.
  SeedEnv(const char* mode, const char* key, const char* url) {
    set("QUENVOR_CRM_DEV_MODE", mode);
    set("QUENVOR_CRM_DEVKIT_MONITOR_KEY", key);
    set("QUENVOR_CRM_DEVKIT_NODE_URL", url);
  }
  // Runs at the end of each loop pass, also when a failed ASSERT leaves the test early, so later
  // tests find the three variables unset.
  ~SeedEnv() {
    for (const char* name : {"QUENVOR_CRM_DEV_MODE", "QUENVOR_CRM_DEVKIT_MONITOR_KEY", "QUENVOR_CRM_DEVKIT_NODE_URL"})
      set(name, nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST(DevkitSeedConfig, ReadsItsOwnSwitches) {
  struct Case {
    const char* mode;
    const char* key;
    const char* url;
    bool seeds;
    std::optional<std::string> node_url;
  };
  // The key is trimmed (" k " hashes like "k", blanks count as no key) but the mode is not ("
  // true" is off). Trailing slashes leave the URL, so "/" becomes an empty string that is still
  // present, unlike the unset URL's nullopt.
  const Case cases[] = {
      {"1", "k", nullptr, true, std::nullopt},
      {"TRUE", " k ", "http://n///", true, "http://n"},
      {" true", "k", nullptr, false, std::nullopt},
      {"on", "   ", nullptr, false, std::nullopt},
      {"yes", nullptr, nullptr, false, std::nullopt},
      {"no", "k", nullptr, false, std::nullopt},
      {"on", "k", "/", true, ""},
      {nullptr, "k", nullptr, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SeedEnv env(c.mode, c.key, c.url);
    auto config = quenvor_crm_gateway::store::DevkitSeedConfig::from_env();
    ASSERT_EQ(config.has_value(), c.seeds) << (c.mode ? c.mode : "<unset>");
    if (!config) continue;
    EXPECT_EQ(config->monitor_key_hash, quenvor_base::digest::sha256_hex("k"));
    EXPECT_EQ(config->node_url, c.node_url);
  }
}

// The fixture has already run `init_db` without a config, so each test starts on a migrated
// schema.
class SeedTest : public DbTest {};

TEST_P(SeedTest, SeedsOnceRekeysOnRestartAndGetsManagedIds) {
  store::DevkitSeedConfig config;
  config.monitor_key_hash = quenvor_base::digest::sha256_hex("devkit-key");
  config.node_url = "http://192.0.2.10:8080";
  // One of the seed's own addresses exists beforehand as a viewer; seeding must neither duplicate
  // nor promote it.
  exec("INSERT INTO users (email, role) VALUES (?1, 'viewer')", store::args(store::kDevkitAdminEmails[0]));
  ASSERT_TRUE(store::init_db(*db_, cipher_, config));
  auto counts = [&] {
    return std::vector<std::int64_t>{scalar("SELECT COUNT(*) FROM users"), scalar("SELECT COUNT(*) FROM customers"),
                                     scalar("SELECT COUNT(*) FROM sites"), scalar("SELECT COUNT(*) FROM devices"),
                                     scalar("SELECT COUNT(*) FROM monitors")};
  };
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{2, 1, 1, 1, 1}));
  auto text = [&](const std::string& sql) {
    auto r = run([&](store::Sql& s) { return s.query_row(sql); });
    return r && *r ? (*r)->try_text(0).value_or("<null>") : "<none>";
  };
  EXPECT_EQ(text("SELECT role FROM users WHERE email = 'admin@devkit.quenvor.test'"), "viewer");
  // The test cipher puts a counter in each stored text, so encrypted columns can only be compared
  // after decryption.
  EXPECT_EQ(cipher_.decrypt_or_fallback(text("SELECT address FROM sites")), "Devkit node http://192.0.2.10:8080");
  EXPECT_EQ(cipher_.decrypt_or_fallback(text("SELECT serial FROM devices")), "RPi5-Devkit");
  EXPECT_EQ(cipher_.decrypt_or_fallback(text("SELECT name FROM customers")), "QuenVOR Devkit");
  EXPECT_EQ(text("SELECT api_key_hash FROM monitors"), config.monitor_key_hash);
  // The seed's site and monitor have their managed ids at once.
  EXPECT_TRUE(quenvor_base::uuid::is_canonical_lowercase(text("SELECT managed_installation_id FROM sites")));
  EXPECT_TRUE(quenvor_base::uuid::is_canonical_lowercase(text("SELECT node_id FROM monitors")));

  const std::string rotated = text("SELECT key_rotated_at FROM monitors");
  config.monitor_key_hash = quenvor_base::digest::sha256_hex("new-key");
  // Without the pause both starts could record the same time, and the rotation check below would
  // fail although the key had changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store::init_db(*db_, cipher_, config));
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{2, 1, 1, 1, 1}));
  EXPECT_EQ(text("SELECT api_key_hash FROM monitors"), config.monitor_key_hash);
  EXPECT_NE(text("SELECT key_rotated_at FROM monitors"), rotated);
}

TEST_P(SeedTest, RenamedSiteGetsANewKitWithTheKeyAndAFailedSeedLeavesNothing) {
  store::DevkitSeedConfig config;
  config.monitor_key_hash = quenvor_base::digest::sha256_hex("devkit-key");
  ASSERT_TRUE(store::init_db(*db_, cipher_, config));
  auto counts = [&] {
    return std::vector<std::int64_t>{scalar("SELECT COUNT(*) FROM customers"), scalar("SELECT COUNT(*) FROM sites"),
                                     scalar("SELECT COUNT(*) FROM devices"), scalar("SELECT COUNT(*) FROM monitors")};
  };
  // Gives the name of the site whose monitor holds the key, which shows where the key has moved.
  const std::string keyed = "SELECT s.name FROM monitors m JOIN sites s ON s.id = m.site_id WHERE m.api_key_hash = ?1";
  auto text = [&](const std::string& sql, store::Args a = {}) {
    auto r = run([&](store::Sql& s) { return s.query_row(sql, a); });
    return r && *r ? (*r)->try_text(0).value_or("<null>") : "<none>";
  };

  // An operator renames the kit's site: the next starts make a new kit, whose monitor takes the key.
  exec("UPDATE sites SET name = 'Lab bench' WHERE name = ?1", store::args(config.site_name));
  // The first pass adds the second kit; the second must find that kit by its site name and leave
  // the counts at 2.
  for (int start = 0; start < 2; ++start) {
    auto ready = store::init_db(*db_, cipher_, config);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{2, 2, 2, 2})) << "start " << start;
    EXPECT_EQ(text(keyed, store::args(config.monitor_key_hash)), config.site_name);
  }
  const std::string old_hash =
      text("SELECT m.api_key_hash FROM monitors m JOIN sites s ON s.id = m.site_id WHERE s.name = 'Lab bench'");
  // A SHA-256 hex digest has 64 characters, so the old monitor still holds a hash-shaped value,
  // not null or empty, while the real key belongs to the new one.
  EXPECT_EQ(old_hash.size(), 64u);
  EXPECT_NE(old_hash, config.monitor_key_hash);

  // A seed that fails half-way writes nothing: no customer or site is left behind.
  exec("UPDATE sites SET name = 'Second bench' WHERE name = ?1", store::args(config.site_name));
  // The rename above matters: with a matching site the seed would have no new kit to build and
  // might never reach this trigger.
  exec("CREATE TRIGGER refuse_devices BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'devices refused'); END");
  auto failed = store::init_db(*db_, cipher_, config);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to seed devkit CRM data: ")) << failed.error();
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{2, 2, 2, 2}));
  // The key must also stay with the previous monitor, or a failed start would lock the running
  // devkit out.
  EXPECT_EQ(text(keyed, store::args(config.monitor_key_hash)), "Second bench");
  exec("DROP TRIGGER refuse_devices");
  // The same call succeeds once the trigger is gone, going from 2 to 3 of each, so the failed
  // attempt left nothing in the way.
  ASSERT_TRUE(store::init_db(*db_, cipher_, config));
  EXPECT_EQ(counts(), (std::vector<std::int64_t>{3, 3, 3, 3}));
  EXPECT_EQ(text(keyed, store::args(config.monitor_key_hash)), config.site_name);
}

// Needed for the TEST_P bodies to run: it instantiates the suite for the file, memory and remote
// backends.
STORE_BACKENDS(SeedTest);

}  // namespace
}  // namespace store_test
