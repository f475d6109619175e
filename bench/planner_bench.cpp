// Planner benchmark over three representative 144-slot snapshots (15-minute slots, 36 hours):
//   a) battery and PV,
//   b) battery, PV, a water heater (on/off) and an EV charger (power-controlled),
//   c) as b) plus an on/off heat pump with a thermal model (piecewise COP);
// and the worker's own forward-plan request over one local day (96 slots):
//   d) a 5 kWh battery with 2.5 kW limits as the runtime configuration gives it, hourly day
//      prices spread over the quarter-hours, no export prices, the site's grid limits.
// For each: canonical model and solver model build time, the first solve on a fresh solver,
// a warm re-solve of the same structure after a price change, the objective and the proven gap
// of the economic stage. Medians over --runs runs, pinned to one core.
//
//   planner_bench [--runs N] [--budget SECONDS] [--write-models DIR] [--intent save_money|goal]
//                 [--scenarios LETTERS]
//   planner_bench --days N [--first I] [--seed S] [--budget SECONDS] [--families LETTERS]
//                 [--intent ...] [--write-models DIR] [--cbc PROGRAM] [--runs R]
//
// --days plans N generated days per family instead (a: battery and PV; b: plus an on/off
// water heater and an EV charger; c: plus an on/off heat pump) and reports per family the
// p50 / p95 / max wall time, the share proven to the solver's gap, the share stopped at the
// budget and the share without a plan (days I to I+N-1 with --first I, default 0). Day i of
// a family takes its tariff from the cycle flat (one price all day), negative midday prices,
// spot-like; PV, load, outdoor temperature and the prices' level are drawn from --seed
// (default 1) and i. Default budget there: 10 s.
//
// --cbc PROGRAM (with --days) runs that program (Debian's `cbc`) on each day's economic stage
// model right after the planner, on the same core, with `-ratio 1e-4 -threads 0 -timeMode
// elapsed -sec <budget> -solve` (process start and reading included), and prints its times beside
// the planner's. --runs R there plans each day R times, alternating with the program, and takes
// the median of each side's times.
//
// --scenarios runs only the named scenarios (for example "abd"; default all).
//
// --budget is the time budget of each request (default 120 s, the worker's); a request that
// runs out of it is reported in the table instead of its figures.
//
// --write-models writes every stage model (as solved cold) as DIR/<scenario>-<stage>.mps and
// .lp, so other solvers can solve the same models side by side.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quenvor_tools/command_line.hpp"
#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/solver/milp.hpp"
#include "sample_days.hpp"

namespace {

// The intent every scenario plans for (--intent).
quenvor_types::goal_profile::UserIntent g_intent = quenvor_types::goal_profile::UserIntent::save_money();

namespace planning = quenvor_types::planning;
namespace device = quenvor_types::device;
using namespace std::chrono_literals;
using namespace sample_days;
using quenvor_worker::planner::model::CanonicalModel;
using quenvor_worker::planner::model::Stage;
using quenvor_worker::planner::model::StageDescription;
using quenvor_worker::planner::parametric::ParametricSolver;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlots = sample_days::kSlots;
const auto kNow = quenvor_base::time::from_unix_seconds(1'740'873'600);

struct Scenario {
  std::string name;
  std::string label;
  planning::PlanningSnapshot (*make)(int price_variant);
};

planning::PlanningSnapshot scenario_a(int v) { return site(v, g_intent); }
planning::PlanningSnapshot scenario_b(int v) {
  auto s = site(v, g_intent);
  s.devices.emplace(device::DeviceId("boiler"), water_heater());
  s.devices.emplace(device::DeviceId("ev"), ev_charger());
  return s;
}
planning::PlanningSnapshot scenario_c(int v) {
  auto s = scenario_b(v);
  s.devices.emplace(device::DeviceId("heat_pump"), heat_pump());
  return s;
}
planning::PlanningSnapshot scenario_d(int v) { return worker_day(v, g_intent); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Relative gap as the solver layer measures it: (objective − bound) / |objective|.
double proven_gap(double objective, double bound) {
  if (!std::isfinite(bound)) return INFINITY;
  const double diff = std::max(0.0, objective - bound);
  if (diff == 0.0) return 0.0;
  return diff / std::max(std::abs(objective), 1e-10);
}

// The canonical model and every stage formulation, loaded into solver models as the solver
// thread does on a cold start (columns, parameter columns, rows).
double build_seconds(const planning::PlanningSnapshot& s, std::size_t& columns, std::size_t& rows,
                     std::size_t& integers) {
  namespace model = quenvor_worker::planner::model;
  const auto started = Clock::now();
  auto m = CanonicalModel::from_snapshot(s);
  if (!m) throw std::runtime_error(m.error().to_string());
  std::vector<StageDescription> stages;
  if (m->has_thermal_device()) stages.push_back(StageDescription::comfort());
  stages.push_back(StageDescription::economic(m->has_thermal_device() ? std::optional<double>(1e-7) : std::nullopt));
  for (const auto& stage : stages) {
    auto f = m->formulation(stage, m->has_thermal_device() ? model::RowSet::Tightened : model::RowSet::Canonical);
    if (!f) throw std::runtime_error(f.error().to_string());
    quenvor_worker::solver::Milp milp;
    std::map<model::VariableKey, int> vcol;
    std::map<model::ParameterKey, int> pcol;
    integers = 0;
    for (const auto& v : f->variables) {
      vcol.emplace(v.key, *milp.add_column(v.cost, v.lower, v.upper, v.integer));
      integers += v.integer;
    }
    for (const auto& p : f->parameters) pcol.emplace(p.key, *milp.add_column(0.0, p.value, p.value, false));
    std::vector<int> cols;
    std::vector<double> vals;
    for (const auto& r : f->rows) {
      cols.clear();
      vals.clear();
      for (const auto& t : r.terms) {
        if (const auto* vk = std::get_if<model::VariableKey>(&t.target)) {
          cols.push_back(vcol.at(*vk));
        } else {
          cols.push_back(pcol.at(std::get<model::ParameterKey>(t.target)));
        }
        vals.push_back(t.coefficient);
      }
      if (!milp.add_row(cols, vals, r.lower, r.upper)) throw std::runtime_error("row rejected");
    }
    columns = static_cast<std::size_t>(milp.column_count());
    rows = static_cast<std::size_t>(milp.row_count());
  }
  return seconds_since(started);
}

struct Sample {
  double build = 0, cold = 0, cold_comfort = 0, cold_economic = 0;
  double warm = 0, warm_comfort = 0, warm_economic = 0;
  double objective = 0, gap = 0, warm_objective = 0, warm_gap = 0, comfort = 0;
  bool warm_reused = false, warm_started = false;
};

void fail(const std::string& what) {
  std::fprintf(stderr, "planner_bench: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// One run of the comparison program on a written model.
struct CbcRun {
  double seconds = NAN;
  double objective = NAN;  // NaN without a solution
  bool proven = false;     // "Result - Optimal solution found"
};

// Runs `program` on `mps` as the comparison does, on this process's core, its output to
// `mps`.cbc.log. Ends the benchmark when the program cannot be started.
CbcRun run_cbc(const std::string& program, const std::string& mps, double budget_seconds) {
  const std::string log = mps + ".cbc.log";
  const std::string seconds = fmt::format("{:g}", budget_seconds);
  std::vector<std::string> args = {program,     mps,       "-ratio", "1e-4",  "-threads", "0",
                                   "-timeMode", "elapsed", "-sec",   seconds, "-solve"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  CbcRun run;
  const auto t = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail(fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  run.seconds = seconds_since(t);
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Result - Optimal solution found")) run.proven = true;
    if (line.starts_with("Objective value:")) run.objective = std::strtod(line.c_str() + 16, nullptr);
  }
  return run;
}

// Plans `days` generated days of each family on a fresh solver each and prints the table;
// with `cbc`, that program's times on the same days beside the planner's.
int run_days(int first, int days, std::uint64_t seed, const std::string& families, double budget_seconds,
             const std::string& models_dir, const std::string& cbc, int runs) {
  const auto budget =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(budget_seconds));
  const auto documented_gap = quenvor_worker::solver::kDefaultRelativeGap;
  std::vector<std::string> lines;
  for (const char family : families) {
    std::vector<double> wall, cbc_wall, ratios;
    int proven = 0, one_percent = 0, at_budget = 0, no_plan = 0;
    int cbc_proven = 0, cbc_no_plan = 0, dearer = 0, cheaper = 0;
    for (int i = first; i < first + days; ++i) {
      Tariff tariff{};
      const auto snapshot = generated_day(family, seed, i, g_intent, tariff);
      std::vector<double> times, cbc_times;
      std::optional<CbcRun> other;
      for (int r = 0; r < runs; ++r) {
        ParametricSolver solver;
        const auto t = Clock::now();
        auto out = solver.solve_request(snapshot, kNow, 1, budget);
        const double seconds = seconds_since(t);
        times.push_back(seconds);
        if (r > 0) {
          if (!cbc.empty())
            cbc_times.push_back(
                run_cbc(cbc, fmt::format("{}/{}{:02}-economic.mps", models_dir, family, i), budget_seconds).seconds);
          continue;
        }
        const auto& cs = solver.last_stage(Stage::Comfort);
        const auto& es = solver.last_stage(Stage::Economic);
        const double gap = out ? proven_gap(es.objective, es.best_bound) : INFINITY;
        const bool limited = cs.time_limited || es.time_limited;
        if (!out) {
          ++no_plan;
        } else {
          if (!limited && gap <= documented_gap * 1.0001) ++proven;
          if (gap <= 0.01) ++one_percent;
        }
        if (limited || (!out && seconds >= budget_seconds)) ++at_budget;
        std::fprintf(stderr, "%c day %2d (%s): %.2f s, %s, objective %.4f, gap %.2e%s", family, i, tariff_name(tariff),
                     seconds, out ? "plan" : out.error().to_string().c_str(), out ? out->objective : NAN, gap,
                     limited ? ", at budget" : "");
        if (cs.ran) std::fprintf(stderr, "; comfort stage %.2f s, slack %.3g", cs.seconds, cs.objective);
        if (es.ran) std::fprintf(stderr, "; economic stage %.2f s", es.seconds);
        if (!models_dir.empty()) {
          for (Stage stage : {Stage::Comfort, Stage::Economic}) {
            if (!solver.has_topology(stage)) continue;
            const std::string base =
                fmt::format("{}/{}{:02}-{}", models_dir, family, i, stage == Stage::Comfort ? "comfort" : "economic");
            if (auto w = solver.write_stage_model(stage, base + ".mps", base + ".lp"); !w) fail(w.error().to_string());
          }
        }
        if (!cbc.empty() && solver.has_topology(Stage::Economic)) {
          other = run_cbc(cbc, fmt::format("{}/{}{:02}-economic.mps", models_dir, family, i), budget_seconds);
          cbc_times.push_back(other->seconds);
          // The economic stage's objective is the plan's; the model's own, as the program reads it.
          const double mine = out ? es.objective : NAN;
          std::fprintf(stderr, "; cbc %.2f s, %s, objective %.4f", other->seconds,
                       other->proven ? "proven" : "not proven", other->objective);
          if (other->proven) ++cbc_proven;
          if (std::isnan(other->objective)) ++cbc_no_plan;
          const double tolerance = documented_gap * std::max(1.0, std::abs(mine));
          if (std::isfinite(other->objective) && (!out || mine > other->objective + tolerance)) ++dearer;
          if (out && (std::isnan(other->objective) || mine < other->objective - tolerance)) ++cheaper;
        }
        std::fprintf(stderr, "\n");
      }
      wall.push_back(median(times));
      if (!cbc_times.empty()) {
        cbc_wall.push_back(median(cbc_times));
        ratios.push_back(wall.back() / cbc_wall.back());
        if (runs > 1) {
          std::fprintf(stderr, "%c day %2d: median of %d runs %.2f s, cbc %.2f s, ratio %.2f\n", family, i, runs,
                       wall.back(), cbc_wall.back(), ratios.back());
        }
      }
    }
    auto share = [&](int count) { return fmt::format("{}/{}", count, days); };
    std::string line = fmt::format("| {} | {:.2f} s | {:.2f} s | {:.2f} s | {} | {} | {} | {} |", family,
                                   percentile(wall, 0.5), percentile(wall, 0.95), percentile(wall, 1.0), share(proven),
                                   share(one_percent), share(at_budget), share(no_plan));
    if (!cbc_wall.empty()) {
      const auto worst = static_cast<std::size_t>(std::max_element(wall.begin(), wall.end()) - wall.begin());
      line += fmt::format(
          " {:.2f} / {:.2f} / {:.2f} s | {:.2f} | {:.2f} ({:.2f} s against {:.2f} s) | {:.2f} | {} | {} | {} | {} |",
          percentile(cbc_wall, 0.5), percentile(cbc_wall, 0.95), percentile(cbc_wall, 1.0),
          percentile(wall, 0.5) / percentile(cbc_wall, 0.5), ratios[worst], wall[worst], cbc_wall[worst],
          percentile(ratios, 1.0), share(cbc_proven), share(cbc_no_plan), cheaper, dearer);
    }
    lines.push_back(std::move(line));
  }
  std::printf("%d days per family, seed %llu, budget %.0f s, one core%s\n", days, static_cast<unsigned long long>(seed),
              budget_seconds, runs > 1 ? fmt::format(", medians of {} runs each", runs).c_str() : "");
  std::printf("| family | p50 | p95 | max | proven to %.0e | within 1 %% | at budget | no plan |", documented_gap);
  if (!cbc.empty()) {
    std::printf(
        " `cbc` p50 / p95 / max | p50 ratio | ratio on the planner's slowest day | highest day ratio | `cbc` proven |"
        " `cbc` no plan | planner cheaper | planner dearer |");
  }
  std::printf("\n|---|---|---|---|---|---|---|---|%s\n", cbc.empty() ? "" : "---|---|---|---|---|---|---|---|");
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double budget_seconds = 120.0;
  std::string models_dir;
  std::string only;
  int days = 0;
  int first = 0;
  std::uint64_t seed = 1;
  std::string families = "abc";
  std::string cbc;
  bool budget_given = false;
  bool runs_given = false;
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_planner_bench [--runs N] [--budget SECONDS] [--write-models DIR] [--intent save_money|goal]\n"
      "                             [--scenarios LETTERS]\n"
      "       quenvor_planner_bench --days N [--first I] [--seed S] [--budget SECONDS] [--families LETTERS]\n"
      "                             [--intent save_money|goal] [--write-models DIR] [--cbc PROGRAM] [--runs R]\n"
      "  LETTERS: scenarios of a, b, c and d (e.g. abd), families of a, b and c (e.g. ab)\n");
  // A list of scenario or family letters, as "abd": each one of `letters`.
  auto letters_of = [&](const std::string& option, std::string_view letters) {
    std::string list = cli.value_of(option);
    if (list.empty() || list.find_first_not_of(letters) != std::string::npos) {
      cli.fail(fmt::format("{} takes letters out of \"{}\" with nothing between them (as \"ab\"), not '{}'", option,
                           letters, list));
    }
    return list;
  };
  while (auto arg = cli.option()) {
    if (arg == "--days") {
      days = cli.number_of(*arg, 1, 100'000);
    } else if (arg == "--first") {
      first = cli.number_of(*arg, 0, 100'000);
    } else if (arg == "--seed") {
      seed = cli.number_of<unsigned long long>(*arg, 0, std::numeric_limits<unsigned long long>::max());
    } else if (arg == "--families") {
      families = letters_of(*arg, "abc");
    } else if (arg == "--runs") {
      runs = cli.number_of(*arg, 1, 10'000);
      runs_given = true;
    } else if (arg == "--cbc") {
      cbc = cli.value_of(*arg);
    } else if (arg == "--budget") {
      budget_seconds = cli.number_of(*arg, 0.001, 86'400.0);
      budget_given = true;
    } else if (arg == "--write-models") {
      models_dir = cli.value_of(*arg);
    } else if (arg == "--scenarios") {
      only = letters_of(*arg, "abcd");
    } else if (arg == "--intent") {
      // save_money, or goal: the seeded default profile (aggressiveness 3, max_savings).
      const std::string v = cli.value_of(*arg);
      using quenvor_types::goal_profile::UserIntent;
      if (v == "goal") {
        g_intent = UserIntent::apply_goal_profile(3, quenvor_types::goal_profile::GoalPriority::MaxSavings,
                                                  quenvor_types::goal_profile::ExportPolicy::allow());
      } else if (v != "save_money") {
        cli.fail("unknown intent '" + v + "'");
      }
    } else {
      cli.unknown_option(*arg);
    }
  }
  cli.finish();
  // One core: the solve is single-threaded; pinning keeps the figures comparable.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        sched_setaffinity(0, sizeof one, &one);
        break;
      }
    }
  }
  if (!cbc.empty() && models_dir.empty()) {
    if (days == 0) fail("--cbc needs --days");
    char dir[] = "/tmp/planner_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) fail("cannot create a folder for the models");
    models_dir = dir;
  }
  if (!models_dir.empty()) std::filesystem::create_directories(models_dir);
  if (days > 0) {
    return run_days(first, days, seed, families, budget_given ? budget_seconds : 10.0, models_dir, cbc,
                    runs_given ? runs : 1);
  }

  const Scenario scenarios[] = {
      {"a", "battery + PV", scenario_a},
      {"b", "+ water heater, EV charger", scenario_b},
      {"c", "+ heat pump (thermal)", scenario_c},
      {"d", "worker day: 96 slots, 5 kWh", scenario_d},
  };
  const auto budget =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(budget_seconds));
  std::vector<std::string> lines;
  for (const auto& sc : scenarios) {
    if (!only.empty() && only.find(sc.name) == std::string::npos) continue;
    const auto cold_snapshot = sc.make(0);
    const auto warm_snapshot = sc.make(1);
    std::size_t columns = 0, rows = 0, integers = 0;
    std::vector<Sample> samples;
    std::string failure;
    for (int r = 0; r < runs; ++r) {
      Sample x;
      x.build = build_seconds(cold_snapshot, columns, rows, integers);
      ParametricSolver solver;
      auto t = Clock::now();
      auto cold = solver.solve_request(cold_snapshot, kNow, 1, budget);
      x.cold = seconds_since(t);
      if (r == 0 && !models_dir.empty()) {
        for (Stage stage : {Stage::Comfort, Stage::Economic}) {
          if (!solver.has_topology(stage)) continue;
          const std::string base =
              fmt::format("{}/{}-{}", models_dir, sc.name, stage == Stage::Comfort ? "comfort" : "economic");
          if (auto w = solver.write_stage_model(stage, base + ".mps", base + ".lp"); !w) fail(w.error().to_string());
        }
      }
      if (!cold) {
        const auto& st = solver.last_stage(solver.last_stage(Stage::Economic).ran ? Stage::Economic : Stage::Comfort);
        const auto& cs = solver.last_stage(Stage::Comfort);
        failure = fmt::format(
            "first solve: {} after {:.1f} s (comfort stage {:.2f} s, slack {:.3g}; {} stage best {:.4f}, "
            "bound {:.4f})",
            cold.error().to_string(), x.cold, cs.seconds, cs.objective, &st == &cs ? "comfort" : "economic",
            st.objective, st.best_bound);
        break;
      }
      const auto& cc = solver.last_stage(Stage::Comfort);
      const auto& ce = solver.last_stage(Stage::Economic);
      x.cold_comfort = cc.ran ? cc.seconds : 0.0;
      x.cold_economic = ce.seconds;
      x.comfort = cc.ran ? cc.objective : 0.0;
      x.objective = cold->objective;
      x.gap = proven_gap(ce.objective, ce.best_bound);
      const auto builds = cold->topology_build_count;
      t = Clock::now();
      auto warm = solver.solve_request(warm_snapshot, kNow, 2, budget);
      x.warm = seconds_since(t);
      if (!warm) {
        failure = fmt::format("warm re-solve: {} after {:.1f} s", warm.error().to_string(), x.warm);
        break;
      }
      const auto& wc = solver.last_stage(Stage::Comfort);
      const auto& we = solver.last_stage(Stage::Economic);
      x.warm_comfort = wc.ran ? wc.seconds : 0.0;
      x.warm_economic = we.seconds;
      x.warm_objective = warm->objective;
      x.warm_gap = proven_gap(we.objective, we.best_bound);
      x.warm_reused = warm->topology_build_count == builds;
      x.warm_started = warm->warm_start;
      samples.push_back(x);
    }
    if (!failure.empty()) {
      lines.push_back(
          fmt::format("| {} {} | {} / {} / {} | {} |", sc.name, sc.label, columns, rows, integers, failure));
      std::fprintf(stderr, "scenario %s: %s\n", sc.name.c_str(), failure.c_str());
      continue;
    }
    auto med = [&](double Sample::*field) {
      std::vector<double> v;
      for (const auto& s : samples) v.push_back(s.*field);
      return median(v);
    };
    auto max_of = [&](double Sample::*field) {
      double m = 0.0;
      for (const auto& s : samples) m = std::max(m, s.*field);
      return m;
    };
    const bool reused = std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.warm_reused; });
    const bool started = std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.warm_started; });
    lines.push_back(fmt::format(
        "| {} {} | {} / {} / {} | {:.1f} ms | {:.0f} ms ({:.0f} + {:.0f}) | {:.0f} ms ({:.0f} + {:.0f}) | {:.4f} | "
        "{:.2e} | {:.4f} | {:.2e} | {} |",
        sc.name, sc.label, columns, rows, integers, 1e3 * med(&Sample::build), 1e3 * med(&Sample::cold),
        1e3 * med(&Sample::cold_comfort), 1e3 * med(&Sample::cold_economic), 1e3 * med(&Sample::warm),
        1e3 * med(&Sample::warm_comfort), 1e3 * med(&Sample::warm_economic), samples.front().objective,
        max_of(&Sample::gap), samples.front().warm_objective, max_of(&Sample::warm_gap),
        reused ? (started ? "reused, warm start" : "reused, cold start") : "rebuilt"));
    std::fprintf(stderr, "scenario %s done (comfort slack %.3g)\n", sc.name.c_str(), samples.front().comfort);
  }
  std::printf("%d runs each, medians, one core; times include the comfort stage + economic stage\n", runs);
  std::printf(
      "| scenario | columns / rows / integers | model build | first solve (comfort + economic) | warm re-solve "
      "after price change | objective | gap | warm objective | warm gap | model |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}
