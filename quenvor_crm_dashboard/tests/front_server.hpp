// nginx started from the shipped site configuration (deploy/nginx/render.sh) in front of a
// gateway and a dashboard, for the end-to-end tests that go through the browser's one origin.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace dashboard_e2e {

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

// nginx on a loopback port of its own, in a temporary prefix made as the tests' other folders are
// (mkdtemp, 0700); stopped and removed at the end. Not thread-safe. The constructor throws when
// the configuration does not render or nginx does not answer within 10 s.
class FrontServer {
 public:
  FrontServer(const std::string& gateway_hostport, const std::string& dashboard_hostport) {
    char dir[] = "/tmp/quenvor-nginx-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    prefix_ = dir;
    port_ = free_port();
    std::string render = "/bin/sh " QUENVOR_SOURCE_DIR "/deploy/nginx/render.sh " + prefix_ +
                         " 127.0.0.1:" + std::to_string(port_) + " " + gateway_hostport + " " + dashboard_hostport;
    if (std::system(render.c_str()) != 0) throw std::runtime_error("render.sh failed");
    nginx_ =
        std::make_unique<Process>(std::vector<std::string>{kNginxBinary, "-p", prefix_, "-c", prefix_ + "/nginx.conf"},
                                  std::vector<std::string>{}, nullptr, true);
    Peer front(base());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      try {
        if (front.send("GET", "/health").status == 200) break;
      } catch (const std::exception&) {}
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("nginx did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;
  ~FrontServer() {
    nginx_.reset();
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The rendered folder: configuration, logs/, tmp/ and nginx.pid.
  const std::string& prefix() const { return prefix_; }
  // The master's process id from nginx.pid, or -1 when it cannot be read.
  pid_t master_pid() const {
    std::ifstream pid_file(prefix_ + "/nginx.pid");
    long pid = -1;
    return (pid_file >> pid) && pid > 0 ? static_cast<pid_t>(pid) : -1;
  }
  // nginx's error log so far (empty when there is none).
  std::string error_log() const {
    std::string out;
    if (FILE* f = std::fopen((prefix_ + "/logs/error.log").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  // The effective user ids of nginx's worker processes, from /proc (empty when none is found).
  std::vector<uid_t> worker_uids() const {
    std::vector<uid_t> out;
    const pid_t pid = master_pid();
    if (pid < 0) return out;
    const std::string master = std::to_string(pid);
    std::ifstream children("/proc/" + master + "/task/" + master + "/children");
    for (std::string child; children >> child;) {
      std::ifstream status("/proc/" + child + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0, effective = 0;
        if (ids >> real >> effective) out.push_back(effective);
      }
    }
    return out;
  }

 private:
  std::string prefix_;
  int port_ = 0;
  std::unique_ptr<Process> nginx_;
};

}  // namespace dashboard_e2e
