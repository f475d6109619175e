// Process-wide guards of the worker program, set up at the top of its main function:
//
//  - early stop signals: SIGTERM and SIGINT are caught from the first moment, so a signal during
//    start-up (migration, backup) is seen and answered with a clean stop instead of ending the
//    process at once; the run phase's signal task takes the signals over later and counts one
//    caught before it as received;
//  - the single-instance lock: the worker is the only one of its database, which is what lets
//    start-up requeue every running row at once;
//  - the damage watch: SQLite reports every detected corruption through its error log; the
//    watch records the first one so the worker stops instead of writing on into a damaged file.
//
// All functions are thread-safe. The early handler and the damage watch are process-wide.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quenvor_worker::runtime {

// Installs a handler for SIGTERM and SIGINT that only records the first signal. Call it before
// any other thread starts.
void catch_stop_signals_early();

// The first SIGTERM or SIGINT caught by that handler, or 0.
int early_stop_signal();

// "SIGTERM", "SIGINT", or "signal N".
std::string signal_name(int signal);

// Hooks SQLite's error log (must run before SQLite is first used). Returns false when SQLite
// refused the hook (already initialised).
bool install_damage_watch();

// Starts recording damage reports (earlier ones, from start-up's own check, are dropped).
void arm_damage_watch();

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
  [[nodiscard]] static std::expected<InstanceLock, std::string> acquire(const std::filesystem::path& db_path);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quenvor_worker::runtime
