/*
 * Runs the validation rules and the JSON forms of planning snapshots and advisory plans. Small
 * builders make a valid battery, device, snapshot and matching plan; in the change tables a row
 * spoils a fresh copy and names the exact message expected. Where a row breaks two rules at once,
 * it fixes which check comes first. The plan is tested alone, then against a snapshot, and last as
 * JSON text. The plan and snapshot builders must stay in step, because the cross-checks compare
 * their hash, horizon, intent and power figures.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json_case.hpp"
#include "quenvor_types/planning.hpp"

namespace json = quenvor_base::json;
namespace planning = quenvor_types::planning;
using planning::AdvisoryPlan;
using planning::AdvisorySiteFlow;
using planning::BatteryPlanningState;
using planning::DevicePlanningState;
using planning::PlanningHorizon;
using planning::PlanningSnapshot;
using planning::PriceForecast;
using quenvor_types::config::app::ExecutionMode;
using quenvor_types::device::DeviceCapability;
using quenvor_types::device::DeviceId;
using quenvor_types::device::LoadCommand;
using quenvor_types::device::ObservedTemperature;
using quenvor_types::device::TemperatureFreshness;
using quenvor_types::goal_profile::ExportPolicy;
using quenvor_types::goal_profile::GoalPriority;
using quenvor_types::goal_profile::UserIntent;
using quenvor_types::schedule::OperationMode;
using quenvor_types::testing::decode;

namespace {

// NaN compares false with any number, so a plain range test such as `x < 0` would let it pass. The
// rows using it show that finiteness is tested separately.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Has the 64 lowercase hex characters the digest check asks for. Snapshot and plan share it, so
// their hashes match until a row changes one.
const std::string kHash(64, 'a');

// Folds both outcomes into one string, so a table needs a single result column for success and
// failure.
std::string status(const planning::Check& r) { return r ? "OK" : r.error().to_string(); }

BatteryPlanningState battery() {
  // The values are positional and all floats. Reordering the struct's fields would still compile
  // but put numbers in the wrong places, for example a power where a percentage belongs.
  return {20.0f, 10.0f, 5000.0f, 5000.0f, 10.0f, 90.0f, 10.0f, 0.95f, 0.95f, 3000.0f, 0.1f};
}

// Target power equals rated power, the highest value allowed, so 2001 W is already too much. The
// observed command must suit the capability list, because device validation checks it as well.
DevicePlanningState on_off_device() {
  DevicePlanningState d;
  d.capabilities = {DeviceCapability::OnOff};
  d.rated_power_watts = 2000;
  d.target_power_watts = 2000.0f;
  d.minimum_power_watts = 0.0f;
  d.observed.command = LoadCommand::off();
  return d;
}

// `slots` sets only the length of the comfort bounds. A snapshot accepts one value, used for the
// whole horizon, or exactly one per slot, so callers pass 1 or the horizon length for a valid
// device and another number for a refused one.
DevicePlanningState thermal_device(std::uint64_t slots) {
  DevicePlanningState d = on_off_device();
  planning::ThermalProfile t;
  t.comfort.heating_rate_c_per_hour = 1.0f;
  t.comfort.cooling_coefficient_per_hour_c = 0.1f;
  t.comfort.thermal_inertia_hours = 2.0f;
  t.comfort.minimum_celsius = std::vector<float>(slots, 20.0f);
  t.comfort.maximum_celsius = std::vector<float>(slots, 23.0f);
  t.source = quenvor_types::thermal::ThermalSource::make_constant(3.0f);
  d.thermal = t;
  // The reading needs a known age. 60 is well below 900, the highest age the snapshot rows accept.
  d.observed.temperature = ObservedTemperature{21.0f, TemperatureFreshness::age(60)};
  return d;
}

// Sizes the price and forecast vectors by `n`, so the snapshot is valid for any horizon length
// used here. Export prices stay empty, which makes the import prices stand in for them.
PlanningSnapshot snapshot(std::uint64_t n = 4) {
  PlanningSnapshot s;
  s.profile_sha256 = kHash;
  s.horizon = {n, 15};
  s.prices.import_czk_per_kwh = std::vector<float>(n, 3.0f);
  s.load_forecast_watts = std::vector<float>(n, 500.0f);
  s.pv_forecast_watts = std::vector<float>(n, 1000.0f);
  s.outdoor_temperature_celsius = std::vector<float>(n, 5.0f);
  s.battery = battery();
  s.max_import_watts = 10000;
  s.max_export_watts = 8000;
  // `plan()` repeats this intent with the same arguments. Changing it in one place only would make
  // the cross-check refuse the untouched plan.
  s.user_intent = UserIntent::apply_goal_profile(3, GoalPriority::MaxSavings, ExportPolicy::allow());
  s.devices.emplace(DeviceId("boiler"), on_off_device());
  return s;
}

// A plan that answers `snapshot(n)`: the boiler stays off, PV feeds the house and the grid.
AdvisoryPlan plan(std::uint64_t n = 4) {
  // Leaves the execution mode at its default, which passes without approval; rows that need a live
  // plan set it themselves.
  AdvisoryPlan p;
  p.profile_sha256 = kHash;
  p.horizon = {n, 15};
  p.user_intent = UserIntent::apply_goal_profile(3, GoalPriority::MaxSavings, ExportPolicy::allow());
  p.system_modes = std::vector<OperationMode>(n, OperationMode::self_use());
  p.device_commands[DeviceId("boiler")] = std::vector<LoadCommand>(n, LoadCommand::off());
  // The flow balances: 1000 W of PV covers 500 W of base load and 500 W of export, leaving a
  // residual of 0. The PV figure also equals the snapshot's forecast with nothing curtailed, as
  // the accounting check demands.
  AdvisorySiteFlow f;
  f.base_load_watts = 500.0f;
  f.pv_used_watts = 1000.0f;
  f.grid_export_watts = 500.0f;
  p.site_flows = std::vector<AdvisorySiteFlow>(n, f);
  p.device_power_watts[DeviceId("boiler")] = std::vector<float>(n, 0.0f);
  p.revision = 7;
  p.source = "mpc";
  p.rationale = "cheapest";
  return p;
}

// ---------------------------------------------------------------------------------------
// Snapshot records

TEST(PlanningHorizon, Validate) {
  struct Case {
    PlanningHorizon h;
    const char* result;
  };
  // The first row breaks both fields and expects the slot count to be reported first. A slot of 45
  // minutes is shorter than an hour but leaves 15 minutes over, so it is refused like 7.
  const Case cases[] = {
      {{0, 0}, "slots must be greater than 0"},
      {{1, 0}, "slot_minutes must be greater than 0"},
      {{1, 7}, "slot_minutes must divide an hour"},
      {{1, 45}, "slot_minutes must divide an hour"},
      {{96, 15}, "OK"},
      {{1, 60}, "OK"},
      {{1, 1}, "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.h.validate()), c.result) << c.h.slots << "/" << c.h.slot_minutes;
}

TEST(PlanningHorizon, Json) {
  // Objects may list their keys in any order and carry unknown ones, while the written form keeps
  // a fixed order and drops the extras. An array is read by position, slots first. 65536 is one
  // more than a u16 can hold.
  const quenvor_types::testing::Case cases[] = {
      {R"({"slot_minutes":15,"slots":96,"x":1})", R"({"slots":96,"slot_minutes":15})"},
      {R"([96,15])", R"({"slots":96,"slot_minutes":15})"},
      {R"([96])", "error: invalid length 1, expected struct PlanningHorizon with 2 elements at line 1 column 4"},
      {R"({"slots":96})", "error: missing field `slot_minutes` at line 1 column 12"},
      {R"({"slots":1,"slots":2,"slot_minutes":15})", "error: duplicate field `slots` at line 1 column 18"},
      {R"({"slots":1,"slot_minutes":65536})",
       "error: invalid value: integer `65536`, expected u16 at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode<PlanningHorizon>(c.input), c.expected) << c.input;
}

TEST(PriceForecast, ValidateAndTariffs) {
  PriceForecast p;
  EXPECT_EQ(status(p.validate()), "prices must not be empty");
  // The list is no longer empty, so the check moves on to finiteness.
  p.import_czk_per_kwh = {1.0f, kNaN};
  EXPECT_EQ(status(p.validate()), "all prices must be finite");
  // A negative price is valid; only the infinite export price is at fault here.
  p.import_czk_per_kwh = {1.0f, -2.0f};
  p.export_czk_per_kwh = {kInf};
  EXPECT_EQ(status(p.validate()), "all export prices must be finite");
  // One export price for two slots is also the wrong length, yet the finiteness message is the one
  // returned.
  EXPECT_EQ(p.export_tariffs(2).error().to_string(), "all export prices must be finite");

  // Without export prices the import prices serve, with the import message.
  p.export_czk_per_kwh.clear();
  auto e = p.export_tariffs(2);
  // Stops the test here on failure, since the next line reads through the result.
  ASSERT_TRUE(e);
  EXPECT_EQ(std::vector<float>(e->begin(), e->end()), (std::vector<float>{1.0f, -2.0f}));
  PriceForecast short_prices;
  // 95 prices for 96 slots. The export call falls back to the import list and so reports the
  // import message, the same as the direct call.
  short_prices.import_czk_per_kwh = std::vector<float>(95, 1.0f);
  EXPECT_EQ(short_prices.export_tariffs(96).error().to_string(), "import tariffs must contain exactly 96 slots");
  EXPECT_EQ(short_prices.import_tariffs(96).error().to_string(), "import tariffs must contain exactly 96 slots");

  // A single export price is not spread over the horizon, unlike a single comfort bound. Once the
  // list is not empty, it must have one entry per slot.
  p.export_czk_per_kwh = {0.5f};
  EXPECT_EQ(p.export_tariffs(2).error().to_string(), "export tariffs must contain exactly 2 slots");
  p.export_czk_per_kwh = {0.5f, 0.25f};
  EXPECT_EQ(p.export_tariffs(2).value()[1], 0.25f);
}

TEST(BatteryPlanningState, Validate) {
  using B = BatteryPlanningState;
  struct Case {
    std::function<void(B&)> change;
    const char* result;
  };
  // The bounds differ in strictness. Minimum and maximum SOC must not be equal, so raising the
  // minimum to 90 fails against a maximum of 90. A charge of 95 lies inside 0..=100 but above that
  // maximum, so it gets the later message, while 100.5 gets the general one.
  const Case cases[] = {
      {[](B&) {}, "OK"},
      {[](B& b) { b.wear_cost = kNaN; }, "battery state values must be finite"},
      {[](B& b) { b.state_of_charge_pct = 100.5f; }, "state_of_charge_pct must be in 0..=100"},
      {[](B& b) { b.capacity_kwh = 0.0f; }, "capacity_kwh must be positive"},
      {[](B& b) { b.max_charge_watts = -1.0f; }, "max_charge_watts must be positive"},
      {[](B& b) { b.max_discharge_watts = 0.0f; }, "max_discharge_watts must be positive"},
      {[](B& b) { b.min_soc_pct = 90.0f; }, "battery min/max SOC bounds must satisfy 0 <= min < max <= 100"},
      {[](B& b) { b.max_soc_pct = 101.0f; }, "battery min/max SOC bounds must satisfy 0 <= min < max <= 100"},
      {[](B& b) { b.state_of_charge_pct = 95.0f; }, "battery initial SOC must be within min/max bounds"},
      {[](B& b) { b.terminal_soc_pct = 5.0f; }, "battery terminal SOC must be within min/max bounds"},
      {[](B& b) {
         // An efficiency of exactly 1 is the upper limit and passes; 1.01 does not, and neither
         // does 0.
         b.charge_efficiency = 1.0f;
         b.discharge_efficiency = 1.0f;
       },
       "OK"},
      {[](B& b) { b.charge_efficiency = 0.0f; }, "battery charge/discharge efficiency must be in 0 < efficiency <= 1"},
      {[](B& b) { b.discharge_efficiency = 1.01f; },
       "battery charge/discharge efficiency must be in 0 < efficiency <= 1"},
      {[](B& b) { b.max_ramp_watts = 0.0f; }, "battery max_ramp_watts must be positive"},
      {[](B& b) { b.wear_cost = -0.01f; }, "battery wear cost must be non-negative"},
  };
  for (const auto& c : cases) {
    // A new battery for each row keeps one row's change from reaching the next.
    B b = battery();
    c.change(b);
    EXPECT_EQ(status(b.validate()), c.result);
  }
}

TEST(DevicePlanningState, Validate) {
  using D = DevicePlanningState;
  using C = DeviceCapability;
  struct Case {
    std::function<void(D&)> change;
    const char* result;
  };
  // Negative zero passes for minimum power and required energy, because -0.0 is not less than 0.
  // The last row shows that the observed command goes through the same capability check as a
  // planned one.
  const Case cases[] = {
      {[](D&) {}, "OK"},
      {[](D& d) { d.target_power_watts = kInf; }, "target_power_watts must be finite"},
      {[](D& d) { d.target_power_watts = 2001.0f; }, "target_power_watts must be within rated power"},
      {[](D& d) { d.target_power_watts = -1.0f; }, "target_power_watts must be within rated power"},
      {[](D& d) {
         // The target drops to 0 as well; otherwise 2000 W would exceed the new rating and break a
         // second rule.
         d.rated_power_watts = 0;
         d.target_power_watts = 0.0f;
       },
       "rated_power_watts must be > 0"},
      {[](D& d) {
         d.temperature_limits = quenvor_types::thermal::ClosedRange{kNaN, 30.0f};
       },
       "min must be finite, got NaN"},
      {[](D& d) {
         // Equal ends are refused: a closed range needs a minimum strictly below its maximum.
         d.temperature_limits = quenvor_types::thermal::ClosedRange{30.0f, 30.0f};
       },
       "closed range min must be smaller than max"},
      {[](D& d) {
         // Both the heating rate and the source efficiency are broken, and the comfort fault is
         // reported. The next row breaks the efficiency alone to reach its own message.
         d = thermal_device(4);
         d.thermal->comfort.heating_rate_c_per_hour = 0.0f;
         d.thermal->source.efficiency = 0.0f;
       },
       "device thermal profile invalid: heating_rate_c_per_hour must be > 0"},
      {[](D& d) {
         d = thermal_device(4);
         d.thermal->source.efficiency = 0.0f;
       },
       "device thermal profile invalid: constant efficiency must be > 0"},
      {[](D& d) { d.observed.watts = -0.1f; }, "device safe state invalid: watts must be >= 0"},
      {[](D& d) { d.capabilities.clear(); }, "device capabilities must not be empty"},
      {[](D& d) {
         // Exactly one of the two power controls must be present. Having both is refused, and so
         // is a setpoint capability with neither.
         d.capabilities = {C::OnOff, C::PowerWatts};
       },
       "device must expose exactly one schedulable OnOff or PowerWatts capability"},
      {[](D& d) { d.capabilities = {C::TemperatureSetpointCelsius}; },
       "device must expose exactly one schedulable OnOff or PowerWatts capability"},
      {[](D& d) {
         // A setpoint capability may accompany OnOff, and the device is valid without temperature
         // limits. Limits are demanded only when a setpoint command is checked.
         d.capabilities = {C::TemperatureSetpointCelsius, C::OnOff};
       },
       "OK"},
      {[](D& d) { d.minimum_power_watts = -0.0f; }, "OK"},
      {[](D& d) { d.minimum_power_watts = 2000.5f; }, "minimum_power_watts must be finite and within rated power"},
      {[](D& d) { d.minimum_power_watts = kNaN; }, "minimum_power_watts must be finite and within rated power"},
      {[](D& d) { d.required_energy_kwh = -1.0f; }, "required_energy_kwh must be finite and non-negative"},
      {[](D& d) { d.required_energy_kwh = -0.0f; }, "OK"},
      {[](D& d) { d.startup_penalty_czk = kInf; }, "startup_penalty_czk must be finite and non-negative"},
      {[](D& d) { d.max_continuous_on_slots = 0; }, "max_continuous_on_slots must be positive"},
      {[](D& d) { d.observed.command = LoadCommand::power_watts(100); },
       "command PowerWatts { watts: 100 } requires capability PowerWatts"},
  };
  for (const auto& c : cases) {
    D d = on_off_device();
    c.change(d);
    EXPECT_EQ(status(d.validate()), c.result);
  }
}

TEST(DevicePlanningState, ValidateCommand) {
  DevicePlanningState d = on_off_device();
  // Without OnOff in the list, the `on` command has no capability to match.
  d.capabilities = {DeviceCapability::PowerWatts, DeviceCapability::TemperatureSetpointCelsius};
  struct Case {
    LoadCommand command;
    const char* result;
  };
  // Rated power is an inclusive limit: 2000 W passes and 2001 W fails. The NaN setpoint is
  // reported as not finite even though the limits are missing too, so finiteness is tested before
  // limits.
  const Case without_limits[] = {
      {LoadCommand::on(), "command On requires capability OnOff"},
      {LoadCommand::power_watts(2000), "OK"},
      {LoadCommand::power_watts(2001), "command power 2001 W exceeds rated power 2000 W"},
      {LoadCommand::temperature_setpoint_celsius(kNaN), "temperature setpoint must be finite"},
      {LoadCommand::temperature_setpoint_celsius(21.0f), "temperature command requires device limits"},
  };
  for (const auto& c : without_limits) EXPECT_EQ(status(d.validate_command(c.command)), c.result);
  // Same device, now with limits. Both ends belong to the range: 18 and 24 pass, while 17.99 and
  // 24.01 fail.
  d.temperature_limits = quenvor_types::thermal::ClosedRange{18.0f, 24.0f};
  const Case with_limits[] = {
      {LoadCommand::temperature_setpoint_celsius(18.0f), "OK"},
      {LoadCommand::temperature_setpoint_celsius(24.0f), "OK"},
      {LoadCommand::temperature_setpoint_celsius(24.01f), "temperature command is outside device limits"},
      {LoadCommand::temperature_setpoint_celsius(17.99f), "temperature command is outside device limits"},
  };
  for (const auto& c : with_limits) EXPECT_EQ(status(d.validate_command(c.command)), c.result);
}

TEST(PlanningSnapshot, Validate) {
  using S = PlanningSnapshot;
  // The rows below capture this key by reference, so it must live until the loop has run them.
  const DeviceId boiler("boiler");
  struct Case {
    std::function<void(S&)> change;
    std::string result;
  };
  const Case cases[] = {
      {[](S&) {}, "OK"},
      {[](S& s) { s.profile_sha256 = std::string(64, 'A'); },
       "profile_sha256 must be a 64-character lowercase SHA-256 hex digest"},
      {[](S& s) { s.profile_sha256 = std::string(63, 'a'); },
       "profile_sha256 must be a 64-character lowercase SHA-256 hex digest"},
      {[](S& s) { s.profile_sha256 = std::string(65, 'a'); },
       "profile_sha256 must be a 64-character lowercase SHA-256 hex digest"},
      {[](S& s) { s.profile_sha256[10] = 'g'; }, "profile_sha256 must be a 64-character lowercase SHA-256 hex digest"},
      {[](S& s) {
         // Both horizon fields are zero; the slot count is reported first.
         s.horizon.slots = 0;
         s.horizon.slot_minutes = 0;
       },
       "slots must be greater than 0"},
      {[](S& s) { s.prices.import_czk_per_kwh.clear(); }, "prices must not be empty"},
      {[](S& s) { s.battery->terminal_soc_pct = 5.0f; }, "battery terminal SOC must be within min/max bounds"},
      {[](S& s) { s.battery.reset(); }, "OK"},
      {[](S& s) {
         // The import limit is checked before the intent, so the bad aggressiveness goes
         // unreported.
         s.max_import_watts = 0;
         s.user_intent.aggressiveness = 0;
       },
       "max_import_watts must be > 0"},
      {[](S& s) { s.max_export_watts = 0; }, "max_export_watts must be > 0"},
      {[](S& s) { s.user_intent.aggressiveness = 0; }, "aggressiveness must be 1–5, got 0"},
      {[](S& s) { s.user_intent.aggressiveness = 6; }, "aggressiveness must be 1–5, got 6"},
      {[](S& s) {
         // Aggressiveness counts only for a goal profile intent. Under save_money even 0 is
         // accepted.
         s.user_intent = UserIntent::save_money();
         s.user_intent.aggressiveness = 0;
       },
       "OK"},
      {[](S& s) { s.prices.import_czk_per_kwh.pop_back(); }, "import tariffs must contain exactly 4 slots"},
      {[](S& s) { s.prices.export_czk_per_kwh = {1.0f}; }, "export tariffs must contain exactly 4 slots"},
      {[](S& s) { s.outdoor_temperature_celsius.push_back(1.0f); }, "forecast vectors must match horizon slot count"},
      {[](S& s) { s.outdoor_temperature_celsius[0] = kNaN; }, "snapshot forecast vectors must be finite"},
      {[](S& s) {
         // Load is negative too, but only PV has a lower limit of zero. The next row proves it by
         // keeping the negative load and passing.
         s.pv_forecast_watts[3] = -1.0f;
         s.load_forecast_watts[0] = -5.0f;
       },
       "snapshot PV forecast must be non-negative"},
      {[](S& s) {
         s.load_forecast_watts[0] = -5.0f;
         s.outdoor_temperature_celsius[0] = -20.0f;
       },
       "OK"},
      {[&](S& s) {
         s.devices[boiler].rated_power_watts = 0;
         s.devices[boiler].target_power_watts = 0;
       },
       "rated_power_watts must be > 0"},
      {[&](S& s) {
         // An allowed-slot list, once given, must match the horizon: 2 flags do not serve 4 slots.
         s.devices[boiler].allowed_slots = {true, false};
       },
       "device allowed_slots must contain exactly 4 slots"},
      // 4 allowed slots of 15 minutes at 2000 W hold 2.0 kWh.
      {[&](S& s) { s.devices[boiler].required_energy_kwh = 2.0f; }, "OK"},
      {[&](S& s) { s.devices[boiler].required_energy_kwh = 2.01f; },
       "device required energy exceeds its allowed-slot capacity"},
      {[&](S& s) {
         // Only two slots are open: 2 x 0.25 h x 2 kW = 1.0 kWh, so a requirement of exactly 1.0
         // still fits. The next row asks for 1.01 and fails.
         s.devices[boiler].allowed_slots = {true, false, true, false};
         s.devices[boiler].required_energy_kwh = 1.0f;
       },
       "OK"},
      {[&](S& s) {
         s.devices[boiler].allowed_slots = {true, false, true, false};
         s.devices[boiler].required_energy_kwh = 1.01f;
       },
       "device required energy exceeds its allowed-slot capacity"},
      {[&](S& s) { s.devices[boiler] = thermal_device(4); }, "OK"},
      {[&](S& s) {
         // An unknown age is refused under its own message, separate from a reading that is too
         // old.
         s.devices[boiler] = thermal_device(4);
         s.devices[boiler].observed.temperature->freshness = TemperatureFreshness::unknown();
       },
       "thermal device observed temperature freshness is unknown"},
      {[&](S& s) {
         s.devices[boiler] = thermal_device(4);
         // The reading is optional for a plain device but required once a thermal profile is
         // present.
         s.devices[boiler].observed.temperature.reset();
       },
       "thermal device requires a current observed temperature"},
      {[&](S& s) {
         s.devices[boiler] = thermal_device(4);
         // 900 is the last age accepted; the next row adds 1 and becomes stale.
         s.devices[boiler].observed.temperature->freshness = TemperatureFreshness::age(900);
       },
       "OK"},
      {[&](S& s) {
         s.devices[boiler] = thermal_device(4);
         s.devices[boiler].observed.temperature->freshness = TemperatureFreshness::age(901);
       },
       "thermal device observed temperature is stale"},
      {[&](S& s) { s.devices[boiler] = thermal_device(1); }, "OK"},
      {[&](S& s) { s.devices[boiler] = thermal_device(2); },
       "device comfort bounds require one broadcast value or 4 horizon values"},
      // Devices are checked in identifier order.
      {[](S& s) {
         // Uppercase sorts before lowercase in byte order, so "Zz" is checked before "zz" and its
         // slot limit fault is the one reported. The device is rebuilt between the two insertions
         // so that "Zz" does not also inherit the empty capability list.
         auto bad = on_off_device();
         bad.capabilities.clear();
         s.devices[DeviceId("zz")] = bad;
         bad = on_off_device();
         bad.max_continuous_on_slots = 0;
         s.devices[DeviceId("Zz")] = bad;
       },
       "max_continuous_on_slots must be positive"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    S s = snapshot();
    cases[i].change(s);
    // The row number goes into the failure text because the change itself is a function and cannot
    // be printed.
    EXPECT_EQ(status(s.validate()), cases[i].result) << "case " << i;
  }
}

TEST(PlanningSnapshot, Comfort96SlotsNeedsOneOr96Bounds) {
  PlanningSnapshot s = snapshot(96);
  // Two bounds are neither one shared value nor 96 separate ones. The message takes its count from
  // the horizon, so it says 96 here and 4 in the table above.
  s.devices[DeviceId("boiler")] = thermal_device(2);
  EXPECT_EQ(status(s.validate()), "device comfort bounds require one broadcast value or 96 horizon values");
  s.devices[DeviceId("boiler")] = thermal_device(96);
  EXPECT_EQ(status(s.validate()), "OK");
}

// ---------------------------------------------------------------------------------------
// Advisory plan checks

TEST(AdvisoryPlan, ValidateForActivation) {
  using P = AdvisoryPlan;
  struct Case {
    std::function<void(P&)> change;
    std::string result;
  };
  // Rows that break one slot leave the others valid, which shows that the checks look beyond the
  // first entry. An empty site flow list is accepted, but one that is merely too short is not.
  const Case cases[] = {
      {[](P&) {}, "OK"},
      {[](P& p) { p.profile_sha256 = std::string(64, 'F'); },
       "profile_sha256 must be a 64-character lowercase SHA-256 hex digest"},
      {[](P& p) { p.horizon.slot_minutes = 7; }, "slot_minutes must divide an hour"},
      {[](P& p) {
         // The plan is also live and unapproved, yet the intent fault comes first.
         p.user_intent.aggressiveness = 9;
         p.execution_mode = ExecutionMode::Live;
       },
       "aggressiveness must be 1–5, got 9"},
      {[](P& p) {
         // Approval is tested before the slot counts, so the missing modes are not mentioned.
         p.execution_mode = ExecutionMode::Live;
         p.system_modes.clear();
       },
       "live advisory execution requires external approval"},
      {[](P& p) { p.system_modes.pop_back(); }, "system_modes must contain one entry per planning slot"},
      {[](P& p) { p.system_modes[0] = OperationMode::force_charge(100.0f); }, "OK"},
      {[](P& p) { p.system_modes[0] = OperationMode::force_charge(100.5f); },
       "operation mode SOC must be finite and within 0..=100"},
      {[](P& p) { p.system_modes[1] = OperationMode::force_discharge(-1.0f); },
       "operation mode SOC must be finite and within 0..=100"},
      {[](P& p) { p.system_modes[2] = OperationMode::backup_mode(kNaN); },
       "operation mode SOC must be finite and within 0..=100"},
      {[](P& p) {
         // The SOC is tested for the charge, discharge and backup modes in the rows above. Self
         // use ignores it, so even NaN passes.
         OperationMode m = OperationMode::self_use();
         m.soc = kNaN;  // not looked at
         p.system_modes[0] = m;
       },
       "OK"},
      {[](P& p) { p.device_commands[DeviceId("   ")] = {}; }, "advisory device id must be non-empty"},
      {[](P& p) { p.device_commands[DeviceId("boiler")].pop_back(); },
       "device boiler commands must contain one entry per planning slot"},
      {[](P& p) { p.device_commands[DeviceId("boiler")][3] = LoadCommand::temperature_setpoint_celsius(kInf); },
       "temperature setpoint must be finite"},
      {[](P& p) { p.site_flows.clear(); }, "OK"},
      {[](P& p) { p.site_flows.pop_back(); }, "site_flows must contain one entry per planning slot"},
      {[](P& p) { p.site_flows[1].balance_residual_watts = kNaN; }, "advisory site flows must be finite"},
      {[](P& p) { p.site_flows[1].battery_soc_pct = kInf; }, "advisory site flows must be finite"},
      {[](P& p) { p.site_flows[1].future_pv_curtailment_watts = -1.0f; },
       "advisory site flow future PV curtailment must be non-negative"},
      {[](P& p) { p.objective.total_czk = kNaN; }, "advisory objective breakdown must be finite"},
      {[](P& p) { p.device_power_watts[DeviceId("boiler")].push_back(0.0f); },
       "device power must be finite with one value per planning slot"},
      {[](P& p) { p.device_power_watts[DeviceId("boiler")][0] = kInf; },
       "device power must be finite with one value per planning slot"},
      // Not checked here.
      {[](P& p) {
         // One NaN for four slots breaks both length and finiteness, yet passes. Predicted
         // temperatures do not get the check that device power gets.
         p.predicted_temperature_celsius[DeviceId("boiler")] = {kNaN};
         p.revision = 0;
         p.rationale.clear();
       },
       "OK"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    P p = plan();
    cases[i].change(p);
    // Calls `validate()`, which refuses a live plan just as `validate_for_activation(false)` does.
    EXPECT_EQ(status(p.validate()), cases[i].result) << "case " << i;
  }
}

TEST(AdvisoryPlan, LivePlansNeedApproval) {
  AdvisoryPlan p = plan();
  // Approval makes no difference to the default mode. Once the plan is live, the flag alone
  // decides the result.
  EXPECT_EQ(status(p.validate_for_activation(true)), "OK");
  p.execution_mode = ExecutionMode::Live;
  EXPECT_EQ(status(p.validate_for_activation(true)), "OK");
  EXPECT_EQ(status(p.validate_for_activation(false)), "live advisory execution requires external approval");
  EXPECT_EQ(status(p.validate()), "live advisory execution requires external approval");
  // The snapshot variants follow the same rule: the approval flag is passed on, and the short form
  // counts as not approved.
  EXPECT_EQ(status(p.validate_against_for_activation(snapshot(), true)), "OK");
  EXPECT_EQ(status(p.validate_against(snapshot())), "live advisory execution requires external approval");
}

TEST(AdvisoryPlan, ValidateAgainstSnapshot) {
  using P = AdvisoryPlan;
  struct Case {
    std::function<void(P&, PlanningSnapshot&)> change;
    std::string result;
  };
  // The checks run in stages: the snapshot itself, the plan itself, then the comparison of the
  // two. A device in the snapshot needs no commands in the plan, but a command for a device the
  // snapshot lacks is refused.
  const Case cases[] = {
      {[](P&, PlanningSnapshot&) {}, "OK"},
      {[](P& p, PlanningSnapshot& s) {
         // Both sides are broken, and the snapshot's fault wins.
         s.max_export_watts = 0;
         p.profile_sha256 = "x";
       },
       "max_export_watts must be > 0"},
      {[](P& p, PlanningSnapshot&) { p.system_modes.pop_back(); },
       "system_modes must contain one entry per planning slot"},
      {[](P& p, PlanningSnapshot&) { p.profile_sha256 = std::string(64, 'b'); },
       "advisory profile hash does not match planning snapshot"},
      {[](P& p, PlanningSnapshot&) { p.horizon.slot_minutes = 30; },
       "advisory horizon does not match planning snapshot"},
      {[](P& p, PlanningSnapshot&) { p.user_intent = UserIntent::save_money(); },
       "advisory user intent does not match planning snapshot"},
      {[](P& p, PlanningSnapshot&) { p.user_intent.priority = GoalPriority::MaxSelfConsumption; },
       "advisory user intent does not match planning snapshot"},
      {[](P& p, PlanningSnapshot&) {
         // Four commands match the four slots, so the plan passes its own length check and fails
         // only on the unknown name.
         p.device_commands[DeviceId("heater")] = std::vector<LoadCommand>(4, LoadCommand::off());
       },
       "advisory references unknown device heater"},
      {[](P& p, PlanningSnapshot&) { p.device_commands[DeviceId("boiler")][2] = LoadCommand::power_watts(10); },
       "command PowerWatts { watts: 10 } requires capability PowerWatts"},
      {[](P&, PlanningSnapshot& s) { s.devices[DeviceId("heater")] = on_off_device(); }, "OK"},
      {[](P& p, PlanningSnapshot&) { p.site_flows.clear(); }, "OK"},
      // 0.0005 W above the forecast: refused as curtailment, not as PV accounting.
      {[](P& p, PlanningSnapshot& s) {
         s.pv_forecast_watts[1] = 10.0f;
         // Clearing the flow removes the load and export, leaving curtailment as the only figure
         // set.
         p.site_flows[1] = AdvisorySiteFlow{};
         p.site_flows[1].future_pv_curtailment_watts = 10.0005f;
       },
       "advisory site flow future PV curtailment must not exceed snapshot forecast"},
      {[](P& p, PlanningSnapshot&) {
         // Export falls along with PV, so the balance still holds (999 - 500 - 499 = 0). Only the
         // accounting is off: 999 W used plus 0 curtailed does not reach the forecast of 1000.
         p.site_flows[2].pv_used_watts = 999.0f;
         p.site_flows[2].grid_export_watts = 499.0f;
       },
       "advisory site flow PV accounting must match snapshot forecast"},
      {[](P& p, PlanningSnapshot&) {
         // 990 W used plus 10 W curtailed makes up the forecast of 1000, and 990 - 500 - 490 keeps
         // the residual at 0.
         p.site_flows[3].pv_used_watts = 990.0f;
         p.site_flows[3].future_pv_curtailment_watts = 10.0f;
         p.site_flows[3].grid_export_watts = 490.0f;
       },
       "OK"},
      // 0.001 W of unexplained power passes, 0.002 W does not.
      {[](P& p, PlanningSnapshot& s) {
         // The forecast is set to the same value as the PV used, so the accounting check passes
         // and only the balance is tested.
         s.pv_forecast_watts[0] = 0.001f;
         p.site_flows[0] = AdvisorySiteFlow{};
         p.site_flows[0].pv_used_watts = 0.001f;
       },
       "OK"},
      {[](P& p, PlanningSnapshot& s) {
         s.pv_forecast_watts[0] = 0.002f;
         p.site_flows[0] = AdvisorySiteFlow{};
         p.site_flows[0].pv_used_watts = 0.002f;
       },
       "advisory site flow residual must match power components"},
      {[](P& p, PlanningSnapshot&) { p.site_flows[0].balance_residual_watts = 1.0f; },
       "advisory site flow residual must match power components"},
      {[](P& p, PlanningSnapshot&) {
         // The residual is supply minus use: 1000 W of PV plus 1 W of import, less 500 W of load
         // and 500 W of export, leaves 1. The row before claims the same residual without the
         // import and is refused.
         p.site_flows[0].balance_residual_watts = 1.0f;
         p.site_flows[0].grid_import_watts = 1.0f;
       },
       "OK"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Both sides are rebuilt for each row, because a change may touch either one.
    P p = plan();
    PlanningSnapshot s = snapshot();
    cases[i].change(p, s);
    EXPECT_EQ(status(p.validate_against(s)), cases[i].result) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------
// Advisory plan JSON

constexpr const char* kMinimalPlan =
    R"({"profile_sha256":"ab","horizon":{"slots":1,"slot_minutes":15},"execution_mode":"dry_run",)"
    R"("user_intent":{"type":"save_money"},"system_modes":[{"type":"SelfUse"}],"device_commands":{"b":[{"type":"on"}]}})";

// The text holds only the fields a plan object must have. Its two-character hash would fail
// validation, yet it reads, so reading does not run the plan checks. Fields left out take defaults
// and are all written back, with null for missing times.
TEST(AdvisoryPlanJson, DefaultsAndWrittenForm) {
  auto p = json::from_str<AdvisoryPlan>(kMinimalPlan);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->revision, 0u);
  EXPECT_TRUE(p->rationale.empty());
  EXPECT_EQ(p->objective, planning::ObjectiveBreakdown{});
  EXPECT_FALSE(p->created_at);
  EXPECT_EQ(
      json::to_string(*p),
      R"({"profile_sha256":"ab","horizon":{"slots":1,"slot_minutes":15},"execution_mode":"dry_run",)"
      R"("user_intent":{"type":"save_money"},"system_modes":[{"type":"SelfUse"}],"device_commands":{"b":[{"type":"on"}]},)"
      R"("site_flows":[],"revision":0,"device_power_watts":{},"predicted_temperature_celsius":{},"rationale":"","source":"",)"
      R"("created_at":null,"expires_at":null,"objective":{"import_cost_czk":0.0,"export_revenue_czk":0.0,"battery_wear_czk":0.0,)"
      R"("startup_cost_czk":0.0,"comfort_penalty_czk":0.0,"self_use_penalty_czk":0.0,"pv_curtailment_penalty_czk":0.0,)"
      R"("reserve_value_czk":0.0,"total_czk":0.0}})");
}

TEST(AdvisoryPlanJson, RoundTripOfAFullPlan) {
  AdvisoryPlan p = plan(2);
  p.execution_mode = ExecutionMode::Live;
  p.user_intent = UserIntent::apply_goal_profile(2, GoalPriority::MaxBackupReserve, ExportPolicy::limit_to(3000));
  p.system_modes[1] = OperationMode::force_charge(80.5f);
  // An inner space is allowed in a device id. "a b" sorts before "boiler", which is the order
  // expected in the written map.
  p.device_commands[DeviceId("a b")] = {LoadCommand::power_watts(1500),
                                        LoadCommand::temperature_setpoint_celsius(21.5f)};
  p.site_flows[0].battery_soc_pct = 55.5f;
  // Three temperatures for two slots: neither writing nor reading compares the lengths.
  p.predicted_temperature_celsius[DeviceId("a b")] = {20.0f, 20.5f, 21.0f};
  p.created_at = *quenvor_base::time::parse_rfc3339("2026-03-01T12:00:00Z");
  p.expires_at = *quenvor_base::time::parse_rfc3339("2026-03-02T00:00:00.250Z");
  p.objective.total_czk = -12.25f;
  // JSON has no NaN, so this value cannot survive a round trip. It is replaced before the text is
  // read back, also because NaN never equals itself and would spoil the final comparison.
  p.objective.import_cost_czk = kNaN;  // written as null
  const std::string text = json::to_string(p);
  EXPECT_NE(
      text.find(
          R"("device_commands":{"a b":[{"type":"power_watts","watts":1500},{"type":"temperature_setpoint_celsius","celsius":21.5}],"boiler":)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("created_at":"2026-03-01T12:00:00Z","expires_at":"2026-03-02T00:00:00.250Z")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("objective":{"import_cost_czk":null,)"), std::string::npos) << text;
  // Slot 0 has a SOC and slot 1 has none, so both the number and the null form must appear.
  EXPECT_NE(text.find(R"("battery_soc_pct":55.5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("battery_soc_pct":null,)"), std::string::npos) << text;

  p.objective.import_cost_czk = 1.5f;
  auto back = json::from_str<AdvisoryPlan>(json::to_string(p));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, p);
}

TEST(AdvisoryPlanJson, ReadingRules) {
  // Also covers alternative spellings: the horizon as an array and the live mode as an object with
  // one key holding null.
  const std::string head =
      R"({"profile_sha256":"ab","horizon":[1,15],"execution_mode":{"live":null},"user_intent":{"type":"save_money"},)";
  struct Case {
    std::string input;
    const char* expected;
  };  // nullptr: reads
  // Arrays may stop early, but only after the six required fields: five elements are refused,
  // while six read and leave the rest at defaults. Blank device ids and malformed times fail
  // during reading, whereas an empty mode list for a one-slot horizon is left to validation.
  const Case cases[] = {
      // Without "system_modes" the reader names it.
      {R"({"profile_sha256":"ab","horizon":[1,15],"execution_mode":"dry_run","user_intent":{"type":"save_money"},"device_commands":{}})",
       "error: missing field `system_modes` at line 1 column 124"},
      {R"({"profile_sha256":"ab","horizon":[1,15],"execution_mode":"paper","user_intent":{"type":"save_money"},"device_commands":{}})",
       "error: unknown variant `paper`, expected `dry_run` or `live` at line 1 column 64"},
      {R"({"profile_sha256":"ab","profile_sha256":"ab"})",
       "error: duplicate field `profile_sha256` at line 1 column 39"},
      {R"(["ab",[1,15],"dry_run",{"type":"save_money"},[]])",
       "error: invalid length 5, expected struct AdvisoryPlan with 15 elements at line 1 column 48"},
      {R"(["ab",[1,15],"dry_run",{"type":"save_money"},[],{}])", nullptr},
      {head + R"("system_modes":[],"device_commands":{"  ":[]}})",
       "error: device id must be non-empty at line 1 column 148"},
      {head + R"("system_modes":[],"device_commands":{},"created_at":"yesterday"})",
       "error: input contains invalid characters at line 1 column 170"},
      {head + R"("system_modes":[],"device_commands":{},"created_at":null,"revision":1})", nullptr},
      {head + R"("system_modes":[],"device_commands":{},"site_flows":[{"grid_import_watts":1}]})",
       "error: missing field `grid_export_watts` at line 1 column 183"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<AdvisoryPlan>(c.input);
    if (c.expected == nullptr) {
      // The streamed text is evaluated only if the expectation fails, so `error()` is not called
      // on a successful read.
      EXPECT_TRUE(r) << c.input << ": " << r.error().to_string();
    } else {
      // Ends the test if the input reads after all, because the next line needs an error to
      // compare.
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ("error: " + r.error().to_string(), c.expected) << c.input;
    }
  }
}

TEST(AdvisoryPlanJson, SiteFlowAndObjective) {
  // The second row omits `battery_soc_pct` as well, but only `pv_used_watts` is reported: a
  // missing SOC reads as null. The nine-element array lacks the last field, the curtailment, which
  // becomes 0.0.
  const quenvor_types::testing::Case cases[] = {
      {R"({"grid_import_watts":1,"grid_export_watts":2,"battery_charge_watts":3,"battery_discharge_watts":4,"battery_soc_pct":null,)"
       R"("base_load_watts":5,"pv_used_watts":6,"flexible_load_watts":7,"balance_residual_watts":8})",
       R"({"grid_import_watts":1.0,"grid_export_watts":2.0,"battery_charge_watts":3.0,"battery_discharge_watts":4.0,"battery_soc_pct":null,)"
       R"("base_load_watts":5.0,"pv_used_watts":6.0,"flexible_load_watts":7.0,"balance_residual_watts":8.0,"future_pv_curtailment_watts":0.0})"},
      {R"({"grid_import_watts":1,"grid_export_watts":2,"battery_charge_watts":3,"battery_discharge_watts":4,)"
       R"("base_load_watts":5,"flexible_load_watts":7,"balance_residual_watts":8})",
       "error: missing field `pv_used_watts` at line 1 column 169"},
      {R"([1,2,3,4,50.5,5,6,7,8])",
       R"({"grid_import_watts":1.0,"grid_export_watts":2.0,"battery_charge_watts":3.0,"battery_discharge_watts":4.0,"battery_soc_pct":50.5,)"
       R"("base_load_watts":5.0,"pv_used_watts":6.0,"flexible_load_watts":7.0,"balance_residual_watts":8.0,"future_pv_curtailment_watts":0.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode<AdvisorySiteFlow>(c.input), c.expected) << c.input;
  // No field of the objective is required. The eight absent ones become 0.0, and the unknown key
  // is dropped.
  EXPECT_EQ(
      decode<planning::ObjectiveBreakdown>(R"({"total_czk":-1.5,"other":1})"),
      R"({"import_cost_czk":0.0,"export_revenue_czk":0.0,"battery_wear_czk":0.0,"startup_cost_czk":0.0,)"
      R"("comfort_penalty_czk":0.0,"self_use_penalty_czk":0.0,"pv_curtailment_penalty_czk":0.0,"reserve_value_czk":0.0,"total_czk":-1.5})");
}

}  // namespace
