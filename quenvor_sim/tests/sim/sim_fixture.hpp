// Helpers of the simulator's tests: running the real quenvor-sim binary with a deadline,
// loopback peers started from python3 scripts, and history databases written as SQLite files.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quenvor_test_support.hpp"

namespace quenvor_sim::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs quenvor-sim with `args` and only the variables of `env` (plus what the dynamic loader
// needs); kills it after `timeout`.
inline RunResult run_sim(const quenvor_test::TempDir& dir, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120)) {
  static int counter = 0;
  const auto out_path = dir / ("out" + std::to_string(counter) + ".txt");
  const auto err_path = dir / ("err" + std::to_string(counter++) + ".txt");
  std::vector<std::string> argv_s{QUENVOR_SIM_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> av, ev;
    for (auto& s : argv_s) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env_s) ev.push_back(s.data());
    ev.push_back(nullptr);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.err = "timed out";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// A python3 loopback server from tests/sim that prints its port first; killed when it goes.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<std::string> a{"/usr/bin/python3"};
      a.insert(a.end(), args.begin(), args.end());
      std::vector<char*> av;
      for (auto& s : a) av.push_back(s.data());
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    // The peer prints its port as soon as it listens; a dead peer closes the pipe.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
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
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The remote libSQL stand-in of the libSQL client's tests (arguments: database file, token).
inline std::string libsql_standin() {
  return std::string(QUENVOR_SOURCE_DIR) + "/quenvor_base/tests/libsql/libsql_standin.py";
}

inline std::string peer_script(const char* name) {
  return std::string(QUENVOR_SOURCE_DIR) + "/quenvor_sim/tests/sim/" + name;
}

// A history database in the node's schema (with `nullable`, one whose reals lack NOT NULL, as a
// table made by another writer may).
class HistoryDb {
 public:
  explicit HistoryDb(std::filesystem::path path, bool nullable = false)
      : path_(std::move(path)), db_(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    std::string sql = "CREATE TABLE historical_plant_data (timestamp INTEGER PRIMARY KEY";
    for (const char* column : {"battery_soc", "pv_power_w", "battery_power_w", "grid_power_w", "house_load_w"}) {
      sql += std::string(", ") + column + (nullable ? " REAL" : " REAL NOT NULL");
    }
    db_.exec(sql + ")");
  }
  // Adds one sample every 5 minutes of the UTC day starting at unix second `day_start`: load
  // `load_w`, PV `pv(hour)`, state of charge `soc` (fraction).
  template <class Pv>
  void add_day(std::int64_t day_start, float soc, float load_w, Pv pv) {
    SQLite::Transaction tx(db_);
    SQLite::Statement st(db_, "INSERT INTO historical_plant_data VALUES (?1, ?2, ?3, 0.0, ?4, ?5)");
    for (int s = 0; s < 86400; s += 300) {
      const double p = pv(s / 3600.0);
      st.bind(1, static_cast<std::int64_t>(day_start + s));
      st.bind(2, static_cast<double>(soc));
      st.bind(3, p);
      st.bind(4, static_cast<double>(load_w) - p);
      st.bind(5, static_cast<double>(load_w));
      st.exec();
      st.reset();
    }
    tx.commit();
  }
  void add_day(std::int64_t day_start, float soc, float load_w) {
    add_day(day_start, soc, load_w, [](double) { return 0.0; });
  }
  SQLite::Database& db() { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  SQLite::Database db_;
};

// Unix seconds of 00:00 UTC of 2024-03-DD.
inline std::int64_t march(int day) { return 1709251200 + static_cast<std::int64_t>(day - 1) * 86400; }

}  // namespace quenvor_sim::testing
