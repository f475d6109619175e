// What the fleet-record and sealstamp end-to-end tests share: running a program to its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.hpp"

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

}  // namespace crm_e2e
