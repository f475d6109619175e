// Snapshots shared by the planner tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quenvor_test_support.hpp"
#include "quenvor_worker/planner/planner.hpp"

namespace planner_fixtures {

namespace planning = quenvor_types::planning;
namespace device = quenvor_types::device;
namespace thermal = quenvor_types::thermal;

inline const std::string kProfileHash(64, 'a');

// A site without battery or devices: `slots` slots of `slot_minutes`, flat prices and flows.
inline planning::PlanningSnapshot site_snapshot(std::size_t slots, std::uint16_t slot_minutes = 60) {
  planning::PlanningSnapshot s;
  s.profile_sha256 = kProfileHash;
  s.horizon = {slots, slot_minutes};
  s.prices.import_czk_per_kwh.assign(slots, 1.0f);
  s.load_forecast_watts.assign(slots, 0.0f);
  s.pv_forecast_watts.assign(slots, 0.0f);
  s.outdoor_temperature_celsius.assign(slots, 0.0f);
  s.max_import_watts = 10000;
  s.max_export_watts = 10000;
  s.user_intent = quenvor_types::goal_profile::UserIntent::save_money();
  return s;
}

// Four hourly slots, import prices 1, 1, 5, 5 (also the export prices), a 2 kW load and a
// 10 kWh battery at 50 % with 2 kW limits, lossless and free to cycle, that must end at 50 %.
inline planning::PlanningSnapshot battery_snapshot() {
  auto s = site_snapshot(4);
  s.prices.import_czk_per_kwh = {1.0f, 1.0f, 5.0f, 5.0f};
  s.load_forecast_watts.assign(4, 2000.0f);
  planning::BatteryPlanningState b;
  b.state_of_charge_pct = 50.0f;
  b.capacity_kwh = 10.0f;
  b.max_charge_watts = 2000.0f;
  b.max_discharge_watts = 2000.0f;
  b.min_soc_pct = 0.0f;
  b.max_soc_pct = 100.0f;
  b.terminal_soc_pct = 50.0f;
  b.charge_efficiency = 1.0f;
  b.discharge_efficiency = 1.0f;
  b.max_ramp_watts = 10000.0f;
  b.wear_cost = 0.0f;
  s.battery = b;
  return s;
}

// A 2 kW heater (power-controlled, constant efficiency 1) heating a space at 2 °C per hour at
// full power that cools at 0.1 per hour towards 0 °C outside; comfort 20..24 °C, now 20.5 °C.
inline planning::DevicePlanningState heater() {
  planning::DevicePlanningState d;
  d.capabilities = {device::DeviceCapability::PowerWatts};
  d.rated_power_watts = 2000;
  d.observed.command = device::LoadCommand::power_watts(0);
  d.observed.temperature = device::ObservedTemperature{20.5f, device::TemperatureFreshness::age(60)};
  planning::ThermalProfile t;
  t.comfort.heating_rate_c_per_hour = 2.0f;
  t.comfort.cooling_coefficient_per_hour_c = 0.1f;
  t.comfort.thermal_inertia_hours = 1.0f;
  t.comfort.minimum_celsius = {20.0f};
  t.comfort.maximum_celsius = {24.0f};
  t.source = thermal::ThermalSource::make_constant(1.0f);
  d.thermal = t;
  return d;
}

// A 2 kW on/off heat pump over `slots` hourly slots at 1 CZK/kWh: 2 °C per hour, cooling 0.05
// per hour towards the outdoor -2 °C (first three hours of six) or 1 °C, comfort 20..24 °C,
// now 21 °C, at least 2 h on and 2 h off, off for 5 h.
inline planning::PlanningSnapshot heat_pump_hours(std::size_t slots) {
  auto s = site_snapshot(slots);
  for (std::size_t k = 0; k < slots; ++k) s.outdoor_temperature_celsius[k] = k % 6 < 3 ? -2.0f : 1.0f;
  auto d = heater();
  d.capabilities = {device::DeviceCapability::OnOff};
  d.observed.command = device::LoadCommand::off();
  d.observed.temperature = device::ObservedTemperature{21.0f, device::TemperatureFreshness::age(60)};
  d.switching_counts = {2, 2, 5};
  d.thermal->comfort.cooling_coefficient_per_hour_c = 0.05f;
  s.devices.emplace(device::DeviceId("hp"), d);
  return s;
}

// Runs `planner.plan_at` to completion on a private io_context.
inline quenvor_worker::planner::PlanResult await_plan(quenvor_worker::planner::Planner& planner,
                                                      planning::PlanningSnapshot snapshot,
                                                      quenvor_base::time::UtcTime now, std::uint64_t revision) {
  return quenvor_test::run(planner.plan_at(std::move(snapshot), now, revision));
}

}  // namespace planner_fixtures
