// What the loopback HTTP load generators of the gateway benchmarks share: a non-blocking
// keep-alive connection, the framing of an answer by its Content-Length, the pinning of the
// server under test and the report of the machine's load.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench_http {

// A non-blocking TCP_NODELAY connection to 127.0.0.1:`port`, or -1.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Bytes of a complete answer at the front of `in`, or 0 when it is not complete yet.
inline std::size_t complete_answer(const std::string& in) {
  auto head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < head;) {
    auto eol = in.find("\r\n", pos);
    std::string_view line(in.data() + pos, eol - pos);
    if (line.size() > 15 && (line[0] == 'c' || line[0] == 'C')) {
      std::string name(line.substr(0, 15));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length:") length = std::stoul(std::string(line.substr(15)));
    }
    pos = eol + 2;
  }
  return in.size() >= head + 4 + length ? head + 4 + length : 0;
}

// Prints the machine's cores and load average, the conditions of the run.
inline void print_load() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("machine: %u cores, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0],
                load[1], load[2]);
  }
}

inline cpu_set_t cpu_set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// Pins every thread of process `pid` to the cores `cpus`.
inline void pin_process(pid_t pid, const std::vector<int>& cpus) {
  const cpu_set_t set = cpu_set_of(cpus);
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof set, &set);
  }
}
inline void pin_process(pid_t pid, int cpu) { pin_process(pid, std::vector<int>{cpu}); }

// Pins the calling process (a load generator) to every core but `cpus` (the server's).
inline void pin_self_beside(const std::vector<int>& cpus) {
  const cpu_set_t server = cpu_set_of(cpus);
  cpu_set_t others;
  CPU_ZERO(&others);
  for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()); ++cpu) {
    if (!CPU_ISSET(cpu, &server)) CPU_SET(cpu, &others);
  }
  if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
}

}  // namespace bench_http
