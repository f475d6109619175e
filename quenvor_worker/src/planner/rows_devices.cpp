// Rows of every device: power, switching, runs and required energy, and the counts its energy implies.
#include "rows.hpp"

#include <algorithm>
#include <cmath>

namespace quenvor_worker::planner::model {

namespace rows {

bool RowBuilder::devices() {
  using VK = VariableKind;
  switch (row_.key.kind) {
    case ConstraintKind::DevicePowerUpper: {
      const auto& d = device(id);
      v(1.0, dev(VK::DevicePower, id, k));
      v(-d.rated_power_kw, dev(VK::DeviceOn, id, k));
      bounds(-kInf, 0.0);
      break;
    }
    case ConstraintKind::DevicePowerShape: {
      const auto& d = device(id);
      v(1.0, dev(VK::DevicePower, id, k));
      if (d.on_off) {
        v(-d.rated_power_kw, dev(VK::DeviceOn, id, k));
        bounds(0.0, 0.0);
      } else {
        v(-d.minimum_power_kw, dev(VK::DeviceOn, id, k));
        bounds(0.0, kInf);
      }
      break;
    }
    case ConstraintKind::DeviceAllowedOff:
      device(id);
      v(1.0, dev(VK::DeviceOn, id, k));
      bounds(0.0, 0.0);
      break;
    case ConstraintKind::DeviceTransition: {
      const auto& d = device(id);
      v(1.0, dev(VK::DeviceOn, id, k));
      if (k > 0) v(-1.0, dev(VK::DeviceOn, id, k - 1));
      v(-1.0, dev(VK::DeviceStartup, id, k));
      v(1.0, dev(VK::DeviceShutdown, id, k));
      const double s = (k == 0 && d.initially_on) ? 1.0 : 0.0;
      bounds(s, s);
      break;
    }
    case ConstraintKind::DeviceTransitionExclusive:
      device(id);
      v(1.0, dev(VK::DeviceStartup, id, k));
      v(1.0, dev(VK::DeviceShutdown, id, k));
      bounds(-kInf, 1.0);
      break;
    case ConstraintKind::DeviceMinimumOn: {
      const std::uint64_t m = device(id).min_on_slots;
      if (k + m > n) {
        v(1.0, dev(VK::DeviceStartup, id, k));
        bounds(0.0, 0.0);
      } else {
        for (std::uint64_t s = k; s < k + m; ++s) v(1.0, dev(VK::DeviceOn, id, s));
        v(-static_cast<double>(m), dev(VK::DeviceStartup, id, k));
        bounds(0.0, kInf);
      }
      break;
    }
    case ConstraintKind::DeviceMinimumOff: {
      const std::uint64_t m = device(id).min_off_slots;
      if (k + m > n) {
        v(1.0, dev(VK::DeviceShutdown, id, k));
        bounds(0.0, 0.0);
      } else {
        for (std::uint64_t s = k; s < k + m; ++s) v(-1.0, dev(VK::DeviceOn, id, s));
        v(-static_cast<double>(m), dev(VK::DeviceShutdown, id, k));
        bounds(-static_cast<double>(m), kInf);
      }
      break;
    }
    case ConstraintKind::DeviceMinimumOnWindow: {
      // A start in slot s keeps the device on in slots s .. s+m-1 (`DeviceMinimumOn`; a start
      // whose window does not fit is forbidden). So a start in the last m slots up to k means
      // on in k, and two of them cannot both happen: the second needs an off slot that the
      // first one's window covers. Hence Σ starts over k-m+1 .. k ≤ on(k).
      const std::uint64_t m = device(id).min_on_slots;
      for (std::uint64_t s = k + 1 > m ? k + 1 - m : 0; s <= k; ++s) v(1.0, dev(VK::DeviceStartup, id, s));
      v(-1.0, dev(VK::DeviceOn, id, k));
      bounds(-kInf, 0.0);
      break;
    }
    case ConstraintKind::DeviceMinimumOffWindow: {
      // The same for stops (`DeviceMinimumOff` keeps slots s .. s+m-1 off after a stop in s):
      // Σ stops over k-m+1 .. k ≤ 1 - on(k).
      const std::uint64_t m = device(id).min_off_slots;
      for (std::uint64_t s = k + 1 > m ? k + 1 - m : 0; s <= k; ++s) v(1.0, dev(VK::DeviceShutdown, id, s));
      v(1.0, dev(VK::DeviceOn, id, k));
      bounds(-kInf, 1.0);
      break;
    }
    case ConstraintKind::DeviceMaximumRun: {
      const auto& d = device(id);
      if (!d.max_continuous_on_slots) programming_error("maximum-run row without a maximum");
      const std::uint64_t m = *d.max_continuous_on_slots;
      if (key.includes_history) {
        const std::uint64_t r = d.slots_in_state >= m ? 0 : m - d.slots_in_state;
        for (std::uint64_t s = 0; s < std::min(n, r + 1); ++s) v(1.0, dev(VK::DeviceOn, id, s));
        bounds(-kInf, static_cast<double>(r));
      } else {
        for (std::uint64_t s = k; s <= k + m; ++s) v(1.0, dev(VK::DeviceOn, id, s));
        bounds(-kInf, static_cast<double>(m));
      }
      break;
    }
    case ConstraintKind::DeviceInitialState: {
      const double s = device(id).initially_on ? 1.0 : 0.0;
      v(1.0, dev(VK::DeviceOn, id, k));
      bounds(s, s);
      break;
    }
    case ConstraintKind::DeviceRequiredEnergy:
      device(id);
      for (std::uint64_t s = 0; s < n; ++s) v(h, dev(VK::DevicePower, id, s));
      p(-1.0, param(ParameterKind::RequiredEnergy, id));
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

void CanonicalModel::energy_count_rows(std::vector<RowSpec>& rows) const {
  using VK = VariableKind;
  const std::uint64_t n = data_.slots;
  const double h = data_.slot_hours;
  for (const auto& [id, d] : data_.devices) {
    if (!d.required_energy_kwh || !(*d.required_energy_kwh > 0.0) || !(d.rated_power_kw > 0.0)) continue;
    // Power ≤ rated × on (`DevicePowerUpper`) and h × Σ power = E (`DeviceRequiredEnergy`), so
    // Σ on ≥ E / (rated × h), and the count is whole. The small margin keeps rounding of E
    // from asking for one slot more than a plan needs.
    const double slots_needed = std::ceil(*d.required_energy_kwh / (d.rated_power_kw * h) - 1e-6);
    if (!(slots_needed >= 1.0) || slots_needed > static_cast<double>(n)) continue;
    RowSpec on;
    on.key = device_row(ConstraintKind::DeviceOnCount, id);
    for (std::uint64_t k = 0; k < n; ++k) on.terms.push_back({dev(VK::DeviceOn, id, k), 1.0});
    on.lower = slots_needed;
    on.upper = kInf;
    rows.push_back(std::move(on));
    // Each run is one start, except a run that goes on from before the horizon; no run is
    // longer than the maximum run, and the one going on has only what its history leaves
    // (`DeviceMaximumRun`).
    const double longest = d.max_continuous_on_slots ? static_cast<double>(*d.max_continuous_on_slots) : kInf;
    double left = slots_needed;
    if (d.initially_on) {
      const double carried = d.max_continuous_on_slots
                                 ? static_cast<double>(d.slots_in_state >= *d.max_continuous_on_slots
                                                           ? 0
                                                           : *d.max_continuous_on_slots - d.slots_in_state)
                                 : kInf;
      left = std::max(0.0, left - carried);
    }
    const double starts = left <= 0.0 ? 0.0 : (std::isinf(longest) ? 1.0 : std::ceil(left / longest - 1e-9));
    if (starts < 1.0) continue;
    RowSpec start;
    start.key = device_row(ConstraintKind::DeviceStartCount, id);
    for (std::uint64_t k = 0; k < n; ++k) start.terms.push_back({dev(VK::DeviceStartup, id, k), 1.0});
    start.lower = starts;
    start.upper = kInf;
    rows.push_back(std::move(start));
  }
}

}  // namespace quenvor_worker::planner::model
