// The real gateway under clients that never read their answers, that read them slowly, and
// beside newcomers that send half a request head, run by hand:
//   quenvor_slow_readers_bench [--readers 1100] [--seconds 30] [--fresh-per-second 10]
//                              [--reopen 1] [--fresh-path /api/v1/health]
//                              [--steady 0] [--steady-rate 3000] [--steady-limit 200]
//                              [--newcomers 0] [--binary PATH]
// Starts the gateway binary (this tree's, or PATH, e.g. another build of it) on a new database
// holding 200 customers whose list answer is about 635 KB, opens READERS connections that each
// send four pipelined `GET /api/v1/customers?limit=200` and read nothing (with --reopen 1 one the
// gateway closed is replaced at once), and meanwhile sends FRESH-PER-SECOND fresh requests for
// FRESH-PATH (0: none), each on a new connection and bounded by 10 s. Reports the fresh requests'
// latency percentiles, the share answered within 3 s and how the others failed, the gateway's
// resident memory (sampled every 100 ms, and its peak) and the kernel's TCP memory (machine-wide).
// STEADY more connections, opened first, each ask once for `GET /api/v1/customers?limit=STEADY-LIMIT` and read
// the answer at STEADY-RATE bytes a second, a tenth of a second's worth at a time; the run lasts
// until each has its page or was closed (at most an hour), and reports how many got it whole and
// when and how far the others were cut. NEWCOMERS connections open half a second after the start
// and each send half a request head, then wait.
// Needs about 2 x (READERS + STEADY + NEWCOMERS) open files; only loopback is used.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../quenvor_crm_gateway/tests/app/raw_http.hpp"
#include "../quenvor_crm_gateway/tests/e2e/gateway_process.hpp"
#include "http_load.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_tools/command_line.hpp"

namespace store = quenvor_crm_gateway::store;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
  int readers = 1100;
  int seconds = 30;
  int fresh_per_second = 10;
  bool reopen = true;
  std::string fresh_path = "/api/v1/health";
  int steady = 0;
  int steady_rate = 3000;  // bytes per second
  int steady_limit = 200;
  int newcomers = 0;
  std::string binary = QUENVOR_GATEWAY_BINARY;
};

// A non-blocking connection to 127.0.0.1:`port` on its way (or -1).
int start_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number after `key` in `text` (e.g. "VmRSS:" in /proc/PID/status), or 0.
long long number_after(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + key.size());
}

struct Fresh {
  Clock::time_point started;
  bool sent = false;
  std::string in;
};

enum class Kind : std::uint8_t { kNone, kReader, kFresh, kSteady, kNewcomer };

// A client that reads its one page at a steady pace.
struct Steady {
  bool sent = false;
  std::string head;            // the answer's head, once whole
  std::size_t got = 0;         // bytes read, head included
  std::size_t expected = 0;    // head and body, once the head is known
  Clock::duration ended = {};  // since the start: when the page was whole or the reader met the close
  Clock::duration reset = {};  // since the start: when its end of the connection saw the gateway's reset
  bool whole = false, cut = false;
};

int run(const Options& o) {
  // Both ends of every connection live on this machine; the gateway inherits the limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = static_cast<rlim_t>(o.readers + o.steady + o.newcomers) * 2 + 4096;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
    std::fprintf(stderr, "needs %llu open files, the hard limit is %llu\n", static_cast<unsigned long long>(wanted),
                 static_cast<unsigned long long>(files.rlim_max));
    return 1;
  }
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, wanted);
  ::setrlimit(RLIMIT_NOFILE, &files);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("quenvor-slow-readers-" + std::to_string(quenvor_base::random::random_u64()));
  std::filesystem::create_directories(dir);
  const std::string db_path = (dir / "crm.db").string();
  const std::uint16_t port = gateway_e2e::free_port();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "QUENVOR_CRM_DEV_MODE=1",
                                  "CRM_SESSION_KEY=bench-session-key-slow-readers-0123456789",
                                  "CRM_DATABASE_URL=" + db_path,
                                  "CRM_BIND_ADDR=127.0.0.1:" + std::to_string(port),
                                  "RUST_LOG=warn"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = o.binary;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = (dir / "gateway.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out_path.c_str(), O_WRONLY | O_APPEND, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  auto finish = [&](int status) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
    }
    std::filesystem::remove_all(dir);
    return status;
  };
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return finish(1);
  }
  bool up = false;
  for (auto until = Clock::now() + 20s; !up && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    up = gateway_e2e::port_accepts(port);
  }
  if (!up) {
    std::fprintf(stderr, "the gateway did not start:\n%s\n", read_text(out_path).c_str());
    return finish(1);
  }

  // A service key of an admin, written into the database beside the gateway.
  const std::string key = "bench-key-" + quenvor_base::uuid::new_v4();
  {
    auto sql = store::open_local(db_path);
    if (!sql || !(*sql)->execute_batch("PRAGMA busy_timeout = 5000;")) return finish(1);
    auto user = (*sql)->query_row("INSERT INTO users (email, role) VALUES ('bench@bench.test', 'admin') RETURNING id");
    if (!user || !*user) return finish(1);
    auto k = (*sql)->execute(
        "INSERT INTO service_api_keys (user_id, name, prefix, key_hash) VALUES (?1, 'bench', 'bench', ?2)",
        store::args((*user)->try_integer(0).value_or(0), quenvor_base::digest::sha256_hex(key)));
    if (!k) return finish(1);
  }
  const std::string auth = "Authorization: Bearer " + key;
  // 200 customers with notes of about 3 KB: the page of 200 is about 635 KB.
  for (int i = 0; i < 200; ++i) {
    std::string notes;
    while (notes.size() < 2900) notes += "Visit " + std::to_string(i) + ": battery and heat pump checked, all fine. ";
    const std::string body = R"({"name":"Customer )" + std::to_string(i) + R"(","email":"c)" + std::to_string(i) +
                             R"(@bench.test","phone":"+420 600 000 )" + std::to_string(100 + i) +
                             R"(","company":"Bench Energy )" + std::to_string(i) + R"( s.r.o.","notes":")" + notes +
                             R"("})";
    auto a = raw_http::request(port, "POST", "/api/v1/customers", {auth, "Content-Type: application/json"}, body);
    if (!a || a->status != 201) {
      std::fprintf(stderr, "creating customer %d failed: %d\n", i, a ? a->status : 0);
      return finish(1);
    }
  }
  const std::string list_target = "/api/v1/customers?limit=200";
  auto page = raw_http::request(port, "GET", list_target, {auth});
  if (!page || page->status != 200) return finish(1);
  // What one page costs a client that reads it, with nothing else going on.
  std::vector<double> alone_ms;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    auto again = raw_http::request(port, "GET", list_target, {auth});
    if (!again || again->status != 200) return finish(1);
    alone_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(alone_ms.begin(), alone_ms.end());

  std::string four;
  for (int i = 0; i < 4; ++i) four += "GET " + list_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n\r\n";
  const std::string fresh_request =
      "GET " + o.fresh_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\nConnection: close\r\n\r\n";

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Kind> kind(static_cast<std::size_t>(wanted) + 64, Kind::kNone);
  std::vector<Fresh> fresh(kind.size());
  std::size_t readers_opened = 0, readers_failed = 0, closed_reset = 0, closed_fin = 0;
  std::deque<Clock::time_point> reopen_at;
  Clock::time_point last_reader_closed{};
  // A reader: connected, sends its four requests, then only its hang-up is watched.
  auto open_reader = [&] {
    int fd = start_connect(port);
    if (fd < 0 || static_cast<std::size_t>(fd) >= kind.size()) {
      if (fd >= 0) ::close(fd);
      ++readers_failed;
      return;
    }
    kind[static_cast<std::size_t>(fd)] = Kind::kReader;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++readers_opened;
  };
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    kind[static_cast<std::size_t>(fd)] = Kind::kNone;
    ::close(fd);
  };
  // Steady readers and newcomers: connected, they send their request (or half of one); a steady
  // reader then reads at its pace, a newcomer waits for its hang-up.
  std::vector<Steady> steady(kind.size());
  std::vector<int> steady_fds;
  std::size_t newcomers_opened = 0, newcomers_closed = 0, others_failed = 0;
  auto open_other = [&](Kind k) {
    int fd = start_connect(port);
    if (fd < 0 || static_cast<std::size_t>(fd) >= kind.size()) {
      if (fd >= 0) ::close(fd);
      ++others_failed;
      return;
    }
    kind[static_cast<std::size_t>(fd)] = k;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    if (k == Kind::kSteady) steady_fds.push_back(fd);
    if (k == Kind::kNewcomer) ++newcomers_opened;
  };
  const std::string steady_request = "GET /api/v1/customers?limit=" + std::to_string(o.steady_limit) +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n\r\n";
  const std::string half_head = "GET /api/v1/health HTTP/1.1\r\nHo";

  std::vector<double> latencies_ms;
  std::size_t fresh_sent = 0, fresh_reset = 0, fresh_closed = 0, fresh_late = 0, fresh_refused = 0;
  std::size_t fresh_other_status = 0;  // answered, but not 200
  struct Bucket {
    std::size_t sent = 0, within = 0;
    long long rss_kb = 0;  // the most seen
  };
  std::vector<Bucket> buckets(static_cast<std::size_t>(o.seconds + 4) / 5 + 1);
  Clock::time_point t0;
  auto bucket_of = [&](Clock::time_point t) -> Bucket& {
    auto i = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(t - t0).count() / 5);
    return buckets[std::min(i, buckets.size() - 1)];
  };
  auto fresh_done = [&](int fd, bool answered) {
    Fresh& f = fresh[static_cast<std::size_t>(fd)];
    if (answered) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f.started).count();
      latencies_ms.push_back(ms);
      if (ms <= 3000) ++bucket_of(f.started).within;
    }
    drop(fd);
  };

  long long rss_most_kb = 0, tcp_most_pages = 0;
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  auto sample = [&] {
    const long long rss = number_after(read_text(status_path), "VmRSS:");
    rss_most_kb = std::max(rss_most_kb, rss);
    if (t0 != Clock::time_point{}) bucket_of(Clock::now()).rss_kb = std::max(bucket_of(Clock::now()).rss_kb, rss);
    const std::string sockstat = read_text("/proc/net/sockstat");
    auto tcp = sockstat.find("TCP:");
    if (tcp != std::string::npos)
      tcp_most_pages = std::max(tcp_most_pages, number_after(sockstat.substr(tcp), " mem "));
  };

  t0 = Clock::now();
  for (int i = 0; i < o.steady; ++i) open_other(Kind::kSteady);
  for (int i = 0; i < o.readers; ++i) open_reader();
  bool newcomers_due = o.newcomers > 0;
  const auto end = t0 + std::chrono::seconds(o.seconds);
  const auto every = std::chrono::microseconds(1'000'000 / std::max(1, o.fresh_per_second));
  auto next_fresh = t0;
  auto next_sample = t0;
  auto next_pace = t0;
  std::size_t steady_open = steady_fds.size();
  std::vector<epoll_event> events(1024);
  char buf[65536];
  while (true) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      sample();
      next_sample += 100ms;
    }
    if (newcomers_due && now >= t0 + 500ms) {
      newcomers_due = false;
      for (int i = 0; i < o.newcomers; ++i) open_other(Kind::kNewcomer);
    }
    // Each steady reader takes what its pace allows by now, without waiting.
    if (now >= next_pace) {
      next_pace += 100ms;
      const double since = std::chrono::duration<double>(now - t0).count();
      const auto allowed = static_cast<std::size_t>(since * o.steady_rate);
      for (int fd : steady_fds) {
        Steady& r = steady[static_cast<std::size_t>(fd)];
        if (!r.sent || r.whole || r.cut) continue;
        // The reader meets a reset only after reading what its kernel took before it.
        tcp_info info{};
        socklen_t len = sizeof info;
        if (r.reset == Clock::duration{} && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            info.tcpi_state == TCP_CLOSE) {
          r.reset = now - t0;
        }
        while (r.got < allowed) {
          const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, allowed - r.got), MSG_DONTWAIT);
          if (n > 0) {
            if (r.expected == 0) {
              r.head.append(buf, static_cast<std::size_t>(n));
              const std::size_t head_end = r.head.find("\r\n\r\n");
              if (head_end != std::string::npos) {
                r.head.resize(head_end + 4);  // the server writes its own framing headers
                r.expected = r.head.size() + static_cast<std::size_t>(number_after(r.head, "Content-Length: "));
              }
            }
            r.got += static_cast<std::size_t>(n);
            if (r.expected > 0 && r.got >= r.expected) {
              r.whole = true;
              break;
            }
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) r.cut = true;
          break;
        }
        if (r.whole || r.cut) {
          r.ended = now - t0;
          --steady_open;
          drop(fd);
        }
      }
    }
    while (!reopen_at.empty() && reopen_at.front() <= now) {
      reopen_at.pop_front();
      if (now < end) open_reader();
    }
    if (o.fresh_per_second > 0 && now < end && now >= next_fresh) {
      next_fresh += every;
      ++fresh_sent;
      ++bucket_of(now).sent;
      int fd = start_connect(port);
      if (fd < 0 || static_cast<std::size_t>(fd) >= kind.size()) {
        if (fd >= 0) ::close(fd);
        ++fresh_refused;
      } else {
        kind[static_cast<std::size_t>(fd)] = Kind::kFresh;
        fresh[static_cast<std::size_t>(fd)] = Fresh{now, false, {}};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      }
    }
    // Fresh requests without an answer in 10 s count as late.
    bool fresh_open = false;
    for (std::size_t fd = 0; fd < kind.size(); ++fd) {
      if (kind[fd] != Kind::kFresh) continue;
      if (now - fresh[fd].started > 10s) {
        ++fresh_late;
        drop(static_cast<int>(fd));
      } else {
        fresh_open = true;
      }
    }
    if (now >= end && !fresh_open && (steady_open == 0 || now - t0 > 1h)) break;
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5);
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      const auto ev = events[k].events;
      if (kind[static_cast<std::size_t>(fd)] == Kind::kReader) {
        if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          ++(err == ECONNRESET || (ev & EPOLLERR) ? closed_reset : closed_fin);
          drop(fd);
          last_reader_closed = Clock::now();
          // Replaced a little later, as a client that retries would.
          if (o.reopen) reopen_at.push_back(Clock::now() + 50ms);
        } else if (ev & EPOLLOUT) {
          // Connected: the four requests fit the socket's buffer at once.
          ::send(fd, four.data(), four.size(), MSG_NOSIGNAL);
          epoll_event mod{};
          mod.events = EPOLLRDHUP | EPOLLET;
          mod.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
        }
        continue;
      }
      if (kind[static_cast<std::size_t>(fd)] == Kind::kSteady) {
        // Connected: it sends its request, then reads at its pace only.
        steady[static_cast<std::size_t>(fd)].sent = true;
        ::send(fd, steady_request.data(), steady_request.size(), MSG_NOSIGNAL);
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      if (kind[static_cast<std::size_t>(fd)] == Kind::kNewcomer) {
        if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          ++newcomers_closed;
          drop(fd);
        } else if (ev & EPOLLOUT) {
          ::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL);
          epoll_event mod{};
          mod.events = EPOLLRDHUP;
          mod.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
        }
        continue;
      }
      if (kind[static_cast<std::size_t>(fd)] != Kind::kFresh) continue;
      Fresh& f = fresh[static_cast<std::size_t>(fd)];
      if ((ev & EPOLLOUT) && !f.sent) {
        f.sent = true;
        ::send(fd, fresh_request.data(), fresh_request.size(), MSG_NOSIGNAL);
        epoll_event mod{};
        mod.events = EPOLLIN | EPOLLRDHUP;
        mod.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
      }
      if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          f.in.append(buf, static_cast<std::size_t>(got));
          if (bench_http::complete_answer(f.in) > 0) {
            if (!f.in.starts_with("HTTP/1.1 200")) ++fresh_other_status;
            fresh_done(fd, true);
          }
        } else if (got == 0 || errno != EAGAIN) {
          ++(got < 0 && errno == ECONNRESET ? fresh_reset : fresh_closed);
          fresh_done(fd, false);
        }
      }
    }
  }
  sample();
  const long long peak_kb = number_after(read_text(status_path), "VmHWM:");
  for (std::size_t fd = 0; fd < kind.size(); ++fd) {
    if (kind[fd] != Kind::kNone) drop(static_cast<int>(fd));
  }
  ::close(ep);

  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) {
    return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(p * (latencies_ms.size() - 1))];
  };
  const std::size_t within = static_cast<std::size_t>(
      std::count_if(latencies_ms.begin(), latencies_ms.end(), [](double ms) { return ms <= 3000; }));
  auto share = [&](std::size_t n) { return fresh_sent ? 100.0 * static_cast<double>(n) / fresh_sent : 0.0; };
  std::printf("gateway %s\n", o.binary.c_str());
  std::printf("%d readers, each 4 pipelined GET %s (%zu bytes each) and nothing read%s, %d s\n", o.readers,
              list_target.c_str(), page->body.size(), o.reopen ? ", closed ones reopened" : "", o.seconds);
  std::printf("one page alone, read at once: median %.1f ms\n", alone_ms[alone_ms.size() / 2]);
  std::printf("fresh GET %s, %d/s: %zu sent, %zu answered (%.1f %%; %zu of them not 200), within 3 s %zu (%.1f %%)\n",
              o.fresh_path.c_str(), o.fresh_per_second, fresh_sent, latencies_ms.size(), share(latencies_ms.size()),
              fresh_other_status, within, share(within));
  std::printf("  answered: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.50), pct(0.90), pct(0.99),
              latencies_ms.empty() ? 0.0 : latencies_ms.back());
  std::printf("  not answered: %zu reset, %zu closed, %zu without an answer in 10 s, %zu not connected\n", fresh_reset,
              fresh_closed, fresh_late, fresh_refused);
  std::printf("  within 3 s per 5 s of the run:");
  for (const auto& b : buckets) {
    if (b.sent > 0) std::printf(" %zu/%zu", b.within, b.sent);
  }
  std::printf("\n  gateway resident memory per 5 s (most seen, MB):");
  for (const auto& b : buckets) {
    if (b.sent > 0) std::printf(" %.0f", static_cast<double>(b.rss_kb) / 1024.0);
  }
  const double last_closed_s =
      last_reader_closed == Clock::time_point{} ? 0.0 : std::chrono::duration<double>(last_reader_closed - t0).count();
  std::printf(
      "\nreaders: %zu opened (%d at the start), %zu closed by the gateway (%zu reset, %zu with FIN), the last "
      "%.1f s after the start%s\n",
      readers_opened, o.readers, closed_reset + closed_fin, closed_reset, closed_fin, last_closed_s,
      readers_failed ? (", " + std::to_string(readers_failed) + " could not connect").c_str() : "");
  std::printf(
      "gateway resident memory: most %.0f MB seen, peak %.0f MB; kernel TCP memory most %.0f MB (machine-wide)\n",
      static_cast<double>(rss_most_kb) / 1024.0, static_cast<double>(peak_kb) / 1024.0,
      static_cast<double>(tcp_most_pages) * 4096.0 / 1e6);
  if (o.steady > 0) {
    std::size_t whole = 0, cut = 0, page_bytes = 0;
    double whole_first = 1e9, whole_last = 0, cut_first = 1e9, cut_last = 0, reset_first = 1e9, reset_last = 0;
    std::size_t cut_least = std::numeric_limits<std::size_t>::max(), cut_most = 0;
    for (int fd : steady_fds) {
      const Steady& r = steady[static_cast<std::size_t>(fd)];
      const double at = std::chrono::duration<double>(r.ended).count();
      page_bytes = std::max(page_bytes, r.expected);
      if (r.whole) {
        ++whole;
        whole_first = std::min(whole_first, at);
        whole_last = std::max(whole_last, at);
      } else if (r.cut) {
        ++cut;
        cut_first = std::min(cut_first, at);
        cut_last = std::max(cut_last, at);
        cut_least = std::min(cut_least, r.got);
        cut_most = std::max(cut_most, r.got);
        const double reset_at = std::chrono::duration<double>(r.reset).count();
        reset_first = std::min(reset_first, reset_at);
        reset_last = std::max(reset_last, reset_at);
      }
    }
    std::printf("steady readers: %d, each GET /api/v1/customers?limit=%d (%zu bytes with its head) at %d bytes/s\n",
                o.steady, o.steady_limit, page_bytes, o.steady_rate);
    std::printf("  whole: %zu", whole);
    if (whole > 0) std::printf(", after %.1f-%.1f s", whole_first, whole_last);
    std::printf("; closed by the gateway before: %zu", cut);
    if (cut > 0) {
      std::printf(
          ", reset after %.1f-%.1f s (0: closed otherwise), met by the reader after %.1f-%.1f s with %zu-%zu bytes",
          reset_first, reset_last, cut_first, cut_last, cut_least, cut_most);
    }
    std::printf("%s\n", steady_fds.size() < static_cast<std::size_t>(o.steady) ? " (some could not connect)" : "");
  }
  if (o.newcomers > 0) {
    std::printf("newcomers with half a head: %zu opened 0.5 s after the start, %zu closed by the gateway%s\n",
                newcomers_opened, newcomers_closed, others_failed ? " (some could not connect)" : "");
  }
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_slow_readers_bench [--readers 1100] [--seconds 30] [--fresh-per-second 10]\n"
      "                                  [--reopen 1] [--fresh-path /api/v1/health]\n"
      "                                  [--steady 0] [--steady-rate 3000] [--steady-limit 200]\n"
      "                                  [--newcomers 0] [--binary PATH]\n"
      "  the real gateway (PATH: another build of it) beside READERS connections that pipeline four\n"
      "  GET /api/v1/customers?limit=200 and read nothing; fresh requests' latency and the memory;\n"
      "  STEADY readers of one page each at STEADY-RATE bytes/s; NEWCOMERS that send half a head\n");
  Options o;
  while (auto flag = cli.option()) {
    if (flag == "--readers") o.readers = cli.number_of(*flag, 0, 30'000);
    else if (flag == "--seconds") o.seconds = cli.number_of(*flag, 1, 3'600);
    else if (flag == "--fresh-per-second") o.fresh_per_second = cli.number_of(*flag, 0, 1'000);
    else if (flag == "--steady") o.steady = cli.number_of(*flag, 0, 10'000);
    else if (flag == "--steady-rate") o.steady_rate = cli.number_of(*flag, 1, 100'000'000);
    else if (flag == "--steady-limit") o.steady_limit = cli.number_of(*flag, 1, 200);
    else if (flag == "--newcomers") o.newcomers = cli.number_of(*flag, 0, 30'000);
    else if (flag == "--reopen") o.reopen = cli.number_of(*flag, 0, 1) != 0;
    else if (flag == "--fresh-path") o.fresh_path = cli.value_of(*flag);
    else if (flag == "--binary") o.binary = cli.value_of(*flag);
    else cli.unknown_option(*flag);
  }
  cli.finish();
  if (!o.fresh_path.starts_with("/")) cli.fail("--fresh-path must start with /");
  return run(o);
}
