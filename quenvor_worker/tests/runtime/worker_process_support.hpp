// Running the real quenvor-worker program in tests: one process with its output in files, and
// reading its database from outside.
#pragma once

#include <SQLiteCpp/Database.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime_fixture.hpp"

// Starts the worker binary as a child process and lets a test watch it only from outside, through
// its output files, its exit status and its database. The constructor spawns the child with a
// filtered environment. Tests then poll the growing output for a message, send a signal and
// collect the exit status, which is kept because a child can be reaped only once.
extern char** environ;

namespace runtime_test {

inline const std::filesystem::path kWorker =
    std::filesystem::path(QUENVOR_BINARY_DIR) / "quenvor_worker" / "quenvor-worker";

// A file that does not exist yet reads as an empty string, so polling may begin before the child
// has created it.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the worker with its output in files under `dir`.
class WorkerProcess {
 public:
  // The counter is shared by all instances, so several workers can use one directory: the first
  // run writes out-1 and out-1.err, the second out-2 and out-2.err.
  WorkerProcess(const TempDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::optional<std::filesystem::path> cwd = std::nullopt)
      : out_(dir.path() / ("out-" + std::to_string(++runs_))), err_(out_.string() + ".err") {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Settings from the developer's shell must not change a test's result; a test passes the
      // ones it wants through `env`.
      if (v.starts_with("QUENVOR_") || v.starts_with("RUST_LOG=")) continue;
      envs.emplace_back(v);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into the strings of `envs`, which must not grow or change until the
    // spawn has returned.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_s{kWorker.string()};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    const int rc = posix_spawn(&pid_, kWorker.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << kWorker;
  }

  ~WorkerProcess() {
    // A test that ends early leaves no worker running. The check on pid_ matters because kill with
    // -1 would signal every process it may reach.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  bool wait_for_output(std::string_view part) const {
    return wait_for([&] { return out().find(part) != std::string::npos; });
  }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Waits for the exit; returns the exit status, or -1 when it did not end normally in 30 s.
  int wait_exit() {
    if (status_) return *status_;
    int raw = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; });
    // Death by a signal, such as SIGKILL, also gives -1.
    if (!ended || !WIFEXITED(raw)) return -1;
    status_ = WEXITSTATUS(raw);
    return *status_;
  }

 private:
  static inline int runs_ = 0;
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Returns the position of `part` in `text` after `from`, or npos.
inline std::size_t find_after(const std::string& text, std::string_view part, std::size_t from) {
  // A missing first marker makes the search for the second fail too, so order checks can be
  // chained.
  return from == std::string::npos ? std::string::npos : text.find(part, from);
}

inline int count_rows(const std::filesystem::path& db_path, const std::string& sql) {
  // Waits up to 5000 ms for a lock held by the running worker.
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY, 5000);
  return db.execAndGet(sql).getInt();
}

}  // namespace runtime_test
