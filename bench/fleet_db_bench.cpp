// Small durable writes through the fleet database thread: 200 concurrent callers, one INSERT
// each call, every caller answered only after its commit. Runs once with group commit and once
// with one commit per write, on a WAL file in the given directory (default: the current one;
// use a real disk, not tmpfs, for durable figures).
//
//   quenvor_fleet_db_bench [DIR] [SECONDS]
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "quenvor_crm_gateway/store/database.hpp"

namespace store = quenvor_crm_gateway::store;

namespace {

double run(const std::filesystem::path& file, bool group_commit, double seconds, int callers) {
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  auto sql = store::open_local(file.string());
  if (!sql) throw std::runtime_error(sql.error().to_string());
  store::DatabaseOptions options;
  options.group_commit = group_commit;
  auto db = store::Database::start(std::move(*sql), options);
  auto setup = db->call_alone_sync([](store::Sql& s) {
    return s.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;"
                           "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, site_id INTEGER NOT NULL,"
                           " payload TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));");
  });
  if (!setup) throw std::runtime_error(setup.error().to_string());

  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = db->call_sync([&](store::Sql& s) {
          return s.query_row("INSERT INTO events (site_id, payload) VALUES (?1, ?2) RETURNING id",
                             store::args(c, "heartbeat " + std::to_string(n)));
        });
        if (r) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
        ++n;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto stats = db->stats();
  fmt::print("  {} transactions, {:.1f} closures each\n", stats.transactions,
             stats.transactions ? static_cast<double>(stats.closures) / static_cast<double>(stats.transactions) : 0.0);
  if (failed.load() != 0) fmt::print("  {} writes failed\n", failed.load());
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : ".";
  const double seconds = argc > 2 ? std::stod(argv[2]) : 5.0;
  const std::filesystem::path file = dir / "fleet_db_bench.db";
  constexpr int kCallers = 200;
  const double grouped = run(file, true, seconds, kCallers);
  fmt::print("group commit:          {:>10.0f} durable writes/s ({} callers)\n", grouped, kCallers);
  const double single = run(file, false, seconds, kCallers);
  fmt::print("one commit per write:  {:>10.0f} durable writes/s ({} callers)\n", single, kCallers);
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  return 0;
}
