// Rows of the battery: stored energy, directions, ramps, end level.
#include "rows.hpp"

namespace quenvor_worker::planner::model {

namespace rows {

// Returns false without adding terms when the kind is not one of the battery's.
bool RowBuilder::battery_rows() {
  using VK = VariableKind;
  switch (row_.key.kind) {
    case ConstraintKind::BatteryInitialSoc:
      battery();
      v(1.0, site(VK::BatterySoc, 0));
      p(-1.0, param(ParameterKind::InitialSoc));
      bounds(0.0, 0.0);
      break;
    case ConstraintKind::BatteryChargeDirection:
      v(1.0, site(VK::BatteryCharge, k));
      // Direction 1 allows charging up to the maximum and 0 forces it to zero; the discharge row
      // below is the mirror image, so both cannot happen in one slot.
      v(-battery().max_charge_kw, site(VK::BatteryDirection, k));
      bounds(-kInf, 0.0);
      break;
    case ConstraintKind::BatteryDischargeDirection:
      v(1.0, site(VK::BatteryDischarge, k));
      v(battery().max_discharge_kw, site(VK::BatteryDirection, k));
      bounds(-kInf, battery().max_discharge_kw);
      break;
    case ConstraintKind::BatterySocRecurrence:
      v(1.0, site(VK::BatterySoc, k + 1));
      v(-1.0, site(VK::BatterySoc, k));
      // Losses count on both sides. With h = 0.25 and both efficiencies 0.8, charging at 4 kW
      // stores 0.8 kWh, while discharging at 4 kW takes out 1.25 kWh.
      v(-(battery().charge_efficiency * h), site(VK::BatteryCharge, k));
      v(h / battery().discharge_efficiency, site(VK::BatteryDischarge, k));
      bounds(0.0, 0.0);
      break;
    case ConstraintKind::BatteryRampUp:
    case ConstraintKind::BatteryRampDown: {
      const double sign = key.kind == ConstraintKind::BatteryRampUp ? 1.0 : -1.0;
      v(sign, site(VK::BatteryCharge, k));
      v(-sign, site(VK::BatteryDischarge, k));
      // Slot 0 has no predecessor in the model, so its net power is limited as if the battery had
      // been idle before.
      if (k > 0) {
        v(-sign, site(VK::BatteryCharge, k - 1));
        v(sign, site(VK::BatteryDischarge, k - 1));
      }
      bounds(-kInf, battery().max_ramp_kw);
      break;
    }
    case ConstraintKind::BatteryTerminalSoc:
      v(1.0, site(VK::BatterySoc, n));
      bounds(battery().terminal_soc_kwh, kInf);
      break;
    default: return false;
  }
  return true;
}

}  // namespace rows

}  // namespace quenvor_worker::planner::model
