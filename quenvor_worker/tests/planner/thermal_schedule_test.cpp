// Schedules of one on/off device: the cheapest in-band schedule of a thermal device and the
// cheapest schedule that draws a required energy match an exhaustive search over every on/off
// sequence of a short horizon, under the model's switching rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "planner_fixtures.hpp"
#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/planner/thermal_schedule.hpp"

namespace {

using namespace planner_fixtures;
using quenvor_worker::planner::model::CanonicalModel;
using quenvor_worker::planner::model::SolverData;
using quenvor_worker::planner::model::SolverDeviceData;
namespace ts = quenvor_worker::planner::thermal_schedule;

// Judges the planner's schedules for one on/off device against brute force over a 14-slot horizon.
// Each main test turns a fixture snapshot into a canonical model, prices the slots, and lets
// exhaustive_minimum run every on/off sequence through cost_if_valid to find the least valid cost.
// The planner's schedule then goes through the same cost_if_valid, so a broken rule and a dearer
// plan show up as separate failures. Costs are compared rather than schedules, because several
// sequences can tie. Further tests cover inputs for which no schedule may be returned, and the
// greedy schedule, which must obey the switching rules but may leave the band.
constexpr std::size_t kSlots = 14;

// The schedule's cost, or nothing when it breaks a rule of the model: the held initial state,
// a start (stop) followed by min-on (min-off) slots on (off) within the horizon, allowed slots,
// the maximum run counted with the slots already on, and the band at every boundary.
std::optional<double> cost_if_valid(const SolverData& data, const SolverDeviceData& d, const ts::SlotCosts& costs,
                                    const ts::OnOff& on, bool keep_band = true) {
  const std::size_t n = data.slots;
  const std::size_t hold = d.initially_on ? d.min_on_slots : d.min_off_slots;
  // Slots the device must still stay in its initial state. With min-on 2 and one slot already on,
  // forced is 1, so slot 0 must stay on. The comparison comes first because the counts are
  // unsigned and a long-held state would wrap the subtraction.
  const std::size_t forced = d.slots_in_state >= hold ? 0 : hold - d.slots_in_state;
  const auto* th = d.thermal ? &*d.thermal : nullptr;
  double t = d.initial_temperature_celsius.value_or(0.0);
  double cost = 0.0;
  // Slots already on before the horizon use up part of the maximum run: with 1 slot on and a
  // maximum of 5, only 4 more may follow without a stop.
  std::size_t run = d.initially_on ? d.slots_in_state : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const bool before = k == 0 ? d.initially_on : on[k - 1];
    if (k < forced && on[k] != d.initially_on) return std::nullopt;
    if (on[k] && !d.allowed_slots.empty() && !d.allowed_slots[k]) return std::nullopt;
    if (on[k] != before) {
      const std::size_t m = on[k] ? d.min_on_slots : d.min_off_slots;
      // Looks ahead from the switch, so the later slots of a run need no check of their own. A
      // switch too close to the end is refused: with min-on 2, a start in slot 13 would need slot
      // 14, which does not exist.
      for (std::size_t s = k; s < k + m; ++s) {
        if (s >= n || on[s] != on[k]) return std::nullopt;
      }
      cost += on[k] ? costs.startup[k] : costs.shutdown[k];
    }
    run = on[k] ? run + 1 : 0;
    if (d.max_continuous_on_slots && run > *d.max_continuous_on_slots) return std::nullopt;
    if (th) {
      const double c = th->cooling_coefficient_per_hour_c * data.slot_hours;
      // Temperature at the end of slot k, from the one at its start. With c = 0.05, 21 °C indoors
      // and 0 °C outdoors, a slot off ends at 0.95 * 21 = 19.95 °C. The update has to come before
      // the band check, which applies to the end of each slot; the initial temperature itself is
      // not checked.
      t = (1.0 - c) * t + c * data.outdoor_celsius[k] +
          (on[k] ? th->heating_rate_c_per_hour * d.source_factor[k] * data.slot_hours : 0.0);
      // The first minimum and maximum serve for the whole horizon. There is no tolerance, so a
      // temperature exactly on a limit passes and one just beyond it fails.
      if (keep_band && (t < th->minimum_celsius[0] || t > th->maximum_celsius[0])) return std::nullopt;
    }
    // An on slot costs its price times the rated power plus a fixed amount: 2 kW at 1.0 with 0.05
    // on top gives 2.05. A run that lasts to the end of the horizon never pays a stop, so three
    // such slots at the end with a start of 0.5 cost 6.65.
    if (on[k]) cost += costs.per_kw[k] * d.rated_power_kw + costs.on[k];
  }
  return cost;
}

// With `on_slots`, only schedules on in exactly that many slots count.
std::optional<double> exhaustive_minimum(const SolverData& data, const SolverDeviceData& d, const ts::SlotCosts& costs,
                                         std::optional<std::size_t> on_slots = std::nullopt) {
  std::optional<double> best;
  // Bit k of the mask is slot k, so 14 slots give 16384 sequences. The work doubles with each
  // added slot, and the shift of a 32-bit one needs fewer than 32 slots.
  for (std::uint32_t mask = 0; mask < (1u << data.slots); ++mask) {
    ts::OnOff on(data.slots);
    for (std::size_t k = 0; k < data.slots; ++k) on[k] = (mask >> k) & 1u;
    if (on_slots && static_cast<std::size_t>(std::count(on.begin(), on.end(), true)) != *on_slots) continue;
    const auto c = cost_if_valid(data, d, costs, on);
    // Invalid sequences give no cost and are skipped; if all of them are invalid the result stays
    // empty, which tests use as proof that no schedule exists.
    if (c && (!best || *c < *best)) best = c;
  }
  return best;
}

// The defaults describe a device that has been off for 5 slots. An empty allowed list permits
// every slot, and an empty max_run sets no limit.
struct ScheduleCase {
  std::string name;
  std::vector<double> per_kw;
  double startup = 1.0;
  double shutdown = 0.0;
  bool initially_on = false;
  std::uint64_t slots_in_state = 5;
  std::optional<std::uint64_t> max_run;
  std::vector<bool> allowed;
  float temperature = 21.0f;
  float heating = 2.0f;  // °C per hour
};

std::vector<double> prices(double night, double day, double evening) {
  std::vector<double> v;
  for (std::size_t k = 0; k < kSlots; ++k)
    v.push_back((k < 4 ? night : k >= 9 && k < 12 ? evening : day) + 0.01 * (k % 3));
  return v;
}

TEST(ThermalSchedule, CheapestInBandMatchesExhaustiveSearch) {
  std::vector<bool> no_slot_seven(kSlots, true);
  no_slot_seven[7] = false;
  std::vector<ScheduleCase> cases;
  // Exactly eight cases follow, so the vector never reallocates and the references stay valid.
  // Raise this number together with the cases.
  cases.reserve(8);  // `add` hands out references
  auto add = [&](std::string name, std::vector<double> per_kw) -> ScheduleCase& {
    auto& c = cases.emplace_back();
    c.name = std::move(name);
    c.per_kw = std::move(per_kw);
    return c;
  };
  add("flat", std::vector<double>(kSlots, 1.0));
  add("cheap night, dear evening", prices(0.2, 1.0, 4.0));
  add("paid to draw by day", prices(1.0, -0.5, 2.0));
  auto& dear = add("dear starts, stops dear in even slots", prices(0.5, 1.0, 3.0));
  dear.startup = 6.0;
  dear.shutdown = 4.0;
  // Changes the price of slot 0 only, to tempt a schedule out of its initial state too early: 5.0
  // rewards stopping at once, -3.0 rewards starting at once, and the remaining hold forbids both.
  auto slot_zero = [](double v) {
    auto p = prices(0.5, 1.0, 2.0);
    p[0] = v;
    return p;
  };
  auto& on_held = add("on, held one more slot", slot_zero(5.0));
  on_held.initially_on = true;
  on_held.slots_in_state = 1;
  on_held.temperature = 22.5f;
  auto& off_held = add("off, held one more slot", slot_zero(-3.0));
  off_held.slots_in_state = 1;
  off_held.temperature = 22.5f;
  std::vector<double> cheap_afternoon(kSlots, 2.0);
  // Slots 6 to 11 are cheap, six in a row, so a run of at most 5 cannot cover them all.
  std::fill(cheap_afternoon.begin() + 6, cheap_afternoon.begin() + 12, 0.1);
  auto& long_runs = add("slow heating, runs of at most 5", cheap_afternoon);
  long_runs.heating = 1.5f;
  long_runs.max_run = 5;
  add("slot 7 not allowed", prices(3.0, 0.5, 3.0)).allowed = no_slot_seven;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = heat_pump_hours(kSlots);
    auto& hp = snapshot.devices.begin()->second;
    hp.initially_on = c.initially_on;
    // The observed command is kept in step with initially_on, so the snapshot does not contradict
    // itself.
    hp.observed.command = c.initially_on ? device::LoadCommand::on() : device::LoadCommand::off();
    hp.switching_counts.slots_in_state = c.slots_in_state;
    hp.max_continuous_on_slots = c.max_run;
    hp.allowed_slots = c.allowed;
    hp.observed.temperature->celsius = c.temperature;
    hp.thermal->comfort.heating_rate_c_per_hour = c.heating;
    auto model = CanonicalModel::from_snapshot(snapshot);
    ASSERT_TRUE(model) << model.error().to_string();
    const auto& data = model->data();
    const auto& d = data.devices.begin()->second;
    ts::SlotCosts costs{c.per_kw, std::vector<double>(kSlots, 0.05), std::vector<double>(kSlots, c.startup), {}};
    // Fills the shutdown costs left empty above, one per slot. With 4.0 as the case's value, a
    // stop costs 4 in slot 6 and nothing in slot 7, so shifting a run by one slot can pay off.
    for (std::size_t k = 0; k < kSlots; ++k) costs.shutdown.push_back(k % 2 == 0 ? c.shutdown : 0.0);

    const auto expected = exhaustive_minimum(data, d, costs);
    ASSERT_TRUE(expected);
    const auto schedule = ts::cheapest_in_band(data, d, costs);
    ASSERT_TRUE(schedule);
    const auto cost = cost_if_valid(data, d, costs, *schedule);
    ASSERT_TRUE(cost) << "the schedule breaks a rule";
    EXPECT_NEAR(*cost, *expected, 1e-9);

    // The limit loses no schedule (it may count some that leave the band by a step's width).
    const auto limit = ts::cheapest_in_band_limit(data, d, costs, 0.0);
    ASSERT_TRUE(limit);
    EXPECT_LE(*limit, *expected + 1e-9);
    // Keeps the limit useful: without this check a hugely negative value would also pass as a
    // lower bound.
    EXPECT_GE(*limit, *expected - 0.5);

    // The greedy schedule keeps the switching rules too.
    const auto greedy = ts::heat_where_needed(data, d);
    ASSERT_TRUE(greedy);
    // The band is switched off here, so the result only tells whether the switching, run-length
    // and allowed-slot rules hold; the cost itself is not used.
    EXPECT_TRUE(cost_if_valid(data, d, costs, *greedy, false)) << "the greedy schedule breaks a rule";
  }
}

TEST(ThermalSchedule, NoScheduleWhenTheBandCannotBeKept) {
  const ts::SlotCosts costs{std::vector<double>(kSlots, 1.0), std::vector<double>(kSlots, 0.0),
                            std::vector<double>(kSlots, 1.0), std::vector<double>(kSlots, 0.0)};
  auto weak = heat_pump_hours(kSlots);
  weak.devices.begin()->second.thermal->comfort.heating_rate_c_per_hour = 0.5f;
  for (const auto& snapshot : {heat_pump_hours(kSlots), weak}) {
    auto model = CanonicalModel::from_snapshot(snapshot);
    ASSERT_TRUE(model) << model.error().to_string();
    const auto& data = model->data();
    const auto& d = data.devices.begin()->second;
    const bool keepable = snapshot.devices.begin()->second.thermal->comfort.heating_rate_c_per_hour > 1.0f;
    // The exhaustive search confirms the expectation first, so an empty planner result for the
    // weak heater is known to be right and not a missed schedule.
    EXPECT_EQ(exhaustive_minimum(data, d, costs).has_value(), keepable);
    EXPECT_EQ(ts::cheapest_in_band(data, d, costs).has_value(), keepable);
    // Costs that do not cover the horizon give none.
    auto short_costs = costs;
    short_costs.per_kw.pop_back();
    EXPECT_FALSE(ts::cheapest_in_band(data, d, short_costs));
  }
}

TEST(ThermalSchedule, HeatWhereNeededKeepsTheSwitchingRulesOverTheBand) {
  // 4 °C per hour overshoots the band within the two-hour minimum run: no schedule keeps the
  // band, and the greedy one still runs two hours per start.
  auto snapshot = heat_pump_hours(kSlots);
  snapshot.devices.begin()->second.thermal->comfort.heating_rate_c_per_hour = 4.0f;
  auto model = CanonicalModel::from_snapshot(snapshot);
  ASSERT_TRUE(model) << model.error().to_string();
  const auto& data = model->data();
  const auto& d = data.devices.begin()->second;
  const ts::SlotCosts costs{std::vector<double>(kSlots, 1.0), std::vector<double>(kSlots, 0.0),
                            std::vector<double>(kSlots, 1.0), std::vector<double>(kSlots, 0.0)};
  EXPECT_FALSE(ts::cheapest_in_band(data, d, costs));
  const auto greedy = ts::heat_where_needed(data, d);
  ASSERT_TRUE(greedy);
  EXPECT_TRUE(cost_if_valid(data, d, costs, *greedy, false));
  // The same schedule passes without the band and fails with it, so the band is the only rule it
  // breaks.
  EXPECT_FALSE(cost_if_valid(data, d, costs, *greedy, true));
}

// A 2 kW on/off water heater over `kSlots` hourly slots that must take 6 kWh (three slots at
// rated power), at least 2 h per start and 1 h between runs, off for 5 h.
planning::PlanningSnapshot water_heater_hours() {
  auto s = site_snapshot(kSlots);
  planning::DevicePlanningState d;
  d.capabilities = {device::DeviceCapability::OnOff};
  d.rated_power_watts = 2000;
  d.observed.command = device::LoadCommand::off();
  d.switching_counts = {2, 1, 5};
  d.required_energy_kwh = 6.0f;
  s.devices.emplace(device::DeviceId("boiler"), d);
  return s;
}

TEST(ThermalSchedule, CheapestWithEnergyMatchesExhaustiveSearch) {
  std::vector<bool> evening_only(kSlots, false);
  std::fill(evening_only.begin() + 8, evening_only.end(), true);
  std::vector<bool> three_slots(kSlots, false);
  three_slots[3] = three_slots[4] = three_slots[5] = true;
  struct EnergyCase {
    std::string name;
    std::vector<double> per_kw;
    double startup = 0.5;
    bool initially_on = false;
    std::uint64_t slots_in_state = 5;
    std::optional<std::uint64_t> max_run;
    std::vector<bool> allowed;
    float energy_kwh = 6.0f;
    bool schedulable = true;  // some schedule meets every rule
  };
  std::vector<EnergyCase> cases;
  auto add = [&](std::string name, std::vector<double> per_kw) -> EnergyCase& {
    auto& c = cases.emplace_back();
    c.name = std::move(name);
    c.per_kw = std::move(per_kw);
    return c;
  };
  cases.reserve(8);  // `add` hands out references
  add("flat", std::vector<double>(kSlots, 1.0));
  add("cheap night, dear evening", prices(0.2, 1.0, 4.0));
  add("dear starts", prices(0.2, 1.0, 4.0)).startup = 5.0;
  add("paid to draw by day", prices(1.0, -0.5, 2.0)).startup = 0.0;
  auto& held = add("on, held one more slot", prices(3.0, 0.5, 1.0));
  held.initially_on = true;
  held.slots_in_state = 1;
  auto& short_runs = add("runs of at most 2", prices(0.2, 1.0, 4.0));
  short_runs.startup = 0.1;
  short_runs.max_run = 2;
  // 8 kWh is four slots, which split into two runs of 2. The default three slots could not be met,
  // since min-on and the maximum run are both 2.
  short_runs.energy_kwh = 8.0f;
  // Three slots with min-on 2 must form one run. Among slots 8 to 13 the cheapest is 11 to 13, at
  // 4.02 + 1.00 + 1.01, although it takes in a dear evening slot.
  add("evening slots only", prices(0.2, 1.0, 4.0)).allowed = evening_only;
  // Runs of exactly 2 h cover only two of three neighbouring allowed slots.
  auto& too_few = add("three allowed slots, runs of at most 2", prices(0.2, 1.0, 4.0));
  too_few.allowed = three_slots;
  too_few.max_run = 2;
  too_few.schedulable = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = water_heater_hours();
    auto& wh = snapshot.devices.begin()->second;
    wh.initially_on = c.initially_on;
    wh.observed.command = c.initially_on ? device::LoadCommand::on() : device::LoadCommand::off();
    wh.switching_counts.slots_in_state = c.slots_in_state;
    wh.max_continuous_on_slots = c.max_run;
    wh.allowed_slots = c.allowed;
    wh.required_energy_kwh = c.energy_kwh;
    auto model = CanonicalModel::from_snapshot(snapshot);
    ASSERT_TRUE(model) << model.error().to_string();
    const auto& data = model->data();
    const auto& d = data.devices.begin()->second;
    // This holds even for the case without a valid schedule: it tells whether the device suits
    // this method, not whether its rules can be met.
    ASSERT_TRUE(ts::energy_schedulable(data, d));
    const ts::SlotCosts costs{c.per_kw, std::vector<double>(kSlots, 0.05), std::vector<double>(kSlots, c.startup),
                              std::vector<double>(kSlots, 0.1)};
    // Slots needed at the rated 2 kW over one hour each: 6 kWh gives 3 and 8 kWh gives 4.
    const auto needed = static_cast<std::size_t>(std::lround(c.energy_kwh / 2.0f));
    const auto expected = exhaustive_minimum(data, d, costs, needed);
    ASSERT_EQ(expected.has_value(), c.schedulable);
    const auto schedule = ts::cheapest_with_energy(data, d, costs);
    ASSERT_EQ(schedule.has_value(), c.schedulable);
    if (!schedule) continue;
    // Checked on its own because cost_if_valid knows nothing of the required energy and would
    // accept a schedule with too few slots.
    EXPECT_EQ(static_cast<std::size_t>(std::count(schedule->begin(), schedule->end(), true)), needed);
    const auto cost = cost_if_valid(data, d, costs, *schedule);
    ASSERT_TRUE(cost) << "the schedule breaks a rule";
    EXPECT_NEAR(*cost, *expected, 1e-9);
  }
}

TEST(ThermalSchedule, EnergyScheduleOnlyForWholeSlotsWithoutAThermalModel) {
  const ts::SlotCosts costs{std::vector<double>(kSlots, 1.0), std::vector<double>(kSlots, 0.0),
                            std::vector<double>(kSlots, 1.0), std::vector<double>(kSlots, 0.0)};
  auto half_slot = water_heater_hours();
  half_slot.devices.begin()->second.required_energy_kwh = 5.0f;  // 2.5 slots at 2 kW
  auto power_controlled = water_heater_hours();
  power_controlled.devices.begin()->second.capabilities = {device::DeviceCapability::PowerWatts};
  // The command changes with the capability, since an on/off command does not belong to a
  // power-controlled device.
  power_controlled.devices.begin()->second.observed.command = device::LoadCommand::power_watts(0);
  auto thermal = heat_pump_hours(kSlots);
  thermal.devices.begin()->second.required_energy_kwh = 6.0f;
  for (const auto& snapshot : {half_slot, power_controlled, thermal}) {
    auto model = CanonicalModel::from_snapshot(snapshot);
    ASSERT_TRUE(model) << model.error().to_string();
    const auto& d = model->data().devices.begin()->second;
    EXPECT_FALSE(ts::energy_schedulable(model->data(), d));
    EXPECT_FALSE(ts::cheapest_with_energy(model->data(), d, costs));
  }
  auto model = CanonicalModel::from_snapshot(water_heater_hours());
  ASSERT_TRUE(model) << model.error().to_string();
  auto short_costs = costs;
  // Drops a start cost, where the in-band test drops a price. The unchanged water heater is
  // schedulable, so the short vector is the reason for the empty result.
  short_costs.startup.pop_back();
  EXPECT_FALSE(ts::cheapest_with_energy(model->data(), model->data().devices.begin()->second, short_costs));
}

}  // namespace
