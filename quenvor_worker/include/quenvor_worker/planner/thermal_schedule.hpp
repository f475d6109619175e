// On/off schedules for one device on its own, used to start the solver from a plan that
// already meets the device's own rules: for a thermal device a greedy one that heats only
// where the band needs it and the cheapest one under given slot costs that keeps the band; for
// a device with a required energy the cheapest one that draws it. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenvor_worker/planner/model.hpp"

namespace quenvor_worker::planner::thermal_schedule {

// The costs one schedule pays, per slot of the horizon (each `slots` long).
struct SlotCosts {
  std::vector<double> per_kw;    // per kW drawn in the slot (energy value plus the power column's cost)
  std::vector<double> on;        // for being on in the slot
  std::vector<double> startup;   // for a start in the slot
  std::vector<double> shutdown;  // for a stop in the slot
};

// One on/off state per slot.
using OnOff = std::vector<bool>;

// Whether the schedule functions below apply: an on/off device with a thermal model and an
// observed temperature.
bool schedulable(const model::SolverDeviceData& device);

// "Heat where needed": starts when the space would cool below its comfort minimum and stops
// when it would pass the maximum, within the switching rules (initial state, minimum on and
// off times, starts and stops that must fit the horizon, allowed slots, maximum run). Returns
// nothing when some rule leaves no choice that fits. The band may still be left where
// heating at full power cannot hold it.
std::optional<OnOff> heat_where_needed(const model::SolverData& data, const model::SolverDeviceData& device);

// The cheapest schedule under `costs` that keeps every boundary temperature within the
// comfort band and meets the same switching rules, by dynamic programming over (state, slots
// in state, temperature in steps of 0.005 °C, coarser for wide bands and long runs). Each
// step keeps its cheapest path with that path's exact temperature, so the result keeps the
// band exactly and is the cheapest up to paths that end in one step. Returns nothing when no
// schedule keeps the band or the costs do not cover every slot.
std::optional<OnOff> cheapest_in_band(const model::SolverData& data, const model::SolverDeviceData& device,
                                      const SlotCosts& costs);

// A lower limit of the cost under `costs` of every schedule that keeps every boundary
// temperature within the comfort band widened by `tolerance` (°C) and meets the switching
// rules of `cheapest_in_band`: the same dynamic programme, but each temperature step stands
// for the whole interval it covers and passes on every step its image reaches, so no schedule
// is lost. Returns nothing when no schedule keeps the widened band, the device does not
// qualify (`schedulable`) or the costs do not cover every slot.
std::optional<double> cheapest_in_band_limit(const model::SolverData& data, const model::SolverDeviceData& device,
                                             const SlotCosts& costs, double tolerance);

// Whether `cheapest_with_energy` applies: an on/off device without a thermal model whose
// required energy is a whole number (at least 1) of slots at its rated power.
bool energy_schedulable(const model::SolverData& data, const model::SolverDeviceData& device);

// The cheapest schedule under `costs` that is on in exactly the slots the required energy
// needs at rated power and meets the switching rules (initial state, minimum on and off times,
// starts and stops that must fit the horizon, allowed slots, maximum run), by dynamic
// programming over (state, slots in state, slots on so far). Returns nothing when the device
// does not qualify (`energy_schedulable`), no schedule fits or the costs do not cover every slot.
std::optional<OnOff> cheapest_with_energy(const model::SolverData& data, const model::SolverDeviceData& device,
                                          const SlotCosts& costs);

}  // namespace quenvor_worker::planner::thermal_schedule
