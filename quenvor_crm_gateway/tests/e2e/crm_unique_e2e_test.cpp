// The real gateway binary: e-mail addresses of active customers, and serials of a site's active
// devices, stay unique with ASCII letter case ignored although they are stored as cipher texts.
// A write is checked without decrypting stored rows, rows stored before the check's digests
// existed are covered once the gateway has started on them, and every refusal carries the same
// answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../../quenvor_base/tests/http/peer.hpp"
#include "crm_support.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace crm_unique_test {

namespace store = quenvor_crm_gateway::store;
using crm_e2e::Reply;
using gateway_e2e::GatewayProcess;

namespace {

const std::string kKey = "unique-e2e-field-key-0123456789abcdef";
const std::string kToken = "unique-e2e-token-4b2a";
const std::string kEmailTaken = "UNIQUE constraint failed: index 'customers_email_unique'";
const std::string kSerialTaken = "UNIQUE constraint failed: index 'devices_site_serial_unique'";

class UniqueE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (remote()) {
      standin_ = std::make_unique<quenvor_test::PythonPeer>("../libsql/libsql_standin.py",
                                                            std::vector<std::string>{file(), kToken});
    }
    start();
    db_ = crm_e2e::open_db(file());
    ASSERT_TRUE(db_);
    admin_ = crm_e2e::add_service_caller(*db_, "admin@e2e.test", "admin");
    ASSERT_FALSE(admin_.empty());
  }
  // On the remote backend (the loopback stand-in over the same file), which counts what it sends.
  virtual bool remote() const { return false; }

  std::string file() const { return (dir_ / "crm.db").string(); }
  void start() {
    gateway_e2e::Env env{{"PATH", "/usr/bin:/bin"},
                         {"QUENVOR_CRM_DEV_MODE", "1"},
                         {"CRM_SESSION_KEY", kKey},
                         {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)}};
    if (standin_) {
      env["LIBSQL_URL"] = standin_->url("");
      env["LIBSQL_TOKEN"] = kToken;
    } else {
      env["CRM_DATABASE_URL"] = file();
    }
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(), env, "gateway" + std::to_string(starts_++));
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
  }
  void restart() {
    gateway_->stop();
    start();
  }

  Reply call(std::string_view method, const std::string& target, const std::string& body = "") {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + admin_}, method, target, body);
  }
  std::int64_t newest(const std::string& table) {
    return crm_e2e::query_integer(*db_, "SELECT COALESCE(MAX(id), 0) FROM " + table);
  }
  std::int64_t add_customer(const std::string& email) {
    auto r = call("POST", "/customers", R"({"name":"C","email":")" + email + R"("})");
    EXPECT_EQ(r.status, 201) << email << r.text;
    return newest("customers");
  }
  std::int64_t add_site(std::int64_t customer) {
    auto r = call("POST", "/sites", R"({"name":"S","customer_id":)" + std::to_string(customer) + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    return newest("sites");
  }
  Reply post_device(std::int64_t site, const std::string& serial) {
    return call("POST", "/sites/" + std::to_string(site) + "/devices",
                R"({"name":"D","type":"meter","serial":")" + serial + R"("})");
  }
  // A row written straight into the database, as an older build or another writer left it.
  std::int64_t insert(const std::string& sql_text, const store::Args& a) {
    auto row = db_->query_row(sql_text + " RETURNING id", a);
    EXPECT_TRUE(row && *row) << sql_text << (row ? "" : row.error().to_string());
    return row && *row ? (*row)->try_integer(0).value_or(0) : 0;
  }
  // Result rows the stand-in has sent to the gateway.
  std::int64_t rows_sent() const {
    auto r = raw_http::request(static_cast<std::uint16_t>(standin_->port()), "GET", "/stats");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return -1;
    auto doc = quenvor_base::json::parse(r->body);
    return doc ? crm_e2e::member_int(*doc, "rows") : -1;
  }
  // Makes the database look as a build from before the digests left it: their columns, indexes
  // and triggers gone, the unique indexes on the lower-cased values back (as they are on such a
  // build), the rows as they are. The gateway is stopped.
  void strip_digests() {
    std::string batch;
    for (const char* prefix : {"customers_email_digest", "devices_serial_digest"}) {
      const std::string p = prefix;
      batch += "DROP TRIGGER IF EXISTS " + p + "_hand_on;\nDROP TRIGGER IF EXISTS " + p + "_hand_on_delete;\n" +
               "DROP INDEX IF EXISTS " + p + "_due_idx;\nDROP INDEX IF EXISTS " + p + "_stale_idx;\n" +
               "DROP INDEX IF EXISTS " + p + "_waiting_idx;\n";
    }
    ASSERT_TRUE(db_->execute_batch(batch +
                                   "DROP INDEX IF EXISTS customers_email_unique;\n"
                                   "DROP INDEX IF EXISTS devices_site_serial_unique;\n"
                                   "CREATE UNIQUE INDEX customers_email_unique ON customers(LOWER(email)) "
                                   "WHERE email IS NOT NULL AND archived_at IS NULL;\n"
                                   "CREATE UNIQUE INDEX devices_site_serial_unique ON devices(site_id, LOWER(serial)) "
                                   "WHERE serial IS NOT NULL AND archived_at IS NULL;"));
    for (const char* table : {"customers", "devices"}) {
      for (const char* suffix : {"_digest", "_digest_for", "_digest_waiting"}) {
        const std::string column = std::string(table == std::string("customers") ? "email" : "serial") + suffix;
        auto has = db_->query_row("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                                  store::args(std::string(table), column));
        ASSERT_TRUE(has && *has);
        if ((*has)->try_integer(0) == 1) {
          ASSERT_TRUE(db_->execute("ALTER TABLE " + std::string(table) + " DROP COLUMN " + column));
        }
      }
    }
  }
  void exec(const std::string& sql_text, const store::Args& a = {}) {
    auto r = db_->execute(sql_text, a);
    ASSERT_TRUE(r) << sql_text << ": " << r.error().to_string();
  }
  static void expect_refused(const Reply& r, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, 422) << what << r.text;
    EXPECT_EQ(r.error_code(), "constraint_violation") << what;
    EXPECT_EQ(r.error_message(), message) << what;
  }

  quenvor_test::TempDir dir_;
  std::unique_ptr<quenvor_test::PythonPeer> standin_;
  std::uint16_t port_ = gateway_e2e::free_port();
  int starts_ = 0;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::string admin_;
};

}  // namespace

class UniqueRemoteE2e : public UniqueE2e {
  bool remote() const override { return true; }
};

TEST_F(UniqueRemoteE2e, AWriteReadsNoStoredRowsToCheckItsValue) {
  const auto site = add_site(add_customer("owner@example.test"));
  ASSERT_EQ(post_device(site, "sn-one").status, 201);
  int n = 0;
  // The rows the remote database sends for one create and one change of a customer and of a device.
  auto writes = [&] {
    const std::int64_t before = rows_sent();
    const std::string tag = std::to_string(n++);
    const auto customer = add_customer("w" + tag + "@example.test");
    EXPECT_EQ(
        call("PUT", "/customers/" + std::to_string(customer), R"({"name":"W","email":"W)" + tag + R"(@example.test"})")
            .status,
        200);
    EXPECT_EQ(post_device(site, "SN-W" + tag).status, 201);
    EXPECT_EQ(call("PUT", "/devices/" + std::to_string(newest("devices")),
                   R"({"name":"D","type":"meter","serial":"sn-w)" + tag + R"("})")
                  .status,
              200);
    expect_refused(call("POST", "/customers", R"({"name":"x","email":"w)" + tag + R"(@EXAMPLE.test"})"), kEmailTaken,
                   "e-mail");
    expect_refused(post_device(site, "SN-w" + tag), kSerialTaken, "serial");
    expect_refused(
        call("PUT", "/customers/" + std::to_string(customer), R"({"name":"W","email":"OWNER@example.test"})"),
        kEmailTaken, "changed e-mail");
    expect_refused(call("PUT", "/devices/" + std::to_string(newest("devices")),
                        R"({"name":"D","type":"meter","serial":"SN-ONE"})"),
                   kSerialTaken, "changed serial");
    return rows_sent() - before;
  };
  const std::int64_t few = writes();
  const store::AesGcmFieldCipher ours(kKey);
  for (int i = 0; i < 50; ++i) {
    insert("INSERT INTO customers (name, email) VALUES ('n', ?1)",
           store::args(ours.encrypt("c" + std::to_string(i) + "@example.test")));
    insert("INSERT INTO devices (site_id, name, device_type, serial) VALUES (?1, 'd', 'meter', ?2)",
           store::args(site, ours.encrypt("SN-" + std::to_string(i))));
  }
  EXPECT_EQ(writes(), few) << "with 50 more customers and devices stored";
}

TEST_F(UniqueE2e, RowsStoredBeforeTheDigestsAreCoveredOnceTheGatewayStarts) {
  const store::AesGcmFieldCipher ours(kKey);
  const store::AesGcmFieldCipher foreign("a key this gateway does not have, 32+ bytes");
  const auto ana = add_customer("Ana@Example.test");
  const auto site = add_site(ana);
  ASSERT_EQ(post_device(site, "SN-Old").status, 201);
  insert("INSERT INTO customers (name, email) VALUES ('n', 'Plain@Legacy.test')", {});
  insert("INSERT INTO customers (name, email) VALUES ('n', ?1)", store::args(foreign.encrypt("far@example.test")));
  // Two active customers with one address, as a writer without the check (the development seed)
  // could leave them: the older one keeps the address, the start goes on.
  const auto twin1 =
      insert("INSERT INTO customers (name, email) VALUES ('n', ?1)", store::args(ours.encrypt("twin@example.test")));
  const auto twin2 =
      insert("INSERT INTO customers (name, email) VALUES ('n', ?1)", store::args(ours.encrypt("TWIN@example.test")));
  gateway_->stop();
  strip_digests();
  start();

  expect_refused(call("POST", "/customers", R"({"name":"x","email":"ana@example.TEST"})"), kEmailTaken, "ana");
  expect_refused(call("POST", "/customers", R"({"name":"x","email":"plain@legacy.test"})"), kEmailTaken, "plain");
  expect_refused(call("POST", "/customers", R"({"name":"x","email":"Twin@Example.test"})"), kEmailTaken, "twin");
  expect_refused(post_device(site, "sn-old"), kSerialTaken, "serial");
  // A value this key cannot open blocks nothing, as before; the start says so.
  EXPECT_EQ(call("POST", "/customers", R"({"name":"x","email":"far@example.test"})").status, 201);
  const auto shared = gateway_e2e::lines_with(gateway_->out(), "active rows share a value");
  ASSERT_EQ(shared.size(), 1u) << gateway_->out();
  EXPECT_NE(shared[0].find("column=customers.email rows=1 "), std::string::npos) << shared[0];
  EXPECT_NE(gateway_->out().find("undecryptable=1"), std::string::npos) << gateway_->out();

  // Later starts keep what is filled; with the older twin archived, the younger one has taken the
  // address over.
  const std::string older =
      "SELECT group_concat(id || ':' || email_digest, ',') FROM customers WHERE id < " + std::to_string(twin2);
  const std::string filled = crm_e2e::query_text(*db_, older);
  EXPECT_EQ(call("DELETE", "/customers/" + std::to_string(twin1)).status, 200);
  restart();
  EXPECT_EQ(crm_e2e::query_text(*db_, older), filled);
  expect_refused(call("POST", "/customers", R"({"name":"x","email":"twin@EXAMPLE.test"})"), kEmailTaken, "twin2");
  EXPECT_EQ(crm_e2e::query_integer(*db_, "SELECT COUNT(*) FROM customers WHERE email_digest IS NOT NULL AND id = " +
                                             std::to_string(twin2)),
            1);
  EXPECT_EQ(gateway_e2e::lines_with(gateway_->out(), "active rows share a value").size(), 0u) << gateway_->out();
}

// Two active customers, and two active devices of a site, that shared a value before the
// digests, as the build before them leaves them: the younger ones wait for the value, which no
// other row can take meanwhile, and the oldest waiting row takes it over the moment its holder
// goes, whichever way it goes and whoever writes it.
TEST_F(UniqueE2e, ALegacyTwinCountsUntilItTakesTheValueOverWhenItsHolderGoes) {
  const store::AesGcmFieldCipher ours(kKey);
  const auto site = add_site(add_customer("owner@example.test"));
  auto customer = [&](const std::string& email) {
    return insert("INSERT INTO customers (name, email) VALUES ('n', ?1)", store::args(ours.encrypt(email)));
  };
  auto device = [&](const std::string& serial) {
    return insert("INSERT INTO devices (site_id, name, device_type, serial) VALUES (?1, 'd', 'meter', ?2)",
                  store::args(site, ours.encrypt(serial)));
  };
  const auto a = std::to_string(customer("twin@example.test"));
  const auto b = std::to_string(customer("TWIN@example.test"));
  const auto c = std::to_string(customer("Twin@Example.test"));
  const auto d1 = device("SN-TWIN");
  const auto d2 = std::to_string(device("sn-twin"));
  gateway_->stop();
  strip_digests();
  start();
  // The start counts the waiting rows and says how to list them.
  const auto shared = gateway_e2e::lines_with(gateway_->out(), "active rows share a value");
  ASSERT_EQ(shared.size(), 2u) << gateway_->out();
  EXPECT_NE(shared[0].find(R"(column=customers.email rows=2 listed_by="SELECT id FROM customers WHERE )"
                           R"(email_digest_waiting IS NOT NULL AND archived_at IS NULL")"),
            std::string::npos)
      << shared[0];
  EXPECT_NE(shared[1].find("column=devices.serial rows=1 "), std::string::npos) << shared[1];

  const std::string twin = R"({"name":"x","email":"twin@example.TEST"})";
  const std::string keep_b = R"({"name":"B","email":"TWIN@example.test"})";
  expect_refused(call("POST", "/customers", twin), kEmailTaken, "holder active");
  // A write that keeps the value on a waiting row is refused (as the build before refused it),
  // the holder's is not.
  expect_refused(call("PUT", "/customers/" + b, keep_b), kEmailTaken, "waiting row kept the value");
  EXPECT_EQ(call("PUT", "/customers/" + a, R"({"name":"A","email":"twin@example.test"})").status, 200);

  // Archived: the oldest waiting row holds the value at once.
  ASSERT_EQ(call("DELETE", "/customers/" + a).status, 200);
  expect_refused(call("POST", "/customers", twin), kEmailTaken, "holder archived");
  EXPECT_EQ(call("PUT", "/customers/" + b, keep_b).status, 200);
  // Given another value: the last waiting row takes it.
  ASSERT_EQ(call("PUT", "/customers/" + b, R"({"name":"B","email":"bea@example.test"})").status, 200);
  expect_refused(call("POST", "/customers", twin), kEmailTaken, "holder changed");
  // Deleted for good: nobody waits any more, the value is free.
  ASSERT_EQ(call("DELETE", "/customers/" + c + "?hard=true").status, 200);
  EXPECT_EQ(call("POST", "/customers", twin).status, 201);

  // Serials, within the site; the holder archived by another writer (the build before's own
  // statement): the database's triggers hand the value on all the same.
  expect_refused(post_device(site, "Sn-Twin"), kSerialTaken, "serial holder active");
  exec("UPDATE devices SET archived_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1 AND archived_at IS NULL",
       store::args(d1));
  expect_refused(post_device(site, "Sn-Twin"), kSerialTaken, "serial holder archived by another writer");
  EXPECT_EQ(call("PUT", "/devices/" + d2, R"({"name":"D","type":"meter","serial":"sn-twin"})").status, 200);
  ASSERT_EQ(call("DELETE", "/devices/" + d2 + "?hard=true").status, 200);
  EXPECT_EQ(post_device(site, "Sn-Twin").status, 201);
  EXPECT_EQ(post_device(add_site(add_customer("other@example.test")), "SN-TWIN").status, 201);
}

// Values changed by a build that keeps no digests (the build before them, run again on the
// upgraded file: its statements, word for word): the next start digests them again. They are
// found by the text a digest was made for, not by a time, so a write stamped with the very
// time of ours (a clock behind, or the same millisecond) is found too.
TEST_F(UniqueE2e, ValuesAnOlderBuildRewroteAreDigestedAgainAtTheNextStart) {
  const auto ana = add_customer("ana@example.test");
  const auto bob = add_customer("bob@example.test");
  const auto site = add_site(ana);
  ASSERT_EQ(post_device(site, "SN-A").status, 201);
  const auto device = newest("devices");
  gateway_->stop();
  const store::AesGcmFieldCipher ours(kKey);
  const std::optional<std::string> none;
  const std::string update_customer =
      "UPDATE customers SET name = ?1, email = ?2, phone = ?3, company = ?4, notes = ?5, updated_at = ";
  exec(update_customer + "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?6",
       store::args(ours.encrypt("A"), ours.encrypt("carl@example.test"), none, none, none, ana));
  exec(update_customer + "updated_at WHERE id = ?6", store::args(ours.encrypt("B"), none, none, none, none, bob));
  exec(
      "INSERT INTO customers (name, email, phone, company, notes, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
      store::args(ours.encrypt("D"), ours.encrypt("dora@example.test"), none, none, none));
  exec(
      "UPDATE devices SET name = ?1, device_type = ?2, serial = ?3, model = ?4, vendor = ?5, firmware = ?6, "
      "role = ?7, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?8",
      store::args("D", "meter", ours.encrypt("SN-B"), none, none, none, none, device));
  start();

  expect_refused(call("POST", "/customers", R"({"name":"x","email":"Carl@example.test"})"), kEmailTaken, "new value");
  expect_refused(call("POST", "/customers", R"({"name":"x","email":"dora@example.test"})"), kEmailTaken, "created");
  EXPECT_EQ(call("POST", "/customers", R"({"name":"x","email":"ana@example.test"})").status, 201);
  EXPECT_EQ(call("POST", "/customers", R"({"name":"x","email":"bob@example.test"})").status, 201);
  expect_refused(post_device(site, "sn-b"), kSerialTaken, "new serial");
  EXPECT_EQ(post_device(site, "SN-A").status, 201);
  const auto said = gateway_e2e::lines_with(gateway_->out(), "digested again");
  ASSERT_EQ(said.size(), 2u) << gateway_->out();
  EXPECT_NE(said[0].find("column=customers.email rows=2"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("column=devices.serial rows=1"), std::string::npos) << said[1];
  restart();
  EXPECT_EQ(gateway_e2e::lines_with(gateway_->out(), "digested again").size(), 0u) << gateway_->out();
}

TEST_F(UniqueE2e, ConcurrentCreatesOfOneValueLetExactlyOneThrough) {
  const auto site = add_site(add_customer("owner@example.test"));
  constexpr int kCallers = 8;
  struct Tally {
    std::atomic<int> created{0}, refused{0}, other{0};
  };
  auto race = [&](auto&& post) {
    Tally t;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        const Reply r = post(i);
        if (r.status == 201) {
          ++t.created;
        } else if (r.status == 422 && r.error_code() == "constraint_violation" &&
                   (r.error_message() == kEmailTaken || r.error_message() == kSerialTaken)) {
          ++t.refused;
        } else {
          ++t.other;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(t.created.load(), 1);
    EXPECT_EQ(t.refused.load(), kCallers - 1);
    EXPECT_EQ(t.other.load(), 0);
  };
  const char* spellings[] = {"same@example.test", "SAME@example.test", "Same@Example.Test", "same@EXAMPLE.test"};
  race([&](int i) {
    return call("POST", "/customers", std::string(R"({"name":"x","email":")") + spellings[i % 4] + R"("})");
  });
  race([&](int i) { return post_device(site, i % 2 ? "SN-RACE" : "sn-race"); });
}

TEST_F(UniqueE2e, OnlyAsciiLetterCaseIsIgnoredAndOnlyActiveRowsCount) {
  const auto ana = add_customer("ana@example.test");
  struct Case {
    std::string email;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"ANA@EXAMPLE.TEST", 422},
                                         {" ana@example.test", 201},
                                         {"ana@example.test ", 201},
                                         {"ána@example.test", 201},
                                         {"ÁNA@example.test", 201},
                                         {"ÁNA@EXAMPLE.TEST", 422}}) {
    auto r = call("POST", "/customers", R"({"name":"x","email":")" + c.email + R"("})");
    EXPECT_EQ(r.status, c.status) << "[" << c.email << "] " << r.text;
  }
  // An archived customer's address is free; taking it back while it is in use is refused, and
  // the customer stays archived.
  ASSERT_EQ(call("DELETE", "/customers/" + std::to_string(ana)).status, 200);
  const auto bea = add_customer("Ana@example.test");
  expect_refused(
      call("PUT", "/customers/" + std::to_string(ana), R"({"name":"A","email":"ana@example.test","status":"active"})"),
      kEmailTaken, "reactivation");
  EXPECT_EQ(call("GET", "/customers/" + std::to_string(ana))["status"].as_string(), "archived");
  EXPECT_EQ(call("PUT", "/customers/" + std::to_string(ana), R"({"name":"A","email":"ANA@example.test"})").status, 200);
  // A change of address frees the old one; archiving in the same update makes room at once.
  ASSERT_EQ(call("PUT", "/customers/" + std::to_string(bea), R"({"name":"B","email":"bea@example.test"})").status, 200);
  EXPECT_EQ(call("POST", "/customers", R"({"name":"x","email":"ana@EXAMPLE.test"})").status, 201);
  const auto cid = add_customer("cid@example.test");
  EXPECT_EQ(
      call("PUT", "/customers/" + std::to_string(cid), R"({"name":"C","email":"BEA@example.test","status":"archived"})")
          .status,
      200);

  // Serials: per site, active devices only.
  const auto s1 = add_site(bea);
  const auto s2 = add_site(bea);
  ASSERT_EQ(post_device(s1, "SN-1").status, 201);
  const auto d1 = newest("devices");
  EXPECT_EQ(post_device(s2, "sn-1").status, 201);
  expect_refused(post_device(s1, "sn-1"), kSerialTaken, "same site");
  EXPECT_EQ(post_device(s1, " SN-1").status, 201);
  ASSERT_EQ(call("DELETE", "/devices/" + std::to_string(d1)).status, 200);
  EXPECT_EQ(post_device(s1, "sn-1").status, 201);
  EXPECT_EQ(call("PUT", "/devices/" + std::to_string(d1), R"({"name":"D","type":"meter","serial":"SN-1"})").status,
            200);
}

}  // namespace crm_unique_test
