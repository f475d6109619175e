// Monitor-side gateway benchmarks through the real binary, run by hand:
//   quenvor_monitor_bench heartbeats [rounds] [connections] [monitors] [cpu]
//     Rounds of one heartbeat from each of `monitors` distinct monitors (so the rate limit lets
//     every one through: authentication by key digest, rate-limit check, store, status event,
//     answer after the commit), over `connections` keep-alive loopback connections. Between
//     rounds, outside the timing, the stored heartbeats are aged past the rate-limit window.
//   quenvor_monitor_bench telemetry [readings] [connections] [sites] [cpu]
//     Telemetry readings of `sites` sites (one monitor each, a device per site, export limit
//     and export power checked against the site's maximum, alerts de-duplicated per window).
//   quenvor_monitor_bench latest [sites] [readings] [runs] [cpu]
//     The latest reading of every site over a database of `readings` readings: the query on the
//     gateway's own connection, then GET /api/v1/sites/telemetry/latest through the binary.
// The gateway's threads are pinned to core `cpu` (default 2; -1 leaves them unpinned); the load
// generator runs on the others. Each mode prints the machine's load average before it starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../quenvor_crm_gateway/tests/e2e/gateway_process.hpp"
#include "http_load.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_tools/command_line.hpp"

namespace store = quenvor_crm_gateway::store;
using Clock = std::chrono::steady_clock;

namespace {

using bench_http::complete_answer;
using bench_http::connect_loopback;
using bench_http::pin_process;
using bench_http::print_load;

// The gateway's pid: the newest process running its binary among our children.
pid_t gateway_pid() {
  pid_t found = -1;
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    const std::string name = p.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(p.path() / "exe", ec);
    if (ec || exe.string() != std::filesystem::canonical(QUENVOR_GATEWAY_BINARY).string()) continue;
    const std::string stat = gateway_e2e::read_file(p.path() / "stat");
    const auto close = stat.rfind(')');
    pid_t ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == getpid()) {
      found = std::max(found, static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// A temporary directory with a migrated fleet database.
struct BenchDb {
  std::filesystem::path dir;
  std::shared_ptr<store::Database> db;

  BenchDb() {
    dir = std::filesystem::temp_directory_path() /
          ("quenvor-monitor-bench-" + std::to_string(quenvor_base::random::random_u64()));
    std::filesystem::create_directories(dir);
    auto sql = store::open_local(path());
    if (!sql) throw std::runtime_error(sql.error().to_string());
    db = store::Database::start(std::move(*sql));
    store::AesGcmFieldCipher cipher("bench");
    if (auto ready = store::init_db(*db, cipher, std::nullopt); !ready) throw std::runtime_error(ready.error());
  }
  ~BenchDb() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string path() const { return (dir / "crm.db").string(); }

  // Runs `fill(Sql&)` as one closure; throws on failure.
  template <class F>
  void fill(F f) {
    auto r = db->call_sync(std::move(f));
    if (!r) throw std::runtime_error(r.error().to_string());
  }
};

std::string key_of(int i) {
  return "qvmon_live__bench-" + std::to_string(i) + "-0123456789abcdefghijklmnopqrstuvwxyzAB";
}

// The real binary on `db`, pinned to `cpu`.
class Gateway {
 public:
  Gateway(const BenchDb& db, int cpu) : port_(gateway_e2e::free_port()) {
    gateway_e2e::Env env{{"PATH", "/usr/bin:/bin"},
                         {"QUENVOR_CRM_DEV_MODE", "1"},
                         {"RUST_LOG", "warn"},
                         {"CRM_SESSION_KEY", "bench-session-key-0123456789abcdef"},
                         {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                         {"CRM_DATABASE_URL", db.path()}};
    process_ = std::make_unique<gateway_e2e::GatewayProcess>(db.dir, env);
    if (!process_->wait_listening(port_)) throw std::runtime_error("gateway did not start: " + process_->err());
    pid_ = gateway_pid();
    if (pid_ <= 0) throw std::runtime_error("gateway process not found");
    if (cpu >= 0) pin_process(pid_, cpu);
  }
  std::uint16_t port() const { return port_; }
  // User plus system CPU seconds of the whole process so far.
  double cpu_seconds() const {
    const std::string stat = gateway_e2e::read_file("/proc/" + std::to_string(pid_) + "/stat");
    unsigned long utime = 0, stime = 0;
    const auto close = stat.rfind(')');
    std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<gateway_e2e::GatewayProcess> process_;
  pid_t pid_ = -1;
};

struct LoadResult {
  double seconds = 0;
  std::size_t answered = 0;
  std::size_t unexpected = 0;  // answers without the expected status
  std::string first_unexpected;
  std::vector<double> latencies_ms;
};

// Sends every request once over `connections` keep-alive connections, each connection sending
// its next request when the previous answer has arrived. Every answer must start with `expect`.
LoadResult run_load(std::uint16_t port, const std::vector<std::string>& requests, int connections,
                    std::string_view expect) {
  struct Conn {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
    bool busy = false;
  };
  LoadResult out;
  out.latencies_ms.reserve(requests.size());
  int ep = ::epoll_create1(0);
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connect_loopback(port);
    if (conns[i].fd < 0) throw std::runtime_error("connect failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::size_t next = 0, in_flight = 0;
  auto send_next = [&](Conn& c) {
    if (next >= requests.size()) return;
    const std::string& r = requests[next++];
    c.sent = Clock::now();
    c.busy = true;
    ++in_flight;
    ::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
  };
  const auto start = Clock::now();
  for (auto& c : conns) send_next(c);
  std::vector<epoll_event> events(256);
  char buf[16384];
  const auto give_up = start + std::chrono::seconds(120);
  while (in_flight > 0 && Clock::now() < give_up) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[k].data.u64];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (c.busy) --in_flight;
        c.busy = false;
        ++out.unexpected;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(got));
      while (std::size_t size = complete_answer(c.in)) {
        const auto now = Clock::now();
        if (!std::string_view(c.in).starts_with(expect)) {
          if (out.unexpected++ == 0) out.first_unexpected = c.in.substr(0, std::min<std::size_t>(size, 400));
        }
        ++out.answered;
        out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
        c.in.erase(0, size);
        c.busy = false;
        --in_flight;
        send_next(c);
      }
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string post(const std::string& path, const std::string& key, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
         key + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void report(const char* what, const std::vector<LoadResult>& runs, double cpu_s) {
  std::size_t answered = 0, unexpected = 0;
  double seconds = 0;
  std::vector<double> all;
  for (const auto& r : runs) {
    answered += r.answered;
    unexpected += r.unexpected;
    seconds += r.seconds;
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  std::printf("%s\n  %zu answers in %.2f s: %.0f/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, unexpected %zu\n", what,
              answered, seconds, static_cast<double>(answered) / seconds, percentile(all, 0.5), percentile(all, 0.99),
              percentile(all, 1.0), unexpected);
  if (cpu_s > 0)
    std::printf("  gateway CPU %.2f s: %.0f answers per CPU second\n", cpu_s, static_cast<double>(answered) / cpu_s);
  for (const auto& r : runs) {
    if (!r.first_unexpected.empty()) {
      std::printf("  first unexpected answer: %s\n", r.first_unexpected.c_str());
      break;
    }
  }
}

int run_heartbeats(int rounds, int connections, int monitors, int cpu) {
  print_load();
  BenchDb db;
  db.fill([monitors](store::Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("INSERT INTO customers (name) VALUES ('bench')"); !r) return std::unexpected(r.error());
    if (auto r = s.execute("INSERT INTO sites (customer_id, name) VALUES (1, 'bench')"); !r)
      return std::unexpected(r.error());
    for (int i = 0; i < monitors; ++i) {
      auto r = s.execute("INSERT INTO monitors (site_id, api_key_hash) VALUES (1, ?1)",
                         store::args(quenvor_base::digest::sha256_hex(key_of(i))));
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  Gateway gw(db, cpu);
  std::vector<std::string> requests;
  for (int i = 0; i < monitors; ++i) {
    requests.push_back(post(
        "/api/v1/heartbeat", key_of(i),
        R"({"site_id":1,"monitor_version":"0.4.197","uptime_seconds":3600,"capabilities":["telemetry","deployments"],"quenvor_version":"1.8.0"})"));
  }
  std::vector<LoadResult> runs;
  double cpu_s = 0;
  for (int round = 0; round <= rounds; ++round) {
    const double before = gw.cpu_seconds();
    LoadResult r = run_load(gw.port(), requests, connections, "HTTP/1.1 200");
    if (round > 0) {  // round 0 warms up
      cpu_s += gw.cpu_seconds() - before;
      runs.push_back(std::move(r));
    }
    // Untimed: every stored heartbeat leaves the rate-limit window.
    db.fill([](store::Sql& s) -> store::DbResult<void> {
      auto u = s.execute(
          "UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', received_at, '-20 seconds')");
      if (!u) return std::unexpected(u.error());
      return {};
    });
  }
  char what[256];
  std::snprintf(what, sizeof what,
                "heartbeats: %d rounds of %d distinct monitors, %d keep-alive connections, gateway pinned to core %d",
                rounds, monitors, connections, cpu);
  report(what, runs, cpu_s);
  return 0;
}

int run_telemetry(int readings, int connections, int sites, int cpu) {
  print_load();
  BenchDb db;
  db.fill([sites](store::Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("INSERT INTO customers (name) VALUES ('bench')"); !r) return std::unexpected(r.error());
    for (int i = 1; i <= sites; ++i) {
      for (auto [q, a] : std::vector<std::pair<const char*, store::Args>>{
               {"INSERT INTO sites (id, customer_id, name, max_export_limit_w) VALUES (?1, 1, 'bench', 4000)",
                store::args(i)},
               {"INSERT INTO devices (site_id, name, device_type) VALUES (?1, 'inv', 'inverter')", store::args(i)},
               {"INSERT INTO devices (site_id, name, device_type) VALUES (?1, 'ctl', 'controller')", store::args(i)},
               {"INSERT INTO monitors (site_id, api_key_hash) VALUES (?1, ?2)",
                store::args(i, quenvor_base::digest::sha256_hex(key_of(i)))}}) {
        if (auto r = s.execute(q, a); !r) return std::unexpected(r.error());
      }
    }
    return {};
  });
  Gateway gw(db, cpu);
  auto make = [&](int from, int count) {
    std::vector<std::string> out;
    for (int n = from; n < from + count; ++n) {
      const int site = 1 + n % sites;
      char body[640];
      // Every reading breaks both export checks; the alerts themselves are de-duplicated.
      std::snprintf(
          body, sizeof body,
          R"({"site_id":%d,"observed_at":"2026-12-01T10:%02d:%02d.%06dZ","capabilities":["telemetry"],)"
          R"("battery_soc_percent":55.5,"inverter_mode":"auto","export_limit_w":5000,"grid_power_w":-4500.5,)"
          R"("export_control_state":"limited","export_control_margin_w":120.25,"pv_power_w":6200,"house_load_w":800,)"
          R"("raw_json":{"state":{"soc":55.5,"mode":"auto"},"health":{"ok":true}}})",
          site, (n / 1000000) % 60, (n / 10000) % 60, n % 1000000);
      out.push_back(post("/api/v1/telemetry", key_of(site), body));
    }
    return out;
  };
  run_load(gw.port(), make(0, 2000), connections, "HTTP/1.1 201");  // warm-up
  const double before = gw.cpu_seconds();
  std::vector<LoadResult> runs;
  runs.push_back(run_load(gw.port(), make(2000, readings), connections, "HTTP/1.1 201"));
  const double cpu_s = gw.cpu_seconds() - before;
  char what[256];
  std::snprintf(what, sizeof what,
                "telemetry: %d readings over %d sites, %d keep-alive connections, gateway pinned to core %d", readings,
                sites, connections, cpu);
  report(what, runs, cpu_s);
  return 0;
}

int run_latest(int sites, int readings, int runs, int cpu) {
  print_load();
  BenchDb db;
  const std::string admin_key = "bench-admin-key-0123456789";
  const auto fill_start = Clock::now();
  db.fill([&](store::Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("INSERT INTO customers (name) VALUES ('bench')"); !r) return std::unexpected(r.error());
    if (auto r = s.execute("INSERT INTO users (email, role) VALUES ('bench@bench.test', 'admin')"); !r)
      return std::unexpected(r.error());
    if (auto r = s.execute("INSERT INTO service_api_keys (user_id, name, prefix, key_hash) VALUES (1, 'b', 'b', ?1)",
                           store::args(quenvor_base::digest::sha256_hex(admin_key)));
        !r) {
      return std::unexpected(r.error());
    }
    for (int i = 1; i <= sites; ++i) {
      if (auto r =
              s.execute("INSERT INTO sites (id, customer_id, name, max_export_limit_w) VALUES (?1, 1, 'bench', 4000)",
                        store::args(i));
          !r) {
        return std::unexpected(r.error());
      }
    }
    for (int n = 0; n < readings; ++n) {
      char at[40];
      std::snprintf(at, sizeof at, "2026-12-%02dT%02d:%02d:%02dZ", 1 + (n / sites) / 86400 % 28,
                    (n / sites) / 3600 % 24, (n / sites) / 60 % 60, (n / sites) % 60);
      auto r = s.execute(
          "INSERT INTO telemetry_readings (site_id, observed_at, battery_soc_percent, export_limit_w, grid_power_w, "
          "pv_power_w, house_load_w, raw_json) VALUES (?1, ?2, 55.5, ?3, -1200, 3400, 800, "
          "'{\"capabilities\":[],\"last_error\":null,\"payload\":{\"state\":{\"soc\":55.5}}}')",
          store::args(1 + n % sites, std::string(at), static_cast<double>(3000 + n % 2000)));
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  std::printf("filled %d sites with %d readings in %.1f s\n", sites, readings,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  auto time_query = [&](const char* what, auto query) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto r = db.db->call_sync(query);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r) throw std::runtime_error(r.error().to_string());
    }
    std::printf("%s, %d runs: median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, runs, percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0));
  };
  time_query("latest per site, repository query",
             [](store::Sql& s) { return store::list_latest_site_telemetry(s, std::nullopt); });
  // The form that ranks every stored reading, for comparison (a few runs only: it is slow).
  const int saved = runs;
  runs = std::min(runs, 3);
  time_query("latest per site, ranking every reading", [](store::Sql& s) {
    return s.query(
        "WITH latest AS ( SELECT id, site_id, device_id, monitor_id, observed_at, received_at, battery_soc_percent, "
        "inverter_mode, export_limit_w, grid_power_w, export_control_state, export_control_margin_w, pv_power_w, "
        "house_load_w, raw_json, ROW_NUMBER() OVER ( PARTITION BY site_id ORDER BY observed_at DESC, id DESC ) AS rank "
        "FROM telemetry_readings ) SELECT sites.id, sites.customer_id, sites.name, latest.id, latest.raw_json, "
        "COALESCE(sites.max_export_limit_w, 0) FROM sites LEFT JOIN latest ON latest.site_id = sites.id AND "
        "latest.rank = 1 ORDER BY sites.id ASC");
  });
  runs = saved;

  Gateway gw(db, cpu);
  const std::string request =
      "GET /api/v1/sites/telemetry/latest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + admin_key +
      "\r\n\r\n";
  std::vector<std::string> requests(static_cast<std::size_t>(runs), request);
  run_load(gw.port(), {request}, 1, "HTTP/1.1 200");  // warm-up
  LoadResult r = run_load(gw.port(), requests, 1, "HTTP/1.1 200");
  char what[256];
  std::snprintf(what, sizeof what,
                "GET /api/v1/sites/telemetry/latest (%d sites), one connection, gateway pinned to core %d", sites, cpu);
  report(what, {r}, 0);
  return 0;
}

// A mode of the command line: its three counts (names and defaults), then the core.
struct Mode {
  std::string_view name;
  std::array<const char*, 3> counts;
  std::array<int, 3> defaults;
  int (*run)(int, int, int, int);
};
constexpr Mode kModes[] = {
    {"heartbeats", {"ROUNDS", "CONNECTIONS", "MONITORS"}, {10, 200, 2000}, run_heartbeats},
    {"telemetry", {"READINGS", "CONNECTIONS", "SITES"}, {50000, 200, 100}, run_telemetry},
    {"latest", {"SITES", "READINGS", "RUNS"}, {1000, 1000000, 50}, run_latest},
};

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_monitor_bench heartbeats [ROUNDS] [CONNECTIONS] [MONITORS] [CPU]\n"
      "       quenvor_monitor_bench telemetry [READINGS] [CONNECTIONS] [SITES] [CPU]\n"
      "       quenvor_monitor_bench latest [SITES] [READINGS] [RUNS] [CPU]\n"
      "  through the real gateway binary, its threads pinned to core CPU (default 2; -1: unpinned)\n");
  const std::optional<std::string> name = cli.positional();
  if (!name) cli.fail("a mode is needed: heartbeats, telemetry or latest");
  const auto mode = std::find_if(std::begin(kModes), std::end(kModes), [&](const Mode& m) { return m.name == *name; });
  if (mode == std::end(kModes)) cli.fail("unknown mode '" + *name + "'");
  std::array<int, 3> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = cli.positional_number(mode->counts[i], mode->defaults[i], 1, 100'000'000);
  }
  const int cpu = cli.positional_number("CPU", 2, -1, 4095);
  cli.finish();
  try {
    return mode->run(counts[0], counts[1], counts[2], cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
