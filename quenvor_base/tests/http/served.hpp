// A router served on loopback for the duration of a test, and a raw socket to talk to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "quenvor_base/http_server.hpp"

namespace quenvor_test {

// Runs a server on a thread of its own; stops it and waits for `run` at the end.
class Served {
 public:
  explicit Served(quenvor_base::http::Router router, quenvor_base::http::ServerOptions options = {}) {
    auto s = quenvor_base::http::Server::bind(std::move(options), std::move(router));
    if (!s) throw std::runtime_error(s.error().message);
    server_ = *s;
    boost::asio::co_spawn(io_, server_->run(), [this](std::exception_ptr) { finished_ = true; });
    thread_ = std::thread([this] { io_.run(); });
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    server_->stop();
    thread_.join();
  }
  quenvor_base::http::Server& server() { return *server_; }
  int port() const { return server_->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  // True once `run` completed.
  bool finished() const { return finished_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<quenvor_base::http::Server> server_;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

// A plain TCP connection to a loopback port. Reads give up after `timeout`. A `receive_buffer`
// other than 0 sets the socket's receive buffer before it connects (the kernel doubles it).
class RawConnection {
 public:
  explicit RawConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5), int receive_buffer = 0)
      : timeout_(timeout) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(fd_); }

  int fd() const { return fd_; }
  // Reads give up after `timeout` from now on.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads one answer (head and Content-Length body); empty when the peer closed first.
  std::string read_response() {
    while (true) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto lower = head_lower(buffer_.substr(0, end));
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
          length = std::stoul(lower.substr(p + 17));
        bool head_only = lower.starts_with("\r\nhttp/1.1 204") || lower.starts_with("\r\nhttp/1.1 304") || skip_body_;
        std::size_t total = end + 4 + (head_only ? 0 : length);
        if (buffer_.size() >= total) {
          std::string out = buffer_.substr(0, total);
          buffer_.erase(0, total);
          skip_body_ = false;
          return out;
        }
      }
      if (!fill()) return {};
    }
  }
  // The next answer is to a HEAD request: its Content-Length announces no body.
  RawConnection& head_next() {
    skip_body_ = true;
    return *this;
  }
  // Reads until the peer closes or nothing arrives in time; returns the bytes read.
  std::size_t drain() {
    while (fill()) {}
    std::size_t n = buffer_.size();
    buffer_.clear();
    return n;
  }
  // Returns true when the peer closed the connection (nothing more arrives).
  bool closed_by_peer() {
    while (fill()) {}
    return eof_;
  }

 private:
  static std::string head_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "\r\n" + s;
  }
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char chunk[65536];
    auto n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool eof_ = false;
  bool skip_body_ = false;
};

// Takes answers from a connection at a steady pace, a little every tenth of a second, as a
// client that reads slowly but keeps reading does. Not thread-safe.
class SteadyReader {
 public:
  SteadyReader(RawConnection& conn, std::size_t bytes_per_second)
      : conn_(conn), rate_(bytes_per_second), start_(std::chrono::steady_clock::now()) {}

  // Reads what the pace allows by now without waiting; false once the peer closed or reset the
  // connection (what arrived before stays in `got`).
  bool step() {
    if (gone_) return false;
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start_;
    const auto allowed = static_cast<std::size_t>(since.count() * static_cast<double>(rate_));
    char chunk[65536];
    while (taken_ < allowed) {
      const auto n = recv(conn_.fd(), chunk, std::min(sizeof chunk, allowed - taken_), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        gone_ = true;
        return false;
      }
      if (n < 0) break;
      got_.append(chunk, static_cast<std::size_t>(n));
      taken_ += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Steps every tenth of a second until `answers` whole answers came, the peer went or `limit`
  // passed; returns whether they came.
  bool read_answers(std::size_t answers, std::chrono::milliseconds limit) {
    while (whole_answers() < answers && step() && std::chrono::steady_clock::now() - start_ < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return whole_answers() >= answers;
  }
  // The whole answers (head and Content-Length body) in what came so far.
  std::size_t whole_answers() const {
    std::size_t count = 0;
    for (std::size_t at = 0;; ++count) {
      const auto end = got_.find("\r\n\r\n", at);
      if (end == std::string::npos) return count;
      std::size_t length = 0;
      for (std::size_t line = got_.find("\r\n", at); line < end; line = got_.find("\r\n", line + 2)) {
        static constexpr std::string_view kName = "content-length:";
        std::string name = got_.substr(line + 2, kName.size());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == kName) length = std::stoul(got_.substr(line + 2 + kName.size()));
      }
      at = end + 4 + length;
      if (at > got_.size()) return count;
    }
  }
  const std::string& got() const { return got_; }
  // Whether the peer closed or reset the connection.
  bool gone() const { return gone_; }
  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  RawConnection& conn_;
  std::size_t rate_;
  std::chrono::steady_clock::time_point start_;
  std::size_t taken_ = 0;
  std::string got_;
  bool gone_ = false;
};

}  // namespace quenvor_test
