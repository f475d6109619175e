// Ports for the programs and peers tests start on loopback.
//
// Many test programs run at once. A port that the kernel handed out as free can be handed to a
// second program before the first one's server has bound it; the second server then fails to
// start, or worse, its test talks to the first program's server. So ports come from below the
// kernel's range for outgoing connections, and each is reserved for the whole run of the test
// program by a file in a shared folder that names the owning process.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenvor_test {

namespace port_detail {

inline const std::filesystem::path& folder() {
  static const std::filesystem::path f = std::filesystem::temp_directory_path() / "quenvor-test-ports";
  return f;
}

// The reservation files this process made; removed when it ends.
struct Held {
  std::mutex mutex;
  std::vector<std::filesystem::path> files;
  ~Held() {
    std::error_code ec;
    for (const auto& f : files) std::filesystem::remove(f, ec);
  }
};
inline Held& held() {
  static Held h;
  return h;
}

inline bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Creates the reservation file of `port`; false when a live process holds it. A file left by a
// process that has ended is taken over.
inline bool reserve(std::uint16_t port) {
  const auto file = folder() / std::to_string(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid());
      const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      if (!written) return false;
      std::lock_guard lock(held().mutex);
      held().files.push_back(file);
      return true;
    }
    if (errno != EEXIST) return false;
    long owner = 0;
    std::ifstream(file) >> owner;
    if (owner <= 0) return false;  // being written right now, or not ours to judge
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) return false;
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  return false;
}

}  // namespace port_detail

// Returns a TCP port on 127.0.0.1 that no other test program holds and nothing listens on now;
// it stays this program's until it ends. Throws std::runtime_error when none is found.
// Thread-safe.
inline std::uint16_t free_port() {
  std::error_code ec;
  std::filesystem::create_directories(port_detail::folder(), ec);
  static std::mutex m;
  static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::lock_guard lock(m);
  std::uniform_int_distribution<int> pick(20000, 32700);
  for (int tries = 0; tries < 2000; ++tries) {
    const auto port = static_cast<std::uint16_t>(pick(gen));
    if (port_detail::bindable(port) && port_detail::reserve(port)) return port;
  }
  throw std::runtime_error("no free loopback port found for the test");
}

}  // namespace quenvor_test
