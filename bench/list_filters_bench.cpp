// The list pages of sites, customers and devices under each of their filters, on fleets of 2,000
// and 20,000 sites as a fleet has them (most online, a few offline, stale or never seen, every
// tenth without a monitor, some with a second monitor of another status; most sites active, a few
// in maintenance); run by hand:
//
//   quenvor_list_filters_bench store [DIR] [ROUNDS]
//     The first and the last page of each filter, read by this build's list functions on the
//     database thread as the routes read them; medians of ROUNDS reads (default 200), the two
//     sizes in turns. A page holds as many rows as the list has at 2,000 sites, 50 at most, at
//     both sizes.
//   quenvor_list_filters_bench http [--cpu N] [DIR] [ROUNDS] [GATEWAY ...]
//     The same pages as GET answers of each gateway binary (default: this build's), every binary
//     on its own copy of each fleet (its own start makes the schema), all pinned to core N
//     (default 2; -1 leaves them unpinned), one request at a time over a keep-alive connection to
//     each, the binaries and sizes in turns; medians of ROUNDS requests (default 100). Ends with
//     status 1 when a binary answers a filter's first page at 20,000 sites in more than twice its
//     time at 2,000 (text search and the filters that most sites match aside).
//
// The fleets are written to DIR (default: the current folder) and removed at the end.
#include <fmt/core.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../quenvor_crm_gateway/tests/e2e/gateway_process.hpp"
#include "../quenvor_crm_gateway/tests/store/plain_cipher.hpp"
#include "http_load.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_tools/command_line.hpp"

namespace store = quenvor_crm_gateway::store;
using store_test::PlainCipher;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kSizes[] = {2'000, 20'000};
constexpr std::int64_t kPage = 50;
constexpr std::string_view kSessionKey = "list-filters-bench-key-0123456789";
constexpr std::string_view kServiceKey = "list-filters-bench-service-key-0123456789";

void remove_db(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

// The rows of a fleet of `rows` customers, sites and devices with the mixes of a working fleet:
// sites mostly active (1 in 97 in maintenance, 1 in 31 planned, 1 in 23 retired), of three
// install kinds; a monitor on nine in ten, online but for 1 in 83 offline, 1 in 151 stale and 1 in
// 199 never seen; 1 in 29 with a second monitor (offline, disabled or never seen); devices of
// three types; every 50th row archived. The encrypted texts are written through `cipher`, as the
// gateway writes them; an administrator with the service key kServiceKey reads the lists.
store::DbResult<void> fill_fleet(store::Sql& s, std::int64_t rows, const store::FieldCipher& cipher) {
  const std::string n = std::to_string(rows);
  const std::string archived = "CASE WHEN i % 50 = 0 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now') END";
  // Seen a day ahead: the gateway's liveness sweep leaves the statuses as written while it runs.
  const std::string seen = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 day')";
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ")\n";
  if (auto r = s.execute("BEGIN"); !r) return std::unexpected(r.error());
  auto filled = s.execute_batch(
      numbers +
      "INSERT INTO customers (id, name, phone, updated_at, status, archived_at) SELECT i, 'Customer ' || i, "
      "'+420 ' || (600000000 + i), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "CASE WHEN i % 50 = 0 THEN 'archived' ELSE 'active' END, " +
      archived + " FROM n;\n" + numbers +
      "INSERT INTO sites (id, customer_id, name, install_kind, lifecycle_status, managed_installation_id, "
      "archived_at) SELECT i, 1 + i % " +
      n +
      ", 'Site ' || i, CASE WHEN i % 7 = 0 THEN 'hybrid' WHEN i % 4 = 0 THEN 'legacy' ELSE 'new' END, "
      "CASE WHEN i % 97 = 3 THEN 'maintenance' WHEN i % 31 = 5 THEN 'planning' WHEN i % 23 = 7 THEN 'retired' "
      "ELSE 'active' END, lower(hex(randomblob(16))), " +
      archived +
      " FROM n;\n"
      "INSERT INTO monitors (site_id, api_key_hash, status, last_seen_at, node_id) "
      "SELECT id, hex(randomblob(32)), CASE WHEN id % 83 = 1 THEN 'offline' WHEN id % 151 = 2 THEN 'stale' "
      "WHEN id % 199 = 3 THEN 'unknown' ELSE 'online' END, " +
      seen +
      ", "
      "lower(hex(randomblob(16))) FROM sites WHERE id % 10 <> 0;\n"
      "INSERT INTO monitors (site_id, api_key_hash, status, enabled, last_seen_at, node_id) "
      "SELECT id, hex(randomblob(32)), CASE (id / 29) % 3 WHEN 0 THEN 'offline' WHEN 1 THEN 'online' "
      "ELSE 'unknown' END, CASE (id / 29) % 3 WHEN 1 THEN 0 ELSE 1 END, " +
      seen +
      ", "
      "lower(hex(randomblob(16))) FROM sites WHERE id % 29 = 5;\n"
      "INSERT INTO devices (site_id, name, device_type, model, vendor, archived_at) "
      "SELECT id, 'Device ' || id, CASE WHEN id % 5 = 0 THEN 'battery' WHEN id % 11 = 0 THEN 'meter' "
      "ELSE 'inverter' END, 'X' || (id % 10), 'Vendor', archived_at FROM sites;\n"
      "INSERT INTO users (email, role) VALUES ('bench@fleet.test', 'admin');\n");
  if (!filled) return filled;
  for (std::int64_t i = 1; i <= rows; ++i) {
    const std::string id = std::to_string(i);
    for (auto [sql, text] : {std::pair{"UPDATE customers SET name = ?1 WHERE id = ?2", "Customer " + id},
                             std::pair{"UPDATE sites SET address = ?1 WHERE id = ?2", "Street " + id + ", Prague"},
                             std::pair{"UPDATE devices SET serial = ?1 WHERE id = ?2", "SN-" + id}}) {
      if (auto r = s.execute(sql, store::args(cipher.encrypt(text), i)); !r) return std::unexpected(r.error());
    }
  }
  auto key = s.execute(
      "INSERT INTO service_api_keys (user_id, name, prefix, key_hash) "
      "SELECT id, 'bench', 'bench', ?1 FROM users WHERE email = 'bench@fleet.test'",
      store::args(quenvor_base::digest::sha256_hex(kServiceKey)));
  if (!key) return std::unexpected(key.error());
  if (auto r = s.execute("COMMIT"); !r) return std::unexpected(r.error());
  return {};
}

// Writes a fleet of `rows` into `file`, whose schema is already made; throws on failure.
void write_fleet(const std::filesystem::path& file, std::int64_t rows, const store::FieldCipher& cipher) {
  auto sql = store::open_local(file.string());
  if (!sql) throw std::runtime_error(sql.error().to_string());
  auto db = store::Database::start(std::move(*sql));
  auto filled = db->call_alone_sync([&](store::Sql& s) { return fill_fleet(s, rows, cipher); });
  if (!filled) throw std::runtime_error(filled.error().to_string());
  auto done = db->call_alone_sync([](store::Sql& s) { return s.query_row("PRAGMA wal_checkpoint(TRUNCATE)"); });
  if (!done) throw std::runtime_error(done.error().to_string());
}

// One list under one filter: its route, its page (of `limit` rows at `offset`) through this
// build's store (returning the total), and whether its time is held to twice its time at 2,000
// sites.
struct FilterCase {
  std::string route;  // below /api/v1, with its query
  std::function<std::int64_t(store::Sql&, const store::FieldCipher&, std::int64_t limit, std::int64_t offset)> list;
  bool held;  // not a text search, nor a filter that most sites match
};

template <class Q, class F>
auto lister(Q query, F list) {
  return [query, list](store::Sql& s, const store::FieldCipher& cipher, std::int64_t limit,
                       std::int64_t offset) -> std::int64_t {
    auto page = list(s, cipher, query, limit, offset);
    if (!page) throw std::runtime_error("a list read failed");
    return static_cast<std::int64_t>(page->total);
  };
}

std::vector<FilterCase> filter_cases() {
  using L = store::LivenessFilter;
  auto sites = [](L liveness, std::optional<std::string> lifecycle = {}, std::optional<std::string> kind = {},
                  std::optional<std::string> text = {}) {
    store::SiteListQuery query;
    query.liveness = liveness;
    query.lifecycle_status = std::move(lifecycle);
    query.install_kind = std::move(kind);
    query.q = std::move(text);
    return lister(query,
                  [](store::Sql& s, const store::FieldCipher& c, const store::SiteListQuery& q, std::int64_t limit,
                     std::int64_t offset) { return store::list_sites(s, c, q, limit, offset); });
  };
  auto devices = [](std::optional<std::string> type, std::optional<std::int64_t> site = {}) {
    store::DeviceListQuery query;
    query.device_type = std::move(type);
    query.site_id = site;
    return lister(query,
                  [](store::Sql& s, const store::FieldCipher& c, const store::DeviceListQuery& q, std::int64_t limit,
                     std::int64_t offset) { return store::list_devices(s, c, q, limit, offset); });
  };
  auto customers = [](store::CustomerStatusFilter status) {
    return lister(status, [](store::Sql& s, const store::FieldCipher& c, store::CustomerStatusFilter f,
                             std::int64_t limit, std::int64_t offset) {
      return store::list_customers(s, c, {std::nullopt, limit, offset, f});
    });
  };
  return {
      {"/sites?monitor_status=offline", sites(L::kOffline), true},
      {"/sites?monitor_status=stale", sites(L::kStale), true},
      {"/sites?monitor_status=unknown", sites(L::kUnknown), true},
      {"/sites?monitor_status=online", sites(L::kOnline), false},
      {"/sites?status=maintenance", sites(L::kNone, "maintenance"), true},
      {"/sites?status=planning", sites(L::kNone, "planning"), true},
      {"/sites?status=active", sites(L::kNone, "active"), false},
      {"/sites?install_kind=hybrid&status=active", sites(L::kNone, "active", "hybrid"), true},
      {"/sites?install_kind=hybrid", sites(L::kNone, std::nullopt, "hybrid"), true},
      {"/sites?status=active&monitor_status=offline", sites(L::kOffline, "active"), true},
      {"/sites?status=maintenance&monitor_status=online", sites(L::kOnline, "maintenance"), true},
      {"/sites?q=site%201", sites(L::kNone, std::nullopt, std::nullopt, "site 1"), false},
      {"/sites", sites(L::kNone), true},
      {"/customers?status=archived", customers(store::CustomerStatusFilter::kArchived), true},
      {"/customers", customers(store::CustomerStatusFilter::kActive), true},
      {"/devices?type=meter", devices("meter"), true},
      {"/devices?type=battery", devices("battery"), true},
      {"/devices?type=inverter", devices("inverter"), false},
      {"/devices?site_id=7", devices(std::nullopt, 7), true},
  };
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// What one reader of a list measured: its first and last pages, in microseconds.
struct Timings {
  std::vector<double> first, last;
  std::int64_t limit = kPage, last_offset = 0;
};

// Reads a page of `limit` rows at `offset`; returns the list's total.
using Reader = std::function<std::int64_t(std::int64_t limit, std::int64_t offset)>;

// Reads `rounds` first and last pages through each of `readers`, a tenth of them at a time in
// turns, after two untimed reads: the reader that ran last leaves this one's threads cold. The
// pages hold as many rows as the first reader's list at most (up to kPage), so that a short list
// at 2,000 sites is set against as many rows at 20,000.
std::vector<Timings> in_turns(const std::vector<Reader>& readers, int rounds) {
  std::vector<Timings> out(readers.size());
  const std::int64_t limit = std::clamp<std::int64_t>(readers.front()(kPage, 0), 1, kPage);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const std::int64_t total = readers[i](limit, 0);
    out[i].limit = limit;
    out[i].last_offset = total > 0 ? (total - 1) / limit * limit : 0;
  }
  const int chunk = std::max(1, rounds / 10);
  for (int done = 0; done < rounds; done += chunk) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
      for (auto [offset, times] :
           {std::pair{std::int64_t{0}, &out[i].first}, std::pair{out[i].last_offset, &out[i].last}}) {
        for (int k = 0; k < 2; ++k) (void)readers[i](limit, offset);
        for (int k = 0; k < chunk; ++k) {
          const auto begin = Clock::now();
          (void)readers[i](limit, offset);
          times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
      }
    }
  }
  return out;
}

// Prints one list's figures of one reader at both sizes; returns whether it breaks its hold (when
// `held`: the figures are the gateway's answers).
bool print_figures(const FilterCase& c, const Timings& small, const Timings& large, bool held) {
  const double ratio = median(large.first) / median(small.first);
  const bool over = held && c.held && ratio > 2.0;
  fmt::print("  {:<48} {:>4} {:>9.1f} {:>9.1f} {:>6.2f} | {:>6} {:>9.1f} {:>6} {:>9.1f}{}\n", c.route, small.limit,
             median(small.first), median(large.first), ratio, small.last_offset, median(small.last), large.last_offset,
             median(large.last), over ? "  OVER TWICE" : (held && !c.held ? "  (not held)" : ""));
  return over;
}

void print_header(std::string_view unit) {
  fmt::print("  {:<48} {:>4} {:>9} {:>9} {:>6} | {:>16} {:>16}   (medians, {})\n", "list", "rows", "2,000", "20,000",
             "ratio", "last at 2,000", "last at 20,000", unit);
}

// Runs `read` on the database thread as the list routes run theirs: a job of reads alone, in a
// read transaction. Returns what `read` returned.
template <class F>
auto read_sync(store::Database& db, F read) {
  std::optional<decltype(read(std::declval<store::Sql&>()))> slot;
  std::promise<void> done;
  db.submit({.run =
                 [&](store::Sql& s) {
                   slot.emplace(read(s));
                   return false;
                 },
             .answer = [&](const store::DbError*) { done.set_value(); },
             .read_only = true});
  done.get_future().wait();
  return std::move(*slot);
}

int store_bench(const std::filesystem::path& dir, int rounds) {
  bench_http::print_load();
  PlainCipher cipher;
  std::vector<std::shared_ptr<store::Database>> dbs;
  for (std::int64_t rows : kSizes) {
    const std::filesystem::path file = dir / ("list_filters_" + std::to_string(rows) + ".db");
    remove_db(file);
    {
      auto sql = store::open_local(file.string());
      if (!sql) throw std::runtime_error(sql.error().to_string());
      auto db = store::Database::start(std::move(*sql));
      if (auto ready = store::init_db(*db, cipher, std::nullopt); !ready) throw std::runtime_error(ready.error());
    }
    write_fleet(file, rows, cipher);
    auto sql = store::open_local(file.string());
    if (!sql) throw std::runtime_error(sql.error().to_string());
    dbs.push_back(store::Database::start(std::move(*sql)));
  }
  fmt::print("this build's list functions on the database thread, µs ({} reads each):\n", rounds);
  print_header("µs");
  for (const FilterCase& c : filter_cases()) {
    std::vector<Reader> readers;
    for (auto& db : dbs) {
      readers.push_back([&c, &cipher, db = db.get()](std::int64_t limit, std::int64_t offset) {
        return read_sync(*db, [&](store::Sql& s) { return c.list(s, cipher, limit, offset); });
      });
    }
    auto t = in_turns(readers, rounds);
    (void)print_figures(c, t[0], t[1], false);
  }
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    dbs[i].reset();
    remove_db(dir / ("list_filters_" + std::to_string(kSizes[i]) + ".db"));
  }
  return 0;
}

// A gateway binary serving one fleet, and a keep-alive connection to it.
class Served {
 public:
  Served(const std::string& binary, const std::filesystem::path& dir, std::int64_t rows, int cpu) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    remove_db(file());
    start(binary);  // its own start makes its schema
    process_.reset();
    write_fleet(file(), rows, store::AesGcmFieldCipher(kSessionKey));
    start(binary);
    if (cpu >= 0) bench_http::pin_process(process_->pid(), cpu);
    fd_ = bench_http::connect_loopback(port_);
    if (fd_ < 0) throw std::runtime_error("cannot connect to " + binary);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    if (fd_ >= 0) ::close(fd_);
    process_.reset();
    std::filesystem::remove_all(dir_);
  }

  // GET of `target` below /api/v1; returns the total of its list. Throws unless answered 200.
  std::int64_t get(const std::string& target) {
    const std::string request = "GET /api/v1" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                std::string(kServiceKey) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
    std::string in;
    char buf[65536];
    std::size_t size = 0;
    while ((size = bench_http::complete_answer(in)) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) throw std::runtime_error("no answer to " + target);
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) throw std::runtime_error("connection closed on " + target);
      in.append(buf, static_cast<std::size_t>(got));
    }
    if (!in.starts_with("HTTP/1.1 200")) throw std::runtime_error(target + ": " + in.substr(0, size));
    const auto total = in.find("\"total\":");
    return total == std::string::npos ? 0 : std::stoll(in.substr(total + 8));
  }

 private:
  std::filesystem::path file() const { return dir_ / "crm.db"; }
  void start(const std::string& binary) {
    port_ = gateway_e2e::free_port();
    const gateway_e2e::Env env{{"PATH", "/usr/bin:/bin"},
                               {"QUENVOR_CRM_DEV_MODE", "1"},
                               {"RUST_LOG", "warn"},
                               {"CRM_SESSION_KEY", std::string(kSessionKey)},
                               {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                               {"CRM_DATABASE_URL", file().string()}};
    process_ = std::make_unique<gateway_e2e::GatewayProcess>(dir_, env, "gateway", binary);
    if (!process_->wait_listening(port_)) throw std::runtime_error(binary + " did not start: " + process_->err());
  }

  std::filesystem::path dir_;
  std::unique_ptr<gateway_e2e::GatewayProcess> process_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

int http_bench(const std::filesystem::path& dir, int rounds, const std::vector<std::string>& binaries, int cpu) {
  bench_http::print_load();
  std::vector<std::vector<std::unique_ptr<Served>>> served(binaries.size());
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    for (std::int64_t rows : kSizes) {
      served[b].push_back(std::make_unique<Served>(
          binaries[b], dir / ("list_filters_" + std::to_string(b) + "_" + std::to_string(rows)), rows, cpu));
    }
  }
  bool over = false;
  std::vector<std::vector<Timings>> figures;
  const auto cases = filter_cases();
  for (const FilterCase& c : cases) {
    std::vector<Reader> readers;
    for (auto& sizes : served) {
      for (auto& s : sizes) {
        readers.push_back([&c, s = s.get()](std::int64_t limit, std::int64_t offset) {
          const std::string sep = c.route.find('?') == std::string::npos ? "?" : "&";
          return s->get(c.route + sep + "limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset));
        });
      }
    }
    figures.push_back(in_turns(readers, rounds));
  }
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    fmt::print("GET through {} (pinned to core {}), µs ({} requests each):\n", binaries[b], cpu, rounds);
    print_header("µs");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      over = print_figures(cases[i], figures[i][2 * b], figures[i][2 * b + 1], true) || over;
    }
  }
  return over ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_list_filters_bench store [DIR] [ROUNDS]\n"
      "       quenvor_list_filters_bench http [--cpu N] [DIR] [ROUNDS] [GATEWAY ...]\n"
      "  the first and last page of each list filter at 2,000 and 20,000 sites in DIR (default: the\n"
      "  current folder): through this build's list functions (ROUNDS reads, default 200), or as GET\n"
      "  answers of each GATEWAY binary (default: this build's), pinned to core N (default 2; -1: not\n"
      "  pinned), ROUNDS requests each (default 100); http ends with status 1 when a filter's first\n"
      "  page costs more than twice as much at 20,000 sites as at 2,000\n");
  const std::string mode = cli.positional().value_or("");
  if (mode == "store") {
    const std::string dir = cli.positional().value_or(".");
    const auto rounds = cli.positional_number<int>("ROUNDS", 200, 1, 1'000'000);
    cli.finish();
    return store_bench(dir, rounds);
  }
  if (mode == "http") {
    int cpu = 2;
    while (auto o = cli.option()) {
      if (*o != "--cpu") cli.unknown_option(*o);
      cpu = cli.number_of<int>("--cpu", -1, 1023);
    }
    const std::string dir = cli.positional().value_or(".");
    const auto rounds = cli.positional_number<int>("ROUNDS", 100, 1, 1'000'000);
    std::vector<std::string> binaries;
    // Absolute: each binary runs in a folder of its own.
    while (auto b = cli.positional()) binaries.push_back(std::filesystem::absolute(*b).string());
    cli.finish();
    if (binaries.empty()) binaries.push_back(QUENVOR_GATEWAY_BINARY);
    return http_bench(std::filesystem::absolute(dir), rounds, binaries, cpu);
  }
  cli.fail("unknown mode '" + mode + "'");
}
