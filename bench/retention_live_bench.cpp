// The real gateway's first retention pass over a fleet's history, as its clients see it; run by
// hand:
//
//   quenvor_retention_live_bench [--readings N] [--sites S] [--clients C] [--rounds R]
//                                [--limit SECONDS] [--after SECONDS] [DIR] [GATEWAY ...]
//
// For each gateway binary (default: this build's) a fleet database made by its own start (its
// schema), then N telemetry readings (default 1,000,000) from S sites (default 50) over the 57
// days before the bench started, their ids interleaved across the sites as a fleet writes them,
// and no aggregates: the same rows for every binary. Each round copies that file, starts the
// binary on it with its periodic tasks every second (the first pass begins a second after the
// start) and runs C closed-loop clients (default 6), each on a kept-alive connection sending its
// next request when it has its answer: half `GET /api/v1/health`, half the first page of
// `GET /api/v1/sites` with an administrator's service key. They run until AFTER seconds (default
// 15) past the end of the first pass (the gateway's "CRM retention pass done" line), or for LIMIT
// seconds (default 600) when that pass does not end. The binaries take their rounds in turns, R
// rounds each (default 2). Printed per round: the pass as the gateway logs it, and for each route
// during the pass and after it the answers per second, the median, 99th percentile and longest
// wait, and the rate during the pass as a share of the rate after. Only loopback is used; the
// files go to folders of their own in DIR (default: a temporary folder), removed at the end.
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../quenvor_crm_gateway/tests/e2e/gateway_process.hpp"
#include "http_load.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_tools/command_line.hpp"

namespace store = quenvor_crm_gateway::store;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSessionKey = "retention-live-bench-key-0123456789";
constexpr std::string_view kServiceKey = "retention-live-bench-service-key-0123456789";

struct Options {
  std::int64_t readings = 1'000'000;
  std::int64_t sites = 50;
  int clients = 6;
  int rounds = 2;
  int limit_s = 600;
  int after_s = 15;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

gateway_e2e::Env gateway_env(const std::filesystem::path& db, std::uint16_t port) {
  return {{"PATH", "/usr/bin:/bin"},
          {"QUENVOR_CRM_DEV_MODE", "1"},
          {"CRM_SESSION_KEY", std::string(kSessionKey)},
          {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"CRM_DATABASE_URL", db.string()}};
}

// The seed of one binary: its own start makes the schema, then the sites, the readings (their
// times counted back from `base`, the same for every binary) and the service key are written
// beside it, and the log folded into the file.
void make_seed(const std::string& binary, const std::filesystem::path& dir, const Options& o, const std::string& base) {
  std::filesystem::create_directories(dir);
  const auto file = dir / "crm.db";
  {
    const std::uint16_t port = gateway_e2e::free_port();
    gateway_e2e::GatewayProcess created(dir, gateway_env(file, port), "create", binary);
    check(created.wait_listening(port), binary + " did not start: " + created.err());
  }
  auto opened = store::open_local(file.string());
  check(opened.has_value(), "open " + file.string());
  store::Sql& s = **opened;
  const double step_s = 57.0 * 86400.0 / static_cast<double>(o.readings);
  auto filled = s.execute_batch(fmt::format(
      "BEGIN;"
      "INSERT INTO customers (name) VALUES ('Retention bench');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO sites (customer_id, name) SELECT (SELECT MAX(id) FROM customers), 'bench ' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1), "
      "first(id) AS (SELECT MIN(id) FROM sites WHERE name LIKE 'bench %') "
      "INSERT INTO telemetry_readings (site_id, observed_at, battery_soc_percent, grid_power_w, pv_power_w, "
      "house_load_w) SELECT first.id + i % {0}, strftime('%Y-%m-%dT%H:%M:%fZ', '{3}', '-' || (({1} - i) * {2:.6f} + "
      "60) || ' seconds'), i % 100, (i % 4000) - 2000, i % 5000, (i * 7) % 3000 FROM n, first;"
      "INSERT INTO users (email, role) VALUES ('bench@retention.test', 'admin');"
      "INSERT INTO service_api_keys (user_id, name, prefix, key_hash) SELECT id, 'bench', 'bench', '{4}' "
      "FROM users WHERE email = 'bench@retention.test';"
      "COMMIT;"
      "PRAGMA wal_checkpoint(TRUNCATE);",
      o.sites, o.readings, step_s, base, quenvor_base::digest::sha256_hex(kServiceKey)));
  check(filled.has_value(), filled ? "" : "fill: " + filled.error().to_string());
}

// One answer: when its request was sent (seconds after the clients started) and how long it took.
struct Sample {
  double at_s;
  double wait_ms;
};

// A closed-loop client: sends `request`, reads the whole answer, sends it again, until `stop`.
// An answer other than 200 or none within 30 s counts as a failure (the connection is opened
// again).
struct Client {
  std::string request;
  std::vector<Sample> samples;
  int failures = 0;

  void run(std::uint16_t port, Clock::time_point t0, const std::atomic<bool>& stop) {
    int fd = -1;
    std::string in;
    char buf[65536];
    while (!stop) {
      if (fd < 0 && (fd = bench_http::connect_loopback(port)) < 0) {
        ++failures;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto sent = Clock::now();
      bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
      in.clear();
      while (ok && bench_http::complete_answer(in) == 0) {
        pollfd p{fd, POLLIN, 0};
        const ssize_t got = ::poll(&p, 1, 30'000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
        ok = got > 0;
        if (ok) in.append(buf, static_cast<std::size_t>(got));
      }
      if (ok && in.starts_with("HTTP/1.1 200")) {
        samples.push_back({std::chrono::duration<double>(sent - t0).count(),
                           std::chrono::duration<double, std::milli>(Clock::now() - sent).count()});
      } else {
        ++failures;
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  }
};

// What one route's clients saw within [from, to) seconds.
struct Window {
  double per_second = 0;
  double median_ms = 0, p99_ms = 0, longest_ms = 0;
  std::size_t answers = 0;
};

Window window_of(const std::vector<const Client*>& clients, double from, double to) {
  std::vector<double> waits;
  for (const Client* c : clients) {
    for (const Sample& s : c->samples) {
      if (s.at_s >= from && s.at_s < to) waits.push_back(s.wait_ms);
    }
  }
  Window w;
  w.answers = waits.size();
  if (waits.empty() || to <= from) return w;
  std::sort(waits.begin(), waits.end());
  w.per_second = static_cast<double>(waits.size()) / (to - from);
  w.median_ms = waits[waits.size() / 2];
  w.p99_ms = waits[waits.size() * 99 / 100];
  w.longest_ms = waits.back();
  return w;
}

// What the new part of a file holds, read from where the last call stopped.
class Tail {
 public:
  explicit Tail(std::filesystem::path p) : path_(std::move(p)) {}
  std::string next() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    read_ += more.size();
    return more;
  }

 private:
  std::filesystem::path path_;
  std::size_t read_ = 0;
};

// One round of one binary on a copy of its seed.
void run_round(const std::string& binary, const std::filesystem::path& seed, const std::filesystem::path& dir,
               const Options& o) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(seed / "crm.db", dir / "crm.db");
  const std::uint16_t port = gateway_e2e::free_port();
  auto env = gateway_env(dir / "crm.db", port);
  env["QUENVOR_CRM_TASK_PERIOD_SECS"] = "1";
  env["QUENVOR_LOG"] = "debug";
  gateway_e2e::GatewayProcess gateway(dir, env, "gateway", binary);
  check(gateway.wait_listening(port), binary + " did not start: " + gateway.err());
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<Client>> clients;
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string sites = "GET /api/v1/sites?limit=50 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(kServiceKey) + "\r\n\r\n";
  for (int i = 0; i < o.clients; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->request = i % 2 ? sites : health;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&, c = c.get()] { c->run(port, t0, stop); });

  // The first pass's end, seen in the log within 50 ms; its length is the gateway's own figure.
  Tail out(dir / "gateway.out");
  std::string done_line;
  double done_s = 0;
  std::string seen;
  while (seconds_since(t0) < o.limit_s && (done_line.empty() || seconds_since(t0) < done_s + o.after_s + 1)) {
    std::this_thread::sleep_for(50ms);
    if (!done_line.empty()) continue;
    seen += out.next();
    auto at = seen.find("CRM retention pass done");
    if (at == std::string::npos) {
      seen.erase(0, seen.size() > 200 ? seen.size() - 200 : 0);
      continue;
    }
    auto end = seen.find('\n', at);
    if (end == std::string::npos) continue;
    done_line = seen.substr(at, end - at);
    done_s = seconds_since(t0);
  }
  stop = true;
  for (auto& t : threads) t.join();
  gateway.stop();

  std::smatch m;
  double pass_s = o.limit_s - 1.0;
  if (std::regex_search(done_line, m, std::regex(R"(pass_ms=([0-9.]+))"))) pass_s = std::stod(m[1]) / 1000.0;
  const double from = done_line.empty() ? 1.0 : done_s - pass_s, to = done_line.empty() ? o.limit_s : done_s;
  fmt::print("{}\n  {}\n", binary,
             done_line.empty() ? fmt::format("the first pass did not end within {} s", o.limit_s) : done_line);
  int failures = 0;
  for (auto& c : clients) failures += c->failures;
  for (const bool list : {false, true}) {
    std::vector<const Client*> of;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if ((i % 2 == 1) == list) of.push_back(clients[i].get());
    }
    const Window during = window_of(of, from, to);
    const Window after = done_line.empty() ? Window{} : window_of(of, done_s + 1, done_s + 1 + o.after_s);
    auto line = [](const char* what, const Window& w) {
      return fmt::format("{} {:.0f}/s, wait median {:.2f} ms, p99 {:.1f} ms, longest {:.1f} ms", what, w.per_second,
                         w.median_ms, w.p99_ms, w.longest_ms);
    };
    fmt::print("  {} ({} clients): {}", list ? "GET /api/v1/sites?limit=50" : "GET /api/v1/health", of.size(),
               line(fmt::format("during the pass ({:.1f} s)", to - from).c_str(), during));
    if (after.answers > 0) {
      fmt::print("; after it{}; rate during / after {:.2f}", line("", after), during.per_second / after.per_second);
    }
    fmt::print("\n");
  }
  fmt::print("  failed requests: {}\n", failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_retention_live_bench [--readings N] [--sites S] [--clients C] [--rounds R]\n"
      "                                    [--limit SECONDS] [--after SECONDS] [DIR] [GATEWAY ...]\n"
      "  each GATEWAY binary (default: this build's) on a copy of a fleet database with N readings\n"
      "  (default 1,000,000) from S sites (default 50), ids interleaved, no aggregates; C closed-loop\n"
      "  clients (default 6) on /api/v1/health and a list page during its first retention pass (at most\n"
      "  LIMIT s, default 600) and AFTER s (default 15) after it; R rounds a binary (default 2), in\n"
      "  turns; files in a folder of their own in DIR (default: the temporary folder), removed at the end\n");
  Options o;
  while (auto flag = cli.option()) {
    if (*flag == "--readings") {
      o.readings = cli.number_of<long long>("--readings", 1'000, 100'000'000);
    } else if (*flag == "--sites") {
      o.sites = cli.number_of<long long>("--sites", 1, 100'000);
    } else if (*flag == "--clients") {
      o.clients = cli.number_of<int>("--clients", 2, 1'000);
    } else if (*flag == "--rounds") {
      o.rounds = cli.number_of<int>("--rounds", 1, 100);
    } else if (*flag == "--limit") {
      o.limit_s = cli.number_of<int>("--limit", 5, 86'400);
    } else if (*flag == "--after") {
      o.after_s = cli.number_of<int>("--after", 1, 3'600);
    } else {
      cli.unknown_option(*flag);
    }
  }
  const std::optional<std::string> given = cli.positional();
  std::vector<std::string> binaries;
  // Absolute: each binary runs in a folder of its own.
  while (auto b = cli.positional()) binaries.push_back(std::filesystem::absolute(*b).string());
  cli.finish();
  if (binaries.empty()) binaries.push_back(QUENVOR_GATEWAY_BINARY);
  const std::filesystem::path dir =
      std::filesystem::absolute(given ? std::filesystem::path(*given) : std::filesystem::temp_directory_path()) /
      ("quenvor-retention-live-" + std::to_string(::getpid()));
  try {
    std::filesystem::create_directories(dir);
    bench_http::print_load();
    auto base = store::open_local(":memory:");
    check(base.has_value(), "open");
    auto now = (*base)->query_row("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
    check(now && *now, "now");
    const std::string at = (**now).try_text(0).value_or("");
    fmt::print("{} readings from {} sites, ids interleaved, over the 57 days before {}; {} clients\n", o.readings,
               o.sites, at, o.clients);
    for (std::size_t b = 0; b < binaries.size(); ++b) make_seed(binaries[b], dir / ("seed" + std::to_string(b)), o, at);
    for (int round = 0; round < o.rounds; ++round) {
      for (std::size_t b = 0; b < binaries.size(); ++b) {
        fmt::print("round {}: ", round + 1);
        run_round(binaries[b], dir / ("seed" + std::to_string(b)), dir / "run", o);
      }
    }
    bench_http::print_load();
  } catch (const std::exception& e) {
    fmt::print(stderr, "retention live bench failed: {}\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
