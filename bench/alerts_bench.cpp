// The gateway's retention and e-mail passes, timed.
//
//   quenvor_alerts_bench [--readings N] [--sites S] [--by-site] [--steady-sites K] [--steady-db FILE]
//                        [--hold MS] [--pragma P ...] [--no-email] [DIR]
//
// Retention: a fleet database file in DIR (default: a temporary folder) with N telemetry
// readings (default 1,000,000) from S sites (default 4) over the last 57 days, their ids
// interleaved across the sites as a fleet writes them (ids follow time), or site by site with
// --by-site. First the reference: both aggregate tables recomputed whole in one statement each,
// the one hold of the database thread that a first pass used to be. Then, with the aggregates
// cleared, the first pass after a start and the first after a restart (aggregates stored), slice
// by slice as the periodic task runs them, each slice in a database-thread closure of its own:
// the pass's time and its longest slice. Then ten rounds stand for ten consecutive 30 s passes:
// each adds 10,000 new readings observed within its own 30 s and times one pass. With
// --steady-sites K, then K sites with a day of readings each (one every 5 minutes, interleaved),
// aggregated, and five passes over one new reading per site; with --steady-db FILE that database
// is FILE, filled and aggregated only when absent (so that runs that time the passes, or profile
// them, start from one prepared copy). The slices' holds are printed as a spread (those in a
// transaction, their commits, those outside any). For experiments, --hold MS is the time a slice
// aims at inside its closure, and each --pragma P is set on those databases' connection
// ("wal_autocheckpoint=0", "synchronous=NORMAL": where a commit's time goes).
// E-mail: 25 due alerts sent in one pass to the aiosmtpd sink of the gateway's tests on
// loopback (plain SMTP), five rounds.
#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quenvor_crm_gateway/alerts/delivery_async.hpp"
#include "quenvor_crm_gateway/alerts/retention.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_tools/command_line.hpp"

extern char** environ;

namespace alerts = quenvor_crm_gateway::alerts;
namespace store = quenvor_crm_gateway::store;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

template <class R>
void check_result(const R& r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().to_string());
}

// `pragmas` ("name=value" each) are set on the connection after its schema is made.
std::shared_ptr<store::Database> open_fleet(const std::filesystem::path& file, const store::FieldCipher& cipher,
                                            const std::vector<std::string>& pragmas = {}, bool fresh = true) {
  if (fresh) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  }
  auto sql = store::open_local(file.string());
  check_result(sql, "open");
  auto db = store::Database::start(std::move(*sql));
  auto init = store::init_db(*db, cipher, std::nullopt);
  check(init.has_value(), init ? "" : init.error());
  for (const std::string& p : pragmas) {
    check_result(db->call_alone_sync([&p](store::Sql& s) { return s.query("PRAGMA " + p); }), "PRAGMA " + p);
  }
  return db;
}

void summary(const char* what, std::vector<double> ms, bool each = false) {
  if (each) {
    std::string line;
    for (double v : ms) line += fmt::format(" {:.0f}", v);
    fmt::print("{}, round by round (ms):{}\n", what, line);
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{}: median {:.1f} ms, min {:.1f} ms, max {:.1f} ms over {} rounds\n", what, ms[ms.size() / 2], ms.front(),
             ms.back(), ms.size());
}

// One pass as the task runs it: each slice in a database-thread closure of its own. Returns the
// pass's time, its slices and the longest of them (from submission to answer: the slice, its
// commit and its wait for the thread, which runs nothing else here), with the part of it inside
// the closure (the rest is the commit).
struct PassTimes {
  double ms = 0;
  int slices = 0;
  double longest_ms = 0;
  double longest_inside_ms = 0;
  int longest_at = 0;
  std::vector<double> holds_ms, commits_ms;  // each slice's, and the part of it after its closure
  std::vector<double> alone_ms;              // the slices that ran outside any transaction
  int checkpoints = 0;
  std::uint64_t in_commits = 0;  // checkpoints the connection ran inside commits
};

// The checkpoints the connection has run inside its commits so far.
std::uint64_t checkpointed_in_commits(store::Database& db) {
  auto n = db.call_sync([](store::Sql& s) -> store::DbResult<std::uint64_t> {
    auto log = s.wal_state();
    return log ? log->checkpointed : 0;
  });
  return n ? *n : 0;
}

// The slices' time budget (--hold), the gateway's by default.
alerts::RetentionSlices g_slices;

PassTimes sliced_pass(store::Database& db, std::int64_t& readings) {
  alerts::RetentionSlices slices = g_slices;
  slices.first = readings;  // as the task starts a pass where the last one ended
  alerts::RetentionPass pass(alerts::RetentionDays{}, slices);
  PassTimes t;
  const std::uint64_t in_commits = checkpointed_in_commits(db);
  const auto start = Clock::now();
  for (bool more = true; more;) {
    const auto slice_start = Clock::now();
    double inside = 0;
    auto job = [&pass, &inside](store::Sql& s) {
      const auto at = Clock::now();
      auto r = pass.run_slice(s);
      inside = ms_since(at);
      return r;
    };
    const bool alone = pass.next_runs_alone();
    auto done = alone ? db.call_alone_sync(std::move(job)) : db.call_sync(std::move(job));
    if (!done) throw std::runtime_error("retention slice: " + done.error().display());
    more = *done;
    readings = pass.next_readings();
    const double hold = ms_since(slice_start);
    if (hold > t.longest_ms) {
      t.longest_ms = hold;
      t.longest_inside_ms = inside;
      t.longest_at = t.slices + 1;
    }
    (alone ? t.alone_ms : t.holds_ms).push_back(hold);
    if (!alone) t.commits_ms.push_back(hold - inside);
    ++t.slices;
  }
  t.ms = ms_since(start);
  t.checkpoints = pass.checkpoints();
  t.in_commits = checkpointed_in_commits(db) - in_commits;
  return t;
}

// The median, 99th percentile and largest of `v`, and how many reach `over`.
std::string spread(std::vector<double> v, double over) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  const auto reach = std::count_if(v.begin(), v.end(), [over](double x) { return x >= over; });
  return fmt::format("median {:.1f}, p99 {:.1f}, max {:.1f} ms, {} of {} at {:.0f} ms or more", v[v.size() / 2],
                     v[v.size() * 99 / 100], v.back(), reach, v.size(), over);
}

void print_pass(const char* what, const PassTimes& t) {
  fmt::print(
      "{}: {:.0f} ms in {} slices ({} checkpoints between them, {} in commits), longest slice {:.1f} ms (the {}th; "
      "{:.1f} ms inside the closure)\n",
      what, t.ms, t.slices, t.checkpoints, t.in_commits, t.longest_ms, t.longest_at, t.longest_inside_ms);
  if (t.slices < 20) return;
  fmt::print("  slices in a transaction: {}\n  ... their commits: {}\n  slices alone: {}\n", spread(t.holds_ms, 50),
             spread(t.commits_ms, 20), spread(t.alone_ms, 50));
}

// `sites` sites, the first two with a device each.
void add_sites(store::Database& db, std::int64_t sites) {
  check_result(db.call_sync([sites](store::Sql& s) -> store::DbResult<void> {
    return s.execute_batch(
        fmt::format("INSERT INTO customers (id, name) VALUES (1, 'c');"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO sites (id, customer_id, name) SELECT i, 1, 's' || i FROM n;"
                    "INSERT INTO devices (id, site_id, name, device_type) "
                    "VALUES (1, 1, 'i1', 'inverter'), (2, 2, 'i2', 'inverter');",
                    std::max<std::int64_t>(sites, 2)));
  }),
               "setup");
}

void retention(const std::filesystem::path& dir, const store::FieldCipher& cipher, std::int64_t readings,
               std::int64_t sites, bool by_site, const std::vector<std::string>& pragmas) {
  auto db = open_fleet(dir / "retention.db", cipher, pragmas);
  add_sites(*db, sites);
  // Over the last 57 days, ids following time and interleaved over the sites (or site by site),
  // half of the first two sites' readings with their device.
  auto t0 = Clock::now();
  const double step_s = 57.0 * 86400.0 / static_cast<double>(readings);
  const std::int64_t per_site = (readings + sites - 1) / sites;
  const std::string site_of = by_site ? fmt::format("1 + i / {}", per_site) : fmt::format("1 + i % {}", sites);
  // The time of reading i: in the order of the ids, or (site by site) in the order within its site.
  const std::string at = by_site ? fmt::format("((i % {}) * {} + i / {})", per_site, sites, per_site) : "i";
  auto fill = db->call_sync([&](store::Sql& s) -> store::DbResult<void> {
    return s.execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1), "
        "r(i, site) AS (SELECT i, {2} FROM n) "
        "INSERT INTO telemetry_readings (site_id, device_id, observed_at, battery_soc_percent, export_limit_w, "
        "grid_power_w, export_control_margin_w, pv_power_w, house_load_w) "
        "SELECT site, CASE WHEN site <= 2 AND i % 8 < 4 THEN site END, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (({0} - {3}) * {1:.6f} + 60) || ' seconds'), i % 100, 5000, "
        "(i % 4000) - 2000, i % 700, i % 5000, (i * 7) % 3000 FROM r;",
        readings, step_s, site_of, at));
  });
  check_result(fill, "fill");
  fmt::print("retention: {} readings from {} sites ({}) written in {:.0f} ms\n", readings, sites,
             by_site ? "ids site by site" : "ids interleaved across the sites", ms_since(t0));

  // The reference: both aggregate tables recomputed whole, each in one statement (one hold).
  t0 = Clock::now();
  auto whole = db->call_sync([](store::Sql& s) { return alerts::materialize_all_aggregates(s); });
  if (!whole) throw std::runtime_error("whole recomputation: " + whole.error().display());
  fmt::print("retention: whole recomputation (reference, one hold) {:.0f} ms\n", ms_since(t0));
  check_result(db->call_sync([](store::Sql& s) -> store::DbResult<void> {
    return s.execute_batch(
        "DELETE FROM telemetry_5m_aggregates; DELETE FROM telemetry_daily_aggregates; "
        "DELETE FROM telemetry_aggregation_progress;");
  }),
               "clear");

  std::int64_t slice = 0;
  print_pass("retention: first pass after a start, no aggregates stored", sliced_pass(*db, slice));
  slice = 0;
  print_pass("retention: first pass after a restart, aggregates stored", sliced_pass(*db, slice));

  auto base_row = db->call_sync(
      [](store::Sql& s) { return s.query_row("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours')"); });
  check_result(base_row, "base time");
  const std::string base = (*base_row)->try_text(0).value_or("");
  std::vector<double> rounds, longest;
  std::mt19937 rng(7);
  for (int round = 0; round < 10; ++round) {
    // 10,000 new readings within this round's 30 s, over every site.
    auto add = db->call_sync([&](store::Sql& s) -> store::DbResult<void> {
      for (int i = 0; i < 10000; ++i) {
        const int site = 1 + static_cast<int>(rng() % static_cast<std::uint32_t>(sites));
        auto r = s.execute(
            "INSERT INTO telemetry_readings (site_id, device_id, observed_at, battery_soc_percent, "
            "grid_power_w, pv_power_w) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', ?7, ?3), ?4, ?5, ?6)",
            store::args(site, site <= 2 && rng() % 2 ? std::optional<int>(site) : std::nullopt,
                        "+" + std::to_string(round * 30 + static_cast<double>(rng() % 30000) / 1000.0) + " seconds",
                        static_cast<double>(rng() % 100), static_cast<double>(rng() % 4000) - 2000.0,
                        static_cast<double>(rng() % 5000), base));
        if (!r) return std::unexpected(std::move(r.error()));
      }
      return {};
    });
    check_result(add, "new readings");
    const PassTimes t = sliced_pass(*db, slice);
    rounds.push_back(t.ms);
    longest.push_back(t.longest_ms);
  }
  auto total = db->call_sync([](store::Sql& s) { return s.query_row("SELECT COUNT(*) FROM telemetry_readings"); });
  check_result(total, "count");
  fmt::print("retention: {} readings at the end\n", (*total)->try_integer(0).value_or(-1));
  summary("retention pass with 10,000 new readings", rounds, true);
  summary("longest slice of such a pass", longest);
}

// `sites` sites with a day of readings each, one every 5 minutes, ids interleaved, aggregated.
void fill_steady(store::Database& db, std::int64_t sites, std::int64_t& slice) {
  add_sites(db, sites);
  auto t0 = Clock::now();
  check_result(db.call_sync([sites](store::Sql& s) -> store::DbResult<void> {
    return s.execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 288 - 1) "
        "INSERT INTO telemetry_readings (site_id, observed_at, battery_soc_percent, grid_power_w, pv_power_w) "
        "SELECT 1 + i % {0}, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days', '+' || (i / {0} * 300 + i % {0} % 300) "
        "|| ' seconds'), i % 100, (i % 4000) - 2000, i % 5000 FROM n;",
        sites));
  }),
               "fill");
  fmt::print("steady: {} sites, {} readings written in {:.0f} ms\n", sites, sites * 288, ms_since(t0));
  print_pass("steady: first pass", sliced_pass(db, slice));
}

// The database `file` filled as `fill_steady` does unless it is there, then five passes over one
// new reading per site.
void steady(const std::filesystem::path& file, const store::FieldCipher& cipher, std::int64_t sites,
            const std::vector<std::string>& pragmas) {
  const bool prepared = std::filesystem::exists(file);
  auto db = open_fleet(file, cipher, pragmas, !prepared);
  std::int64_t slice = 0;
  if (!prepared) fill_steady(*db, sites, slice);
  std::vector<double> rounds, longest;
  for (int round = 0; round < 5; ++round) {
    check_result(db->call_sync([sites, round](store::Sql& s) -> store::DbResult<void> {
      return s.execute_batch(fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
          "INSERT INTO telemetry_readings (site_id, observed_at, battery_soc_percent, grid_power_w, pv_power_w) "
          "SELECT i, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (300 - {1} * 30) || ' seconds'), 50, i % 400, 7 "
          "FROM n;",
          sites, round));
    }),
                 "new readings");
    const PassTimes t = sliced_pass(*db, slice);
    rounds.push_back(t.ms);
    longest.push_back(t.longest_ms);
    if (round == 0) print_pass("steady: pass over one new reading per site", t);
  }
  summary("steady: pass over one new reading per site", rounds, true);
  summary("steady: longest slice of such a pass", longest);
}

// The sink of the gateway's tests, plain SMTP; returns its pid and port.
std::pair<pid_t, int> start_sink(const std::filesystem::path& out_dir) {
  std::string script = std::string(QUENVOR_SOURCE_DIR) + "/quenvor_crm_gateway/tests/e2e/alert_smtp_sink.py";
  std::string python = "/usr/bin/python3", dir = out_dir.string(), mode = "plain";
  char* argv[] = {python.data(), script.data(), dir.data(), mode.data(), nullptr};
  int fds[2];
  check(pipe(fds) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  check(posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ) == 0, "spawn sink");
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[64] = {};
  const bool got = fgets(line, sizeof line, out) != nullptr;
  fclose(out);
  check(got, "sink port");
  return {pid, std::atoi(line)};
}

void email(const std::filesystem::path& dir, const std::shared_ptr<const store::FieldCipher>& cipher) {
  const auto mail_dir = dir / "mail";
  std::filesystem::create_directories(mail_dir);
  auto [pid, port] = start_sink(mail_dir);
  auto db = open_fleet(dir / "email.db", *cipher);
  check_result(db->call_sync([](store::Sql& s) {
    return s.execute_batch(
        "INSERT INTO customers (id, name) VALUES (1, 'c');"
        "INSERT INTO sites (id, customer_id, name) VALUES (1, 1, 'Roof');");
  }),
               "setup");
  quenvor_crm_gateway::app::SmtpConfig config;
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(port);
  config.tls_mode = quenvor_crm_gateway::app::SmtpTlsMode::None;
  config.from_address = "QuenVOR CRM <alerts@quenvor.test>";
  config.operator_email = "ops@quenvor.test";
  auto sender = alerts::SmtpAlertEmailSender::from_config(config);
  check(sender.has_value(), sender ? "" : sender.error());

  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    check_result(db->call_sync([](store::Sql& s) -> store::DbResult<void> {
      for (int i = 0; i < 25; ++i) {
        auto r = s.execute(
            "INSERT INTO alerts (site_id, alert_type, title, message, mattermost_status, "
            "email_status, email_retry_count) VALUES (1, 'monitor_offline', ?1, "
            "'No heartbeat for 5 minutes', 'suppressed', 'pending', 0)",
            store::args("Monitor " + std::to_string(i) + " offline"));
        if (!r) return std::unexpected(std::move(r.error()));
      }
      return {};
    }),
                 "alerts");
    boost::asio::io_context io;
    const auto start = Clock::now();
    auto task = alerts::send_due_email_alerts(**sender, config.operator_email, *db, cipher);
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    auto result = done.get();
    rounds.push_back(ms_since(start));
    if (!result) throw std::runtime_error("e-mail pass: " + result.error().display());
  }
  auto sent = db->call_sync(
      [](store::Sql& s) { return s.query_row("SELECT COUNT(*) FROM alerts WHERE email_status = 'sent'"); });
  check_result(sent, "count");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(mail_dir)) files += e.path().extension() == ".json";
  fmt::print("e-mail: {} alerts marked sent, {} messages at the sink\n", (*sent)->try_integer(0).value_or(-1), files);
  summary("e-mail pass of 25 due alerts", rounds);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_alerts_bench [--readings N] [--sites S] [--by-site] [--steady-sites K]\n"
      "                            [--steady-db FILE] [--hold MS] [--pragma P ...] [--no-email] [DIR]\n"
      "  retention passes over N readings (default 1,000,000) from S sites (default 4), ids interleaved\n"
      "  across the sites (or site by site), passes over one new reading for each of K sites with a\n"
      "  day of readings each (in FILE, filled only when absent), and e-mail passes of 25 alerts; for\n"
      "  experiments, --hold MS sets the time a slice aims at inside its closure (default the\n"
      "  gateway's) and each --pragma P (e.g. wal_autocheckpoint=0) is set on the retention\n"
      "  databases' connection;\n"
      "  the fleet database in DIR (default: a temporary folder, removed afterwards)\n");
  std::int64_t readings = 1'000'000, sites = 4, steady_sites = 0;
  std::optional<std::filesystem::path> steady_db;
  bool with_email = true, by_site = false;
  std::vector<std::string> pragmas;
  while (auto flag = cli.option()) {
    if (*flag == "--readings") {
      readings = cli.number_of<long long>("--readings", 10'000, 100'000'000);
    } else if (*flag == "--sites") {
      sites = cli.number_of<long long>("--sites", 1, 100'000);
    } else if (*flag == "--by-site") {
      by_site = true;
    } else if (*flag == "--steady-sites") {
      steady_sites = cli.number_of<long long>("--steady-sites", 1, 1'000'000);
    } else if (*flag == "--steady-db") {
      steady_db = cli.value_of("--steady-db");
    } else if (*flag == "--hold") {
      g_slices.hold = std::chrono::microseconds(cli.number_of<long long>("--hold", 1, 10'000) * 1000);
    } else if (*flag == "--pragma") {
      pragmas.push_back(cli.value_of("--pragma"));
    } else if (*flag == "--no-email") {
      with_email = false;
    } else {
      cli.unknown_option(*flag);
    }
  }
  const std::optional<std::string> given = cli.positional();
  cli.finish();
  try {
    std::filesystem::path dir =
        given ? std::filesystem::path(*given)
              : std::filesystem::temp_directory_path() / ("quenvor-alerts-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto cipher = std::make_shared<const store::AesGcmFieldCipher>("alerts-bench-field-key-0123456789abcdef");
    retention(dir, *cipher, readings, sites, by_site, pragmas);
    if (steady_sites > 0) steady(steady_db ? *steady_db : dir / "steady.db", *cipher, steady_sites, pragmas);
    if (with_email) email(dir, cipher);
    if (!given) std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "alerts bench failed: {}\n", e.what());
    return 1;
  }
  return 0;
}
