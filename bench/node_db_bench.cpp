// Node database: storing one forward plan (144 blocks with their dispatch JSON) and migrating a
// fresh database file.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "benchmark_main.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_persistence/migrations.hpp"

namespace {

namespace fs = std::filesystem;
namespace fp = quenvor_core::forward_planner::plan_store;

// Times three pieces of the node database work: storing a forward plan, serializing its dispatch
// map, and migrating a new database file. The storing and serializing cases share one generated
// plan, built before the timed loop so that its construction stays out of the figures. The two
// database cases work in a per-process temporary directory and remove it after their loop.
quenvor_types::device_dispatch::PlannedDeviceDispatch dispatch_for(std::uint8_t slot) {
  quenvor_types::device_dispatch::PlannedDeviceDispatch d;
  d.command = quenvor_types::device::LoadCommand::power_watts(1500u + slot);
  d.predicted_power_watts = 1500.0f + slot;
  d.confidence = 0.9f;
  d.component_priority = 10;
  d.source = "mpc";
  d.rationale = "cheapest slot";
  d.profile_revision = std::string(64, 'a');
  d.plan_revision = 7;
  d.expires_at = quenvor_base::time::from_unix_seconds(1'741'600'000 + 900 * slot);
  return d;
}

// 144 blocks, two devices each.
fp::GeneratedForwardPlan plan_of_144() {
  fp::GeneratedForwardPlan plan;
  plan.trigger = fp::ForwardPlanTrigger::midnight();
  plan.plan_date = std::chrono::year{2025} / 3 / 9;
  plan.solar_kwh_forecast = 20.0f;
  for (std::size_t i = 0; i < 144; ++i) {
    fp::ForwardPlanBlock b;
    // The index ends at 143, so it fits the 8-bit slot.
    b.slot = static_cast<std::uint8_t>(i);
    b.block_type = i < 16 ? fp::PlanBlockType::Charge : fp::PlanBlockType::Idle;
    // Rises half a point per block, from 20.0 at slot 0 to 91.5 at slot 143, so the targets stay
    // below 100.
    b.soc_target = 20.0f + static_cast<float>(i) * 0.5f;
    b.device_dispatch.emplace(quenvor_types::device::DeviceId("heat_pump"), dispatch_for(b.slot));
    b.device_dispatch.emplace(quenvor_types::device::DeviceId("water_heater"), dispatch_for(b.slot));
    plan.blocks.push_back(std::move(b));
  }
  return plan;
}

// The process id in the name keeps concurrent runs apart; clearing the directory first drops
// leftovers of an earlier process that had the same id.
fs::path bench_dir(const char* name) {
  auto dir =
      fs::temp_directory_path() / (std::string("quenvor_node_db_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One plan with its blocks in one committed transaction on the connection thread.
void BM_StoreForwardPlan144(benchmark::State& state) {
  const auto dir = bench_dir("store");
  auto conn = quenvor_persistence::migrations::init_db_at_path(dir / "chat.db");
  if (!conn) {
    state.SkipWithError(conn.error().to_string().c_str());
    return;
  }
  auto plan = plan_of_144();
  std::size_t n = 0;
  for (auto _ : state) {
    // A new id per iteration makes each pass store a different plan in the same database instead
    // of repeating one id.
    plan.id = "plan-" + std::to_string(n++);
    auto r = (*conn)->call_sync([&plan](SQLite::Database& db) {
      SQLite::Transaction tx(db);
      auto stored = fp::persist_generated_advisory_forward_plan(db, plan);
      // Without the commit, the transaction's destructor rolls back, so a failed store leaves no
      // partial plan.
      if (stored) tx.commit();
      return stored;
    });
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  // Lets go of the connection before its directory is deleted.
  conn->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_StoreForwardPlan144)->Unit(benchmark::kMicrosecond);

// The dispatch JSON of the 144 blocks alone (validation included).
void BM_SerializeDispatch144(benchmark::State& state) {
  const auto plan = plan_of_144();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& b : plan.blocks) bytes += fp::serialize_device_dispatch(b.device_dispatch)->size();
    // Keeps the compiler from discarding the sum, which nothing else reads.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SerializeDispatch144)->Unit(benchmark::kMicrosecond);

// Creating and migrating a new chat.db to the latest version.
void BM_MigrateFreshDatabase(benchmark::State& state) {
  const auto dir = bench_dir("migrate");
  std::size_t n = 0;
  for (auto _ : state) {
    // The counter gives each iteration its own path, so no migration starts from an existing file.
    const auto path = dir / ("chat-" + std::to_string(n++) + ".db");
    auto conn = quenvor_persistence::migrations::init_db_at_path(path);
    if (!conn) {
      state.SkipWithError(conn.error().to_string().c_str());
      break;
    }
    // Runs before the timer pauses, so releasing the connection counts towards the measured time.
    conn->reset();
    state.PauseTiming();
    fs::remove(path);
    // SQLite may keep these side files in WAL mode; removing a file that does not exist is no
    // error.
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_MigrateFreshDatabase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quenvor_bench::benchmark_main(argc, argv); }
