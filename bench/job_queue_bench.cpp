// Job-queue throughput on one node database file: enqueue, claim and finish, in jobs per second
// (the items_per_second column, over wall time: the work runs on the connection thread and is
// bound by the file's commits). The file is migrated like the worker's own `chat.db`.
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "benchmark_main.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_worker/jobs/queue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quenvor_worker::jobs;
using quenvor_types::forecast::ForecastSeriesKind;

constexpr std::int64_t T = 1'740'873'600;

// A migrated database in a fresh temporary directory, removed afterwards.
struct Node {
  fs::path dir;
  std::shared_ptr<Connection> conn;
  explicit Node(const char* name) {
    dir = fs::temp_directory_path() / ("quenvor-queue-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    conn = quenvor_persistence::migrations::init_db_at_path(dir / "chat.db").value();
  }
  ~Node() {
    conn.reset();
    fs::remove_all(dir);
  }
};

JobPayload payload(std::int64_t n) {
  return JobPayload::forecast_fit("site-" + std::to_string(n), ForecastSeriesKind::Load, "abc",
                                  quenvor_base::time::from_unix_seconds(T), 900, 0.1);
}

// Claims one job and marks it succeeded, the way a job's persisting transaction does.
void claim_and_finish(Connection& conn, std::int64_t now) {
  auto job = claim_next_job(conn, now).value();
  if (!job) throw std::runtime_error("queue unexpectedly empty");
  conn.call_sync([&](SQLite::Database& db) {
        db.exec("BEGIN DEFERRED");
        if (!require_active_lease(db, *job).value() || !mark_succeeded(db, *job, R"({"ok":true})", now).value()) {
          throw std::runtime_error("lease lost");
        }
        db.exec("COMMIT");
      })
      .value();
}

void BM_Enqueue(benchmark::State& state) {
  Node node("enqueue");
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto k = n++;
    enqueue_scheduled_job(*node.conn, payload(k), T + k).value();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EnqueueDuplicate(benchmark::State& state) {
  Node node("duplicate");
  enqueue_scheduled_job(*node.conn, payload(0), T).value();
  for (auto _ : state) enqueue_scheduled_job(*node.conn, payload(0), T).value();
  state.SetItemsProcessed(state.iterations());
}

// Enqueue, claim and finish one job per iteration; range(0) finished jobs already in the table.
void BM_EnqueueClaimFinish(benchmark::State& state) {
  Node node("cycle");
  std::int64_t n = 0;
  node.conn
      ->call_sync([&](SQLite::Database& db) {
        db.exec("BEGIN");
        SQLite::Statement ins(db,
                              "INSERT INTO worker_jobs (id, job_type, dedupe_key, payload, status, created_at, "
                              "requested_at, attempts, started_at, finished_at, result) "
                              "VALUES (?1, 'forecast_fit', ?1, '{}', 'succeeded', ?2, ?2, 1, ?2, ?2, '{}')");
        for (std::int64_t i = 0; i < state.range(0); ++i) {
          ins.bind(1, "old-" + std::to_string(i));
          ins.bind(2, static_cast<int64_t>(T - 100'000 + i));
          ins.exec();
          ins.reset();
        }
        db.exec("COMMIT");
      })
      .value();
  for (auto _ : state) {
    ++n;
    enqueue_scheduled_job(*node.conn, payload(n), T + n).value();
    claim_and_finish(*node.conn, T + n);
  }
  state.SetItemsProcessed(state.iterations());
}

// Claims and finishes a queue of range(0) jobs prepared outside the timed part.
void BM_DrainQueue(benchmark::State& state) {
  Node node("drain");
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const auto k = n++;
      enqueue_scheduled_job(*node.conn, payload(k), T + k).value();
    }
    state.ResumeTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) claim_and_finish(*node.conn, T + n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Enqueue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EnqueueDuplicate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EnqueueClaimFinish)->Arg(0)->Arg(50'000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DrainQueue)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return quenvor_bench::benchmark_main(argc, argv); }
