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
//
// --scenarios runs only the named scenarios (for example "abd"; default all).
//
// --budget is the time budget of each request (default 120 s, the worker's); a request that
// runs out of it is reported in the table instead of its figures.
//
// --write-models writes every stage model (as solved cold) as DIR/<scenario>-<stage>.mps and
// .lp, so other solvers can solve the same models side by side.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/planner/parametric.hpp"
#include "quenvor_worker/solver/milp.hpp"

namespace {

// The intent every scenario plans for (--intent).
quenvor_types::goal_profile::UserIntent g_intent = quenvor_types::goal_profile::UserIntent::save_money();

namespace planning = quenvor_types::planning;
namespace device = quenvor_types::device;
namespace thermal = quenvor_types::thermal;
using namespace std::chrono_literals;
using quenvor_worker::planner::model::CanonicalModel;
using quenvor_worker::planner::model::Stage;
using quenvor_worker::planner::model::StageDescription;
using quenvor_worker::planner::parametric::ParametricSolver;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlots = 144;
constexpr std::uint16_t kSlotMinutes = 15;
const auto kNow = quenvor_base::time::from_unix_seconds(1'740'873'600);

double hour_of(std::size_t k) { return std::fmod(static_cast<double>(k) * kSlotMinutes / 60.0, 24.0); }
bool between(double t, double from, double to) { return t >= from && t < to; }

// Spot-like import prices (CZK/kWh): cheap nights, a midday dip, morning and evening peaks.
// `variant` shifts the curve, as the next day's prices would.
std::vector<float> import_prices(int variant) {
  std::vector<float> p(kSlots);
  for (std::size_t k = 0; k < kSlots; ++k) {
    const double t = hour_of(k);
    double v = 3.0 + 0.25 * std::sin(static_cast<double>(k) * 1.7 + variant);
    if (between(t, 0, 5)) v -= 1.0;
    if (between(t, 7, 9)) v += 1.5;
    if (between(t, 11, 15)) v -= 1.5;
    if (between(t, 17, 21)) v += 2.5;
    if (variant != 0) v = v * (1.0 + 0.05 * variant) + 0.3 * std::cos(static_cast<double>(k) * 0.37 * variant);
    p[k] = static_cast<float>(v);
  }
  return p;
}

planning::PlanningSnapshot site(int price_variant) {
  planning::PlanningSnapshot s;
  s.profile_sha256 = std::string(64, 'a');
  s.horizon = {kSlots, kSlotMinutes};
  s.prices.import_czk_per_kwh = import_prices(price_variant);
  // Export pays 2 CZK less than import: negative around midday, so curtailment matters.
  for (float p : s.prices.import_czk_per_kwh) s.prices.export_czk_per_kwh.push_back(p - 2.0f);
  for (std::size_t k = 0; k < kSlots; ++k) {
    const double t = hour_of(k);
    double load = 400.0 + 60.0 * std::sin(static_cast<double>(k) * 2.3);
    if (between(t, 6, 8)) load += 800.0;
    if (between(t, 17, 22)) load += 1500.0;
    const double day = k < 96 ? 1.0 : 0.6;  // the second day is cloudier
    const double pv = between(t, 6, 20) ? 7000.0 * day * std::sin(std::numbers::pi * (t - 6.0) / 14.0) : 0.0;
    s.load_forecast_watts.push_back(static_cast<float>(load));
    s.pv_forecast_watts.push_back(static_cast<float>(std::round(pv)));
    s.outdoor_temperature_celsius.push_back(static_cast<float>(3.0 + 4.0 * std::sin(2.0 * std::numbers::pi * (t - 9.0) / 24.0)));
  }
  planning::BatteryPlanningState b;
  b.state_of_charge_pct = 40.0f;
  b.capacity_kwh = 10.0f;
  b.max_charge_watts = 5000.0f;
  b.max_discharge_watts = 5000.0f;
  b.min_soc_pct = 10.0f;
  b.max_soc_pct = 95.0f;
  b.terminal_soc_pct = 30.0f;
  b.charge_efficiency = 0.95f;
  b.discharge_efficiency = 0.95f;
  b.max_ramp_watts = 5000.0f;
  b.wear_cost = 0.3f;
  s.battery = b;
  s.max_import_watts = 11000;
  s.max_export_watts = 8000;
  s.user_intent = g_intent;
  return s;
}

// A 2 kW on/off water heater that must take 6 kWh, runs at most 2 h at a time, at least 30 min
// per start and rests at least 30 min.
planning::DevicePlanningState water_heater() {
  planning::DevicePlanningState d;
  d.capabilities = {device::DeviceCapability::OnOff};
  d.rated_power_watts = 2000;
  d.observed.command = device::LoadCommand::off();
  d.switching_counts = {2, 2, 10};
  d.max_continuous_on_slots = 8;
  d.required_energy_kwh = 6.0f;
  d.startup_penalty_czk = 0.3f;
  return d;
}

// A 7.4 kW EV charger (1.4 kW minimum) plugged in from 18:00 to 07:00 that must deliver 15 kWh.
planning::DevicePlanningState ev_charger() {
  planning::DevicePlanningState d;
  d.capabilities = {device::DeviceCapability::PowerWatts};
  d.rated_power_watts = 7400;
  d.minimum_power_watts = 1400.0f;
  d.observed.command = device::LoadCommand::power_watts(0);
  d.switching_counts = {4, 0, 0};
  d.required_energy_kwh = 15.0f;
  d.startup_penalty_czk = 0.5f;
  for (std::size_t k = 0; k < kSlots; ++k) {
    const double t = hour_of(k);
    d.allowed_slots.push_back(k >= 72 ? (t >= 18.0 || t < 7.0) : false);
  }
  return d;
}

// A 2.5 kW on/off air-to-water heat pump, COP 2.2 to 4 over the outdoor temperature, keeping
// a house between 20.5 and 23 °C; at least 1 h per start and 45 min between runs.
planning::DevicePlanningState heat_pump() {
  planning::DevicePlanningState d;
  d.capabilities = {device::DeviceCapability::OnOff};
  d.rated_power_watts = 2500;
  d.observed.command = device::LoadCommand::off();
  d.observed.temperature = device::ObservedTemperature{21.5f, device::TemperatureFreshness::age(60)};
  d.switching_counts = {4, 3, 6};
  d.startup_penalty_czk = 1.0f;
  planning::ThermalProfile t;
  t.comfort.heating_rate_c_per_hour = 0.6f;
  t.comfort.cooling_coefficient_per_hour_c = 0.03f;
  t.comfort.thermal_inertia_hours = 8.0f;
  t.comfort.minimum_celsius = {20.5f};
  t.comfort.maximum_celsius = {23.0f};
  t.source = thermal::ThermalSource::make_piecewise_cop({{-20.0f, 1.8f}, {-10.0f, 2.2f}, {0.0f, 3.0f}, {10.0f, 4.0f}, {25.0f, 5.0f}}, {-20.0f, 25.0f});
  d.thermal = t;
  return d;
}

// The forward-plan job's snapshot of one local day, as the planning bridge builds it: hourly
// prices over the quarter-hours and no export prices (export is paid at the import price); a
// battery as the runtime configuration's defaults give it with capacity 5 kWh and 2.5 kW
// (50 % without telemetry, 0 % floor, lossy, free to cycle); the default grid limits.
planning::PlanningSnapshot worker_day(int variant) {
  constexpr std::size_t slots = 96;
  planning::PlanningSnapshot s;
  s.profile_sha256 = std::string(64, 'a');
  s.horizon = {slots, kSlotMinutes};
  std::vector<float> hourly(24);
  for (std::size_t hour = 0; hour < 24; ++hour) {
    const double t = static_cast<double>(hour);
    double v = 2.4 + 0.2 * std::sin(t * 1.3 + variant);
    if (between(t, 0, 5)) v -= 0.8;
    if (between(t, 6, 9)) v += 1.2;
    if (between(t, 11, 15)) v -= 1.3;
    if (between(t, 17, 21)) v += 2.0;
    hourly[hour] = static_cast<float>(v * (1.0 + 0.05 * variant));
  }
  for (std::size_t k = 0; k < slots; ++k) {
    s.prices.import_czk_per_kwh.push_back(hourly[k * hourly.size() / slots]);
    const double t = static_cast<double>(k) * kSlotMinutes / 60.0;
    double load = 350.0 + 50.0 * std::sin(static_cast<double>(k) * 2.3);
    if (between(t, 6, 8)) load += 600.0;
    if (between(t, 17, 22)) load += 1200.0;
    const double pv = between(t, 6, 20) ? 4000.0 * std::sin(std::numbers::pi * (t - 6.0) / 14.0) : 0.0;
    s.load_forecast_watts.push_back(static_cast<float>(load));
    s.pv_forecast_watts.push_back(static_cast<float>(std::round(pv)));
    s.outdoor_temperature_celsius.push_back(10.0f);
  }
  planning::BatteryPlanningState b;
  b.state_of_charge_pct = 50.0f;
  b.capacity_kwh = 5.0f;
  b.max_charge_watts = 2500.0f;
  b.max_discharge_watts = 2500.0f;
  b.min_soc_pct = 0.0f;
  b.max_soc_pct = 100.0f;
  b.terminal_soc_pct = 0.0f;
  b.charge_efficiency = 0.95f;
  b.discharge_efficiency = 0.95f;
  b.max_ramp_watts = 2500.0f;
  b.wear_cost = 0.0f;
  s.battery = b;
  s.max_import_watts = 17250;
  s.max_export_watts = 15000;
  s.user_intent = g_intent;
  return s;
}

struct Scenario {
  std::string name;
  std::string label;
  planning::PlanningSnapshot (*make)(int price_variant);
};

planning::PlanningSnapshot scenario_a(int v) { return site(v); }
planning::PlanningSnapshot scenario_b(int v) {
  auto s = site(v);
  s.devices.emplace(device::DeviceId("boiler"), water_heater());
  s.devices.emplace(device::DeviceId("ev"), ev_charger());
  return s;
}
planning::PlanningSnapshot scenario_c(int v) {
  auto s = scenario_b(v);
  s.devices.emplace(device::DeviceId("heat_pump"), heat_pump());
  return s;
}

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

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double budget_seconds = 120.0;
  std::string models_dir;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--budget" && i + 1 < argc) {
      budget_seconds = std::atof(argv[++i]);
    } else if (arg == "--write-models" && i + 1 < argc) {
      models_dir = argv[++i];
    } else if (arg == "--scenarios" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--intent" && i + 1 < argc) {
      // save_money, or goal: the seeded default profile (aggressiveness 3, max_savings).
      const std::string_view v = argv[++i];
      using quenvor_types::goal_profile::UserIntent;
      if (v == "goal") {
        g_intent = UserIntent::apply_goal_profile(3, quenvor_types::goal_profile::GoalPriority::MaxSavings,
                                                  quenvor_types::goal_profile::ExportPolicy::allow());
      } else if (v != "save_money") {
        std::fprintf(stderr, "unknown intent %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--budget SECONDS] [--write-models DIR] [--intent save_money|goal] [--scenarios LETTERS]\n",
                   argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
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
  if (!models_dir.empty()) std::filesystem::create_directories(models_dir);

  const Scenario scenarios[] = {
      {"a", "battery + PV", scenario_a},
      {"b", "+ water heater, EV charger", scenario_b},
      {"c", "+ heat pump (thermal)", scenario_c},
      {"d", "worker day: 96 slots, 5 kWh", worker_day},
  };
  const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(budget_seconds));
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
          if (auto w = solver.write_stage_model(stage, base + ".mps", base + ".lp"); !w) fail(w.error());
        }
      }
      if (!cold) {
        const auto& st = solver.last_stage(solver.last_stage(Stage::Economic).ran ? Stage::Economic : Stage::Comfort);
        const auto& cs = solver.last_stage(Stage::Comfort);
        failure = fmt::format("first solve: {} after {:.1f} s (comfort stage {:.2f} s, slack {:.3g}; {} stage best {:.4f}, "
                              "bound {:.4f})",
                              cold.error().to_string(), x.cold, cs.seconds, cs.objective,
                              &st == &cs ? "comfort" : "economic", st.objective, st.best_bound);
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
      lines.push_back(fmt::format("| {} {} | {} / {} / {} | {} |", sc.name, sc.label, columns, rows, integers, failure));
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
