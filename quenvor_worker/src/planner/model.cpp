/*
 * Turns a planning snapshot into the canonical optimisation model: data in kW, kWh and hours, an
 * ordered list of column keys and an ordered list of row keys. from_snapshot drives it: it
 * validates, converts units, computes heat-source factors, picks the objective weights, lists
 * columns and then rows, and hashes a text of the structure. The keys only name columns and rows;
 * bounds, costs and coefficients are worked out from the stored data when a stage is formulated.
 * The test for an export weight above 1 decides both the PV-export entries and a mark in the
 * signature text, so the two must stay in step.
 */
#include "quenvor_worker/planner/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "model_detail.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/float_text.hpp"

namespace quenvor_worker::planner::model {

using quenvor_base::float_text::debug_f32;

namespace {

// Writes the exact bit pattern, so 1.0f becomes 3f800000 and two floats that differ only in the
// last bit give different text. Positive and negative zero also differ.
std::string bits(float x) { return fmt::format("{:08x}", std::bit_cast<std::uint32_t>(x)); }

// The separator goes before every value but the first, so an empty list yields "[]" and a single
// value has no comma.
std::string float_list(const std::vector<float>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_f32(values[i]);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Weights and heat-source factors

ObjectiveWeights ObjectiveWeights::for_snapshot(const PlanningSnapshot& snapshot) {
  // The brace lists bind to the weights by position, so reordering the fields of ObjectiveWeights
  // would silently change what each number means.
  const auto& intent = snapshot.user_intent;
  switch (intent.kind) {
    case UserIntent::Kind::ApplyGoalProfile: {
      // Scales the aggressiveness by a fifth: a value of 3 gives a = 0.6, so MaxSavings uses 1.6
      // and 0.9 where SaveMoney has 1 and 1. A value of 0 leaves the base numbers of the priority.
      const double a = static_cast<double>(intent.aggressiveness) / 5.0;
      switch (intent.priority) {
        case GoalPriority::MaxSavings: return {1, 1 + a, 0, 1.5 - a, 0, 1, 10000, 0, 1};
        case GoalPriority::MaxSelfConsumption: return {1, 0, 2 + a, 1, 0.01, 1, 10000, 0, 1};
        case GoalPriority::MaxBackupReserve: return {1, 0.25, 0, 2, 0.05, 1, 10000, 2 + a, 1};
      }
      // A priority that matches no case leaves the outer switch here and gets the default weights
      // at the end, which equal those of SaveMoney.
      break;
    }
    case UserIntent::Kind::SaveMoney: return {1, 1, 0, 1, 0, 1, 10000, 0, 1};
    case UserIntent::Kind::PreserveReserve: return {1, 0.25, 0, 2, 0.05, 1, 10000, 5, 1};
    case UserIntent::Kind::MaximizeSelfUse: return {1, 0, 5, 0.5, 0.01, 1, 10000, 0, 10};
    case UserIntent::Kind::ExportGuardOnly: {
      double max_import = 0.0;
      // Absolute values are taken so that a strongly negative price counts as much as a positive
      // one.
      for (float p : snapshot.prices.import_czk_per_kwh) max_import = std::max(max_import, std::fabs(double{p}));
      // With no export tariff the import prices stand in, so max_export is then the same as
      // max_import.
      const auto& exports = snapshot.prices.export_czk_per_kwh.empty() ? snapshot.prices.import_czk_per_kwh
                                                                       : snapshot.prices.export_czk_per_kwh;
      double max_export = 0.0;
      for (float p : exports) max_export = std::max(max_export, std::fabs(double{p}));
      // g exceeds the scaled largest import price and the largest export price together by 1, so
      // it stays positive even when all prices are zero. With maxima of 6 and 2 it is 6.06 + 2 + 1
      // = 9.06.
      const double g = 1.01 * max_import + max_export + 1.0;
      return {1.01, 1, 0, 1, g, 1, 10000, 0, 1};
    }
  }
  return {1, 1, 0, 1, 0, 1, 10000, 0, 1};
}

// Gives the factor of a heat source at one outdoor temperature, or an error. The finiteness test
// comes before the switch, so even a constant source, which ignores t, fails on a NaN or infinite
// temperature.
quenvor_base::Result<float> thermal_source_factor(const thermal::ThermalSource& source, float t) {
  if (!std::isfinite(t)) return quenvor_base::fail("thermal outdoor temperature must be finite");
  switch (source.kind) {
    case thermal::ThermalSourceKind::Constant: return source.efficiency;
    case thermal::ThermalSourceKind::Carnot: {
      const float s = source.supply.minimum_celsius;
      // Stops before the division when the temperature lift is zero or negative, since that would
      // give an infinite or negative factor.
      if (s - t <= 0.0f) return quenvor_base::fail("Carnot supply temperature must exceed outdoor temperature");
      // Carnot ratio in kelvin times the efficiency factor. A supply of 35 °C, an outdoor
      // temperature of -5 °C and a factor of 0.5 give 308.15 * 0.5 / 40, about 3.85.
      const float factor = (s + 273.15f) * source.efficiency_factor / (s - t);
      // A tiny positive lift can still overflow the quotient, and a NaN supply temperature passes
      // the comparison above, so the result itself is tested too.
      if (!std::isfinite(factor) || !(factor > 0.0f)) {
        return quenvor_base::fail("Carnot factor must be finite and positive");
      }
      return factor;
    }
    case thermal::ThermalSourceKind::PiecewiseCop: {
      auto cop = thermal::piecewise_cop(source, t);
      if (!cop) return quenvor_base::fail(std::move(cop.error().message));
      return *cop;
    }
  }
  return quenvor_base::fail("unknown thermal source");
}

// ---------------------------------------------------------------------------------------
// Signature

std::string structural_signature_text(const PlanningSnapshot& s) {
  // Holds what shapes the model, not what changes from run to run. Prices, forecasts, outdoor
  // temperatures, the current state of charge, wear cost and startup penalties are left out, so
  // snapshots that differ only in those give the same text and hash. Any change to the order or
  // format of a piece changes the hash.
  std::string out = fmt::format("h={}:{};battery={};site={}:{};", s.horizon.slots, s.horizon.slot_minutes,
                                s.battery ? "true" : "false", s.max_import_watts, s.max_export_watts);
  if (const auto& b = s.battery) {
    out +=
        fmt::format("b:{}:{}:{}:{}:{}:{}:{}:{}:{};", bits(b->capacity_kwh), bits(b->max_charge_watts),
                    bits(b->max_discharge_watts), bits(b->min_soc_pct), bits(b->max_soc_pct), bits(b->terminal_soc_pct),
                    bits(b->charge_efficiency), bits(b->discharge_efficiency), bits(b->max_ramp_watts));
  }
  for (const auto& [id, d] : s.devices) {
    out += id.as_str();
    out += ':';
    // The names are written in the order of this table, not in the order the device lists its
    // capabilities, so reordering that list leaves the signature alone.
    static constexpr std::pair<DeviceCapability, std::string_view> caps[] = {
        {DeviceCapability::OnOff, "on_off"},
        {DeviceCapability::PowerWatts, "power"},
        {DeviceCapability::TemperatureSetpointCelsius, "temperature"}};
    for (const auto& [cap, name] : caps) {
      if (has_capability(d, cap)) {
        out += name;
        out += ',';
      }
    }
    // An absent limit becomes "None" and a limit of 4 becomes "Some(4)", so no limit can't be
    // mistaken for some number.
    const std::string max_run =
        d.max_continuous_on_slots ? fmt::format("Some({})", *d.max_continuous_on_slots) : std::string("None");
    out += fmt::format("power:{}:{};switch:{}:{}:{}:{}:{}:", d.rated_power_watts, bits(d.minimum_power_watts),
                       d.switching_counts.min_on_slots, d.switching_counts.min_off_slots, max_run,
                       d.initially_on ? "true" : "false", d.switching_counts.slots_in_state);
    // One digit per slot: allowed, forbidden, allowed gives 101. An empty list adds nothing, which
    // keeps "no restriction" apart from a list of all ones. The pattern matters because a
    // forbidden slot adds a row.
    for (bool allowed : d.allowed_slots) out += allowed ? '1' : '0';
    // Only the presence of an energy target counts here, because it adds one row; the amount is
    // passed as a parameter of the formulation.
    out += d.required_energy_kwh ? 'e' : '-';
    if (const auto& t = d.thermal) {
      const auto& c = t->comfort;
      out += fmt::format("thermal:{}:{}:{}:{}:{}:", bits(c.heating_rate_c_per_hour),
                         bits(c.cooling_coefficient_per_hour_c), bits(c.thermal_inertia_hours),
                         float_list(c.minimum_celsius), float_list(c.maximum_celsius));
      const auto& src = t->source;
      // Each source kind starts with its own word, so sources of different kinds can't give equal
      // text even if their numbers agree.
      switch (src.kind) {
        case thermal::ThermalSourceKind::Constant: out += "constant:" + bits(src.efficiency); break;
        case thermal::ThermalSourceKind::PiecewiseCop: {
          std::string points = "[";
          for (std::size_t i = 0; i < src.points.size(); ++i) {
            if (i) points += ", ";
            points += fmt::format("CopPoint {{ outdoor_celsius: {}, cop: {} }}",
                                  debug_f32(src.points[i].outdoor_celsius), debug_f32(src.points[i].cop));
          }
          points += "]";
          out += fmt::format("piecewise:{}:ClosedRange {{ min: {}, max: {} }}", points,
                             debug_f32(src.valid_outdoor_celsius.min), debug_f32(src.valid_outdoor_celsius.max));
          break;
        }
        case thermal::ThermalSourceKind::Carnot:
          out += fmt::format("carnot:{}:{}:{}", bits(src.efficiency_factor), bits(src.supply.minimum_celsius),
                             bits(src.supply.maximum_celsius));
          break;
      }
    }
    out += ';';
  }
  // The PV-export columns and rows exist only with an export weight above 1.
  if (ObjectiveWeights::for_snapshot(s).export_weight > 1.0) out += "pv_export_bonus;";
  return out;
}

// ---------------------------------------------------------------------------------------
// Building

std::expected<CanonicalModel, PlannerError> CanonicalModel::from_snapshot(const PlanningSnapshot& s) {
  // Must stay first: the steps below take the snapshot as valid, and the row list indexes
  // allowed_slots by slot without a bounds check.
  if (auto r = s.validate(); !r) return invalid_input(r.error().to_string());
  const std::uint64_t n = s.horizon.slots;
  auto exports = s.prices.export_tariffs(n);
  if (!exports) return invalid_input(exports.error().to_string());

  CanonicalModel m;
  SolverData& data = m.data_;
  if (const auto& b = s.battery) {
    // Widened to double before any product, so percentages turn into kWh without float rounding:
    // 50 percent of 10 kWh is 50 * 10 / 100 = 5 kWh. Watts become kW in the same block, 3000 W
    // being 3 kW.
    const double cap = b->capacity_kwh;
    data.battery = BatteryData{
        .initial_soc_kwh = double{b->state_of_charge_pct} * cap / 100.0,
        .capacity_kwh = cap,
        .max_charge_kw = double{b->max_charge_watts} / 1000.0,
        .max_discharge_kw = double{b->max_discharge_watts} / 1000.0,
        .min_soc_kwh = double{b->min_soc_pct} * cap / 100.0,
        .max_soc_kwh = double{b->max_soc_pct} * cap / 100.0,
        .terminal_soc_kwh = double{b->terminal_soc_pct} * cap / 100.0,
        .charge_efficiency = b->charge_efficiency,
        .discharge_efficiency = b->discharge_efficiency,
        .max_ramp_kw = double{b->max_ramp_watts} / 1000.0,
        .wear_cost = b->wear_cost,
    };
  }
  data.import_price.assign(s.prices.import_czk_per_kwh.begin(), s.prices.import_czk_per_kwh.end());
  data.export_price.assign(exports->begin(), exports->end());
  for (float w : s.load_forecast_watts) data.load_kw.push_back(double{w} / 1000.0);
  for (float w : s.pv_forecast_watts) data.pv_kw.push_back(double{w} / 1000.0);
  data.outdoor_celsius.assign(s.outdoor_temperature_celsius.begin(), s.outdoor_temperature_celsius.end());
  data.slots = n;
  // Turns power into energy in the costs: a 15-minute slot is 0.25 h, so 2 kW over one slot is 0.5
  // kWh.
  data.slot_hours = static_cast<double>(s.horizon.slot_minutes) / 60.0;
  data.max_import_kw = static_cast<double>(s.max_import_watts) / 1000.0;
  data.max_export_kw = static_cast<double>(s.max_export_watts) / 1000.0;

  for (const auto& [id, d] : s.devices) {
    SolverDeviceData sd;
    if (d.required_energy_kwh) sd.required_energy_kwh = double{*d.required_energy_kwh};
    sd.max_continuous_on_slots = d.max_continuous_on_slots;
    // Stays unset when no temperature was observed; the formulation then emits neither the initial
    // nor the outdoor temperature parameters for this device.
    if (d.observed.temperature) sd.initial_temperature_celsius = double{d.observed.temperature->celsius};
    sd.allowed_slots = d.allowed_slots;
    if (const auto& t = d.thermal) {
      // One factor per outdoor temperature, in slot order. A single failure, such as a Carnot
      // supply no warmer than the air outside, rejects the whole snapshot instead of dropping the
      // device.
      for (float outdoor : s.outdoor_temperature_celsius) {
        auto f = thermal_source_factor(t->source, outdoor);
        if (!f) return invalid_input(f.error().to_string());
        sd.source_factor.push_back(double{*f});
      }
      sd.thermal = ThermalData{t->comfort.minimum_celsius,         t->comfort.maximum_celsius,
                               t->comfort.heating_rate_c_per_hour, t->comfort.cooling_coefficient_per_hour_c,
                               t->comfort.thermal_inertia_hours,   t->source};
    }
    sd.rated_power_kw = static_cast<double>(d.rated_power_watts) / 1000.0;
    sd.minimum_power_kw = double{d.minimum_power_watts} / 1000.0;
    sd.min_on_slots = d.switching_counts.min_on_slots;
    sd.min_off_slots = d.switching_counts.min_off_slots;
    sd.slots_in_state = d.switching_counts.slots_in_state;
    sd.startup_penalty_czk = d.startup_penalty_czk;
    sd.initially_on = d.initially_on;
    sd.on_off = has_capability(d, DeviceCapability::OnOff);
    data.devices.emplace(id, std::move(sd));
  }

  // Variables, in column order.
  auto& vars = m.variables_;
  for (auto kind : {VariableKind::GridImport, VariableKind::GridExport, VariableKind::GridDirection,
                    VariableKind::FuturePvCurtailment}) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(kind, k));
  }
  m.weights_ = ObjectiveWeights::for_snapshot(s);
  m.pv_bonus_ = m.weights_.export_weight > 1.0;
  if (data.battery) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::BatteryCharge, k));
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::BatteryDischarge, k));
    // State of charge belongs to slot boundaries, not slots, so the loop includes n: 96 slots give
    // 97 columns, from the start of slot 0 to the end of the last slot.
    for (std::uint64_t b = 0; b <= n; ++b) vars.push_back(site(VariableKind::BatterySoc, b));
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::BatteryDirection, k));
  }
  for (const auto& [id, d] : data.devices) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(dev(VariableKind::DevicePower, id, k));
    // The three binaries are interleaved by slot, unlike the power columns before them. For two
    // slots the order is on 0, startup 0, shutdown 0, on 1, startup 1, shutdown 1.
    for (std::uint64_t k = 0; k < n; ++k) {
      vars.push_back(dev(VariableKind::DeviceOn, id, k));
      vars.push_back(dev(VariableKind::DeviceStartup, id, k));
      vars.push_back(dev(VariableKind::DeviceShutdown, id, k));
    }
    if (d.thermal) {
      for (std::uint64_t b = 0; b <= n; ++b) vars.push_back(dev(VariableKind::Temperature, id, b));
      for (std::uint64_t k = 0; k < n; ++k) {
        vars.push_back(dev(VariableKind::ComfortBelow, id, k));
        vars.push_back(dev(VariableKind::ComfortAbove, id, k));
      }
    }
  }
  // Appended after all other columns, so switching the bonus on or off doesn't move the positions
  // of the rest.
  if (m.pv_bonus_) {
    for (std::uint64_t k = 0; k < n; ++k) vars.push_back(site(VariableKind::PvExport, k));
  }

  // Rows, in row order.
  auto& rows = m.constraints_;
  if (data.battery) {
    rows.push_back(row_key(ConstraintKind::BatteryInitialSoc));
    for (std::uint64_t k = 0; k < n; ++k) {
      for (auto kind :
           {ConstraintKind::BatteryChargeDirection, ConstraintKind::BatteryDischargeDirection,
            ConstraintKind::BatterySocRecurrence, ConstraintKind::BatteryRampUp, ConstraintKind::BatteryRampDown}) {
        rows.push_back(row_key(kind, k));
      }
    }
    rows.push_back(row_key(ConstraintKind::BatteryTerminalSoc));
  }
  for (const auto& [id, d] : data.devices) {
    for (std::uint64_t k = 0; k < n; ++k) {
      rows.push_back(device_row(ConstraintKind::DevicePowerUpper, id, k));
      rows.push_back(device_row(ConstraintKind::DevicePowerShape, id, k));
      // Only a forbidden slot gets this row; an empty list means that every slot is allowed.
      if (!d.allowed_slots.empty() && !d.allowed_slots[k])
        rows.push_back(device_row(ConstraintKind::DeviceAllowedOff, id, k));
      rows.push_back(device_row(ConstraintKind::DeviceTransition, id, k));
      rows.push_back(device_row(ConstraintKind::DeviceTransitionExclusive, id, k));
      if (d.min_on_slots > 0) rows.push_back(device_row(ConstraintKind::DeviceMinimumOn, id, k));
      if (d.min_off_slots > 0) rows.push_back(device_row(ConstraintKind::DeviceMinimumOff, id, k));
    }
    if (d.max_continuous_on_slots) {
      // A start gets a row only while start + mrun is still inside the horizon. With 5 slots and a
      // limit of 3, the starts are 0 and 1; with a limit of 5 or more there are none. Testing mrun
      // < n first matters because n - mrun is unsigned and would wrap to a huge count.
      const std::uint64_t mrun = *d.max_continuous_on_slots;
      // A device that is already on gets one more row that counts the run before the horizon. It
      // also starts at 0, so only the flag tells it from the first ordinary window.
      if (d.initially_on) rows.push_back(device_row(ConstraintKind::DeviceMaximumRun, id, 0, true));
      for (std::uint64_t start = 0; mrun < n && start < n - mrun; ++start) {
        rows.push_back(device_row(ConstraintKind::DeviceMaximumRun, id, start, false));
      }
    }
    // Slots for which the current state must still be held. A device that is on with a minimum of
    // 4 and has been on for 1 slot gets rows for slots 0, 1 and 2. The comparison keeps the
    // unsigned subtraction from wrapping, and the loop stops at the horizon if the hold is longer.
    const std::uint64_t r = d.initially_on ? d.min_on_slots : d.min_off_slots;
    const std::uint64_t hold = d.slots_in_state >= r ? 0 : r - d.slots_in_state;
    for (std::uint64_t k = 0; k < std::min(n, hold); ++k)
      rows.push_back(device_row(ConstraintKind::DeviceInitialState, id, k));
    if (d.required_energy_kwh) rows.push_back(device_row(ConstraintKind::DeviceRequiredEnergy, id));
    if (d.thermal) {
      rows.push_back(device_row(ConstraintKind::ThermalInitial, id));
      for (std::uint64_t k = 0; k < n; ++k) {
        rows.push_back(device_row(ConstraintKind::ThermalRecurrence, id, k));
        rows.push_back(device_row(ConstraintKind::ComfortBelow, id, k));
        rows.push_back(device_row(ConstraintKind::ComfortAbove, id, k));
      }
    }
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    rows.push_back(row_key(ConstraintKind::GridImportDirection, k));
    rows.push_back(row_key(ConstraintKind::GridExportDirection, k));
    rows.push_back(row_key(ConstraintKind::PowerBalance, k));
  }
  if (m.pv_bonus_) {
    for (std::uint64_t k = 0; k < n; ++k) {
      rows.push_back(row_key(ConstraintKind::PvExportLimit, k));
      // The direction row is added only when there is a battery.
      if (data.battery) rows.push_back(row_key(ConstraintKind::PvExportDirection, k));
    }
  }

  // Structural valid inequalities: windows of the minimum on and off times. A one-slot
  // window says no more than the transition rows.
  for (const auto& [id, d] : data.devices) {
    // Kept in a list of their own so that a caller can leave them out; formulation appends them
    // only for the tightened row set.
    for (std::uint64_t k = 0; k < n; ++k) {
      if (d.min_on_slots > 1) m.tightening_.push_back(device_row(ConstraintKind::DeviceMinimumOnWindow, id, k));
      if (d.min_off_slots > 1) m.tightening_.push_back(device_row(ConstraintKind::DeviceMinimumOffWindow, id, k));
    }
  }

  m.structural_signature_ = quenvor_base::digest::sha256_hex(structural_signature_text(s));
  m.snapshot_ = s;
  return m;
}

// Decides in formulation whether a comfort limit is required, allowed or refused.
bool CanonicalModel::has_thermal_device() const {
  return std::any_of(data_.devices.begin(), data_.devices.end(),
                     [](const auto& e) { return e.second.thermal.has_value(); });
}

const SolverDeviceData& CanonicalModel::device(const DeviceId& id) const {
  const auto it = data_.devices.find(id);
  // An unknown id is a mistake in the calling code, not bad input, so it throws instead of
  // returning an error.
  if (it == data_.devices.end()) programming_error(fmt::format("unknown device {}", id.debug_string()));
  return it->second;
}

}  // namespace quenvor_worker::planner::model
