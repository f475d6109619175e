// A group of closures whose COMMIT fails, on every backend (the remote server refusing it, a
// deferred check failing in it, a full disk): a closure refused because of another closure's work
// in the group answers the group's failure, since that work is gone; a refusal that came before
// any kept work stands.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>

#include "../e2e/full_disk_support.hpp"
#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "store_fixture.hpp"

namespace store_test {
// This file's helpers under a name of its own: the tests are compiled in batches.
namespace failed_groups_test {

using store::GwResult;
using store::Sql;
using Closure = std::function<GwResult<void>(Sql&)>;

GwResult<void> create(Sql& s, const store::FieldCipher& cipher, const std::string& email) {
  auto id = store::create_customer(s, cipher, {"Customer " + email, email, {}, {}, {}});
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

GwResult<void> add_site(Sql& s, std::int64_t customer) {
  auto row =
      s.query_row("INSERT INTO sites (customer_id, name) VALUES (?1, 'Site') RETURNING id", store::args(customer));
  if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
  return {};
}

GwResult<void> remove(Sql& s, const store::FieldCipher& cipher, std::int64_t customer) {
  auto removed = store::delete_customer(s, cipher, customer, true);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

// Runs the closures as one burst of awaited calls, so as one group; returns each one's status
// (0 for success) and text.
std::vector<std::pair<int, std::string>> run_group(store::Database& db, const std::vector<Closure>& closures) {
  boost::asio::io_context io(1);
  std::vector<std::pair<int, std::string>> out(closures.size());
  for (std::size_t i = 0; i < closures.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto job = closures[i];
          auto r = co_await store::call(db, std::move(job));
          out[i] = r ? std::pair(0, std::string()) : std::pair(r.error().status(), r.error().display());
        },
        boost::asio::detached);
  }
  io.run();
  return out;
}

struct Case {
  const char* name;
  // The closures of the group, given a customer committed before it (holding "held@x.test").
  std::function<std::vector<Closure>(std::int64_t customer)> group;
  std::vector<int> statuses;  // what each answers
};

std::vector<Case> cases(const store::FieldCipher& cipher) {
  return {
      {"two creates of one e-mail",
       [&](std::int64_t) {
         return std::vector<Closure>{[&](Sql& s) { return create(s, cipher, "twice@x.test"); },
                                     [&](Sql& s) { return create(s, cipher, "twice@x.test"); }};
       },
       {503, 503}},
      {"a site for a customer deleted before it",
       [&](std::int64_t c) {
         return std::vector<Closure>{[&, c](Sql& s) { return remove(s, cipher, c); },
                                     [c](Sql& s) { return add_site(s, c); }};
       },
       {503, 503}},
      {"a delete refused for a site added before it",
       [&](std::int64_t c) {
         return std::vector<Closure>{[c](Sql& s) { return add_site(s, c); },
                                     [&, c](Sql& s) { return remove(s, cipher, c); }};
       },
       {503, 503}},
      {"a refusal before any kept work stands",
       [&](std::int64_t) {
         return std::vector<Closure>{[&](Sql& s) { return create(s, cipher, "held@x.test"); },
                                     [&](Sql& s) { return create(s, cipher, "fresh@x.test"); }};
       },
       {422, 503}},
  };
}

class FailedGroups : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    // Checked at COMMIT only: an orphan row fails the group's commit after every closure ran.
    exec("CREATE TABLE commit_check (customer_id INTEGER REFERENCES customers(id) DEFERRABLE INITIALLY DEFERRED)");
  }

  // Runs one case in a group whose COMMIT fails, from a customer holding "held@x.test"; the
  // group leaves nothing behind.
  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sites");
    exec("DELETE FROM customers");
    auto held = run([&](Sql& s) { return store::create_customer(s, cipher_, {"Held", "held@x.test", {}, {}, {}}); });
    ASSERT_TRUE(held) << held.error().display();
    std::vector<Closure> group = c.group(*held);
    if (GetParam() == Where::kRemote) {
      // The server refuses the COMMIT, as SQLite does when it cannot take the lock.
      ASSERT_NO_FATAL_FAILURE(arm(place_->url(), "fail-commit", "'commit')"));
    } else {
      group.push_back([](Sql& s) -> GwResult<void> {
        if (auto r = s.execute("INSERT INTO commit_check (customer_id) VALUES (-1)"); !r) {
          return std::unexpected(store::db_mutation_error(r.error()));
        }
        return {};
      });
    }
    const auto answers = run_group(*db_, group);
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(answers[i].first, c.statuses[i]) << "closure " << i << ": " << answers[i].second;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sites"), 0);
  }
};

TEST_P(FailedGroups, ARefusalCausedByWorkOfItsGroupAnswersTheGroupsFailure) {
  for (const Case& c : cases(cipher_)) ASSERT_NO_FATAL_FAILURE(check(c));
  // Told to try again, the operator's retry stores the customer.
  auto again = run([&](Sql& s) { return create(s, cipher_, "twice@x.test"); });
  EXPECT_TRUE(again) << again.error().display();
}

STORE_BACKENDS(FailedGroups);

// The embedded file on a full disk: the pages of a group go to the write-ahead log at its COMMIT,
// which fails; the second create of one e-mail is refused only by the first one's row, so it is
// answered as the group, and is stored once there is room again.
TEST(FailedGroupsOnAFullDisk, TwoCreatesOfOneEmailAreBothAnsweredAsTheFailedCommit) {
  quenvor_test::TempDir dir;
  full_disk::TmpfsMount disk(dir / "disk", 4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  const std::string file = (dir / "disk" / "fleet.db").string();
  auto sql = store::open_local(file);
  ASSERT_TRUE(sql);
  auto db = store::Database::start(std::move(*sql));
  TestCipher cipher;
  auto ready = store::init_db(*db, cipher, std::nullopt);
  ASSERT_TRUE(ready) << ready.error();
  // The log emptied, so that a commit must grow it.
  ASSERT_TRUE(db->call_alone_sync([](Sql& s) { return s.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); }));
  ASSERT_TRUE(full_disk::fill(dir / "disk" / "filler"));
  const auto answers = run_group(*db, {[&](Sql& s) { return create(s, cipher, "twice@x.test"); },
                                       [&](Sql& s) { return create(s, cipher, "twice@x.test"); }});
  for (const auto& [status, text] : answers) EXPECT_EQ(status, 503) << text;
  std::filesystem::remove(dir / "disk" / "filler");
  auto stored = db->call_sync([](Sql& s) { return s.query_row("SELECT COUNT(*) FROM customers"); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->try_integer(0), 0);
  auto again = db->call_sync([&](Sql& s) { return create(s, cipher, "twice@x.test"); });
  EXPECT_TRUE(again) << again.error().display();
}

}  // namespace failed_groups_test
}  // namespace store_test
