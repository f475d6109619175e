// Sample planning days shared by the planner benchmark and the planner tests: 144 slots of
// 15 minutes (36 hours) of a site with a battery and PV, the devices the families add (an
// on/off water heater, an EV charger, an on/off heat pump with a thermal model), the worker's
// own one-day request, and days drawn from a seed. Pure functions; thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "quenvor_types/planning.hpp"

namespace sample_days {

namespace planning = quenvor_types::planning;
namespace device = quenvor_types::device;
namespace thermal = quenvor_types::thermal;
using UserIntent = quenvor_types::goal_profile::UserIntent;

inline constexpr std::size_t kSlots = 144;
inline constexpr std::uint16_t kSlotMinutes = 15;

inline double hour_of(std::size_t k) { return std::fmod(static_cast<double>(k) * kSlotMinutes / 60.0, 24.0); }
inline bool between(double t, double from, double to) { return t >= from && t < to; }

// Spot-like import prices (CZK/kWh): cheap nights, a midday dip, morning and evening peaks.
// `variant` shifts the curve, as the next day's prices would.
inline std::vector<float> import_prices(int variant) {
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

inline planning::PlanningSnapshot site(int price_variant, const UserIntent& intent) {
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
    s.outdoor_temperature_celsius.push_back(
        static_cast<float>(3.0 + 4.0 * std::sin(2.0 * std::numbers::pi * (t - 9.0) / 24.0)));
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
  s.user_intent = intent;
  return s;
}

// A 2 kW on/off water heater that must take 6 kWh, runs at most 2 h at a time, at least 30 min
// per start and rests at least 30 min.
inline planning::DevicePlanningState water_heater() {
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
inline planning::DevicePlanningState ev_charger() {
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
inline planning::DevicePlanningState heat_pump() {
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
  t.source = thermal::ThermalSource::make_piecewise_cop(
      {{-20.0f, 1.8f}, {-10.0f, 2.2f}, {0.0f, 3.0f}, {10.0f, 4.0f}, {25.0f, 5.0f}}, {-20.0f, 25.0f});
  d.thermal = t;
  return d;
}

// The forward-plan job's snapshot of one local day, as the planning bridge builds it: hourly
// prices over the quarter-hours and no export prices (export is paid at the import price); a
// battery as the runtime configuration's defaults give it with capacity 5 kWh and 2.5 kW
// (50 % without telemetry, 0 % floor, lossy, free to cycle); the default grid limits.
inline planning::PlanningSnapshot worker_day(int variant, const UserIntent& intent) {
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
  s.user_intent = intent;
  return s;
}

// Generated days

enum class Tariff { Flat, NegativeMidday, Spot };

inline const char* tariff_name(Tariff t) {
  switch (t) {
    case Tariff::Flat: return "flat";
    case Tariff::NegativeMidday: return "negative midday";
    case Tariff::Spot: return "spot-like";
  }
  return "?";
}

// Day `index` of family `family` ('a', 'b' or 'c') drawn from `seed`, planned for `intent`.
inline planning::PlanningSnapshot generated_day(char family, std::uint64_t seed, int index, const UserIntent& intent,
                                                Tariff& tariff) {
  std::mt19937_64 rng(seed * 1'000'003ULL + static_cast<std::uint64_t>(index) * 7919ULL +
                      static_cast<unsigned char>(family));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  tariff = static_cast<Tariff>(index % 3);
  auto s = site(0, intent);
  const double level = 1.5 + 3.5 * unit(rng);
  const double pv_scale = 0.2 + 1.0 * unit(rng);
  const double load_scale = 0.6 + 0.8 * unit(rng);
  const double outdoor = -8.0 + 18.0 * unit(rng);
  const double phase = 6.28 * unit(rng);
  const bool export_prices = unit(rng) < 0.5;
  s.prices.export_czk_per_kwh.clear();
  for (std::size_t k = 0; k < kSlots; ++k) {
    const double t = hour_of(k);
    double price = level;
    if (tariff != Tariff::Flat) {
      price += 0.3 * std::sin(static_cast<double>(k) * 0.9 + phase);
      if (between(t, 0, 5)) price -= 0.3 * level;
      if (between(t, 7, 9)) price += 0.4 * level;
      if (between(t, 17, 21)) price += 0.7 * level;
      if (between(t, 11, 15)) price = tariff == Tariff::NegativeMidday ? -0.2 - 1.5 * unit(rng) : price - 0.4 * level;
    }
    s.prices.import_czk_per_kwh[k] = static_cast<float>(price);
    if (export_prices) s.prices.export_czk_per_kwh.push_back(static_cast<float>(price - 0.5));
    s.pv_forecast_watts[k] =
        static_cast<float>(std::round(s.pv_forecast_watts[k] * pv_scale * (0.85 + 0.3 * unit(rng))));
    s.load_forecast_watts[k] = static_cast<float>(s.load_forecast_watts[k] * load_scale);
    s.outdoor_temperature_celsius[k] =
        static_cast<float>(outdoor + 4.0 * std::sin(2.0 * std::numbers::pi * (t - 9.0) / 24.0));
  }
  s.battery->state_of_charge_pct = static_cast<float>(15.0 + 70.0 * unit(rng));
  if (family >= 'b') {
    s.devices.emplace(device::DeviceId("boiler"), water_heater());
    s.devices.emplace(device::DeviceId("ev"), ev_charger());
  }
  if (family >= 'c') {
    auto hp = heat_pump();
    hp.observed.temperature->celsius = static_cast<float>(20.7 + 2.0 * unit(rng));
    s.devices.emplace(device::DeviceId("heat_pump"), hp);
  }
  return s;
}

}  // namespace sample_days
