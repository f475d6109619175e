// Monitor-side gateway benchmarks through the real binary, run by hand:
//   quenvor_monitor_bench [--binary PATH] [--cpus LIST] heartbeats [rounds] [connections] [monitors] [cpu]
//     Rounds of one heartbeat from each of `monitors` distinct monitors, each on a site of its
//     own (so the rate limit lets every one through: authentication by key digest, rate-limit
//     check, store, answer after the commit), over `connections` keep-alive loopback connections.
//     A first round, not timed, brings them online (a status event each); the timed rounds are
//     heartbeats of online monitors. Between rounds, outside the timing, the stored heartbeats
//     are aged past the rate-limit window.
//   quenvor_monitor_bench [--binary PATH] [--cpus LIST] [--status-always 1] heartbeats-raw
//       [rounds] [group] [monitors] [cpu]
//     The reference: the heartbeat's statements on SQLite itself (the same file layout and rows,
//     made and started once by the binary), prepared once, on one thread pinned to the first core
//     of the set, `group` heartbeats per transaction, each in a savepoint of its own, as the
//     database thread groups them. `--status-always 1` writes the status in every UPDATE, as the
//     build before did.
//   quenvor_monitor_bench telemetry [readings] [connections] [sites] [cpu]
//     Telemetry readings of `sites` sites (one monitor each, a device per site, export limit
//     and export power checked against the site's maximum, alerts de-duplicated per window).
//   quenvor_monitor_bench latest [sites] [readings] [runs] [cpu]
//     The latest reading of every site over a database of `readings` readings: the query on the
//     gateway's own connection, then GET /api/v1/sites/telemetry/latest through the binary.
// The gateway's threads are pinned to core `cpu` (default 2; -1 leaves them unpinned), or to
// the cores of `--cpus` (such as 2,3 or 2-3); the load generator runs on the others. The
// database is made by the binary that is measured (this tree's, or `--binary`, another build of
// it), so each build runs on its own layout. Each mode prints the machine's load average before
// it starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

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
#include "quenvor_base/time.hpp"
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
using bench_http::print_load;

// How a run is made: the binary measured and the cores it runs on.
struct Options {
  std::string binary = QUENVOR_GATEWAY_BINARY;
  std::vector<int> cpus;  // empty: unpinned
  bool status_always = false;
};

gateway_e2e::Env gateway_env(const std::string& database, std::uint16_t port) {
  return {{"PATH", "/usr/bin:/bin"},
          {"QUENVOR_CRM_DEV_MODE", "1"},
          {"RUST_LOG", "warn"},
          {"CRM_SESSION_KEY", "bench-session-key-0123456789abcdef"},
          {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"CRM_DATABASE_URL", database}};
}

// A temporary directory with a fleet database that `binary` created and migrated (a first start
// of it), open on a database thread of ours.
struct BenchDb {
  std::filesystem::path dir;
  std::shared_ptr<store::Database> db;

  explicit BenchDb(const std::string& binary) {
    dir = std::filesystem::temp_directory_path() /
          ("quenvor-monitor-bench-" + std::to_string(quenvor_base::random::random_u64()));
    std::filesystem::create_directories(dir);
    {
      const std::uint16_t port = gateway_e2e::free_port();
      gateway_e2e::GatewayProcess first(dir, gateway_env(path(), port), "layout", binary);
      if (!first.wait_listening(port)) throw std::runtime_error("gateway did not start: " + first.err());
    }
    auto sql = store::open_local(path());
    if (!sql) throw std::runtime_error(sql.error().to_string());
    db = store::Database::start(std::move(*sql));
    fill([](store::Sql& s) { return s.execute_batch("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;"); });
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

// The real binary (`options.binary`) on `db`, pinned to `options.cpus` from its start: it sizes
// its io threads by the cores it may run on, as it would on a machine of that many cores.
class Gateway {
 public:
  Gateway(const BenchDb& db, const Options& options) : port_(gateway_e2e::free_port()) {
    if (!options.cpus.empty()) {
      const cpu_set_t set = bench_http::cpu_set_of(options.cpus);
      sched_setaffinity(0, sizeof set, &set);  // the child inherits it
    }
    process_ =
        std::make_unique<gateway_e2e::GatewayProcess>(db.dir, gateway_env(db.path(), port_), "gateway", options.binary);
    if (!options.cpus.empty()) bench_http::pin_self_beside(options.cpus);
    if (!process_->wait_listening(port_)) throw std::runtime_error("gateway did not start: " + process_->err());
    pid_ = process_->pid();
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

std::string cpus_text(const std::vector<int>& cpus) {
  if (cpus.empty()) return "unpinned";
  std::string out = cpus.size() == 1 ? "core " : "cores ";
  for (std::size_t i = 0; i < cpus.size(); ++i) out += (i ? "," : "") + std::to_string(cpus[i]);
  return out;
}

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

// The heartbeats' fleet: `monitors` monitors, each on a site of its own, keyed `key_of(i)`.
constexpr int kFirstHeartbeatSite = 1'000'000;

void fill_heartbeat_fleet(BenchDb& db, int monitors) {
  db.fill([monitors](store::Sql& s) -> store::DbResult<void> {
    auto customer = s.query_row("INSERT INTO customers (name) VALUES ('bench') RETURNING id");
    if (!customer || !*customer) return std::unexpected(store::make_error("customer"));
    for (int i = 0; i < monitors; ++i) {
      auto site = s.execute("INSERT INTO sites (id, customer_id, name) VALUES (?1, ?2, 'bench')",
                            store::args(kFirstHeartbeatSite + i, *(*customer)->try_integer(0)));
      if (!site) return std::unexpected(site.error());
      auto r = s.execute("INSERT INTO monitors (site_id, api_key_hash) VALUES (?1, ?2)",
                         store::args(kFirstHeartbeatSite + i, quenvor_base::digest::sha256_hex(key_of(i))));
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
}

// Untimed: the heartbeats stored after `after` (an id) leave the rate-limit window; returns the
// last id.
std::int64_t age_heartbeats(BenchDb& db, std::int64_t after) {
  std::int64_t last = after;
  db.fill([&](store::Sql& s) -> store::DbResult<void> {
    auto u = s.execute(
        "UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', received_at, '-20 seconds') "
        "WHERE id > ?1",
        store::args(after));
    if (!u) return std::unexpected(u.error());
    auto max = s.query_row("SELECT COALESCE(MAX(id), 0) FROM monitor_heartbeats");
    if (!max || !*max) return std::unexpected(store::make_error("heartbeat ids"));
    last = (*max)->try_integer(0).value_or(after);
    return {};
  });
  return last;
}

int run_heartbeats(const Options& o, int rounds, int connections, int monitors) {
  print_load();
  BenchDb db(o.binary);
  fill_heartbeat_fleet(db, monitors);
  Gateway gw(db, o);
  std::vector<std::string> requests;
  for (int i = 0; i < monitors; ++i) {
    requests.push_back(post("/api/v1/heartbeat", key_of(i),
                            R"({"site_id":)" + std::to_string(kFirstHeartbeatSite + i) +
                                R"(,"monitor_version":"0.4.197","uptime_seconds":3600,)"
                                R"("capabilities":["telemetry","deployments"],"quenvor_version":"1.8.0"})"));
  }
  std::vector<LoadResult> runs;
  double cpu_s = 0;
  std::int64_t aged = 0;
  for (int round = 0; round <= rounds; ++round) {
    const double before = gw.cpu_seconds();
    LoadResult r = run_load(gw.port(), requests, connections, "HTTP/1.1 200");
    if (round > 0) {  // round 0 brings the monitors online
      cpu_s += gw.cpu_seconds() - before;
      runs.push_back(std::move(r));
    }
    aged = age_heartbeats(db, aged);
  }
  char what[512];
  std::snprintf(what, sizeof what,
                "heartbeats: %d rounds of %d distinct online monitors, %d keep-alive connections, gateway %s on %s",
                rounds, monitors, connections, o.binary.c_str(), cpus_text(o.cpus).c_str());
  report(what, runs, cpu_s);
  return 0;
}

// One prepared statement of the raw reference; throws on SQLite's errors.
class Prepared {
 public:
  Prepared(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) fail();
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { sqlite3_finalize(st_); }
  sqlite3_stmt* get() const { return st_; }
  // Steps through every row (`row` for each), then resets the statement.
  template <class Row>
  void run(Row row) {
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) row(st_);
    if (rc != SQLITE_DONE) fail();
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  void run() {
    run([](sqlite3_stmt*) {});
  }
  void text(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

int run_heartbeats_raw(const Options& o, int rounds, int group, int monitors) {
  print_load();
  BenchDb db(o.binary);
  fill_heartbeat_fleet(db, monitors);
  {
    // The rows as the gateway of `heartbeats` finds them: a start of it gives each monitor the
    // node identity that every stored monitor has, and with it the heartbeat's UPDATE weighs
    // the whole condition of the monitors' upgrade index instead of stopping at its first term.
    Options unpinned = o;
    unpinned.cpus.clear();
    Gateway started(db, unpinned);
  }
  if (!o.cpus.empty()) {
    const cpu_set_t one = bench_http::cpu_set_of({o.cpus.front()});
    sched_setaffinity(0, sizeof one, &one);
  }
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.path().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open the database");
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(h, sqlite3_close);
  if (sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(h));
  // The gateway's statements, word for word.
  Prepared begin(h, "BEGIN IMMEDIATE"), commit(h, "COMMIT"), savepoint(h, "SAVEPOINT job"), release(h, "RELEASE job");
  Prepared keyed(h,
                 "SELECT id, site_id, enabled, status, (SELECT received_at FROM monitor_heartbeats WHERE monitor_id = "
                 "monitors.id ORDER BY received_at DESC, id DESC LIMIT 1) FROM monitors WHERE api_key_hash = ?1");
  Prepared insert(h,
                  "INSERT INTO monitor_heartbeats (monitor_id, site_id, received_at, monitor_version, quenvor_version, "
                  "uptime_seconds, capabilities_json, error_code, error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                  "?8, ?9)");
#define HEARTBEAT_UPDATE                                                                                   \
  "UPDATE monitors SET last_seen_at = ?2, last_heartbeat_id = last_insert_rowid(), monitor_version = ?3, " \
  "quenvor_version = ?4, capabilities_json = ?5, last_error_code = ?6, last_error_message = ?7, "          \
  "consecutive_failures = 0, updated_at = ?2"
  Prepared stays(
      h, o.status_always ? HEARTBEAT_UPDATE ", status = 'online' WHERE id = ?1" : HEARTBEAT_UPDATE " WHERE id = ?1");
  Prepared comes(h, HEARTBEAT_UPDATE ", status = 'online' WHERE id = ?1");
#undef HEARTBEAT_UPDATE
  Prepared event(h,
                 "INSERT INTO monitor_status_events (monitor_id, site_id, from_status, to_status, reason)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5)");
  std::vector<std::string> hashes;
  for (int i = 0; i < monitors; ++i) hashes.push_back(quenvor_base::digest::sha256_hex(key_of(i)));
  const std::string caps = R"(["telemetry","deployments"])";
  auto heartbeat = [&](int i) {
    savepoint.run();
    std::int64_t id = 0, site = 0;
    std::string status;
    keyed.text(1, hashes[static_cast<std::size_t>(i)]);
    keyed.run([&](sqlite3_stmt* st) {
      id = sqlite3_column_int64(st, 0);
      site = sqlite3_column_int64(st, 1);
      status = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    });
    const std::string received = quenvor_base::time::format_db_utc_millis(quenvor_base::time::now_utc());
    insert.integer(1, id);
    insert.integer(2, site);
    insert.text(3, received);
    insert.text(4, "0.4.197");
    insert.text(5, "1.8.0");
    insert.integer(6, 3600);
    insert.text(7, caps);
    insert.run();
    Prepared& update = status == "online" ? stays : comes;
    update.integer(1, id);
    update.text(2, received);
    update.text(3, "0.4.197");
    update.text(4, "1.8.0");
    update.text(5, caps);
    update.run();
    if (status != "online") {
      event.integer(1, id);
      event.integer(2, site);
      event.text(3, status);
      event.text(4, "online");
      event.text(5, "heartbeat received");
      event.run();
    }
    release.run();
  };
  double seconds = 0;
  long stored = 0;
  std::int64_t aged = 0;
  for (int round = 0; round <= rounds; ++round) {
    const auto t0 = Clock::now();
    for (int from = 0; from < monitors; from += group) {
      begin.run();
      for (int i = from; i < std::min(monitors, from + group); ++i) heartbeat(i);
      commit.run();
    }
    if (round > 0) {  // round 0 brings the monitors online
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      stored += monitors;
    }
    aged = age_heartbeats(db, aged);
  }
  std::printf(
      "heartbeats on SQLite itself: %d rounds of %d distinct online monitors, %d a transaction, status %s, layout of %s "
      "on %s\n  %ld heartbeats in %.2f s: %.0f/s\n",
      rounds, monitors, group, o.status_always ? "in every UPDATE" : "written when it changes", o.binary.c_str(),
      cpus_text(o.cpus.empty() ? o.cpus : std::vector<int>{o.cpus.front()}).c_str(), stored, seconds,
      static_cast<double>(stored) / seconds);
  return 0;
}

int run_telemetry(const Options& o, int readings, int connections, int sites) {
  print_load();
  BenchDb db(o.binary);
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
  Gateway gw(db, o);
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
  std::snprintf(what, sizeof what, "telemetry: %d readings over %d sites, %d keep-alive connections, gateway on %s",
                readings, sites, connections, cpus_text(o.cpus).c_str());
  report(what, runs, cpu_s);
  return 0;
}

int run_latest(const Options& o, int sites, int readings, int runs) {
  print_load();
  BenchDb db(o.binary);
  const std::string admin_key = "bench-admin-key-0123456789";
  const auto fill_start = Clock::now();
  db.fill([&](store::Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("INSERT INTO customers (name) VALUES ('bench')"); !r) return std::unexpected(r.error());
    if (auto r = s.execute("INSERT INTO users (email, role) VALUES ('bench@bench.test', 'admin')"); !r)
      return std::unexpected(r.error());
    if (auto r = s.execute(
            "INSERT INTO service_api_keys (user_id, name, prefix, key_hash) SELECT id, 'b', 'b', ?1 FROM users "
            "WHERE email = 'bench@bench.test'",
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

  Gateway gw(db, o);
  const std::string request =
      "GET /api/v1/sites/telemetry/latest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + admin_key +
      "\r\n\r\n";
  std::vector<std::string> requests(static_cast<std::size_t>(runs), request);
  run_load(gw.port(), {request}, 1, "HTTP/1.1 200");  // warm-up
  LoadResult r = run_load(gw.port(), requests, 1, "HTTP/1.1 200");
  char what[256];
  std::snprintf(what, sizeof what, "GET /api/v1/sites/telemetry/latest (%d sites), one connection, gateway on %s",
                sites, cpus_text(o.cpus).c_str());
  report(what, {r}, 0);
  return 0;
}

// A mode of the command line: its three counts (names and defaults), then the core.
struct Mode {
  std::string_view name;
  std::array<const char*, 3> counts;
  std::array<int, 3> defaults;
  int (*run)(const Options&, int, int, int);
};
constexpr Mode kModes[] = {
    {"heartbeats", {"ROUNDS", "CONNECTIONS", "MONITORS"}, {10, 200, 2000}, run_heartbeats},
    {"heartbeats-raw", {"ROUNDS", "GROUP", "MONITORS"}, {10, 200, 2000}, run_heartbeats_raw},
    {"telemetry", {"READINGS", "CONNECTIONS", "SITES"}, {50000, 200, 100}, run_telemetry},
    {"latest", {"SITES", "READINGS", "RUNS"}, {1000, 1000000, 50}, run_latest},
};

// "2", "2,3" or "2-3" as a list of cores.
std::vector<int> parse_cpus(const quenvor_tools::CommandLine& cli, const std::string& text) {
  std::vector<int> out;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const std::size_t dash = part.find('-');
    const int first = cli.number(part.substr(0, dash), "--cpus", 0, cores - 1);
    const int last = dash == std::string::npos ? first : cli.number(part.substr(dash + 1), "--cpus", first, cores - 1);
    for (int c = first; c <= last; ++c) out.push_back(c);
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_monitor_bench [--binary PATH] [--cpus LIST] heartbeats [ROUNDS] [CONNECTIONS] [MONITORS] [CPU]\n"
      "       quenvor_monitor_bench [--binary PATH] [--cpus LIST] [--status-always 1] heartbeats-raw [ROUNDS] [GROUP]\n"
      "                             [MONITORS] [CPU]\n"
      "       quenvor_monitor_bench [--binary PATH] [--cpus LIST] telemetry [READINGS] [CONNECTIONS] [SITES] [CPU]\n"
      "       quenvor_monitor_bench [--binary PATH] [--cpus LIST] latest [SITES] [READINGS] [RUNS] [CPU]\n"
      "  through the real gateway binary (this tree's, or PATH), its threads pinned to core CPU (default 2;\n"
      "  -1: unpinned) or to the cores of LIST (2,3 or 2-3); heartbeats-raw: the heartbeat's statements on\n"
      "  SQLite itself, GROUP to a transaction, on the database layout PATH makes, on the first core\n");
  Options options;
  std::optional<std::vector<int>> cpus;
  while (auto flag = cli.option()) {
    if (flag == "--binary") {
      options.binary = cli.value_of(*flag);
    } else if (flag == "--cpus") {
      cpus = parse_cpus(cli, cli.value_of(*flag));
    } else if (flag == "--status-always") {
      options.status_always = cli.number_of(*flag, 0, 1) == 1;
    } else {
      cli.unknown_option(*flag);
    }
  }
  const std::optional<std::string> name = cli.positional();
  if (!name) cli.fail("a mode is needed: heartbeats, heartbeats-raw, telemetry or latest");
  const auto mode = std::find_if(std::begin(kModes), std::end(kModes), [&](const Mode& m) { return m.name == *name; });
  if (mode == std::end(kModes)) cli.fail("unknown mode '" + *name + "'");
  std::array<int, 3> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = cli.positional_number(mode->counts[i], mode->defaults[i], 1, 100'000'000);
  }
  const int cpu = cli.positional_number("CPU", 2, -1, 4095);
  cli.finish();
  if (cpus) {
    options.cpus = *cpus;
  } else if (cpu >= 0) {
    options.cpus = {cpu};
  }
  if (!std::filesystem::exists(options.binary)) cli.fail("no gateway binary at " + options.binary);
  try {
    return mode->run(options, counts[0], counts[1], counts[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
