#include "quenvor_worker/runtime/process_guards.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "log_target.hpp"
#include "quenvor_base/log.hpp"

namespace quenvor_worker::runtime {

namespace {

std::atomic<int> g_first_signal{0};

struct SignalListener {
  std::mutex mutex;
  bool taking = false;  // the signal thread runs
  std::function<void()> wake;
};

SignalListener& signal_listener() {
  static auto* listener = new SignalListener;  // never destroyed: the signal thread outlives main
  return *listener;
}

// The signal thread: the only place SIGTERM and SIGINT are ever taken, as every other thread
// has them blocked. A handler a library installs (CBC does for each search) is never run.
void take_stop_signals(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&signals, &signal) != 0) continue;
    int none = 0;
    g_first_signal.compare_exchange_strong(none, signal);
    SignalListener& listener = signal_listener();
    std::lock_guard lock(listener.mutex);
    if (listener.wake) listener.wake();
  }
}

struct DamageWatch {
  std::mutex mutex;
  bool armed = false;
  std::string db_path;
  std::optional<std::string> first;
};

DamageWatch& damage_watch() {
  static auto* watch = new DamageWatch;  // never destroyed: SQLite may log during exit
  return *watch;
}

constexpr std::size_t kReportBytes = 300;

extern "C" void on_sqlite_log(void*, int code, const char* message) {
  const int primary = code & 0xff;
  if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return;
  DamageWatch& watch = damage_watch();
  std::string text = message ? message : "database disk image is malformed";
  if (text.size() > kReportBytes) text = text.substr(0, kReportBytes) + "...";
  std::string db_path;
  {
    std::lock_guard lock(watch.mutex);
    if (!watch.armed || watch.first) return;
    watch.first = text;
    db_path = watch.db_path;
  }
  // Logged here, on the thread of the failing statement before the statement returns, so that
  // this is the first line about the damage whatever its caller logs next.
  quenvor_base::log::error(kTarget, fmt::format("SQLite database {} is damaged; stopping the worker", db_path),
                           {quenvor_base::log::field("error", text)});
}

}  // namespace

bool catch_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
  try {
    std::thread(take_stop_signals, signals).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return false;
  }
  SignalListener& listener = signal_listener();
  std::lock_guard lock(listener.mutex);
  listener.taking = true;
  return true;
}

int first_stop_signal() { return g_first_signal.load(); }

bool on_stop_signal(std::function<void()> wake) {
  SignalListener& listener = signal_listener();
  std::lock_guard lock(listener.mutex);
  listener.wake = listener.taking ? std::move(wake) : nullptr;
  return listener.taking;
}

std::string signal_name(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return fmt::format("signal {}", signal);
}

bool install_damage_watch() { return sqlite3_config(SQLITE_CONFIG_LOG, on_sqlite_log, nullptr) == SQLITE_OK; }

void arm_damage_watch(const std::filesystem::path& db_path) {
  DamageWatch& watch = damage_watch();
  std::lock_guard lock(watch.mutex);
  watch.armed = true;
  watch.db_path = db_path.string();
  watch.first.reset();
}

std::optional<std::string> reported_damage() {
  DamageWatch& watch = damage_watch();
  std::lock_guard lock(watch.mutex);
  return watch.first;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  // The file stays: deleting it would let a second worker lock a new file while a third still
  // holds the old one.
  if (fd_ >= 0) ::close(fd_);
}

quenvor_base::Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& db_path) {
  const std::filesystem::path lock_path = db_path.string() + ".worker-lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return quenvor_base::fail(fmt::format("cannot open lock file {}: {}", lock_path.string(), std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return quenvor_base::fail(
          fmt::format("another quenvor-worker is running on {}: {} is locked", db_path.string(), lock_path.string()));
    }
    return quenvor_base::fail(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(err)));
  }
  return InstanceLock(fd);
}

}  // namespace quenvor_worker::runtime
