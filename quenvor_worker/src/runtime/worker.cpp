#include "quenvor_worker/runtime/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "log_target.hpp"
#include "quenvor_base/db.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_worker/jobs/queue.hpp"
#include "quenvor_worker/runtime/cli.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"
#include "quenvor_worker/runtime/loops.hpp"
#include "quenvor_worker/runtime/process_guards.hpp"

namespace quenvor_worker::runtime {

namespace log = quenvor_base::log;
namespace asio = boost::asio;
namespace jobs = quenvor_worker::jobs;

namespace {

// The tables the worker reads and writes. A legacy file that records its schema version
// without them is marked migrated yet would fail on every tick, so start-up refuses it.
constexpr std::array<std::string_view, 11> kWorkerTables = {
    "worker_jobs",   "forward_plans",   "forward_plan_blocks",  "forward_plan_insights", "forward_plan_forecast_inputs",
    "planner_state", "forecast_models", "forecast_predictions", "forecast_trials",       "historical_plant_data",
    "profiles"};

// The worker's tables missing from `db`, in the order above.
std::vector<std::string> missing_worker_tables(SQLite::Database& db) {
  std::vector<std::string> missing;
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  for (std::string_view table : kWorkerTables) {
    q.bind(1, std::string(table));
    if (!q.executeStep()) missing.emplace_back(table);
    q.reset();
  }
  return missing;
}

constexpr const char* kDefaultLogFilter = "quenvor=info";

int fail(std::vector<std::string> chain) {
  const std::string report = error_report(chain);
  std::fputs(report.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

std::string error_report(std::span<const std::string> chain) {
  if (chain.empty()) return "Error: unknown error";
  std::string out = fmt::format("Error: {}", chain.front());
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += chain.size() > 2 ? fmt::format("\n    {}: {}", i - 1, chain[i]) : fmt::format("\n    {}", chain[i]);
    }
  }
  return out;
}

namespace {

// Logs the stop of a start-up that a signal interrupted; the exit status of a clean stop.
int stop_during_startup(int signal) {
  log::warn(kTarget, "Received shutdown signal during start-up; stopping before the worker loops start",
            {log::field("signal", signal_name(signal))});
  std::fflush(stdout);
  return 0;
}

// Warns when the log filter variable was set but could not be read, naming the variable.
void report_log_filter(log::FilterSource source) {
  if (source != log::FilterSource::DefaultInvalid) return;
  const char* primary = std::getenv(log::kFilterVariable);
  const bool legacy =
      primary == nullptr || std::string_view(primary).find_first_not_of(" \t") == std::string_view::npos;
  const char* name = legacy ? log::kLegacyFilterVariable : log::kFilterVariable;
  const char* value = std::getenv(name);
  auto parsed = log::set_filter(value ? value : "");
  log::warn(kTarget, fmt::format("Ignoring {}: not a valid log filter; using the default", name),
            {log::field("variable", name), log::field("reason", parsed ? std::string("invalid") : parsed.error()),
             log::field("default", kDefaultLogFilter)});
}

enum class Requeue { Done, Stopped, Damaged, Failed };

struct RequeueOutcome {
  Requeue state = Requeue::Done;
  std::string error;  // Failed: the write's error
};

// Requeues every row an earlier run left `running`, trying again while another writer holds the
// database (each try waits out the busy timeout), since the rows would otherwise wait for the
// stale age. Gives up when a stop signal comes, the file turns out damaged, or the write fails
// for any reason but a lock (a read-only file, a full disk), which no wait would mend.
RequeueOutcome requeue_earlier_run_jobs(quenvor_base::db::Connection& conn) {
  using std::chrono::steady_clock;
  constexpr auto kPause = std::chrono::seconds(1);
  constexpr auto kReportEvery = std::chrono::seconds(60);
  std::optional<steady_clock::time_point> reported;
  for (std::uint64_t attempt = 1;; ++attempt) {
    if (first_stop_signal() != 0) return {Requeue::Stopped, {}};
    const std::int64_t now = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
    auto recovered = jobs::recover_earlier_run_jobs(conn, now);
    if (recovered) {
      if (recovered->requeued + recovered->failed > 0) {
        log::warn(kTarget, "Recovered worker jobs left running by an earlier run",
                  {log::field("requeued", recovered->requeued), log::field("failed_max_attempts", recovered->failed)});
      }
      return {Requeue::Done, {}};
    }
    if (reported_damage()) return {Requeue::Damaged, {}};  // logged by the damage watch
    const jobs::JobError& error = recovered.error();
    if (error.kind != jobs::JobError::Kind::Database || !error.db.is_lock_contention()) {
      return {Requeue::Failed, error.to_string()};
    }
    if (!reported || steady_clock::now() - *reported >= kReportEvery) {
      reported = steady_clock::now();
      log::error(
          kTarget,
          fmt::format("Failed to recover worker jobs left running by an earlier run: {}; retrying", error.to_string()),
          {log::field("attempts", attempt)});
    }
    const auto resume = steady_clock::now() + kPause;
    while (steady_clock::now() < resume) {
      if (first_stop_signal() != 0) return {Requeue::Stopped, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

int worker_main(int argc, char** argv) {
  // Before anything else (and before any other thread): a stop signal during start-up is
  // answered, not fatal. A failure shows up as the run phase's signal task failing.
  (void)catch_stop_signals();
  const bool damage_watch = install_damage_watch();

  std::optional<asio::io_context> io;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    io.emplace(static_cast<int>(threads));
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }

  report_log_filter(log::init_checked(kDefaultLogFilter));

  auto parsed = parse_cli(argc, argv);
  if (!parsed) {
    std::FILE* stream = parsed.error().to_stderr ? stderr : stdout;
    std::fputs(parsed.error().text.c_str(), stream);
    std::fflush(stream);
    return parsed.error().status;
  }
  const Cli cli = std::move(*parsed);

  log::info(kTarget, fmt::format("QuenVOR worker v{} starting (data_dir={})", kVersion, cli.data_dir.string()));
  if (!damage_watch) log::warn(kTarget, "SQLite error log unavailable; database damage is seen only at start-up");

  // A directory that cannot be made shows up as the open failure below.
  std::error_code ignored;
  std::filesystem::create_directories(cli.data_dir, ignored);
  const std::filesystem::path db_path = database_path(cli);
  if (int signal = first_stop_signal()) return stop_during_startup(signal);

  // The only worker of this database: what start-up finds running, an earlier run left.
  std::optional<InstanceLock> instance;
  if (std::filesystem::is_directory(cli.data_dir, ignored)) {
    auto locked = InstanceLock::acquire(db_path);
    if (!locked) return fail({"Failed to initialize worker database schema", locked.error().to_string()});
    instance.emplace(std::move(*locked));
    auto removed = quenvor_persistence::migrations::remove_backup_temporaries(db_path);
    if (!removed) {
      log::warn(kTarget, fmt::format("Failed to delete temporary backup files: {}", removed.error().to_string()));
    } else if (*removed > 0) {
      log::info(kTarget, "Deleted temporary backup files of an interrupted backup", {log::field("count", *removed)});
    }
  }

  quenvor_persistence::migrations::OpenOptions open_options;
  open_options.stop_requested = [] { return first_stop_signal() != 0; };
  auto opened = quenvor_persistence::migrations::init_db_at_path(db_path, open_options);
  if (int signal = first_stop_signal()) return stop_during_startup(signal);
  if (!opened) {
    std::vector<std::string> chain{"Failed to initialize worker database schema"};
    for (const auto& ctx : opened.error().context) chain.push_back(ctx);
    chain.push_back(opened.error().message);
    return fail(std::move(chain));
  }
  std::shared_ptr<quenvor_base::db::Connection> conn = std::move(*opened);
  auto missing = conn->call_sync(missing_worker_tables);
  if (!missing) return fail({"Failed to initialize worker database schema", missing.error().to_string()});
  if (!missing->empty()) {
    std::string names;
    for (const auto& name : *missing) names += (names.empty() ? "" : ", ") + name;
    return fail(
        {"Failed to initialize worker database schema",
         fmt::format("database {} lacks tables the worker needs after migration: {}", db_path.string(), names)});
  }
  log::info(kTarget, fmt::format("Database opened: {}", db_path.string()));
  arm_damage_watch(db_path);

  const RequeueOutcome recovery = requeue_earlier_run_jobs(*conn);
  switch (recovery.state) {
    case Requeue::Done: break;
    case Requeue::Stopped: return stop_during_startup(first_stop_signal());
    case Requeue::Damaged:
      return fail({fmt::format("SQLite database {} is damaged", db_path.string()), reported_damage().value_or("")});
    case Requeue::Failed: return fail({"Failed to recover worker jobs left running by an earlier run", recovery.error});
  }

  auto [sender, first] = shutdown_channel();

  auto zone = quenvor_base::zone::Zone::load(cli.time_zone);
  if (!zone) {
    return fail({fmt::format("QUENVOR_TIME_ZONE / --time-zone {} is not a valid IANA zone",
                             quenvor_base::json::debug_quoted(cli.time_zone)),
                 "failed to parse timezone"});
  }
  if (int signal = first_stop_signal()) return stop_during_startup(signal);

  LoopContext ctx{conn, *zone, system_clock()};
  // Outlives the loops: they have returned, or the process ends without unwinding them.
  PlanningServiceCell planning;
  const WorkerSteps steps = default_worker_steps(planning);
  for (std::string_view step : unwired_steps(steps)) {
    log::debug(kTarget, "Worker step not available in this build", {log::field("step", step)});
  }
  const LoopTiming timing;
  LoopBody scheduler_loop = [steps, timing](LoopContext c, ShutdownReceiver r) {
    return forward_plan_scheduler_loop(std::move(c), std::move(r), steps, timing);
  };
  LoopBody job_loop = [steps, timing](LoopContext c, ShutdownReceiver r) {
    return worker_job_loop(std::move(c), std::move(r), steps, timing);
  };
  RunSettings settings;
  settings.shutdown_timeout_secs = cli.shutdown_timeout_secs;

  // Kept to stop the loops when the database turns out damaged while they run.
  const ShutdownSender damage_stop = sender;

  std::promise<std::optional<ShutdownOutcome>> finished;
  auto outcome = finished.get_future();
  auto work = asio::make_work_guard(*io);
  auto run = run_phase(io->get_executor(), ctx, std::move(sender), std::move(first), std::move(scheduler_loop),
                       std::move(job_loop), settings);
  ctx = {};
  conn.reset();
  asio::co_spawn(asio::make_strand(*io), std::move(run), [&finished](std::exception_ptr ep, ShutdownOutcome result) {
    finished.set_value(ep ? std::nullopt : std::optional<ShutdownOutcome>(result));
  });

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io->run(); });

  std::optional<std::string> damage;
  while (outcome.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (damage) continue;
    // Logged by the watch itself. Writing on into a damaged file can spread the damage; a
    // restart stops at the start-up check.
    damage = reported_damage();
    if (damage) (void)damage_stop.send();
  }
  const std::optional<ShutdownOutcome> result = outcome.get();
  if (result != ShutdownOutcome::Complete) {
    // Loops are still mid-step (possibly inside a database call): hand their jobs back to the
    // queue, then end the process without unwinding them, and do not report the abandoned work
    // as a clean stop.
    auto requeued = jobs::requeue_live_claims(db_path);
    if (!requeued) {
      log::error(kTarget,
                 fmt::format("Failed to return abandoned worker jobs to the queue: {}", requeued.error().to_string()));
    } else if (*requeued > 0) {
      log::warn(kTarget, "Returned abandoned worker jobs to the queue", {log::field("count", *requeued)});
    }
    std::fflush(stdout);
    fail({result ? fmt::format("shutdown timed out after {} s; in-flight work was abandoned", cli.shutdown_timeout_secs)
                 : std::string("the worker's main task failed")});
    std::_Exit(1);
  }
  work.reset();
  io->stop();
  for (auto& t : pool) t.join();
  io.reset();
  std::fflush(stdout);
  if (damage) return fail({fmt::format("SQLite database {} is damaged", db_path.string()), *damage});
  return 0;
}

}  // namespace quenvor_worker::runtime
