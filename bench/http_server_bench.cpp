// Load test of the HTTP server layer on loopback: the server runs on one thread, with four
// layers like the gateway's (security headers, request id, CORS headers, a route layer) around a
// trivial GET route; a load generator on other threads keeps N kept-alive connections busy,
// one request at a time each, and reports answers per second and latency percentiles.
//
//   quenvor_http_server_bench [--connections 200] [--seconds 5] [--client-threads 3]
//                             [--os-random 0] [--layers 0] [--baseline 1]
//                             [--serve-only SECONDS [--port P]]
//
// --os-random 0 makes the request ids from a counter instead of the OS random source, to show
// that source's share; --layers 0 drops the three outer layers (router and server alone).
// --baseline 1 serves the same answer from a bare Asio loop instead (no parser, no router, no
// layers): what this machine's loopback allows at all, to read the figures against.
// --serve-only S serves for S seconds without the built-in load generator, for an outside one
// such as wrk (`taskset -c 1-3 wrk -t3 -c200 -d10s --latency http://127.0.0.1:P/api/v1/health`),
// and reports the answers served and the serving thread's CPU time per answer.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenvor_base/http_server.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_tools/command_line.hpp"

namespace asio = boost::asio;
namespace http = quenvor_base::http;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Core numbers wrap around: on a 4-core machine cpu 4 becomes core 0, the one the server thread
// uses, so more than three client threads would compete with it there.
void pin_to_cpu(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % std::thread::hardware_concurrency(), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Both switches are set from the options before the server thread starts and do not change
// afterwards, so the handlers read them without locking.
bool g_os_random = true;
bool g_layers = true;
// Requests handled by either server, warm-up included. The server thread adds and main reads, so
// it is atomic; relaxed order is enough for a plain count.
std::atomic<std::uint64_t> g_handled = 0;

http::Router bench_router() {
  http::Router api;
  api.get("/health", [](http::Request&) -> awaitable<http::Response> {
    g_handled.fetch_add(1, std::memory_order_relaxed);
    co_return http::Response::with_body(200, "application/json", R"({"status":"ok"})");
  });
  api.route_layer([](http::Request& r, const http::Next& next) -> awaitable<http::Response> {
    co_return co_await next(r);  // stands for a route layer that lets the request pass
  });
  http::Router root;
  // Makes the route /api/v1/health, the path that load() requests.
  root.nest("/api/v1", std::move(api));
  // Without the outer layers the route layer above still runs.
  if (!g_layers) return root;
  // This layer and the security header layer wait for the inner answer first and then add their
  // headers to it.
  root.layer([](http::Request& r, const http::Next& next) -> awaitable<http::Response> {
    auto res = co_await next(r);
    res.set_header("access-control-allow-origin", "http://127.0.0.1:9999");
    res.set_header("vary", "origin, access-control-request-method, access-control-request-headers");
    co_return res;
  });
  root.layer([](http::Request& r, const http::Next& next) -> awaitable<http::Response> {
    static constexpr char kHex[] = "0123456789abcdef";
    // Needs no atomic, since one thread runs every handler.
    static std::uint64_t counter = 0;
    // Starts as zeros because the counter fills only the first 8 of the 16 bytes.
    std::array<std::uint8_t, 16> bytes{};
    if (g_os_random) {
      quenvor_base::random::fill_pooled(bytes);
    } else {
      // Copies the counter in the machine's byte order: on a little-endian machine the first id is
      // req_01 followed by 30 zeros.
      std::memcpy(bytes.data(), &++counter, sizeof counter);
    }
    std::string id = "req_";
    // Two hex digits a byte, high half first, so an id is the prefix and 32 digits.
    for (auto b : bytes) {
      id.push_back(kHex[b >> 4]);
      id.push_back(kHex[b & 0xf]);
    }
    // Stored before the inner layers run, so they can read the id; the answer carries the same
    // one.
    r.context.set<std::string>(id);
    auto res = co_await next(r);
    res.set_header("x-request-id", id);
    co_return res;
  });
  root.layer([](http::Request& r, const http::Next& next) -> awaitable<http::Response> {
    auto res = co_await next(r);
    res.set_header("x-frame-options", "DENY");
    res.set_header("x-content-type-options", "nosniff");
    res.set_header("strict-transport-security", "max-age=31536000; includeSubDomains");
    co_return res;
  });
  return root;
}

// Results that all client threads add to. The mutex guards the latency list alone; the counters
// are atomic.
struct Totals {
  std::mutex mutex;
  std::vector<std::uint32_t> latencies_us;
  std::atomic<std::uint64_t> answers = 0;
  std::atomic<std::uint64_t> failures = 0;
  std::atomic<std::uint64_t> all_answers = 0;  // warm-up included
};

// One connection's life: connect, then send a request and wait for its full answer until `end` has
// passed. The next request goes out only after the previous answer, so a slower server also
// receives less load.
awaitable<void> load(asio::ip::tcp::endpoint target, Clock::time_point start, Clock::time_point end, Totals& totals) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  // as_tuple hands the error back as a value, here and in the calls below, so a failed connection
  // ends its coroutine without an exception.
  auto [cec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++totals.failures;
    co_return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true));
  static constexpr std::string_view kRequest =
      "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
  // Samples are gathered per connection and merged once at the end, so the mutex is not touched
  // while measuring.
  std::vector<std::uint32_t> mine;
  std::string buffer;
  char chunk[8192];
  // Checked only between requests, so the last exchange may finish a little after `end`.
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kRequest), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    // One answer: the head, then Content-Length bytes.
    std::size_t need = std::string::npos;
    while (true) {
      // npos means the head is not complete yet. Once it is, the total is worked out a single
      // time: a blank line found at offset 100 and a 15-byte body give 100 + 4 + 15 = 119.
      if (need == std::string::npos) {
        auto end_of_head = buffer.find("\r\n\r\n");
        if (end_of_head != std::string::npos) {
          // The match is case-sensitive, so it depends on the server writing the name exactly so;
          // 16 is the length of the text searched for. Without a match the body counts as empty.
          auto p = buffer.find("Content-Length: ");
          std::size_t length = p == std::string::npos ? 0 : std::strtoul(buffer.c_str() + p + 16, nullptr, 10);
          need = end_of_head + 4 + length;
        }
      }
      if (need != std::string::npos && buffer.size() >= need) break;
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      buffer.append(chunk, rn);
    }
    // Another status counts as a failure, but the exchange still goes into the answer count and
    // the latencies.
    if (!buffer.starts_with("HTTP/1.1 200")) ++totals.failures;
    buffer.erase(0, need);
    ++totals.all_answers;
    auto t1 = Clock::now();
    // Decided by send time: a request sent during the warm-up gives no sample even if its answer
    // comes later, though all_answers includes it.
    if (t0 >= start) {
      mine.push_back(
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    }
  }
  totals.answers += mine.size();
  std::lock_guard lock(totals.mutex);
  totals.latencies_us.insert(totals.latencies_us.end(), mine.begin(), mine.end());
}

// The calibration server: finds the end of each request head and writes a fixed answer.
awaitable<void> bare_session(asio::ip::tcp::socket socket) {
  // The stated length of 15 must equal the size of the body, or the client would wait for missing
  // bytes or leave extra ones in its buffer.
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
  std::string buffer;
  char chunk[8192];
  while (true) {
    // A blank line is taken as the end of a request, which holds for requests without a body such
    // as the GET sent here.
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.append(chunk, n);
      continue;
    }
    // Removes this request only; bytes of a following one stay for the next turn.
    buffer.erase(0, end + 4);
    g_handled.fetch_add(1, std::memory_order_relaxed);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Accepts connections until accepting fails. The acceptor is held by reference and so has to
// outlive this coroutine; each session runs on its executor, which keeps the baseline on one
// thread like the real server.
awaitable<void> bare_accept(asio::ip::tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), bare_session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_http_server_bench [--connections 200] [--seconds 5] [--client-threads 3]\n"
      "                                 [--os-random 0] [--layers 0] [--baseline 1]\n"
      "                                 [--serve-only SECONDS [--port P]]\n"
      "  the HTTP server layer on one thread under a loopback load of kept-alive connections\n");
  int connections = 200, seconds = 5, client_threads = 3, baseline = 0, serve_only = 0, port = 0;
  while (auto flag = cli.option()) {
    if (flag == "--connections") connections = cli.number_of(*flag, 1, 100'000);
    else if (flag == "--seconds") seconds = cli.number_of(*flag, 1, 86'400);
    else if (flag == "--client-threads") client_threads = cli.number_of(*flag, 1, 256);
    else if (flag == "--baseline") baseline = cli.number_of(*flag, 0, 1);
    else if (flag == "--os-random") g_os_random = cli.number_of(*flag, 0, 1) != 0;
    else if (flag == "--layers") g_layers = cli.number_of(*flag, 0, 1) != 0;
    else if (flag == "--serve-only") serve_only = cli.number_of(*flag, 0, 86'400);
    else if (flag == "--port") port = cli.number_of(*flag, 0, 65'535);
    else cli.unknown_option(*flag);
  }
  cli.finish();

  // Both listeners are opened whichever is used. The requested port goes to the one that will
  // serve and the other gets 0, a free port picked by the system, so they do not collide.
  const auto listen_port = static_cast<std::uint16_t>(baseline ? 0 : port);
  auto server =
      http::Server::bind({.address = "127.0.0.1", .port = listen_port, .max_connections = 4096}, bench_router());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  asio::io_context server_io(1);
  asio::ip::tcp::acceptor bare(server_io,
                               {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(baseline ? port : 0)});
  if (baseline) {
    asio::co_spawn(server_io, bare_accept(bare), asio::detached);
  } else {
    asio::co_spawn(server_io, (*server)->run(), asio::detached);
  }
  double server_cpu_s = 0;
  // Runs whichever server was queued above. The CPU time has to be taken inside this thread, and
  // the others may read it only after the join.
  std::thread server_thread([&] {
    pin_to_cpu(0);
    pthread_setname_np(pthread_self(), "http-serve");
    server_io.run();
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    server_cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  });

  // Asks the listener for its actual port, because the requested one may be 0.
  asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"),
                                 baseline ? bare.local_endpoint().port() : (*server)->port());
  if (serve_only > 0) {
    // Serves an outside load generator (wrk) for `serve_only` seconds, then reports what the
    // serving thread did.
    std::printf("listening on 127.0.0.1:%u for %d s\n", static_cast<unsigned>(target.port()), serve_only);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serve_only));
    (*server)->stop();
    // Makes run() return even while the outside generator still holds connections open.
    server_io.stop();
    server_thread.join();
    const auto handled = g_handled.load();
    // Example: 2 s of CPU time for 100,000 answers is 20 us each.
    std::printf("answers served %llu, server thread CPU %.2f s, %.1f us per answer\n",
                static_cast<unsigned long long>(handled), server_cpu_s,
                handled > 0 ? 1e6 * server_cpu_s / static_cast<double>(handled) : 0.0);
    return 0;
  }
  Totals totals;
  auto start = Clock::now() + std::chrono::seconds(1);  // warm-up not counted
  auto end = start + std::chrono::seconds(seconds);
  // Each client thread has its own io_context, so a connection's coroutine stays on one thread.
  // They are held by pointer because an io_context cannot be moved.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::thread> threads;
  for (int t = 0; t < client_threads; ++t) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    // Deals the connections out in turn: 200 over 3 threads gives 67, 67 and 66.
    for (int c = t; c < connections; c += client_threads)
      asio::co_spawn(*ios.back(), load(target, start, end, totals), asio::detached);
    // `t` is copied because the loop goes on changing it. The thread ends by itself once all its
    // connections are done.
    threads.emplace_back([&, t] {
      pin_to_cpu(static_cast<unsigned>(t + 1));
      ios[static_cast<std::size_t>(t)]->run();
    });
  }
  for (auto& t : threads) t.join();
  (*server)->stop();
  // bare_accept keeps waiting for connections, so without this the join below would not return.
  if (baseline) server_io.stop();
  server_thread.join();

  auto& l = totals.latencies_us;
  std::sort(l.begin(), l.end());
  // The rank is cut to a whole index and held within the list, and microseconds become
  // milliseconds: of 1,000 sorted samples p50 is index 500, and 1500 there prints as 1.500.
  auto pct = [&](double p) {
    return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))] / 1000.0;
  };
  std::printf("%s: connections %d, %d s, server on 1 thread, %d client threads\n",
              baseline      ? "bare Asio loop"
              : !g_layers   ? "HTTP server layer, no outer layers"
              : g_os_random ? "HTTP server layer"
                            : "HTTP server layer, counter ids",
              connections, seconds, client_threads);
  // The rate divides by the measured seconds alone, but the CPU time includes the warm-up, hence
  // the extra second: 4.8 s of CPU in a 5 s run is 80%.
  std::printf("answers/s %.0f  failures %llu  server thread busy %.0f%% of the run\n",
              static_cast<double>(totals.answers) / seconds, static_cast<unsigned long long>(totals.failures.load()),
              100.0 * server_cpu_s / (seconds + 1));
  std::printf("answers served %llu (warm-up included)\n", static_cast<unsigned long long>(totals.all_answers.load()));
  // Uses the count with the warm-up, to match what the CPU time covers. With 6 s of CPU for
  // 600,000 answers it prints 10.0 us and 100000 answers/s.
  std::printf("server thread CPU per answer %.1f us (so %.0f answers/s on one fully busy core)\n",
              1e6 * server_cpu_s / static_cast<double>(totals.all_answers),
              static_cast<double>(totals.all_answers) / server_cpu_s);
  std::printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", pct(0.50), pct(0.90), pct(0.99),
              pct(0.999), l.empty() ? 0.0 : l.back() / 1000.0);
  return 0;
}
