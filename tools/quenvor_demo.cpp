// Demo of the planning worker: fills a node database the way the node's main service would
// (installation, battery settings, tomorrow's day-ahead prices, two weeks of plant history,
// the battery's state of charge) and queues the forecast jobs for tomorrow; once the worker
// has run them, queues tomorrow's forward plan (so the plan uses those forecasts and every
// slot lies ahead) and prints the stored plan once the worker made it.
//
//   quenvor-demo seed DATA_DIR
//   quenvor-demo plan DATA_DIR [TIMEOUT_SECS]
//   quenvor-demo show DATA_DIR [TIMEOUT_SECS]
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/zone.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_tools/command_line.hpp"
#include "quenvor_types/planning.hpp"
#include "quenvor_worker/forecast_provider.hpp"
#include "quenvor_worker/forecast_store.hpp"
#include "quenvor_worker/jobs/queue.hpp"
#include "quenvor_worker/runtime/forward_plan.hpp"

namespace {

namespace fs = std::filesystem;
using quenvor_base::time::unix_seconds;
using quenvor_base::time::UtcTime;

// The adjacent raw strings join into one JSON document. The battery capacity also stands in
// kRuntimeConfig, and the two have to agree.
constexpr const char* kInstallation =
    R"({"site_id":"demo-site","latitude":50.08,"longitude":14.42,"battery_capacity_kwh":10.0,)"
    R"("pv_arrays":[{"name":"south roof","declination_deg":35.0,"azimuth_deg":180.0,"kwp":6.0}]})";
// Stored in app_state under the key runtime_config. The closing message of seed() repeats 10 kWh
// and 5 kW as plain text, so a change here has to be made there as well.
constexpr const char* kRuntimeConfig =
    R"({"strategy":{"battery_planning_enabled":true},)"
    R"("control":{"battery_capacity_kwh":10.0,"max_battery_charge_rate_kw":5.0,"min_battery_soc":10}})";

// Day-ahead price of a quarter-hour (CZK/kWh): cheap at night, negative around noon on a sunny
// day, dear in the evening peak.
double price_at(int quarter) {
  // Quarter-hours 0 to 95 become hours of the day. The bands include their start and exclude their
  // end: quarter 44 is 11.0 and costs -0.3, while quarter 56 is 14.0 and already falls through to
  // the last line, about 2.70.
  const double h = quarter / 4.0;
  if (h < 5) return 1.4;
  if (h >= 11 && h < 14) return -0.3;
  if (h >= 17 && h < 21) return 6.2;
  return 2.6 + 0.1 * std::sin(h);
}

// Plant history of one quarter-hour: house load with morning and evening peaks, PV by day.
std::pair<double, double> load_and_pv(std::int64_t ts) {
  // The hour of the day in UTC, cut to whole minutes: 27000 seconds into the day are 450 minutes,
  // so 7.5.
  const double h = static_cast<double>((ts % 86400) / 60) / 60.0;
  // A base load of 350 W with two bell curves on top, centred on 7.5 h and 19 h. At 7.5 h the
  // first one is at its full 900 W and the second is practically zero, which gives about 1250 W.
  const double load =
      350 + 900 * std::exp(-std::pow((h - 7.5) / 1.2, 2)) + 1400 * std::exp(-std::pow((h - 19) / 1.8, 2));
  // Half a sine wave stretched over the 13 hours from 6 to 19. It is zero at both ends and peaks
  // at 12.5 h, where the argument is half of pi and the output 4800 W.
  const double pv = h > 6 && h < 19 ? 4800 * std::sin((h - 6) / 13 * 3.14159265) : 0.0;
  return {load, pv};
}

// The day the demo plans: tomorrow, whose day-ahead prices are known and whose slots all lie
// ahead.
std::chrono::year_month_day plan_day(const quenvor_base::zone::Zone& zone, UtcTime now) {
  // Adds a day to the local calendar date, not 24 hours to the instant, so a clock change cannot
  // skip or repeat a date. Going through sys_days carries over month and year ends: 31 January
  // gives 1 February.
  return std::chrono::year_month_day{std::chrono::sys_days(zone.local_date(now)) + std::chrono::days(1)};
}

// Works in two steps: the first call writes the input data in one transaction, the second reads
// the installation back from it to build the forecast jobs. The order matters, because the job
// payloads carry the site id and profile hash loaded from the database. Rows are replaced by key,
// so seeding the same directory again overwrites rows with the same key instead of failing.
// Returns the exit status of the program.
int seed(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  auto opened = quenvor_persistence::migrations::init_db_at_path(data_dir / "chat.db");
  if (!opened) {
    std::fprintf(stderr, "Error: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  auto conn = *opened;
  const auto zone = quenvor_base::zone::default_zone();
  const UtcTime now = quenvor_base::time::now_utc();
  const auto today = zone.local_date(now);
  const auto day = plan_day(zone, now);
  // Start of today in local time, in Unix seconds; the two weeks of history are counted back from
  // here.
  const auto history_end = unix_seconds(zone.local_midnight_earliest(today));
  const auto day_start = unix_seconds(zone.local_midnight_earliest(day));
  const std::int64_t now_s = unix_seconds(now);

  auto filled = conn->call_sync([&](SQLite::Database& db) {
    // If a statement throws before commit(), the transaction rolls back on destruction, so the
    // database never keeps half of the demo data.
    SQLite::Transaction tx(db);
    // These two tables are made here when they are missing. With the timestamp as primary key,
    // INSERT OR REPLACE below overwrites a row instead of adding a second one for the same time.
    db.exec("CREATE TABLE IF NOT EXISTS ote_prices (timestamp INTEGER PRIMARY KEY, price_czk_kwh REAL NOT NULL)");
    db.exec("CREATE TABLE IF NOT EXISTS telemetry (timestamp INTEGER PRIMARY KEY, battery_soc REAL)");
    SQLite::Statement cfg(db,
                          "INSERT OR REPLACE INTO installation_config (singleton, config_json, created_at, updated_at) "
                          "VALUES (1, ?1, datetime('now'), datetime('now'))");
    cfg.bind(1, kInstallation);
    cfg.exec();
    SQLite::Statement state(db,
                            "INSERT OR REPLACE INTO app_state (key, value, updated_at) "
                            "VALUES ('runtime_config', ?1, datetime('now'))");
    state.bind(1, kRuntimeConfig);
    state.exec();
    SQLite::Statement price(db, "INSERT OR REPLACE INTO ote_prices (timestamp, price_czk_kwh) VALUES (?1, ?2)");
    // Slot q starts 900 * q seconds after local midnight, so slot 95 starts at 85500 s, which is
    // 23:45 on a day of 24 hours.
    for (int q = 0; q < 96; ++q) {
      price.bind(1, static_cast<std::int64_t>(day_start + 900 * q));
      price.bind(2, price_at(q));
      price.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
      // this the second round would fail.
      price.reset();
    }
    SQLite::Statement hist(db,
                           "INSERT OR REPLACE INTO historical_plant_data "
                           "(timestamp, battery_soc, pv_power_w, battery_power_w, grid_power_w, house_load_w) "
                           "VALUES (?1, 50.0, ?2, 0.0, ?3, ?4)");
    // Integer division and multiplication by 900 round the start down to a quarter-hour. The upper
    // bound keeps only quarter-hours that are over: at 10:07 the last row is 9:45, since 10:00 is
    // not before 9:52. Today's elapsed part is therefore included after the 14 days.
    for (std::int64_t ts = (history_end - 14 * 86400) / 900 * 900; ts < now_s - 900; ts += 900) {
      auto [load, pv] = load_and_pv(ts);
      hist.bind(1, ts);
      hist.bind(2, pv);
      // Battery power is stored as 0, so the grid carries the whole difference: 350 W of load
      // without PV gives -350.
      hist.bind(3, pv - load);  // the node's sign: negative while drawing from the grid
      hist.bind(4, load);
      hist.exec();
      hist.reset();
    }
    SQLite::Statement soc(db, "INSERT OR REPLACE INTO telemetry (timestamp, battery_soc) VALUES (?1, 45.0)");
    // The state of charge is dated half a minute back, so it reads as a recent measurement and not
    // one from the future.
    soc.bind(1, now_s - 30);
    soc.exec();
    tx.commit();
  });
  if (!filled) {
    std::fprintf(stderr, "Error: %s\n", filled.error().to_string().c_str());
    return 1;
  }
  // The forecast jobs of the planned day, as the worker's own schedule would queue them.
  int forecast_jobs = 0;
  // Runs after the commit above, because the identity is built from the installation stored there.
  // Failures inside are thrown to leave the callback at once, so no further job is queued after
  // the first error.
  filled = conn->call_sync([&](SQLite::Database& db) {
    auto identity = quenvor_worker::forecast_provider::load_forecast_identity_conn(db);
    if (!identity) throw std::runtime_error("forecast identity: " + identity.error().to_string());
    const auto start = quenvor_base::time::from_unix_seconds(day_start);
    for (auto& payload : quenvor_worker::forecast_store::forecast_schedule_decision_for_horizon(
             now, identity->site_id, identity->profile_sha256, 900, start)) {
      auto queued = quenvor_worker::jobs::enqueue_scheduled_job(db, payload, now_s);
      if (!queued) throw std::runtime_error("forecast job: " + queued.error().to_string());
      ++forecast_jobs;
    }
  });
  if (!filled) {
    std::fprintf(stderr, "Error: %s\n", filled.error().to_string().c_str());
    return 1;
  }
  std::printf("Seeded %s: installation, battery 10 kWh / 5 kW, 96 prices of %s, 14 days of history.\n",
              (data_dir / "chat.db").c_str(), quenvor_core::forward_planner::plan_store::format_date(day).c_str());
  std::printf("Queued %d forecast jobs for %s.\n", forecast_jobs,
              quenvor_core::forward_planner::plan_store::format_date(day).c_str());
  return 0;
}

// Waits until no forecast job is queued or running, then queues the forward plan of the
// planned day.
int plan(const fs::path& data_dir, int timeout_secs) {
  {
    // Opened read-only, so a missing file is not created but throws, and main() reports it. The
    // enclosing block closes this connection before init_db_at_path() opens its own.
    SQLite::Database db((data_dir / "chat.db").string(), SQLite::OPEN_READONLY);
    // The worker writes to the same file meanwhile; a locked database is retried for up to 5
    // seconds before a query throws.
    db.setBusyTimeout(5000);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    for (;;) {
      // A new statement in every round starts a new read and so sees what the worker has committed
      // since. Failed jobs do not count as open, and a database without any forecast job gives 0,
      // so in both cases the wait ends.
      SQLite::Statement open(db,
                             "SELECT COUNT(*) FROM worker_jobs WHERE job_type LIKE 'forecast%' "
                             "AND status IN ('queued', 'running')");
      if (open.executeStep() && open.getColumn(0).getInt() == 0) break;
      // Checked after the query, so even a timeout of 0 looks once. The steady clock keeps the
      // limit independent of changes to the system time.
      if (std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "Error: forecast jobs still open after %d s\n", timeout_secs);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Shows how the jobs ended. Failed ones are listed here but do not keep the plan from being
    // queued.
    SQLite::Statement done(db,
                           "SELECT status, COUNT(*) FROM worker_jobs WHERE job_type LIKE 'forecast%' GROUP BY status");
    while (done.executeStep()) {
      std::printf("Forecast jobs %s: %d\n", done.getColumn(0).getString().c_str(), done.getColumn(1).getInt());
    }
  }
  auto opened = quenvor_persistence::migrations::init_db_at_path(data_dir / "chat.db");
  if (!opened) {
    std::fprintf(stderr, "Error: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  auto conn = *opened;
  const auto zone = quenvor_base::zone::default_zone();
  const UtcTime now = quenvor_base::time::now_utc();
  // Worked out again from the current time, not read from the database, so seed and plan refer to
  // the same day only when both run on the same local date.
  const auto day = plan_day(zone, now);
  boost::asio::io_context io;
  auto task = quenvor_worker::runtime::enqueue_forward_plan_job(
      *conn, day, zone, quenvor_core::forward_planner::plan_store::ForwardPlanTrigger::manual(), "demo", now);
  auto job = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // The coroutine makes progress only inside run(), which returns once it has finished. Calling
  // job.get() before this would wait forever; after it, the result is ready, and an exception from
  // the coroutine is rethrown there.
  io.run();
  auto enqueued = job.get();
  if (!enqueued) {
    std::fprintf(stderr, "Error: %s\n", enqueued.error().to_string().c_str());
    return 1;
  }
  std::printf("Queued forward-plan job %s (%s) for %s.\n", enqueued->id.c_str(), enqueued->status.c_str(),
              quenvor_core::forward_planner::plan_store::format_date(day).c_str());
  return 0;
}

// Polls the newest forward-plan job until it ends, then takes the newest stored plan and prints
// one line per block. Times come from the plan's date, watts from the planner state and prices
// from ote_prices; a cell without data shows "-". Returns 1 on a failed job, a timeout or a plan
// without blocks.
int show(const fs::path& data_dir, int timeout_secs) {
  SQLite::Database db((data_dir / "chat.db").string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  std::string plan_id;
  for (;;) {
    SQLite::Statement job(db,
                          "SELECT status, COALESCE(error, '') FROM worker_jobs WHERE job_type = 'forward_plan' "
                          "ORDER BY created_at DESC LIMIT 1");
    if (job.executeStep()) {
      const std::string status = job.getColumn(0).getString();
      // A failed job ends the wait at once with its stored error, instead of running into the
      // timeout.
      if (status == "failed") {
        std::fprintf(stderr, "Error: the forward-plan job failed: %s\n", job.getColumn(1).getString().c_str());
        return 1;
      }
      if (status == "succeeded") {
        // With no row in forward_plans, plan_id stays empty and the loop still ends; that case is
        // reported below and counts as success.
        SQLite::Statement plan(db, "SELECT id FROM forward_plans ORDER BY created_at DESC LIMIT 1");
        if (plan.executeStep()) plan_id = plan.getColumn(0).getString();
        break;
      }
    }
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "Error: no forward plan after %d s\n", timeout_secs);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (plan_id.empty()) {
    std::printf("The job succeeded without a new plan (degraded planner result).\n");
    return 0;
  }

  SQLite::Statement head(db, "SELECT plan_date, triggered_by, created_at FROM forward_plans WHERE id = ?1");
  head.bind(1, plan_id);
  head.executeStep();
  std::printf("\nForward plan %s for %s (trigger %s)\n", plan_id.c_str(), head.getColumn(0).getString().c_str(),
              head.getColumn(1).getString().c_str());

  std::optional<quenvor_types::planning::AdvisoryPlan> advisory;
  // The grid and battery figures are optional: without a row, or with JSON that does not parse,
  // advisory stays empty and the plan is still printed.
  SQLite::Statement state(db, "SELECT advisory_plan_json FROM planner_state WHERE singleton = 1");
  if (state.executeStep()) {
    auto parsed = quenvor_base::json::from_str<quenvor_types::planning::AdvisoryPlan>(state.getColumn(0).getString());
    if (parsed) advisory = std::move(*parsed);
  }
  const auto zone = quenvor_base::zone::default_zone();
  std::int64_t start = 0;
  SQLite::Statement date(db, "SELECT plan_date FROM forward_plans WHERE id = ?1");
  date.bind(1, plan_id);
  if (date.executeStep()) {
    int y = 0;
    unsigned m = 0, d = 0;
    // Splits the stored year-month-day text into its parts, from which the local midnight of the
    // plan's day is computed as the time of slot 0.
    std::sscanf(date.getColumn(0).getString().c_str(), "%d-%u-%u", &y, &m, &d);
    start =
        unix_seconds(zone.local_midnight_earliest(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}));
  }

  std::printf("%4s  %5s  %-11s  %9s  %10s  %6s  %7s\n", "slot", "time", "mode", "grid W", "battery W", "SOC %",
              "price");
  SQLite::Statement blocks(db,
                           "SELECT slot, block_type, soc_target FROM forward_plan_blocks WHERE plan_id = ?1 "
                           "ORDER BY slot");
  blocks.bind(1, plan_id);
  SQLite::Statement price(db, "SELECT price_czk_kwh FROM ote_prices WHERE timestamp = ?1");
  int rows = 0;
  while (blocks.executeStep()) {
    const int slot = blocks.getColumn(0).getInt();
    // Slot 50 lies 45000 s after midnight, so it prints as 12:30 on a day without a clock change.
    // The long long factor keeps the product in 64 bits.
    const std::int64_t at = start + 900LL * slot;
    const auto local = zone.to_local(quenvor_base::time::from_unix_seconds(at));
    const auto tod = std::chrono::hh_mm_ss(
        std::chrono::floor<std::chrono::minutes>(local - std::chrono::floor<std::chrono::days>(local)));
    std::string grid = "-", battery = "-";
    // The flows are matched to blocks by position, so a slot beyond the end of the list keeps its
    // "-".
    if (advisory && slot < static_cast<int>(advisory->site_flows.size())) {
      const auto& f = advisory->site_flows[static_cast<std::size_t>(slot)];
      // Joins two directions into one signed number: no import and 1200 W of export print as
      // -1200.
      grid = fmt::format("{:+.0f}", f.grid_import_watts - f.grid_export_watts);
      battery = fmt::format("{:+.0f}", f.battery_charge_watts - f.battery_discharge_watts);
    }
    // A block may have no target, and reading NULL as a double would show 0.0, so it is told apart
    // here.
    const std::string soc = blocks.getColumn(2).isNull() ? "-" : fmt::format("{:.1f}", blocks.getColumn(2).getDouble());
    price.bind(1, static_cast<std::int64_t>(at));
    const std::string p = price.executeStep() ? fmt::format("{:.2f}", price.getColumn(0).getDouble()) : "-";
    // The statement is prepared once and used for every slot, so it must be reset before the next
    // bind.
    price.reset();
    std::printf("%4d  %02d:%02d  %-11s  %9s  %10s  %6s  %7s\n", slot, static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), blocks.getColumn(1).getString().c_str(), grid.c_str(),
                battery.c_str(), soc.c_str(), p.c_str());
    ++rows;
  }
  std::printf("%d blocks. Grid: + import, - export. Battery: + charge, - discharge.\n", rows);
  // A plan without blocks counts as a failure for the calling shell, although the header has been
  // printed.
  return rows > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(argc, argv,
                                 "usage: quenvor-demo seed DATA_DIR\n"
                                 "       quenvor-demo plan DATA_DIR [TIMEOUT_SECS]\n"
                                 "       quenvor-demo show DATA_DIR [TIMEOUT_SECS]\n"
                                 "  seed: fill DATA_DIR/chat.db as the node would and queue tomorrow's forecast jobs;\n"
                                 "  plan: once they ran, queue tomorrow's forward plan; show: print the stored plan\n"
                                 "  (both wait up to TIMEOUT_SECS, default 300)\n");
  // A missing command becomes an empty string, which matches none of the three names and gets its
  // own message below.
  const std::string command = cli.positional().value_or("");
  if (command != "seed" && command != "plan" && command != "show") {
    cli.fail(command.empty() ? "a command is needed: seed, plan or show" : "unknown command '" + command + "'");
  }
  const std::optional<std::string> data_dir = cli.positional();
  if (!data_dir) cli.fail(command + " needs DATA_DIR");
  // Seed does not wait for anything, so its TIMEOUT_SECS is not read: in "seed DIR 10" the 10
  // stays behind and finish() rejects it as unexpected.
  const int timeout_secs = command == "seed" ? 0 : cli.positional_number("TIMEOUT_SECS", 300, 0, 86'400);
  // Must come before the commands run, so that a surplus argument ends the program before the
  // database is touched.
  cli.finish();
  // A damaged or missing database file ends the demo with its message, as any other failure.
  try {
    if (command == "seed") return seed(*data_dir);
    if (command == "plan") return plan(*data_dir, timeout_secs);
    return show(*data_dir, timeout_secs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s: %s\n", (fs::path(*data_dir) / "chat.db").c_str(), e.what());
    return 1;
  }
}
