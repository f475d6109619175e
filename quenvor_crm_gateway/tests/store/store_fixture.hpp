// Shared pieces of the store tests: the three backends every repository test runs on (a local
// file, ":memory:" and the remote protocol against a loopback stand-in over a SQLite file),
// and a field cipher double.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>

#include "../../../quenvor_base/tests/http/peer.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

namespace store_test {

namespace store = quenvor_crm_gateway::store;

enum class Where { kFile, kMemory, kRemote };

inline std::string where_name(const testing::TestParamInfo<Where>& info) {
  switch (info.param) {
    case Where::kFile: return "File";
    case Where::kMemory: return "Memory";
    default: return "Remote";
  }
}

// Encrypts as "enc:<counter>:<key><base64>", so equal texts store differently, as with a random
// nonce; anything else decrypts to itself. Digests are plain SHA-256 of key, purpose and text.
class TestCipher final : public store::FieldCipher {
 public:
  std::string encrypt(std::string_view plain) const override {
    return "enc:" + std::to_string(counter_++) + ":" + key_ + quenvor_base::base64::encode(plain);
  }
  std::string decrypt_or_fallback(std::string_view stored) const override {
    ++decryptions_;
    return open(stored).value_or(std::string(stored));
  }
  // "enc:" texts of another cipher (a `key` other than "") do not open.
  std::optional<std::string> open(std::string_view stored) const override {
    if (stored.substr(0, 4) != "enc:") return std::string(stored);
    auto colon = stored.find(':', 4);
    if (colon == std::string_view::npos) return std::string(stored);
    if (stored.substr(colon + 1, key_.size()) != key_) return std::nullopt;
    auto plain = quenvor_base::base64::decode(stored.substr(colon + 1 + key_.size()));
    return plain ? std::optional(*plain) : std::nullopt;
  }
  std::string keyed_digest(std::string_view purpose, std::string_view text) const override {
    return quenvor_base::digest::sha256_hex(key_ + "|" + std::string(purpose) + "|" + std::string(text));
  }

  explicit TestCipher(std::string key = "") : key_(std::move(key)) {}
  // Stored values read through `decrypt_or_fallback` so far.
  int decryptions() const { return decryptions_.load(); }

 private:
  std::string key_;
  mutable std::atomic<int> counter_{0};
  mutable std::atomic<int> decryptions_{0};
};

inline const char* kToken = "stand-in-token-7f3a";

// One database of the chosen kind; `open()` may be called again for a "restart" on the same
// data (":memory:" starts empty each time, like the real thing).
class Place {
 public:
  explicit Place(Where where) : where_(where) {
    if (where_ == Where::kRemote) {
      peer_ = std::make_unique<quenvor_test::PythonPeer>("../libsql/libsql_standin.py",
                                                         std::vector<std::string>{file(), kToken});
    }
  }
  std::string file() const { return (dir_ / "fleet.db").string(); }
  std::string url() const { return peer_ ? peer_->url("") : std::string(); }

  std::unique_ptr<store::Sql> open() const {
    store::DbLocation loc;
    if (where_ == Where::kRemote) {
      loc.libsql_url = url();
      loc.libsql_token = kToken;
    } else {
      loc.database_url = where_ == Where::kMemory ? ":memory:" : file();
    }
    auto sql = store::open_connection(loc);
    if (!sql) throw std::runtime_error(sql.error().to_string());
    return std::move(*sql);
  }

  Where where() const { return where_; }

 private:
  Where where_;
  quenvor_test::TempDir dir_;
  std::unique_ptr<quenvor_test::PythonPeer> peer_;
};

// Arms a fault of the stand-in at `url` (see libsql_standin.py) for its next call holding `match`.
inline void arm(const std::string& url, const std::string& fault, const std::string& match, double seconds = 0) {
  static auto http = *quenvor_base::http::Client::create();
  quenvor_base::http::ClientRequest req;
  req.method = "POST";
  req.url = url + "/control";
  req.body = R"({"fault":")" + fault + R"(","match":")" + match + R"(","seconds":)" + std::to_string(seconds) + "}";
  auto r = http->send(req);
  ASSERT_TRUE(r && r->status == 200);
}

// Holds `db`'s thread inside a job until `release` counts down, so the jobs submitted meanwhile
// wait as one batch.
inline void hold_thread(store::Database& db, std::latch& entered, std::latch& release) {
  db.submit(store::Database::Job{[&](store::Sql&) {
                                   entered.count_down();
                                   release.wait();
                                   return true;
                                 },
                                 [](const store::DbError*) {}, true});
  entered.wait();
}

// A fixture with a migrated database on its thread.
class DbTest : public testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    place_ = std::make_unique<Place>(GetParam());
    db_ = store::Database::start(place_->open());
    auto ready = store::init_db(*db_, cipher_, std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
  }

  // Runs `f(Sql&)` on the database thread.
  template <class F>
  auto run(F f) {
    return db_->call_sync(std::move(f));
  }

  // Runs statements that must succeed.
  void exec(const std::string& sql, store::Args a = {}) {
    auto r = run([&](store::Sql& s) { return s.execute(sql, a); });
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  std::int64_t scalar(const std::string& sql, store::Args a = {}) {
    auto r = run([&](store::Sql& s) { return s.query_row(sql, a); });
    EXPECT_TRUE(r && *r) << sql;
    return r && *r ? (*r)->try_integer(0).value_or(-999) : -999;
  }

  TestCipher cipher_;
  std::unique_ptr<Place> place_;
  std::shared_ptr<store::Database> db_;
};

#define STORE_BACKENDS(Suite)                                                                            \
  INSTANTIATE_TEST_SUITE_P(                                                                              \
      Backends, Suite,                                                                                   \
      testing::Values(store_test::Where::kFile, store_test::Where::kMemory, store_test::Where::kRemote), \
      store_test::where_name)

}  // namespace store_test
