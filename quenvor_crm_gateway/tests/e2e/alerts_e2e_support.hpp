// What the alert, audit and delivery end-to-end tests share: python3 peers of this folder, the
// real gateway binary over a temporary database, callers written straight into that database
// (users with service keys or sessions), and JSON calls on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../app/raw_http.hpp"
#include "crm_support.hpp"
#include "gateway_process.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_test_support.hpp"

extern char** environ;

namespace alerts_e2e {

namespace store = quenvor_crm_gateway::store;
namespace json = quenvor_base::json;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

// A python3 peer from this folder; its first output line is its port. Killed at the end.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    std::vector<std::string> argv_s{"/usr/bin/python3"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s[1] = std::string(QUENVOR_SOURCE_DIR) + "/quenvor_crm_gateway/tests/e2e/" + argv_s[1];
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, argv_s[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {};
    if (pid_ > 0 && fgets(line, sizeof line, out)) port_ = std::atoi(line);
    fclose(out);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The shared answer with readers of members of any JSON object.
struct Reply : crm_e2e::Reply {
  Reply() = default;
  Reply(crm_e2e::Reply r) : crm_e2e::Reply(std::move(r)) {}

  // The text member `key` of `v` ("<null>" for null, "<?>" when missing or not text).
  static std::string member_text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    if (f == nullptr) return "<?>";
    if (f->is_null()) return "<null>";
    return f->is_string() ? f->as_string() : "<?>";
  }
  // The integer member `key` of `v` (-999 when missing or not a number).
  static std::int64_t member_int(const json::Value& v, std::string_view key) { return crm_e2e::member_int(v, key); }
};

class GatewayTest : public ::testing::Test {
 protected:
  // Starts the gateway on its own port and database; `extra` adds to the environment.
  void start(const Env& extra = {}, const std::string& name = "gateway") {
    gateway_.reset();
    Env env{{"PATH", "/usr/bin:/bin"},
            {"QUENVOR_CRM_DEV_MODE", "1"},
            {"CRM_SESSION_KEY", "alerts-e2e-session-key-5f60718293a4b5c6d7e8f90a1b2c3d4e"},
            {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
            {"CRM_DATABASE_URL", db_path()}};
    for (const auto& [k, v] : extra) env[k] = v;
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(), env, name);
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
    if (!db_) {
      db_ = crm_e2e::open_db(db_path());
      ASSERT_TRUE(db_);
    }
  }
  std::string db_path() const { return (dir_ / "crm.db").string(); }

  // A user with `role` (and tenant); returns its id.
  std::int64_t add_user(const std::string& email, const std::string& role, std::optional<std::int64_t> tenant = {}) {
    return integer("INSERT INTO users (email, role, tenant_customer_id) VALUES (?1, ?2, ?3) RETURNING id",
                   store::args(email, role, tenant));
  }
  // A service key of the user; returns the "Authorization" header that presents it.
  std::string add_key(std::int64_t user) {
    const std::string key = "e2e-key-" + quenvor_base::uuid::new_v4();
    exec("INSERT INTO service_api_keys (user_id, name, prefix, key_hash) VALUES (?1, 'e2e', 'e2e', ?2)",
         store::args(user, quenvor_base::digest::sha256_hex(key)));
    return "Authorization: Bearer " + key;
  }
  // A session of the user as sign-in stores it; returns the "Cookie" header that presents it.
  std::string add_session(std::int64_t user) {
    const std::string id = "qvr_sess_" + quenvor_base::digest::sha256_hex(quenvor_base::uuid::new_v4());
    exec(
        "INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) "
        "VALUES (?1, ?2, ?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour'))",
        store::args(quenvor_base::digest::sha256_hex(id), user));
    return "Cookie: quenvor_crm_session=" + id;
  }

  Reply call(const std::string& credential, std::string_view method, const std::string& target,
             const std::string& body = "") {
    std::vector<std::string> headers;
    if (!credential.empty()) headers.push_back(credential);
    return crm_e2e::api_call(port_, std::move(headers), method, target, body);
  }

  void exec(const std::string& statement, const store::Args& a = {}) {
    auto r = db_->execute(statement, a);
    ASSERT_TRUE(r) << statement << ": " << r.error().to_string();
  }
  std::int64_t integer(const std::string& query, const store::Args& a = {}) {
    auto row = db_->query_row(query, a);
    EXPECT_TRUE(row && *row) << query;
    return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
  }
  // The first column of the first row as text ("<null>" for NULL, "<none>" without a row).
  std::string text(const std::string& query, const store::Args& a = {}) {
    auto row = db_->query_row(query, a);
    EXPECT_TRUE(row) << query;
    if (!row || !*row) return "<none>";
    if ((*row)->is_null(0)) return "<null>";
    if (auto t = (*row)->try_text(0)) return *t;
    return std::to_string((*row)->try_integer(0).value_or(-1));
  }

  // Waits (`seconds` at most) until `query` answers `want`.
  bool wait_for(const std::string& query, const std::string& want, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (text(query) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  quenvor_test::TempDir dir_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
};

}  // namespace alerts_e2e
