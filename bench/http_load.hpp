// What the loopback HTTP load generators of the gateway benchmarks share: a non-blocking
// keep-alive connection and the framing of an answer by its Content-Length.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace bench_http
