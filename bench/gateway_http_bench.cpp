// Gateway benchmarks, run by hand:
//   quenvor_gateway_http_bench http [seconds] [connections] [path]
//     GET /api/v1/health through all layers of the gateway's router, served on one thread
//     pinned to one core, from a loopback load generator with keep-alive connections.
//   quenvor_gateway_http_bench cold-start [runs]
//     Starts the real binary on an existing database holding 100,000 telemetry rows and
//     measures the time until its port accepts connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../quenvor_crm_gateway/tests/e2e/gateway_process.hpp"
#include "http_load.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/server/routes.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_tools/command_line.hpp"

namespace app = quenvor_crm_gateway::app;
namespace http = quenvor_base::http;
namespace store = quenvor_crm_gateway::store;
using Clock = std::chrono::steady_clock;

namespace {

using bench_http::complete_answer;
using bench_http::connect_loopback;

// Affects the calling thread only, so the serving thread has to call it from its own body.
void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One keep-alive connection with at most one request under way, which is why a single send time is
// enough.
struct Conn {
  int fd = -1;
  // Bytes received but not yet consumed; an answer may arrive in several pieces.
  std::string in;
  Clock::time_point sent;
};

// Runs server and load generator in one process: the router is served by a thread of its own over
// an in-memory database, while the calling thread drives all the connections through epoll.
// Returns 1 if the setup fails; failed answers only show in the printed error count.
int run_http(int seconds, int connections, const std::string& path) {
  auto sql = store::open_local(":memory:");
  if (!sql) return 1;
  auto state = std::make_shared<app::AppState>();
  state->db = store::Database::start(std::move(*sql));
  state->mattermost_configured = true;
  state->email_configured = true;
  auto server = http::Server::bind({}, app::build_router(state, "http://127.0.0.1:9999"));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  boost::asio::io_context io(1);
  // Queued before the thread starts, because io.run() returns at once when it finds no work.
  boost::asio::co_spawn(io, (*server)->run(), boost::asio::detached);
  // Written by the serving thread as it ends and read only after the join. It includes the warm-up
  // second, so the report scales the counted answers by (seconds + 1) / seconds before dividing:
  // 100,000 answers in 5 s count as 120,000.
  double server_cpu_s = 0;
  std::thread serving([&] {
    pin_to_cpu(0);
    pthread_setname_np(pthread_self(), "gw-serve");
    io.run();
    rusage u{};
    // RUSAGE_THREAD reports on the calling thread, so this has to run here and not in the thread
    // that prints.
    getrusage(RUSAGE_THREAD, &u);
    server_cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  });
  // Keeps the load generator off the serving thread's core.
  pin_to_cpu(1);

  // HTTP/1.1 keeps a connection open unless told otherwise, so the same bytes can be sent again
  // and again.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int ep = ::epoll_create1(0);
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connect_loopback((*server)->port());
    if (conns[i].fd < 0) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The connection's index travels with its events, so a ready event leads straight to its Conn.
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<double> latencies_ms;
  // Reserved ahead so that the vector does not have to grow and copy itself during the
  // measurement, up to 4,000,000 samples.
  latencies_ms.reserve(4'000'000);
  const auto warmup_end = Clock::now() + std::chrono::seconds(1);
  const auto end = warmup_end + std::chrono::seconds(seconds);
  std::size_t answered = 0, errors = 0;
  // Puts one request under way on each connection. From here on only a complete answer triggers
  // the next send, so the number of open requests never exceeds the number of connections.
  for (auto& c : conns) {
    c.sent = Clock::now();
    ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::vector<epoll_event> events(256);
  char buf[16384];
  while (Clock::now() < end) {
    // The 100 ms limit lets the loop check the end time even when no answer arrives.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[k].data.u64];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      // A connection that ends is counted once and taken out of the epoll set, since a
      // level-triggered descriptor would keep reporting. It is not reopened, so the load drops by
      // one connection; its descriptor is closed with the others after the loop.
      if (got <= 0) {
        ++errors;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(got));
      // Takes out each answer that is complete and leaves a partial one for the next read. With a
      // 100-byte head, blank line included, and a 15-byte body, the size is 0 until 115 bytes are
      // there.
      while (std::size_t size = complete_answer(c.in)) {
        auto now = Clock::now();
        // A 404 is accepted too, so a path without a route can be measured. Errors count during
        // the warm-up as well.
        if (!c.in.starts_with("HTTP/1.1 200") && !c.in.starts_with("HTTP/1.1 404")) ++errors;
        // Decided by arrival time: an answer to a request sent late in the warm-up is still
        // counted.
        if (now >= warmup_end) {
          ++answered;
          latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
        }
        c.in.erase(0, size);
        // The arrival time of one answer doubles as the send time of the next request, so
        // latencies include the generator's short work in between.
        c.sent = now;
        ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
    }
  }
  (*server)->stop();
  for (auto& c : conns) ::close(c.fd);
  // server_cpu_s may be read only after this join.
  serving.join();
  const auto db_stats = state->db->stats();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Nearest sample at or below the rank, from the sorted list: with 200 samples p99 is index 0.99
  // * 199 = 197.01, cut to 197.
  auto pct = [&](double p) {
    return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(p * (latencies_ms.size() - 1))];
  };
  std::printf("GET %s, all layers, %d keep-alive connections, server on one core, %d s\n", path.c_str(), connections,
              seconds);
  std::printf("  %.0f answers/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, errors %zu\n",
              static_cast<double>(answered) / seconds, pct(0.50), pct(0.99),
              latencies_ms.empty() ? 0.0 : latencies_ms.back(), errors);
  // The serving thread's own CPU time (warm-up included): what one core sustains when the
  // machine is shared.
  std::printf("  serving thread CPU %.2f s for %zu answers: %.0f answers per CPU second\n", server_cpu_s, answered,
              server_cpu_s > 0 ? static_cast<double>(answered) * (seconds + 1) / seconds / server_cpu_s : 0.0);
  std::printf(
      "  database thread: %llu closures in %llu transactions (%.1f per commit)\n",
      static_cast<unsigned long long>(db_stats.closures), static_cast<unsigned long long>(db_stats.transactions),
      db_stats.transactions > 0 ? static_cast<double>(db_stats.closures) / static_cast<double>(db_stats.transactions)
                                : 0.0);
  return 0;
}

// Prepares the database file once and then starts the gateway on it `runs` times, one process
// after the other.
int run_cold_start(int runs) {
  auto dir = std::filesystem::temp_directory_path() /
             ("quenvor-gw-bench-" + std::to_string(quenvor_base::random::random_u64()));
  std::filesystem::create_directories(dir);
  const std::string db_path = (dir / "crm.db").string();
  {
    // The database object lives only in this block, so it is destroyed before the first gateway
    // process opens the file.
    auto sql = store::open_local(db_path);
    if (!sql) return 1;
    auto db = store::Database::start(std::move(*sql));
    store::AesGcmFieldCipher cipher("bench");
    if (auto ready = store::init_db(*db, cipher, std::nullopt); !ready) {
      std::fprintf(stderr, "%s\n", ready.error().c_str());
      return 1;
    }
    auto fill = [](store::Sql& s) -> store::DbResult<void> {
      if (auto r = s.execute("INSERT INTO customers (name) VALUES ('bench')"); !r) return std::unexpected(r.error());
      // The literal ids of 1 here and in the readings rely on the file being new, where the first
      // customer and the first site get that id.
      if (auto r = s.execute("INSERT INTO sites (customer_id, name) VALUES (1, 'bench')"); !r)
        return std::unexpected(r.error());
      // Readings lie 10 seconds apart going back from now; the last is 999,990 seconds old, about
      // eleven and a half days.
      for (int i = 0; i < 100'000; ++i) {
        auto r = s.execute(
            "INSERT INTO telemetry_readings (site_id, observed_at, battery_soc_percent, grid_power_w, pv_power_w, "
            "house_load_w) VALUES (1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1), 55.5, -1200, 3400, 800)",
            store::args("-" + std::to_string(i * 10) + " seconds"));
        if (!r) return std::unexpected(r.error());
      }
      return {};
    };
    if (auto r = db->call_sync(fill); !r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return 1;
    }
  }
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    const std::uint16_t port = gateway_e2e::free_port();
    // This is the child's whole environment; nothing is inherited from the shell that runs the
    // benchmark.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUENVOR_CRM_DEV_MODE=1", "CRM_DATABASE_URL=" + db_path,
                                    "CRM_BIND_ADDR=127.0.0.1:" + std::to_string(port), "RUST_LOG=error"};
    std::vector<char*> envp;
    // The pointers refer into the strings of `env`, which must stay unchanged until the spawn. The
    // closing null pointer marks the end of the list.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = QUENVOR_GATEWAY_BINARY;
    char* argv[] = {binary.data(), nullptr};
    // Taken before the spawn, so creating the process and loading the binary are part of the
    // figure.
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return 1;
    bool up = false;
    // Polls with a 200 microsecond pause, which limits the precision of the result, and gives up
    // after 20 seconds.
    while (!up && Clock::now() - start < std::chrono::seconds(20)) {
      up = gateway_e2e::port_accepts(port);
      if (!up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::kill(pid, SIGTERM);
    // Waits for the gateway to exit, so that two runs never have the database open at once.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only after the child has been stopped and reaped, so a failed start leaves no
    // process behind. The time recorded for it is never printed.
    if (!up) {
      std::fprintf(stderr, "the gateway did not start\n");
      return 1;
    }
  }
  std::filesystem::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  std::printf("cold start on a database with 100,000 telemetry rows to accepting connections, %d runs\n", runs);
  // With 5 runs the median is index 2, the middle one; with 4 it is also index 2, the higher of
  // the two middle ones. At least one run is needed for these accesses.
  std::printf("  median %.1f ms, min %.1f ms, max %.1f ms\n", ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_gateway_http_bench http [SECONDS] [CONNECTIONS] [PATH]\n"
      "       quenvor_gateway_http_bench cold-start [RUNS]\n"
      "  http: GET PATH (default /api/v1/health) through the gateway's router over CONNECTIONS\n"
      "  keep-alive connections (default 200) for SECONDS (default 5); cold-start: RUNS starts\n"
      "  (default 5) of the real binary on a database of 100,000 readings\n");
  const std::string mode = cli.positional().value_or("http");
  if (mode == "http") {
    const int seconds = cli.positional_number("SECONDS", 5, 1, 86'400);
    const int connections = cli.positional_number("CONNECTIONS", 200, 1, 100'000);
    // Positional arguments are taken in the order of these calls, so giving a path means giving
    // seconds and connections first.
    const std::string path = cli.positional().value_or("/api/v1/health");
    cli.finish();
    return run_http(seconds, connections, path);
  }
  if (mode == "cold-start") {
    const int runs = cli.positional_number("RUNS", 5, 1, 10'000);
    cli.finish();
    return run_cold_start(runs);
  }
  cli.fail("unknown mode '" + mode + "'");
}
