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
#include <utility>

namespace quenvor_worker::runtime {

namespace {

std::atomic<int> g_early_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

extern "C" void record_stop_signal(int signal) {
  int none = 0;
  g_early_signal.compare_exchange_strong(none, signal);
}

struct DamageWatch {
  std::mutex mutex;
  bool armed = false;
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
  std::lock_guard lock(watch.mutex);
  if (!watch.armed || watch.first) return;
  std::string text = message ? message : "database disk image is malformed";
  if (text.size() > kReportBytes) text = text.substr(0, kReportBytes) + "...";
  watch.first = std::move(text);
}

}  // namespace

void catch_stop_signals_early() {
  struct sigaction action {};
  action.sa_handler = record_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

int early_stop_signal() { return g_early_signal.load(); }

std::string signal_name(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return fmt::format("signal {}", signal);
}

bool install_damage_watch() {
  return sqlite3_config(SQLITE_CONFIG_LOG, on_sqlite_log, nullptr) == SQLITE_OK;
}

void arm_damage_watch() {
  DamageWatch& watch = damage_watch();
  std::lock_guard lock(watch.mutex);
  watch.armed = true;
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

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& db_path) {
  const std::filesystem::path lock_path = db_path.string() + ".worker-lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot open lock file {}: {}", lock_path.string(), std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(fmt::format("another quenvor-worker is running on {}: {} is locked", db_path.string(),
                                         lock_path.string()));
    }
    return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(err)));
  }
  return InstanceLock(fd);
}

}  // namespace quenvor_worker::runtime
