// The real dashboard program and a loopback stand-in gateway, started for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "free_port.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/json.hpp"

extern char** environ;

namespace dashboard_e2e {

namespace http = quenvor_base::http;

// A child process, terminated and reaped at the end.
class Process {
 public:
  // Starts `argv` with `env` added to this process's environment (or alone, without
  // `inherit_env`); `out_fd` receives the read end of its standard output when not null.
  Process(std::vector<std::string> argv, std::vector<std::string> env, int* out_fd = nullptr, bool quiet_stderr = false,
          bool inherit_env = true) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd) {
      if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    }
    if (quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envs;
    if (inherit_env) {
      for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    }
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> a, en;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) en.push_back(s.data());
    en.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), en.data()) != 0) throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd) {
      close(fds[1]);
      *out_fd = fds[0];
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  // Waits for the exit status (at most `timeout`); -1 when it is still running.
  int wait_exit(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

using quenvor_test::free_port;

inline std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("no line from child");
}

// Reads `fd` until its writer closes it or `limit` passes, then closes it; what was read.
inline std::string read_to_end(int fd, std::chrono::seconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    auto n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Runs a browser flow script to its end (at most 180 s); its exit status (-1 when it did not end)
// and its output.
inline std::pair<int, std::string> run_flow(std::vector<std::string> argv) {
  int fd = -1;
  Process script(std::move(argv), {}, &fd);
  std::string out = read_to_end(fd, std::chrono::seconds(180));
  return {script.wait_exit(std::chrono::seconds(10)), out};
}

// Sends one request to a loopback server; the answer of any status.
class Peer {
 public:
  explicit Peer(std::string base) : base_(std::move(base)), client_(*http::Client::create()) {}
  http::ClientResponse send(std::string method, std::string path, std::vector<http::Header> headers = {},
                            std::string body = "") const {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.total_timeout = std::chrono::milliseconds(15000);
    auto a = client_->send(r);
    if (!a) throw std::runtime_error("request failed: " + a.error().message);
    return *a;
  }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::shared_ptr<http::Client> client_;
};

// The real dashboard program in front of the gateway at `gateway_url`, on a port of its own.
class DashboardProcess {
 public:
  explicit DashboardProcess(const std::string& gateway_url) : port_(free_port()) {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{QUENVOR_BINARY_DIR "/quenvor_crm_dashboard/quenvor-crm-dashboard"},
        std::vector<std::string>{"CRM_GATEWAY_URL=" + gateway_url,
                                 "CRM_DASHBOARD_BIND_ADDR= 127.0.0.1:" + std::to_string(port_) + " "});
    peer_ = std::make_unique<Peer>("http://127.0.0.1:" + std::to_string(port_));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      http::ClientRequest r;
      r.url = peer_->base() + "/health";
      r.total_timeout = std::chrono::milliseconds(500);
      auto c = *http::Client::create();
      auto a = c->send(r);
      if (a && a->status == 200) break;
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("dashboard did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const Peer& peer() const { return *peer_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Peer> peer_;
};

// The stand-in gateway and a dashboard in front of it: for what the real gateway cannot be made
// to do (answer garbage, redirect, fail on cue) and for checks of exactly what reached it.
class Stack {
 public:
  explicit Stack(std::string gateway_url_override = "") {
    int fd = -1;
    gateway_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", QUENVOR_SOURCE_DIR
                                                                  "/quenvor_crm_dashboard/tests/gateway_standin.py"},
                                         std::vector<std::string>{}, &fd);
    gw_port_ = std::stoi(read_line(fd, std::chrono::seconds(10)));
    close(fd);
    gw_ = std::make_unique<Peer>("http://127.0.0.1:" + std::to_string(gw_port_));
    std::string gw_url = gateway_url_override.empty() ? "http://127.0.0.1:" + std::to_string(gw_port_) + "/api/v1/"
                                                      : gateway_url_override;
    dashboard_ = std::make_unique<DashboardProcess>(gw_url);
  }
  const Peer& dashboard() const { return dashboard_->peer(); }
  const Peer& gateway() const { return *gw_; }
  std::string dashboard_host() const { return dashboard_->host(); }

  void reset(int sites = 5) const { gw_->send("POST", "/__reset", {}, "{\"sites\":" + std::to_string(sites) + "}"); }
  void fail(std::string route, int status, std::string body, std::string location = "") const {
    quenvor_base::json::Object o{{"route", route}, {"status", status}, {"body", body}, {"location", location}};
    gw_->send("POST", "/__fail", {}, quenvor_base::json::to_string(quenvor_base::json::Value(o)));
  }
  // The requests the stand-in saw since the last reset.
  quenvor_base::json::Array requests() const {
    return quenvor_base::json::parse(gw_->send("GET", "/__log").body)->as_array();
  }

 private:
  std::unique_ptr<Process> gateway_;
  std::unique_ptr<DashboardProcess> dashboard_;
  std::unique_ptr<Peer> gw_;
  int gw_port_ = 0;
};

}  // namespace dashboard_e2e
