// Unique encrypted values through their keyed digests, on every backend: the customer writes
// refused by the index with the answer the index names, and the digests a start fills for rows
// stored without one.
#include <gtest/gtest.h>

#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/value_digests.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using store::GatewayError;
using store::Sql;
namespace req = quenvor_crm_shared::requests;

class ValueDigests : public DbTest {
 protected:
  store::GwResult<std::int64_t> create(const std::string& email) {
    return run([&](Sql& s) {
      return store::create_customer(s, cipher_, req::CreateCustomerRequest{"C", email, {}, {}, {}});
    });
  }
  store::GwResult<std::optional<quenvor_base::json::Value>> update(std::int64_t id, const std::string& email,
                                                                   std::optional<std::string> status = {}) {
    return run([&](Sql& s) {
      return store::update_customer(s, cipher_, id, req::UpdateCustomerRequest{"C", email, {}, {}, {}, status});
    });
  }
  std::int64_t insert(const std::string& sql, store::Args a) {
    auto r = run([&](Sql& s) { return s.query_row(sql + " RETURNING id", a); });
    EXPECT_TRUE(r && *r) << sql << (r ? "" : ": " + r.error().to_string());
    return r && *r ? (*r)->try_integer(0).value_or(0) : 0;
  }
  std::string digests(const std::string& table) {
    auto r = run([&](Sql& s) {
      return s.query_row("SELECT group_concat(id || '=' || COALESCE(" +
                         std::string(table == "customers" ? "email_digest" : "serial_digest") + ", '-'), ' ') FROM " +
                         table);
    });
    return r && *r ? (*r)->try_text(0).value_or("") : "";
  }
  std::string digest_of(std::string_view plain, const store::DigestedColumn& c) {
    return *store::value_digest(cipher_, c, std::string(plain));
  }
  void restart() {
    auto ready = store::init_db(*db_, cipher_, std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
  }
  static void expect_taken(const GatewayError& e, const std::string& index) {
    EXPECT_EQ(e.status(), 422);
    EXPECT_EQ(e.code(), "constraint_violation");
    EXPECT_EQ(e.client_message(), "UNIQUE constraint failed: index '" + index + "'");
  }
};

TEST_P(ValueDigests, CustomerWritesAreRefusedByTheIndexWithoutReadingStoredAddresses) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(create("c" + std::to_string(i) + "@example.test"));
  const auto ana = create("Ana@Example.test");
  ASSERT_TRUE(ana);
  const int decrypted = cipher_.decryptions();
  auto twin = create("ana@EXAMPLE.test");
  ASSERT_FALSE(twin);
  expect_taken(twin.error(), "customers_email_unique");
  const auto bob = create("bob@example.test");
  ASSERT_TRUE(bob);
  auto taken = update(*bob, "ANA@example.test");
  ASSERT_FALSE(taken);
  expect_taken(taken.error(), "customers_email_unique");
  // The update reads its before snapshot (name and e-mail of one customer), nothing else.
  EXPECT_EQ(cipher_.decryptions() - decrypted, 2);

  // Archiving in the same update lets the address through; taking it back while in use does
  // not, and leaves the customer archived.
  ASSERT_TRUE(update(*bob, "ANA@example.test", "archived"));
  auto back = update(*bob, "ANA@example.test", "active");
  ASSERT_FALSE(back);
  expect_taken(back.error(), "customers_email_unique");
  EXPECT_EQ(scalar("SELECT archived_at IS NOT NULL FROM customers WHERE id = ?1", store::args(*bob)), 1);
  // A change of address keeps the digest in step; an absent address has none.
  ASSERT_TRUE(update(*ana, "ana.new@example.test"));
  EXPECT_TRUE(create("ANA@example.test"));
  ASSERT_TRUE(update(*ana, "x", std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers WHERE email_digest = ?1",
                   store::args(digest_of("x", store::kCustomerEmail))),
            1);
  ASSERT_TRUE(run([&](Sql& s) {
    return store::update_customer(s, cipher_, *ana, req::UpdateCustomerRequest{"C", {}, {}, {}, {}, {}});
  }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers WHERE id = ?1 AND email_digest IS NULL", store::args(*ana)), 1);
}

TEST_P(ValueDigests, AStartDigestsWhatWasStoredWithoutADigestAndOnlyThat) {
  const TestCipher foreign("x-");
  const auto site = insert("INSERT INTO sites (customer_id, name) VALUES (?1, 's')",
                           store::args(insert("INSERT INTO customers (name) VALUES ('owner')", {})));
  auto customer = [&](const std::string& stored) {
    return insert("INSERT INTO customers (name, email) VALUES ('n', ?1)", store::args(stored));
  };
  const auto ours = customer(cipher_.encrypt("Ours@Example.test"));
  const auto plain = customer("Plain@Legacy.test");
  const auto other_key = customer(foreign.encrypt("far@example.test"));
  const auto older = customer(cipher_.encrypt("twin@example.test"));
  const auto younger = customer(cipher_.encrypt("TWIN@example.test"));
  const auto archived = insert(
      "INSERT INTO customers (name, email, status, archived_at) VALUES ('n', ?1, 'archived', "
      "'2026-01-01T00:00:00.000Z')",
      store::args(cipher_.encrypt("twin@example.test")));
  const auto device = insert("INSERT INTO devices (site_id, name, device_type, serial) VALUES (?1, 'd', 'meter', ?2)",
                             store::args(site, cipher_.encrypt("SN-1")));
  restart();

  const auto& e = store::kCustomerEmail;
  const std::string twin = digest_of("twin@example.test", e);
  const std::string expected = "1=- " + std::to_string(ours) + "=" + digest_of("ours@example.test", e) + " " +
                               std::to_string(plain) + "=" + digest_of("plain@legacy.test", e) + " " +
                               std::to_string(other_key) + "=- " + std::to_string(older) + "=" + twin + " " +
                               std::to_string(younger) + "=- " + std::to_string(archived) + "=" + twin;
  EXPECT_EQ(digests("customers"), expected);
  EXPECT_EQ(digests("devices"), std::to_string(device) + "=" + digest_of("sn-1", store::kDeviceSerial));
  // The key is the cipher's: the same texts under another key give other digests.
  EXPECT_NE(*store::value_digest(foreign, e, std::string("twin@example.test")), twin);

  // A second start changes nothing; once the older twin is archived, the younger holds its digest.
  restart();
  EXPECT_EQ(digests("customers"), expected);
  ASSERT_TRUE(run([&](Sql& s) { return store::delete_customer(s, cipher_, older, false); }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers WHERE id = ?1 AND email_digest = ?2", store::args(younger, twin)),
            1);
  auto again = create("Twin@example.test");
  ASSERT_FALSE(again);
  expect_taken(again.error(), "customers_email_unique");
}

TEST_P(ValueDigests, AStartMakesAgainTheDigestsMadeForAnotherTextAndKeepsTheRightOnes) {
  const auto ana = create("ana@example.test");
  const auto bob = create("bob@example.test");
  ASSERT_TRUE(ana && bob);
  // Ana's row as the build that first kept digests left it (no record of the text they are for),
  // Bob's e-mail changed by a build that keeps none.
  ASSERT_TRUE(run([&](Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("UPDATE customers SET email_digest_for = NULL WHERE id = ?1", store::args(*ana)); !r)
      return std::unexpected(r.error());
    if (auto r = s.execute("UPDATE customers SET email = ?1 WHERE id = ?2",
                           store::args(cipher_.encrypt("carl@example.test"), *bob));
        !r)
      return std::unexpected(r.error());
    return {};
  }));
  restart();
  const auto& e = store::kCustomerEmail;
  for (const auto& [id, email] : {std::pair{*ana, "ana@example.test"}, std::pair{*bob, "carl@example.test"}}) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers WHERE id = ?1 AND email_digest = ?2",
                     store::args(id, digest_of(email, e))),
              1)
        << email;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers WHERE " + std::string(e.due)), 0);
  EXPECT_TRUE(create("bob@example.test"));
  auto taken = create("Carl@example.test");
  ASSERT_FALSE(taken);
  expect_taken(taken.error(), "customers_email_unique");
}

STORE_BACKENDS(ValueDigests);

}  // namespace
}  // namespace store_test
