// Process-wide guards of the worker program, set up at the top of its main function:
//
//  - stop signals: SIGTERM and SIGINT are blocked in every thread from the first moment and taken
//    by one thread of their own, so a signal during start-up (migration, backup) is answered with
//    a clean stop instead of ending the process, and no handler a library installs (CBC sets one
//    for SIGINT during each search) can take one away; the run phase's signal task is woken by
//    that thread and counts a signal taken before it started as received;
//  - the single-instance lock: the worker is the only one of its database, which is what lets
//    start-up requeue every running row at once;
//  - the damage watch: SQLite reports every detected corruption through its error log; the
//    watch logs and records the first one so the worker stops instead of writing on into a
//    damaged file.
//
// All functions are thread-safe. The early handler and the damage watch are process-wide.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quenvor_base/error.hpp"

namespace quenvor_worker::runtime {

// Blocks SIGTERM and SIGINT in the calling thread and starts the thread that takes them. Call
// it before any other thread starts (threads inherit the blocked set). Returns false when that
// thread cannot start; both signals then keep their default action.
bool catch_stop_signals();

// The first SIGTERM or SIGINT taken since catch_stop_signals, or 0.
int first_stop_signal();

// Makes `wake` be called, on the signal thread, for every stop signal taken from now on
// (replacing an earlier one; null stops the calls, and once this returns no earlier `wake` runs
// again). `wake` must not block. Returns false, and registers nothing, when no signal thread
// runs.
bool on_stop_signal(std::function<void()> wake);

// "SIGTERM", "SIGINT", or "signal N".
std::string signal_name(int signal);

// Hooks SQLite's error log (must run before SQLite is first used). Returns false when SQLite
// refused the hook (already initialised).
bool install_damage_watch();

// Starts watching for damage of the database at `db_path` (earlier reports, from start-up's own
// check, are dropped): the first report is logged at once, on the thread of the statement that
// met it, as ERROR "SQLite database {db_path} is damaged; stopping the worker" with the field
// `error`, before that statement's caller sees its failure.
void arm_damage_watch(const std::filesystem::path& db_path);

// The first damage report since arm_damage_watch ("database corruption at line ... of [...]",
// or SQLite's statement error), or nullopt.
std::optional<std::string> reported_damage();

// An exclusive lock on "{database}.worker-lock" beside the database, held until destroyed.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Takes the lock for the database at `db_path` without waiting. Returns it, or an error
  // sentence: another worker holds it ("another quenvor-worker is running on {db}: {lock} is
  // locked"), or the lock file cannot be opened.
  [[nodiscard]] static quenvor_base::Result<InstanceLock> acquire(const std::filesystem::path& db_path);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quenvor_worker::runtime
