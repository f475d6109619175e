// Heartbeats through the fleet database thread on each backend, run by hand:
//   quenvor_fleet_remote_bench [SECONDS] [CALLERS]
// `CALLERS` threads (default 200), each the monitor of its own site, store heartbeats back to
// back (each one's clock a rate-limit spacing after its previous one) for `SECONDS` (default 5)
// on: the embedded file, the remote backend against the loopback libSQL stand-in, and the same
// with 1 ms added to every HTTP round trip. Prints heartbeats per second, and for the remote
// runs the HTTP round trips and statements per heartbeat as the stand-in counted them.
// The remote runs are made twice: with monitors already online (no status change), and with
// every heartbeat the first of a new monitor (its status event written as well), as a fleet
// coming up, or a load test with real clocks, sees.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../quenvor_base/tests/http/peer.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_tools/command_line.hpp"

namespace store = quenvor_crm_gateway::store;
namespace monitors = quenvor_crm_gateway::monitors;
namespace qtime = quenvor_base::time;

namespace {

struct Counts {
  double http_requests = 0, statements = 0;
};

Counts standin_counts(const std::string& base) {
  static auto http = *quenvor_base::http::Client::create();
  quenvor_base::http::ClientRequest req;
  req.url = base + "/stats";
  auto r = http->send(req);
  if (!r || r->status != 200) throw std::runtime_error("stand-in counters unavailable");
  auto doc = quenvor_base::json::parse(r->body);
  if (!doc) throw std::runtime_error("stand-in counters unreadable");
  return {doc->find("http_requests")->as_number(), doc->find("statements")->as_number()};
}

std::string key_of(int i) {
  return "qvmon_live__bench-" + std::to_string(i) + "-0123456789abcdefghijklmnopqrstuvwxyzAB";
}

struct Fleet {
  std::vector<std::int64_t> sites;  // monitor i's site
};

// Fills the file through the embedded backend before any stand-in opens it: `monitors` monitors,
// each on a site of its own, keyed `key_of(i)`; `online` ones have had their first heartbeat
// (so no heartbeat of the run changes a status).
Fleet fill(const std::string& file, int monitors, bool online) {
  store::DbLocation where;
  where.database_url = file;
  auto sql = store::open_connection(where);
  if (!sql) throw std::runtime_error(sql.error().to_string());
  auto db = store::Database::start(std::move(*sql));
  store::AesGcmFieldCipher cipher("bench");
  if (auto ready = store::init_db(*db, cipher, std::nullopt); !ready) throw std::runtime_error(ready.error());
  Fleet fleet;
  auto filled = db->call_sync([&](store::Sql& s) -> store::DbResult<void> {
    auto customer = s.query_row("INSERT INTO customers (name) VALUES ('bench') RETURNING id");
    if (!customer || !*customer) return std::unexpected(store::make_error("customer"));
    for (int i = 0; i < monitors; ++i) {
      auto site = s.query_row("INSERT INTO sites (customer_id, name) VALUES (?1, ?2) RETURNING id",
                              store::args(*(*customer)->try_integer(0), "site " + std::to_string(i)));
      if (!site || !*site) return std::unexpected(store::make_error("site"));
      fleet.sites.push_back(*(*site)->try_integer(0));
      auto m = s.execute(
          "INSERT INTO monitors (site_id, api_key_hash, status) VALUES (?1, ?2, ?3)",
          store::args(fleet.sites.back(), monitors::monitor_token_hash(key_of(i)), online ? "online" : "unknown"));
      if (!m || *m != 1) return std::unexpected(store::make_error("monitor"));
    }
    return {};
  });
  if (!filled) throw std::runtime_error(filled.error().to_string());
  return fleet;
}

// `fresh_monitors`: caller c stores the first heartbeat of monitors c, c + CALLERS, ... (each a
// status change), up to `per_caller` of them; otherwise it repeats heartbeats of monitor c.
void run(const char* name, int delay_ms, bool remote, double seconds, int callers, bool fresh_monitors) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quenvor-fleet-remote-bench-" + std::to_string(quenvor_base::random::random_u64()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "crm.db").string();
  // Enough fresh monitors for the fastest remote rate seen, with room.
  const int per_caller = fresh_monitors ? static_cast<int>(seconds * 6000 / callers) + 1 : 1;
  const Fleet fleet = fill(file, callers * per_caller, !fresh_monitors);
  std::unique_ptr<quenvor_test::PythonPeer> standin;
  store::DbLocation where;
  where.database_url = file;
  if (remote) {
    std::vector<std::string> args{file, "bench-token"};
    if (delay_ms > 0) args.push_back("delay-ms=" + std::to_string(delay_ms));
    standin = std::make_unique<quenvor_test::PythonPeer>("../libsql/libsql_standin.py", args);
    where.libsql_url = standin->url("");
    where.libsql_token = "bench-token";
  }
  {
    auto sql = store::open_connection(where);
    if (!sql) throw std::runtime_error(sql.error().to_string());
    auto db = store::Database::start(std::move(*sql));
    store::AesGcmFieldCipher cipher("bench");
    if (auto ready = store::init_db(*db, cipher, std::nullopt); !ready) throw std::runtime_error(ready.error());

    const Counts before = standin ? standin_counts(where.libsql_url) : Counts{};
    std::atomic<bool> stop{false};
    std::atomic<long> stored{0}, failed{0}, ran_out{0};
    const qtime::UtcTime t0 = qtime::now_utc();
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        quenvor_crm_shared::monitoring::HeartbeatRequest body;
        body.monitor_version = "1.4.2";
        body.uptime_seconds = 3600;
        body.capabilities = {"telemetry", "deploy"};
        for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
          if (fresh_monitors && n == per_caller) {
            ran_out.fetch_add(1);
            break;
          }
          const auto m = static_cast<std::size_t>(fresh_monitors ? c + callers * n : c);
          body.site_id = fleet.sites[m];
          const std::string key = key_of(static_cast<int>(m));
          const auto now =
              fresh_monitors ? t0 : t0 + std::chrono::seconds((monitors::kHeartbeatMinSpacingSeconds + 1) * n);
          auto r = db->call_sync(
              [&](store::Sql& s) { return monitors::process_heartbeat(s, key, body, monitors::kLifecycle, now); });
          if (r && r->refusal == monitors::Refusal::kNone) {
            stored.fetch_add(1, std::memory_order_relaxed);
          } else {
            failed.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ran_out.load() > 0)
      std::printf("(%ld callers ran out of fresh monitors: the rate below is low)\n", ran_out.load());
    const auto stats = db->stats();
    std::printf(
        "%-44s %9.0f heartbeats/s  (%ld stored, %ld failed, %.1f closures per transaction", name,
        static_cast<double>(stored.load()) / elapsed, stored.load(), failed.load(),
        stats.transactions ? static_cast<double>(stats.closures) / static_cast<double>(stats.transactions) : 0.0);
    if (standin) {
      const Counts after = standin_counts(where.libsql_url);
      const double n = static_cast<double>(stored.load() + failed.load());
      std::printf(", %.2f HTTP round trips and %.2f statements per heartbeat",
                  (after.http_requests - before.http_requests) / n, (after.statements - before.statements) / n);
    }
    std::printf(")\n");
    std::fflush(stdout);
  }
  standin.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_fleet_remote_bench [SECONDS] [CALLERS]\n"
      "  heartbeats of CALLERS monitors (default 200) for SECONDS (default 5) per backend: the\n"
      "  embedded file, and the remote backend against the loopback libSQL stand-in\n");
  const double seconds = cli.positional_number("SECONDS", 5.0, 0.001, 86'400.0);
  const int callers = cli.positional_number("CALLERS", 200, 1, 100'000);
  cli.finish();
  std::printf("%d callers, %.0f s per backend, %u cores\n", callers, seconds, std::thread::hardware_concurrency());
  try {
    run("embedded file", 0, false, seconds, callers, false);
    run("remote (stand-in)", 0, true, seconds, callers, false);
    run("remote, 1 ms per round trip", 1, true, seconds, callers, false);
    run("remote (stand-in), first heartbeats", 0, true, seconds, callers, true);
    run("remote, 1 ms per round trip, first heartbeats", 1, true, seconds, callers, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
