// Child processes for the agent's end-to-end tests: the real agent binary and the python3
// loopback peers (peers.py), each with its own output files, killed at the end.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/json.hpp"

namespace monitor_test {

inline const std::filesystem::path kAgent =
    std::filesystem::path(QUENVOR_BINARY_DIR) / "quenvor_crm_monitor" / "quenvor-crm-monitor";
inline const std::filesystem::path kPeers =
    std::filesystem::path(QUENVOR_SOURCE_DIR) / "quenvor_crm_monitor" / "tests" / "monitor" / "peers.py";

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 20 ms until it holds or `limit` passes; returns whether it held.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One child process; stdout and stderr go to `<out>` and `<out>.err`. Not thread-safe.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, std::filesystem::path out)
      : out_(std::move(out)), err_(out_.string() + ".err") {
    std::vector<std::string> envs{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  bool wait_for_output(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_for([&] { return out().find(part) != std::string::npos; }, limit);
  }
  // Kills the process with SIGKILL (if it still runs) and reaps it.
  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = -1;
    }
  }
  // Returns the exit status, or -1 when it did not exit normally within `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (status_) return *status_;
    int raw = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return *status_;
  }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A python3 peer of peers.py; knows its port once it printed it.
class Peer {
 public:
  Peer(const std::string& kind, std::vector<std::string> args, const std::filesystem::path& dir) {
    static int runs = 0;
    std::vector<std::string> argv{"/usr/bin/python3", kPeers.string(), kind};
    argv.insert(argv.end(), args.begin(), args.end());
    out_ = dir / (kind + "-" + std::to_string(++runs) + ".out");
    child_.emplace(argv, std::map<std::string, std::string>{}, out_);
    if (!child_->wait_for_output("PORT ", std::chrono::seconds(15))) {
      throw std::runtime_error(kind + " peer did not start: " + child_->err());
    }
    port_ = std::stoi(child_->out().substr(5));
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() { child_->kill(); }

  // Returns the peer's record of what it received (GET /_test/state).
  quenvor_base::json::Value inspect() const {
    static auto client = *quenvor_base::http::Client::create();
    quenvor_base::http::ClientRequest req;
    req.url = url() + "/_test/state";
    auto resp = client->send(req);
    if (!resp || resp->status != 200) throw std::runtime_error("peer state unavailable");
    return *quenvor_base::json::parse(resp->body);
  }

 private:
  std::filesystem::path out_;
  std::optional<Child> child_;
  int port_ = 0;
};

using quenvor_test::free_port;

}  // namespace monitor_test
