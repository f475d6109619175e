// Rows of the thermal devices: the thermal model, comfort slack and limit, and the run limits the band implies.
#include "rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quenvor_worker::planner::model {

namespace rows {

bool RowBuilder::thermal() {
  using VK = VariableKind;
  switch (row_.key.kind) {
    case ConstraintKind::ComfortLexicographicLimit:
      for (const auto& [did, d] : data_.devices) {
        if (!d.thermal) continue;
        for (std::uint64_t s = 0; s < n; ++s) {
          v(1.0, dev(VK::ComfortBelow, did, s));
          v(1.0, dev(VK::ComfortAbove, did, s));
        }
      }
      p(-1.0, param(ParameterKind::ComfortLimit));
      bounds(-kInf, 0.0);
      break;
    case ConstraintKind::ThermalInitial:
      thermal_of(device(id));
      v(1.0, dev(VK::Temperature, id, 0));
      p(-1.0, param(ParameterKind::InitialTemperature, id));
      bounds(0.0, 0.0);
      break;
    case ConstraintKind::ThermalRecurrence: {
      const auto& d = device(id);
      const auto& th = thermal_of(d);
      const double c = th.cooling_coefficient_per_hour_c;
      const double q = th.heating_rate_c_per_hour;
      v(1.0, dev(VK::Temperature, id, k + 1));
      v(-(1.0 - c * h), dev(VK::Temperature, id, k));
      v(-(q * d.source_factor.at(k) * h / d.rated_power_kw), dev(VK::DevicePower, id, k));
      p(-(c * h), param(ParameterKind::OutdoorTemperature, id, k));
      bounds(0.0, 0.0);
      break;
    }
    case ConstraintKind::ComfortBelow: {
      const auto& th = thermal_of(device(id));
      const auto& lo = th.minimum_celsius;
      v(1.0, dev(VK::ComfortBelow, id, k));
      v(1.0, dev(VK::Temperature, id, k + 1));
      bounds(double{lo.size() == 1 ? lo[0] : lo.at(k)}, kInf);
      break;
    }
    case ConstraintKind::ComfortAbove: {
      const auto& th = thermal_of(device(id));
      const auto& hi = th.maximum_celsius;
      v(1.0, dev(VK::ComfortAbove, id, k));
      v(-1.0, dev(VK::Temperature, id, k + 1));
      bounds(-double{hi.size() == 1 ? hi[0] : hi.at(k)}, kInf);
      break;
    }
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

void CanonicalModel::thermal_rows(const StageDescription& stage, std::vector<RowSpec>& rows) const {
  using VK = VariableKind;
  if (!stage.comfort_limit || !has_thermal_device()) return;
  const double limit = *stage.comfort_limit;
  if (!std::isfinite(limit) || limit < 0.0) return;
  // A window counts as impossible only when it misses the band by more than this (°C), so
  // rounding in the propagation below never cuts off a plan.
  constexpr double kMargin = 1e-4;
  const std::uint64_t n = data_.slots;
  const double h = data_.slot_hours;
  for (const auto& [id, d] : data_.devices) {
    if (!d.thermal || !d.initial_temperature_celsius) continue;
    const auto& th = *d.thermal;
    const double c = th.cooling_coefficient_per_hour_c;
    const double q = th.heating_rate_c_per_hour;
    const double decay = 1.0 - c * h;
    // The bound propagation below needs the next temperature to grow with the present one.
    if (!(decay >= 0.0) || !std::isfinite(decay)) continue;
    auto band = [](const std::vector<float>& v, std::uint64_t k) { return double{v.size() == 1 ? v[0] : v.at(k)}; };
    // Every plan of the stage has Σ comfort slack ≤ limit, so the temperature at boundary k+1
    // lies within [lo[k] - limit, hi[k] + limit]; boundary 0 is the observed temperature.
    const double initial = *d.initial_temperature_celsius;
    auto highest = [&](std::uint64_t a) { return a == 0 ? initial : band(th.maximum_celsius, a - 1) + limit; };
    auto lowest = [&](std::uint64_t a) { return a == 0 ? initial : band(th.minimum_celsius, a - 1) - limit; };
    // off_from[b] (on_from[b]): the latest slot a for which staying off (on) in every slot
    // a .. b leaves the band whatever the temperature at boundary a; -1 when there is none.
    // Off, the device draws nothing (`DevicePowerUpper`); on, an on/off device draws its
    // rated power (`DevicePowerShape`), which adds q × f[k] × h per slot.
    std::vector<std::int64_t> off_from(n, -1), on_from(n, -1);
    for (std::uint64_t a = 0; a < n; ++a) {
      double t = highest(a);
      for (std::uint64_t k = a; k < n; ++k) {
        t = decay * t + c * h * data_.outdoor_celsius[k];
        if (t < band(th.minimum_celsius, k) - limit - kMargin) {
          off_from[k] = std::max<std::int64_t>(off_from[k], static_cast<std::int64_t>(a));
          break;
        }
      }
      if (!d.on_off) continue;
      t = lowest(a);
      for (std::uint64_t k = a; k < n; ++k) {
        const double gain = q * d.source_factor.at(k) * h / d.rated_power_kw * d.rated_power_kw;
        t = decay * t + c * h * data_.outdoor_celsius[k] + gain;
        if (t > band(th.maximum_celsius, k) + limit + kMargin) {
          on_from[k] = std::max<std::int64_t>(on_from[k], static_cast<std::int64_t>(a));
          break;
        }
      }
    }
    // A window that cannot stay off (on) makes every longer window ending later impossible too.
    for (std::uint64_t b = 1; b < n; ++b) {
      off_from[b] = std::max(off_from[b], off_from[b - 1]);
      on_from[b] = std::max(on_from[b], on_from[b - 1]);
    }
    // Off in slot b although a .. b cannot all be off: the device was on in some slot of
    // a .. b-1, and the last such slot is followed by a stop in a+1 .. b. Hence
    // on(b) + Σ stops over a+1 .. b ≥ 1. On in b likewise needs a start in a+1 .. b.
    for (std::uint64_t b = 0; b < n; ++b) {
      for (const bool off : {true, false}) {
        const std::int64_t from = off ? off_from[b] : on_from[b];
        if (from < 0) continue;
        RowSpec row;
        row.key = device_row(off ? ConstraintKind::ThermalOffRunLimit : ConstraintKind::ThermalOnRunLimit, id, b);
        row.terms.push_back({dev(VK::DeviceOn, id, b), off ? 1.0 : -1.0});
        for (std::uint64_t s = static_cast<std::uint64_t>(from) + 1; s <= b; ++s) {
          row.terms.push_back({dev(off ? VK::DeviceShutdown : VK::DeviceStartup, id, s), 1.0});
        }
        row.lower = off ? 1.0 : 0.0;
        row.upper = kInf;
        rows.push_back(std::move(row));
      }
    }
    if (!d.on_off) continue;
    // Temperature at boundary s before a start or a stop in slot s (s ≥ 1; boundary 0 is
    // fixed). A start is preceded by min-off slots off (`DeviceMinimumOff`, or the device was
    // off since the horizon began, which `DeviceInitialState` makes at least that long) and
    // followed by min-on slots on (`DeviceMinimumOn`); a stop the other way round. Each of
    // those runs must keep the band, which bounds the temperature at s: from above for a start
    // (`start_bound`), from below for a stop (`stop_bound`). Without a start (stop) the band
    // alone holds, so T(s) + (U - B) × start(s) ≤ U and T(s) - (B - L) × stop(s) ≥ L.
    // slot_gain(k, on): the constant part of the step from boundary k to k+1.
    auto slot_gain = [&](std::uint64_t k, bool on) {
      return c * h * data_.outdoor_celsius[k] +
             (on ? q * d.source_factor.at(k) * h / d.rated_power_kw * d.rated_power_kw : 0.0);
    };
    const std::uint64_t m_on = d.min_on_slots;
    const std::uint64_t m_off = d.min_off_slots;
    for (std::uint64_t s = 1; s < n; ++s) {
      const double upper = highest(s);
      const double lower = lowest(s);
      double start_bound = kInf;
      double stop_bound = -kInf;
      // Forward over the min-on run after a start: T(k+1) = decay^(k-s+1) T(s) + sum ≤ hi[k] + limit.
      if (decay > 0.0 && s + std::max<std::uint64_t>(m_on, 1) <= n) {
        double sum = 0.0, scale = 1.0;
        for (std::uint64_t k = s; k < s + std::max<std::uint64_t>(m_on, 1); ++k) {
          sum = decay * sum + slot_gain(k, true);
          scale *= decay;
          start_bound = std::min(start_bound, (band(th.maximum_celsius, k) + limit - sum) / scale);
        }
      }
      // Backward over the min-off rest before a start: T(s) from T(s - m_off) ≤ its upper bound.
      if (m_off > 0 && s >= m_off) {
        double t = highest(s - m_off);
        for (std::uint64_t k = s - m_off; k < s; ++k) t = decay * t + slot_gain(k, false);
        start_bound = std::min(start_bound, t);
      }
      if (decay > 0.0 && s + std::max<std::uint64_t>(m_off, 1) <= n) {
        double sum = 0.0, scale = 1.0;
        for (std::uint64_t k = s; k < s + std::max<std::uint64_t>(m_off, 1); ++k) {
          sum = decay * sum + slot_gain(k, false);
          scale *= decay;
          stop_bound = std::max(stop_bound, (band(th.minimum_celsius, k) - limit - sum) / scale);
        }
      }
      if (m_on > 0 && s >= m_on) {
        double t = lowest(s - m_on);
        for (std::uint64_t k = s - m_on; k < s; ++k) t = decay * t + slot_gain(k, true);
        stop_bound = std::max(stop_bound, t);
      }
      const double start_room = upper - start_bound - kMargin;
      if (std::isfinite(start_room) && start_room > 0.0) {
        RowSpec row;
        row.key = device_row(ConstraintKind::ThermalStartLimit, id, s);
        row.terms.push_back({dev(VK::Temperature, id, s), 1.0});
        row.terms.push_back({dev(VK::DeviceStartup, id, s), start_room});
        row.lower = -kInf;
        row.upper = upper;
        rows.push_back(std::move(row));
      }
      const double stop_room = stop_bound - lower - kMargin;
      if (std::isfinite(stop_room) && stop_room > 0.0) {
        RowSpec row;
        row.key = device_row(ConstraintKind::ThermalStopLimit, id, s);
        row.terms.push_back({dev(VK::Temperature, id, s), 1.0});
        row.terms.push_back({dev(VK::DeviceShutdown, id, s), -stop_room});
        row.lower = lower;
        row.upper = kInf;
        rows.push_back(std::move(row));
      }
    }
  }
}

}  // namespace quenvor_worker::planner::model
