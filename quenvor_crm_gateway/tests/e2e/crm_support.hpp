// What the gateway's end-to-end tests share: running a program to its end, the test's own handle
// on the gateway's database, callers written straight into it, and JSON calls on loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../app/raw_http.hpp"
#include "gateway_process.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace crm_e2e {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv[0]` with exactly `env`, standard output to `stdout_path` (a file of `dir` when
// empty); waits at most 20 s.
inline ProgramRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& dir, const std::string& stdout_path = "") {
  const auto out_path = stdout_path.empty() ? (dir / "run.out").string() : stdout_path;
  const auto err_path = (dir / "run.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv, envs = env;
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  for (auto& s : envs) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = -1;
  ProgramRun r;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (stdout_path.empty()) r.out = gateway_e2e::read_file(out_path);
  r.err = gateway_e2e::read_file(err_path);
  return r;
}

// Adds a user with `role` (and tenant customer) and a service key for it to `db`; returns the
// key, or an empty text when either insert failed.
inline std::string add_service_caller(quenvor_crm_gateway::store::Sql& db, const std::string& email,
                                      const std::string& role, std::optional<std::int64_t> tenant = {}) {
  namespace store = quenvor_crm_gateway::store;
  auto user = db.query_row("INSERT INTO users (email, role, tenant_customer_id) VALUES (?1, ?2, ?3) RETURNING id",
                           store::args(email, role, tenant));
  if (!user || !*user) return "";
  const std::string key = "e2e-key-" + quenvor_base::uuid::new_v4();
  auto k = db.execute("INSERT INTO service_api_keys (user_id, name, prefix, key_hash) VALUES (?1, 'e2e', 'e2e', ?2)",
                      store::args((*user)->try_integer(0).value_or(0), quenvor_base::digest::sha256_hex(key)));
  return k ? key : "";
}

// Opens the gateway's database at `path` for the test's own reads and writes, waiting on the
// gateway's locks and with foreign keys on; returns null when it cannot be opened or set up.
inline std::unique_ptr<quenvor_crm_gateway::store::Sql> open_db(const std::string& path) {
  auto sql = quenvor_crm_gateway::store::open_local(path);
  if (!sql) return nullptr;
  std::unique_ptr<quenvor_crm_gateway::store::Sql> db = std::move(*sql);
  if (!db->execute_batch("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;")) return nullptr;
  return db;
}

// The first column of the one row `q` reads from `db`: as an integer (-1, and a failed
// expectation, when there is no row), or as text ("<none>" without a row, "<null>" for NULL).
inline std::int64_t query_integer(quenvor_crm_gateway::store::Sql& db, const std::string& q) {
  auto row = db.query_row(q);
  EXPECT_TRUE(row && *row) << q;
  return row && *row ? (*row)->try_integer(0).value_or(-1) : -1;
}
inline std::string query_text(quenvor_crm_gateway::store::Sql& db, const std::string& q) {
  auto row = db.query_row(q);
  return row && *row ? (*row)->try_text(0).value_or("<null>") : "<none>";
}

// The integer member `key` of `v`; -999 when `v` is no object, or the member is missing or no number.
inline std::int64_t member_int(const quenvor_base::json::Value& v, std::string_view key) {
  const quenvor_base::json::Value* f = v.is_object() ? v.find(key) : nullptr;
  return f != nullptr && f->is_number() ? static_cast<std::int64_t>(f->as_number()) : -999;
}

// One answer of the gateway, its body parsed when it is JSON. A plain value; not thread-safe.
struct Reply {
  int status = 0;  // 0 when no answer came
  quenvor_base::json::Value body;
  std::string text;
  std::optional<std::string> cache_control;

  // body[key] for an object body, null otherwise.
  const quenvor_base::json::Value& operator[](std::string_view key) const {
    static const quenvor_base::json::Value null;
    const quenvor_base::json::Value* v = body.is_object() ? body.find(key) : nullptr;
    return v != nullptr ? *v : null;
  }
  // The error's "code" / "message" text; empty when the body carries none.
  std::string error_code() const { return error_field("code"); }
  std::string error_message() const { return error_field("message"); }
  std::string error_field(std::string_view k) const {
    const quenvor_base::json::Value& e = (*this)["error"];
    const quenvor_base::json::Value* c = e.is_object() ? e.find(k) : nullptr;
    return c != nullptr && c->is_string() ? c->as_string() : "";
  }
  // The length of the "items" array (0 without one), and its `i`-th element.
  std::size_t items() const { return (*this)["items"].is_array() ? (*this)["items"].as_array().size() : 0; }
  const quenvor_base::json::Value& item(std::size_t i) const { return (*this)["items"].as_array().at(i); }
};

// Sends `method` "/api/v1" + `target` with `headers` (and a JSON `body` when not empty) to the
// gateway on `port`; returns its answer, or a Reply with status 0 when none came.
inline Reply api_call(std::uint16_t port, std::vector<std::string> headers, std::string_view method,
                      const std::string& target, const std::string& body = "") {
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  auto a = raw_http::request(port, method, "/api/v1" + target, headers, body);
  Reply r;
  if (!a) return r;
  r.status = a->status;
  r.text = a->body;
  r.cache_control = a->header("cache-control");
  if (auto v = quenvor_base::json::parse(a->body)) r.body = std::move(*v);
  return r;
}

}  // namespace crm_e2e
