// What the fleet-record, monitor and sealstamp end-to-end tests share: running a program to its
// end, and callers written straight into the gateway's database.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.hpp"
#include "quenvor_base/digest.hpp"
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
inline ProgramRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& dir,
        const std::string& stdout_path = "") {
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
inline std::string add_service_caller(quenvor_crm_gateway::store::Sql& db, const std::string& email, const std::string& role,
                                      std::optional<std::int64_t> tenant = {}) {
  namespace store = quenvor_crm_gateway::store;
  auto user = db.query_row("INSERT INTO users (email, role, tenant_customer_id) VALUES (?1, ?2, ?3) RETURNING id",
                           store::args(email, role, tenant));
  if (!user || !*user) return "";
  const std::string key = "e2e-key-" + quenvor_base::uuid::new_v4();
  auto k = db.execute("INSERT INTO service_api_keys (user_id, name, prefix, key_hash) VALUES (?1, 'e2e', 'e2e', ?2)",
                      store::args((*user)->try_integer(0).value_or(0), quenvor_base::digest::sha256_hex(key)));
  return k ? key : "";
}

}  // namespace crm_e2e
