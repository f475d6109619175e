// Rows of the grid connection and the site balance, and the one-way flow rows.
#include "rows.hpp"

#include <algorithm>
#include <cmath>

namespace quenvor_worker::planner::model {

namespace rows {

bool RowBuilder::grid() {
  using VK = VariableKind;
  switch (row_.key.kind) {
    case ConstraintKind::GridImportDirection:
      v(1.0, site(VK::GridImport, k));
      v(-data_.max_import_kw, site(VK::GridDirection, k));
      bounds(-kInf, 0.0);
      break;
    case ConstraintKind::GridExportDirection:
      v(1.0, site(VK::GridExport, k));
      v(data_.max_export_kw, site(VK::GridDirection, k));
      bounds(-kInf, data_.max_export_kw);
      break;
    case ConstraintKind::PvExportLimit:
      v(1.0, site(VK::PvExport, k));
      v(-1.0, site(VK::GridExport, k));
      bounds(-kInf, 0.0);
      break;
    case ConstraintKind::PvExportDirection:
      // BatteryDirection 1 forbids discharging, and an exporting slot imports nothing, so all
      // of its export is PV beyond the load, devices and charging.
      v(1.0, site(VK::PvExport, k));
      v(-data_.max_export_kw, site(VK::BatteryDirection, k));
      battery();
      bounds(-kInf, 0.0);
      break;
    case ConstraintKind::PowerBalance:
      v(1.0, site(VK::GridImport, k));
      v(-1.0, site(VK::GridExport, k));
      v(-1.0, site(VK::FuturePvCurtailment, k));
      if (data_.battery) {
        v(1.0, site(VK::BatteryDischarge, k));
        v(-1.0, site(VK::BatteryCharge, k));
      }
      for (const auto& [did, d] : data_.devices) v(-1.0, dev(VK::DevicePower, did, k));
      p(1.0, param(ParameterKind::NetGeneration, DeviceId{}, k));
      bounds(0.0, 0.0);
      break;
    default: return false;
  }
  return true;
}

}  // namespace rows

using rows::dev;
using rows::device_row;
using rows::kInf;
using rows::row_key;
using rows::site;

std::vector<RowSpec> CanonicalModel::one_way_rows() const {
  using VK = VariableKind;
  std::vector<RowSpec> rows;
  // In a plan the binaries are whole: a slot imports (direction d = 1) or exports (0), and the
  // battery charges (b = 1) or discharges (0). Relaxed, a fractional direction lets a slot
  // import and export at once, which pays wherever export earns more than import costs
  // (export weight above the import weight, no export prices); the rows below take that away.
  // With g = NetGeneration(k) = pv - load (either sign), the balance
  //   export - import = g - curtailment - charge + discharge - Σ device power,
  // every flow non-negative, curtailment ≤ pv and the battery and device power bounds:
  // - GridExportSupply: export ≤ g (1 - d) + discharge. d = 1 forbids export
  //   (`GridExportDirection`); d = 0 forbids import (`GridImportDirection`), so
  //   export ≤ g + discharge.
  // - GridImportDemand: import ≤ -g d + curtailment + charge + Σ device. d = 0 forbids import;
  //   d = 1 forbids export, so import = -g + curtailment + charge - discharge + Σ device.
  // - GridExportReach: export ≤ R (1 - d), R = max(g + max discharge, 0): the largest export
  //   of an exporting slot. GridImportReach: import ≤ R d, R = max(-g + pv + max charge
  //   + Σ rated power, 0). Each only where R is below the grid limit of the direction row.
  // - BatteryChargeSupply: charge ≤ import + g b. b = 0 forbids charge
  //   (`BatteryChargeDirection`); b = 1 forbids discharge, so charge ≤ import + g.
  // - BatteryDischargeDemand: discharge ≤ export - g (1 - b) + curtailment + Σ device. b = 1
  //   forbids discharge; b = 0 forbids charge, so discharge = export - import - g
  //   + curtailment + Σ device.
  // Where no slot's export earns more than its import costs, the relaxation has nothing to
  // gain from flowing both ways and the rows only slow the search (measured), so none.
  const std::uint64_t n = data_.slots;
  const StageDescription economic{Stage::Economic, std::nullopt};
  bool pays = false;
  for (std::uint64_t k = 0; k < n && !pays; ++k) {
    pays = cost(economic, site(VK::GridImport, k)) + cost(economic, site(VK::GridExport, k)) < 0.0;
  }
  if (!pays) return rows;
  const auto& battery = data_.battery;
  double rated = 0.0;
  for (const auto& [id, d] : data_.devices) rated += d.rated_power_kw;
  auto row = [&](ConstraintKind kind, std::uint64_t k, double lower, double upper) -> RowSpec& {
    RowSpec& r = rows.emplace_back();
    r.key = row_key(kind, k);
    r.lower = lower;
    r.upper = upper;
    return r;
  };
  auto add = [](RowSpec& r, double c, VariableKey key) {
    if (c != 0.0) r.terms.push_back({std::move(key), c});
  };
  auto devices = [&](RowSpec& r, double c, std::uint64_t k) {
    for (const auto& [id, d] : data_.devices) add(r, c, dev(VK::DevicePower, id, k));
  };
  for (std::uint64_t k = 0; k < n; ++k) {
    const double g = data_.pv_kw[k] - data_.load_kw[k];
    if (!std::isfinite(g)) continue;
    const auto import = site(VK::GridImport, k);
    const auto exported = site(VK::GridExport, k);
    const auto direction = site(VK::GridDirection, k);
    const auto curtailment = site(VK::FuturePvCurtailment, k);
    {  // export + g d - discharge ≤ g
      RowSpec& r = row(ConstraintKind::GridExportSupply, k, -kInf, g);
      add(r, 1.0, exported);
      add(r, g, direction);
      if (battery) add(r, -1.0, site(VK::BatteryDischarge, k));
    }
    {  // import + g d - curtailment - charge - Σ device ≤ 0
      RowSpec& r = row(ConstraintKind::GridImportDemand, k, -kInf, 0.0);
      add(r, 1.0, import);
      add(r, g, direction);
      add(r, -1.0, curtailment);
      if (battery) add(r, -1.0, site(VK::BatteryCharge, k));
      devices(r, -1.0, k);
    }
    const double export_reach = std::max(g + (battery ? battery->max_discharge_kw : 0.0), 0.0);
    if (export_reach < data_.max_export_kw) {  // export + R d ≤ R
      RowSpec& r = row(ConstraintKind::GridExportReach, k, -kInf, export_reach);
      add(r, 1.0, exported);
      add(r, export_reach, direction);
    }
    const double import_reach =
        std::max(-g + std::max(data_.pv_kw[k], 0.0) + (battery ? battery->max_charge_kw : 0.0) + rated, 0.0);
    if (import_reach < data_.max_import_kw) {  // import - R d ≤ 0
      RowSpec& r = row(ConstraintKind::GridImportReach, k, -kInf, 0.0);
      add(r, 1.0, import);
      add(r, -import_reach, direction);
    }
    if (!battery) continue;
    const auto battery_direction = site(VK::BatteryDirection, k);
    {  // charge - import - g b ≤ 0
      RowSpec& r = row(ConstraintKind::BatteryChargeSupply, k, -kInf, 0.0);
      add(r, 1.0, site(VK::BatteryCharge, k));
      add(r, -1.0, import);
      add(r, -g, battery_direction);
    }
    {  // discharge - export - g b - curtailment - Σ device ≤ -g
      RowSpec& r = row(ConstraintKind::BatteryDischargeDemand, k, -kInf, -g);
      add(r, 1.0, site(VK::BatteryDischarge, k));
      add(r, -1.0, exported);
      add(r, -g, battery_direction);
      add(r, -1.0, curtailment);
      devices(r, -1.0, k);
    }
  }
  return rows;
}

void CanonicalModel::pv_export_rows(std::vector<RowSpec>& rows) const {
  using VK = VariableKind;
  if (!pv_bonus_) return;
  // PV export above 0 needs an exporting slot: GridDirection d = 0 (`GridExportDirection` and
  // `PvExportLimit`), so no import (`GridImportDirection`), and with a battery BatteryDirection
  // b = 1 (`PvExportDirection`), so no discharge. The balance then leaves
  //   export = pv - load - curtailment - charge - Σ device power ≤ pv - load,
  // so PvExport ≤ S (1 - d) and PvExport ≤ S b, S = min(max(pv - load, 0), export limit).
  // Relaxed, a fractional d otherwise lets a slot import for its load and take the bonus on
  // all of its PV.
  // What a device draws (x ≤ rated power P) or the battery charges (≤ C) comes out of that
  // surplus too: PvExport ≤ max(g - x, 0), g = pv - load, a convex function of x, so below its
  // chord over [0, P]: PvExport + min(g, P) / P × x ≤ g (and the same for the charge). Relaxed,
  // a heat pump or a charging battery otherwise takes its power from the grid while the PV
  // earns the bonus. Only with a thermal device, whose runs they price: on the other sites
  // they slowed the search (measured).
  const std::uint64_t n = data_.slots;
  const bool thermal = has_thermal_device();
  for (std::uint64_t k = 0; k < n; ++k) {
    const double surplus = std::min(std::max(data_.pv_kw[k] - data_.load_kw[k], 0.0), data_.max_export_kw);
    if (!std::isfinite(surplus)) continue;
    {  // PvExport + S d ≤ S
      RowSpec& r = rows.emplace_back();
      r.key = row_key(ConstraintKind::PvExportSurplus, k);
      r.terms.push_back({site(VK::PvExport, k), 1.0});
      if (surplus > 0.0) r.terms.push_back({site(VK::GridDirection, k), surplus});
      r.lower = -kInf;
      r.upper = surplus;
    }
    if (data_.battery) {  // PvExport - S b ≤ 0
      RowSpec& r = rows.emplace_back();
      r.key = row_key(ConstraintKind::PvExportSurplusDirection, k);
      r.terms.push_back({site(VK::PvExport, k), 1.0});
      if (surplus > 0.0) r.terms.push_back({site(VK::BatteryDirection, k), -surplus});
      r.lower = -kInf;
      r.upper = 0.0;
    }
    const double g = data_.pv_kw[k] - data_.load_kw[k];
    if (!(g > 0.0) || !thermal) continue;
    // PvExport + min(g, most) / most × draw ≤ g
    auto chord = [&](ConstraintKey key, VariableKey draw, double most) {
      if (!(most > 0.0)) return;
      RowSpec& r = rows.emplace_back();
      r.key = std::move(key);
      r.terms.push_back({site(VK::PvExport, k), 1.0});
      r.terms.push_back({std::move(draw), std::min(g, most) / most});
      r.lower = -kInf;
      r.upper = g;
    };
    for (const auto& [id, d] : data_.devices) {
      chord(device_row(ConstraintKind::PvExportSurplusDraw, id, k), dev(VK::DevicePower, id, k), d.rated_power_kw);
    }
    if (data_.battery) {
      chord(row_key(ConstraintKind::PvExportSurplusCharge, k), site(VK::BatteryCharge, k),
            data_.battery->max_charge_kw);
    }
  }
}

}  // namespace quenvor_worker::planner::model
