/*
 * Checks planning snapshots and advisory plans, and describes the plan records for JSON. Each
 * check stops at its first fault and returns the text, so the order decides which message is seen
 * and lets later steps rely on earlier ones. A snapshot is checked for its general values first,
 * then for series and devices measured against the horizon's slot count. A plan is checked by
 * itself and then against its snapshot, whose device states judge the plan's commands.
 */
#include "quenvor_types/planning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "quenvor_base/json_time.hpp"

namespace quenvor_types::planning {

namespace json = quenvor_base::json;
using device::DeviceCapability;
using device::LoadCommand;
using goal_profile::UserIntent;
using quenvor_base::fail;

namespace {

bool finite(float v) { return std::isfinite(v); }

// True for an empty range, so a caller that needs values has to test for emptiness itself.
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Uppercase digits are refused. The plan check compares hashes as plain text, so one digest
// written in two cases would not match.
bool is_lower_hex_sha256(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Check check_profile_hash(const std::string& hash) {
  if (!is_lower_hex_sha256(hash)) return fail("profile_sha256 must be a 64-character lowercase SHA-256 hex digest");
  return {};
}

// Only ApplyGoalProfile is held to the range, both ends included; for other kinds the number is
// ignored.
Check check_aggressiveness(const UserIntent& intent) {
  if (intent.kind == UserIntent::Kind::ApplyGoalProfile && (intent.aggressiveness < 1 || intent.aggressiveness > 5)) {
    return fail(fmt::format("aggressiveness must be 1–5, got {}", static_cast<unsigned>(intent.aggressiveness)));
  }
  return {};
}

// Finite and not below zero; -0 passes.
bool finite_non_negative(float v) { return std::isfinite(v) && !(v < 0.0f); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Snapshot records

Check PlanningHorizon::validate() const {
  // The zero test has to come before the remainder, which is undefined for a divisor of 0. 15, 30
  // and 60 pass and 45 leaves 15. A value above 60 leaves 60, so no separate upper limit is
  // needed.
  if (slots == 0) return fail("slots must be greater than 0");
  if (slot_minutes == 0) return fail("slot_minutes must be greater than 0");
  if (60 % slot_minutes != 0) return fail("slot_minutes must divide an hour");
  return {};
}

// Export prices may be missing, since the finite test passes an empty series. Lengths are not
// compared here because the horizon is unknown; import_tariffs and export_tariffs do that.
Check PriceForecast::validate() const {
  if (import_czk_per_kwh.empty()) return fail("prices must not be empty");
  if (!all_finite(import_czk_per_kwh)) return fail("all prices must be finite");
  if (!all_finite(export_czk_per_kwh)) return fail("all export prices must be finite");
  return {};
}

// Runs validate on each call, then insists on exactly `slots` values. The span views this object's
// vector, so it must not outlive the object or a change to that vector.
quenvor_base::Result<std::span<const float>> PriceForecast::import_tariffs(std::uint64_t slots) const {
  if (auto r = validate(); !r) return std::unexpected(std::move(r.error()));
  if (import_czk_per_kwh.size() != slots)
    return fail(fmt::format("import tariffs must contain exactly {} slots", slots));
  return std::span<const float>(import_czk_per_kwh);
}

quenvor_base::Result<std::span<const float>> PriceForecast::export_tariffs(std::uint64_t slots) const {
  if (auto r = validate(); !r) return std::unexpected(std::move(r.error()));
  // With no export prices the import series is returned in their place, so a wrong length is then
  // reported as an import fault.
  if (export_czk_per_kwh.empty()) return import_tariffs(slots);
  if (export_czk_per_kwh.size() != slots)
    return fail(fmt::format("export tariffs must contain exactly {} slots", slots));
  return std::span<const float>(export_czk_per_kwh);
}

Check BatteryPlanningState::validate() const {
  const float values[] = {state_of_charge_pct,  capacity_kwh,   max_charge_watts, max_discharge_watts,
                          min_soc_pct,          max_soc_pct,    terminal_soc_pct, charge_efficiency,
                          discharge_efficiency, max_ramp_watts, wear_cost};
  // Has to come first: NaN makes both `< 0` and `> 100` false and would slip through the range
  // tests below.
  if (!all_finite(values)) return fail("battery state values must be finite");
  if (state_of_charge_pct < 0.0f || state_of_charge_pct > 100.0f) return fail("state_of_charge_pct must be in 0..=100");
  if (capacity_kwh <= 0.0f) return fail("capacity_kwh must be positive");
  if (max_charge_watts <= 0.0f) return fail("max_charge_watts must be positive");
  if (max_discharge_watts <= 0.0f) return fail("max_discharge_watts must be positive");
  // Min and max must differ: 10 to 90 passes, 50 to 50 fails.
  if (!(0.0f <= min_soc_pct && min_soc_pct < max_soc_pct && max_soc_pct <= 100.0f)) {
    return fail("battery min/max SOC bounds must satisfy 0 <= min < max <= 100");
  }
  // The bounds themselves are allowed, here and for the terminal value.
  if (state_of_charge_pct < min_soc_pct || state_of_charge_pct > max_soc_pct) {
    return fail("battery initial SOC must be within min/max bounds");
  }
  if (terminal_soc_pct < min_soc_pct || terminal_soc_pct > max_soc_pct) {
    return fail("battery terminal SOC must be within min/max bounds");
  }
  // Efficiency is a fraction, not a percentage: 0.95 passes, 95 and 0 fail.
  auto efficiency_ok = [](float e) { return e > 0.0f && e <= 1.0f; };
  if (!efficiency_ok(charge_efficiency) || !efficiency_ok(discharge_efficiency)) {
    return fail("battery charge/discharge efficiency must be in 0 < efficiency <= 1");
  }
  if (max_ramp_watts <= 0.0f) return fail("battery max_ramp_watts must be positive");
  if (wear_cost < 0.0f) return fail("battery wear cost must be non-negative");
  return {};
}

Check DevicePlanningState::validate() const {
  const float rated = static_cast<float>(rated_power_watts);
  // Tested before the range, since NaN would pass both comparisons there.
  if (!finite(target_power_watts)) return fail("target_power_watts must be finite");
  if (target_power_watts < 0.0f || target_power_watts > rated)
    return fail("target_power_watts must be within rated power");
  // Reached with a zero rating only when the target is 0 too; any other target has already failed
  // the range test above.
  if (rated_power_watts == 0) return fail("rated_power_watts must be > 0");
  // Limits are optional. Of several findings only the first is returned, here and for the thermal
  // profile.
  if (temperature_limits) {
    thermal::ThermalFindings findings;
    temperature_limits->validate(findings);
    if (!findings.empty()) return fail(findings.front().message);
  }
  if (thermal) {
    thermal::ThermalFindings findings;
    thermal->comfort.validate(findings);
    thermal->source.validate(findings);
    if (!findings.empty()) return fail("device thermal profile invalid: " + findings.front().message);
  }
  if (auto r = observed.validate(); !r) return fail("device safe state invalid: " + r.error().to_string());
  if (capabilities.empty()) return fail("device capabilities must not be empty");
  const auto has = [&](DeviceCapability c) {
    return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
  };
  // Comparing the two answers refuses both cases at once: neither capability present, or both.
  // Other capabilities don't matter here.
  if (has(DeviceCapability::OnOff) == has(DeviceCapability::PowerWatts)) {
    return fail("device must expose exactly one schedulable OnOff or PowerWatts capability");
  }
  if (!finite_non_negative(minimum_power_watts) || minimum_power_watts > rated) {
    return fail("minimum_power_watts must be finite and within rated power");
  }
  // Has no upper limit here. Whether the energy fits depends on the horizon, so
  // PlanningSnapshot::validate compares it with the slot capacity.
  if (required_energy_kwh && !finite_non_negative(*required_energy_kwh)) {
    return fail("required_energy_kwh must be finite and non-negative");
  }
  if (!finite_non_negative(startup_penalty_czk)) return fail("startup_penalty_czk must be finite and non-negative");
  // An absent value passes; only a given 0 is refused.
  if (max_continuous_on_slots && *max_continuous_on_slots == 0) return fail("max_continuous_on_slots must be positive");
  // Comes last because it relies on the capabilities, rating and temperature limits checked above.
  // Plan commands later go through the same test.
  return validate_command(observed.command);
}

// Judges one command by this device's capabilities, rating and limits. It serves both the observed
// command and each command a plan holds for the device.
Check DevicePlanningState::validate_command(const LoadCommand& command) const {
  if (auto r = command.validate_against_capabilities(capabilities); !r) return fail(r.error().to_string());
  if (command.kind == LoadCommand::Kind::PowerWatts && command.watts > rated_power_watts) {
    return fail(fmt::format("command power {} W exceeds rated power {} W", command.watts, rated_power_watts));
  }
  if (command.kind == LoadCommand::Kind::TemperatureSetpointCelsius) {
    // The limits are optional, so this test must come before they are read below.
    if (!temperature_limits) return fail("temperature command requires device limits");
    const float c = command.celsius;
    // NaN needs its own test because it compares false with both limits. The limits themselves are
    // allowed.
    if (std::isnan(c) || c < temperature_limits->min || c > temperature_limits->max) {
      return fail("temperature command is outside device limits");
    }
  }
  return {};
}

// The horizon is checked early because the lengths, the energy capacity and the comfort bounds
// further down are all measured against its slot count. The battery is optional and skipped when
// absent.
Check PlanningSnapshot::validate() const {
  if (auto r = check_profile_hash(profile_sha256); !r) return r;
  if (auto r = horizon.validate(); !r) return r;
  if (auto r = prices.validate(); !r) return r;
  if (battery) {
    if (auto r = battery->validate(); !r) return r;
  }
  if (max_import_watts == 0) return fail("max_import_watts must be > 0");
  if (max_export_watts == 0) return fail("max_export_watts must be > 0");
  if (auto r = check_aggressiveness(user_intent); !r) return r;
  const std::uint64_t n = horizon.slots;
  // prices.validate above could not know the slot count. These two calls compare the lengths with
  // it, and the returned spans are dropped.
  if (auto r = prices.import_tariffs(n); !r) return std::unexpected(std::move(r.error()));
  if (auto r = prices.export_tariffs(n); !r) return std::unexpected(std::move(r.error()));
  const std::vector<float>* series[] = {&load_forecast_watts, &pv_forecast_watts, &outdoor_temperature_celsius};
  for (const auto* s : series) {
    // All three lengths are tested before any value, so a wrong length in the last series is
    // reported ahead of a NaN in the first.
    if (s->size() != n) return fail("forecast vectors must match horizon slot count");
  }
  for (const auto* s : series) {
    if (!all_finite(*s)) return fail("snapshot forecast vectors must be finite");
  }
  // Only the PV series must not be negative; outdoor temperature and load are merely finite. NaN
  // can't slip through here, as the loop above has refused it.
  if (std::any_of(pv_forecast_watts.begin(), pv_forecast_watts.end(), [](float v) { return v < 0.0f; })) {
    return fail("snapshot PV forecast must be non-negative");
  }
  for (const auto& [id, dev] : devices) {
    if (auto r = dev.validate(); !r) return r;
    // An empty list is accepted and counts as every slot being allowed, as the capacity sum below
    // shows.
    if (!dev.allowed_slots.empty() && dev.allowed_slots.size() != n) {
      return fail(fmt::format("device allowed_slots must contain exactly {} slots", n));
    }
    if (dev.required_energy_kwh) {
      const std::uint64_t allowed =
          dev.allowed_slots.empty()
              ? n
              : static_cast<std::uint64_t>(std::count(dev.allowed_slots.begin(), dev.allowed_slots.end(), true));
      // Most energy the device can take, in kWh: allowed slots times minutes over 60 gives hours,
      // times watts over 1000. Eight allowed slots of 15 minutes at 2000 W give 2 h times 2 kW, or
      // 4 kWh.
      const float capacity = static_cast<float>(allowed) * static_cast<float>(horizon.slot_minutes) / 60.0f *
                             static_cast<float>(dev.rated_power_watts) / 1000.0f;
      // A demand equal to the capacity passes; the added term gives a tiny slack for rounding when
      // the capacity is small.
      if (*dev.required_energy_kwh > capacity + FLT_EPSILON) {
        return fail("device required energy exceeds its allowed-slot capacity");
      }
    }
    // Only devices with a thermal profile need a measured temperature; others may come without
    // one.
    if (dev.thermal) {
      const auto& t = dev.observed.temperature;
      if (!t) return fail("thermal device requires a current observed temperature");
      // An unknown freshness is refused whatever age_seconds holds.
      if (t->freshness.kind == device::TemperatureFreshness::Kind::Unknown) {
        return fail("thermal device observed temperature freshness is unknown");
      }
      // Exactly 900 seconds still passes; 901 is stale.
      if (t->freshness.age_seconds > 900) return fail("thermal device observed temperature is stale");
      const std::size_t bounds = dev.thermal->comfort.minimum_celsius.size();
      // Either one value for the whole horizon or one per slot. An empty list fails too, since the
      // horizon check has made n at least 1.
      if (bounds != 1 && bounds != n) {
        return fail(fmt::format("device comfort bounds require one broadcast value or {} horizon values", n));
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Advisory plan checks

Check AdvisoryPlan::validate_for_activation(bool live_execution_approved) const {
  // Looks only at the plan itself. What needs the devices or the forecast is left to
  // validate_against_for_activation.
  if (auto r = check_profile_hash(profile_sha256); !r) return r;
  if (auto r = horizon.validate(); !r) return r;
  if (auto r = check_aggressiveness(user_intent); !r) return r;
  // Approval matters for Live alone; a plan in another execution mode passes with or without it.
  if (execution_mode == config::app::ExecutionMode::Live && !live_execution_approved) {
    return fail("live advisory execution requires external approval");
  }
  const std::uint64_t n = horizon.slots;
  if (system_modes.size() != n) return fail("system_modes must contain one entry per planning slot");
  for (const auto& mode : system_modes) {
    // The value is read only for modes that carry one; 0 and 100 are allowed.
    if (mode.has_soc() && !(std::isfinite(mode.soc) && mode.soc >= 0.0f && mode.soc <= 100.0f)) {
      return fail("operation mode SOC must be finite and within 0..=100");
    }
  }
  for (const auto& [id, commands] : device_commands) {
    if (id.is_blank()) return fail("advisory device id must be non-empty");
    if (commands.size() != n)
      return fail(fmt::format("device {} commands must contain one entry per planning slot", id.as_str()));
    // Only finiteness is tested here. Power, capability and temperature limits belong to the
    // device state in the snapshot, which this method doesn't have.
    for (const auto& c : commands) {
      if (c.kind == LoadCommand::Kind::TemperatureSetpointCelsius && !std::isfinite(c.celsius)) {
        return fail("temperature setpoint must be finite");
      }
    }
  }
  // A plan may leave out the flows altogether, but if it has some, there must be one per slot.
  if (!site_flows.empty() && site_flows.size() != n) return fail("site_flows must contain one entry per planning slot");
  for (const auto& f : site_flows) {
    const float powers[] = {f.grid_import_watts,       f.grid_export_watts,      f.battery_charge_watts,
                            f.battery_discharge_watts, f.base_load_watts,        f.pv_used_watts,
                            f.flexible_load_watts,     f.balance_residual_watts, f.future_pv_curtailment_watts};
    // The battery charge level is optional and so tested apart from the array; an absent one
    // passes.
    if (!all_finite(powers) || (f.battery_soc_pct && !std::isfinite(*f.battery_soc_pct))) {
      return fail("advisory site flows must be finite");
    }
    if (f.future_pv_curtailment_watts < 0.0f)
      return fail("advisory site flow future PV curtailment must be non-negative");
  }
  const auto& o = objective;
  const float terms[] = {o.import_cost_czk,
                         o.export_revenue_czk,
                         o.battery_wear_czk,
                         o.startup_cost_czk,
                         o.comfort_penalty_czk,
                         o.self_use_penalty_czk,
                         o.pv_curtailment_penalty_czk,
                         o.reserve_value_czk,
                         o.total_czk};
  if (!all_finite(terms)) return fail("advisory objective breakdown must be finite");
  // An empty map passes, but a device that is listed needs a full series.
  for (const auto& [id, powers] : device_power_watts) {
    if (powers.size() != n || !all_finite(powers)) {
      return fail("device power must be finite with one value per planning slot");
    }
  }
  return {};
}

// Passes no approval, so a plan in Live mode fails here.
Check AdvisoryPlan::validate() const { return validate_for_activation(false); }

Check AdvisoryPlan::validate_against_for_activation(const PlanningSnapshot& snapshot,
                                                    bool live_execution_approved) const {
  // The snapshot goes first because the flow loop below reads its PV series by index; a valid
  // snapshot has one PV value per slot.
  if (auto r = snapshot.validate(); !r) return r;
  if (auto r = validate_for_activation(live_execution_approved); !r) return r;
  if (profile_sha256 != snapshot.profile_sha256) return fail("advisory profile hash does not match planning snapshot");
  // After this the plan and the snapshot have the same slot count. That is what keeps the index in
  // the flow loop within pv_forecast_watts.
  if (horizon.slot_minutes != snapshot.horizon.slot_minutes || horizon.slots != snapshot.horizon.slots) {
    return fail("advisory horizon does not match planning snapshot");
  }
  if (!(user_intent == snapshot.user_intent)) return fail("advisory user intent does not match planning snapshot");
  for (const auto& [id, commands] : device_commands) {
    // Works one way only: each device in the plan must be in the snapshot, but a snapshot device
    // without commands is no error.
    const auto it = snapshot.devices.find(id);
    if (it == snapshot.devices.end()) return fail(fmt::format("advisory references unknown device {}", id.as_str()));
    for (const auto& c : commands) {
      if (auto r = it->second.validate_command(c); !r) return r;
    }
  }
  for (std::size_t i = 0; i < site_flows.size(); ++i) {
    const auto& s = site_flows[i];
    const float forecast = snapshot.pv_forecast_watts[i];
    if (s.future_pv_curtailment_watts > forecast) {
      return fail("advisory site flow future PV curtailment must not exceed snapshot forecast");
    }
    // The forecast must split into used and curtailed power: 3000 W fits 2500 used and 500
    // curtailed. The 0.001 W margin absorbs float rounding. As curtailment can't exceed the
    // forecast, this also keeps used PV from falling more than about that margin below zero.
    if (std::fabs(s.future_pv_curtailment_watts + s.pv_used_watts - forecast) > 0.001f) {
      return fail("advisory site flow PV accounting must match snapshot forecast");
    }
    // Sources minus sinks minus the residual the plan states must come to zero. PV 2000 and import
    // 500 against base load 1000, charging 1200 and flexible load 200 leaves 100, so
    // balance_residual_watts has to be 100. An imbalance of any size passes as long as it is
    // stated.
    const float residual = s.pv_used_watts + s.grid_import_watts + s.battery_discharge_watts - s.base_load_watts -
                           s.grid_export_watts - s.battery_charge_watts - s.flexible_load_watts -
                           s.balance_residual_watts;
    if (std::fabs(residual) > 0.001f) return fail("advisory site flow residual must match power components");
  }
  return {};
}

// Gives no approval, so a Live plan is refused even when it matches its snapshot.
Check AdvisoryPlan::validate_against(const PlanningSnapshot& snapshot) const {
  return validate_against_for_activation(snapshot, false);
}

// ---------------------------------------------------------------------------------------
// JSON

const json::RecordSpec<PlanningHorizon>& json_spec(json::Tag<PlanningHorizon>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the specs below work the same way.
  static const auto spec = json::record<PlanningHorizon>(
      "PlanningHorizon",
      {json::field<&PlanningHorizon::slots>("slots"), json::field<&PlanningHorizon::slot_minutes>("slot_minutes")});
  return spec;
}

const json::RecordSpec<AdvisorySiteFlow>& json_spec(json::Tag<AdvisorySiteFlow>) {
  using F = AdvisorySiteFlow;
  // future_pv_curtailment_watts is the only field given a fallback. Its 0 also meets the
  // non-negative test in validate_for_activation.
  static const auto spec = json::record<F>(
      "AdvisorySiteFlow", {
                              json::field<&F::grid_import_watts>("grid_import_watts"),
                              json::field<&F::grid_export_watts>("grid_export_watts"),
                              json::field<&F::battery_charge_watts>("battery_charge_watts"),
                              json::field<&F::battery_discharge_watts>("battery_discharge_watts"),
                              json::field<&F::battery_soc_pct>("battery_soc_pct"),
                              json::field<&F::base_load_watts>("base_load_watts"),
                              json::field<&F::pv_used_watts>("pv_used_watts"),
                              json::field<&F::flexible_load_watts>("flexible_load_watts"),
                              json::field<&F::balance_residual_watts>("balance_residual_watts"),
                              json::field<&F::future_pv_curtailment_watts>("future_pv_curtailment_watts", 0.0f),
                          });
  return spec;
}

const json::RecordSpec<ObjectiveBreakdown>& json_spec(json::Tag<ObjectiveBreakdown>) {
  using O = ObjectiveBreakdown;
  // Each term has 0 as its fallback, which is finite, so a breakdown made of fallbacks alone
  // passes the plan check.
  static const auto spec = json::record<O>(
      "ObjectiveBreakdown", {
                                json::field<&O::import_cost_czk>("import_cost_czk", 0.0f),
                                json::field<&O::export_revenue_czk>("export_revenue_czk", 0.0f),
                                json::field<&O::battery_wear_czk>("battery_wear_czk", 0.0f),
                                json::field<&O::startup_cost_czk>("startup_cost_czk", 0.0f),
                                json::field<&O::comfort_penalty_czk>("comfort_penalty_czk", 0.0f),
                                json::field<&O::self_use_penalty_czk>("self_use_penalty_czk", 0.0f),
                                json::field<&O::pv_curtailment_penalty_czk>("pv_curtailment_penalty_czk", 0.0f),
                                json::field<&O::reserve_value_czk>("reserve_value_czk", 0.0f),
                                json::field<&O::total_czk>("total_czk", 0.0f),
                            });
  return spec;
}

const json::RecordSpec<AdvisoryPlan>& json_spec(json::Tag<AdvisoryPlan>) {
  using P = AdvisoryPlan;
  using DeviceSeries = std::map<device::DeviceId, std::vector<float>>;
  // The fields without a fallback are the ones the checks can't do without: hash, horizon, mode,
  // intent, system modes and commands. The empty fallbacks for site_flows and device_power_watts
  // are values that validate_for_activation accepts.
  static const auto spec = json::record<P>(
      "AdvisoryPlan",
      {
          json::field<&P::profile_sha256>("profile_sha256"),
          json::field<&P::horizon>("horizon"),
          json::field<&P::execution_mode>("execution_mode"),
          json::field<&P::user_intent>("user_intent"),
          json::field<&P::system_modes>("system_modes"),
          json::field<&P::device_commands>("device_commands"),
          json::field<&P::site_flows>("site_flows", std::vector<AdvisorySiteFlow>{}),
          json::field<&P::revision>("revision", std::uint64_t{0}),
          json::field<&P::device_power_watts>("device_power_watts", DeviceSeries{}),
          json::field<&P::predicted_temperature_celsius>("predicted_temperature_celsius", DeviceSeries{}),
          json::field<&P::rationale>("rationale", std::string{}),
          json::field<&P::source>("source", std::string{}),
          json::field<&P::created_at>("created_at", std::nullopt),
          json::field<&P::expires_at>("expires_at", std::nullopt),
          json::field<&P::objective>("objective", ObjectiveBreakdown{}),
      });
  return spec;
}

}  // namespace quenvor_types::planning
