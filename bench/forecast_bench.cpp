// Fitting and predicting the weekday-slot behaviour model on a year of 15-minute history
// (35,040 observations), in memory and through the node database.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "benchmark_main.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_worker/forecast.hpp"
#include "quenvor_worker/forecast_store.hpp"

namespace {

namespace fc = quenvor_worker::forecast;
namespace fs = quenvor_worker::forecast_store;
using quenvor_base::time::UtcTime;
using quenvor_types::forecast::ForecastSeriesKind;

// A year here is 365 days of 96 quarter-hours, so the last slot starts at 2024-12-30T23:45 in the
// leap year 2024.
constexpr int kSlots = 365 * 96;                                           // 35,040
const UtcTime kStart = quenvor_base::time::from_unix_seconds(1704067200);  // 2024-01-01T00:00:00Z

// Builds the load from a fixed formula so every run fits the same data. The sine completes about
// one period in 96 slots, days 4 and 5 of each seven carry 600 more, and the remainder term adds 0
// to 10 as repeatable jitter. For i = 500, day 5 and slot 20, that is 400 + 241.4 + 600 + 7 =
// 1248.4.
double load_at(int i) {
  const int slot = i % 96, day = i / 96;
  return 400.0 + 250.0 * std::sin(slot * 0.0654) + ((day + 1) % 7 >= 5 ? 600.0 : 0.0) + (slot * 7 + day * 13) % 11;
}

std::vector<fc::Observation> year() {
  std::vector<fc::Observation> obs;
  obs.reserve(kSlots);
  for (int i = 0; i < kSlots; ++i) obs.push_back({kStart + std::chrono::seconds(900LL * i), load_at(i)});
  return obs;
}

void BM_FitYear(benchmark::State& state) {
  const auto obs = year();
  for (auto _ : state) {
    // 900 is the slot length in seconds and has to match the spacing that year() gives its
    // timestamps.
    auto fit = fc::fit(ForecastSeriesKind::Load, obs, 900, 0.1);
    benchmark::DoNotOptimize(fit);
  }
  state.SetItemsProcessed(state.iterations() * kSlots);
}
BENCHMARK(BM_FitYear)->Unit(benchmark::kMillisecond);

void BM_PredictDay(benchmark::State& state) {
  // Fitted ahead of the loop, so only the prediction is timed.
  auto fit = fc::fit(ForecastSeriesKind::Load, year(), 900, 0.1);
  // The first slot after the history, 2024-12-31T00:00. The 96 slots asked for below cover exactly
  // the 24 hours up to the end passed with them.
  const UtcTime start = kStart + std::chrono::seconds(900LL * kSlots);
  for (auto _ : state) {
    auto env = fc::predict(fit->model, {"forecast-model-x", "1", start, 96, start, start + std::chrono::hours(24)});
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_PredictDay)->Unit(benchmark::kMicrosecond);

void BM_ArtifactWriteRead(benchmark::State& state) {
  auto fit = fc::fit(ForecastSeriesKind::Load, year(), 900, 0.1);
  for (auto _ : state) {
    auto back = fc::from_artifact_json(fc::to_artifact_json(fit->model));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ArtifactWriteRead)->Unit(benchmark::kMicrosecond);

// Reading the year from historical_plant_data and fitting it: the fit job's work before its
// transaction.
void BM_LoadAndFitYearFromDb(benchmark::State& state) {
  // The name depends on the process id alone, so repeated calls of this benchmark in one process
  // share it. The removal at the end is what gives the next call an empty database.
  const auto dir = std::filesystem::temp_directory_path() / ("quenvor-forecast-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto conn = quenvor_persistence::migrations::init_db_at_path(dir / "chat.db");
  if (!conn) {
    state.SkipWithError(conn.error().to_string().c_str());
    return;
  }
  (void)(*conn)->call_sync([](SQLite::Database& db) {
    // One transaction around all the inserts, which would otherwise each commit on their own.
    db.exec("BEGIN");
    SQLite::Statement q(db, "INSERT INTO historical_plant_data VALUES (?1, 50, 0, 0, 0, ?2)");
    for (int i = 0; i < kSlots; ++i) {
      // SQLite accepts new bindings only after a statement that has been stepped is reset.
      q.reset();
      q.bind(1, static_cast<int64_t>(1704067200LL + 900LL * i));
      q.bind(2, load_at(i));
      q.exec();
    }
    db.exec("COMMIT");
  });
  // Time of the last row inserted, 1704067200 + 900 * 35,039 = 1735602300.
  const std::int64_t end = 1704067200LL + 900LL * (kSlots - 1);
  for (auto _ : state) {
    auto obs = fs::load_observations(**conn, std::nullopt, end, ForecastSeriesKind::Load);
    auto fit = fc::fit(ForecastSeriesKind::Load, *obs, 900, 0.1);
    benchmark::DoNotOptimize(fit);
  }
  // Lets go of the connection before its directory is deleted.
  conn->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadAndFitYearFromDb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quenvor_bench::benchmark_main(argc, argv); }
