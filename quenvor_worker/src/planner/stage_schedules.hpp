// The schedule searches of the solver thread over one stage's formulation: each on/off
// device's runs planned on its own at given prices (the starts the solver completes), the
// prices a relaxation gives them, and the lower limit of the economic stage from the thermal
// devices' schedules. Internal to the planner; pure functions over their arguments (the
// relaxation and the limit's search run the solver), thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/planner/thermal_schedule.hpp"

namespace quenvor_worker::solver {
class Milp;
}

namespace quenvor_worker::planner::parametric::schedules {

using model::CanonicalFormulation;
using model::CanonicalModel;
using model::ConstraintKey;
using model::DeviceId;
using model::VariableKey;

// A price per slot for each scheduled device's draw.
using DrawPrices = std::map<DeviceId, std::vector<double>>;

// What the schedule searches take from the relaxation (with the rows offered to the next run).
struct RelaxedPrices {
  std::vector<double> balance_dual;  // the balance rows' shadow prices, slot by slot
  // What the rest of the site's rows charge a scheduled device's draw in the relaxation,
  // Σ -shadow price × coefficient over them: the balance rows' price, and where other rows of
  // the rest hold the draw too (the one-way and PV-export rows), their part.
  DrawPrices draw;
  std::vector<double> values;  // the relaxation's columns, in formulation order
  double objective = 0.0;      // its optimum
};

// "Heat where needed" for every on/off thermal device; empty when one of them has none.
std::map<DeviceId, thermal_schedule::OnOff> heat_where_needed(const CanonicalModel& model);

// The stage cost of a variable's column; 0 for one the formulation lacks.
double column_cost(const CanonicalFormulation& f, const std::map<VariableKey, std::size_t>& position,
                   const VariableKey& key);

// Each column's place in the formulation, by key.
std::map<VariableKey, std::size_t> positions_of(const CanonicalFormulation& f);

// A device's own slot costs in the formulation, with a kW drawn in slot k valued at
// `energy_value[k]` on top.
thermal_schedule::SlotCosts slot_costs(const CanonicalFormulation& f,
                                       const std::map<VariableKey, std::size_t>& position, const DeviceId& id,
                                       std::uint64_t slots, const std::vector<double>& energy_value);

// The value of one more kW drawn in each slot of `reference` (a plan of this stage's
// variables): what the plan does with its margin there (import, curtail or export), the import
// price where it does none of these or there is no plan.
std::vector<double> energy_values(const CanonicalModel& model, const CanonicalFormulation& f,
                                  const std::map<VariableKey, std::size_t>& position,
                                  std::span<const double> reference);

// The cheapest in-band schedule of every on/off thermal device, each on its own, with a kW
// drawn in slot k valued at `values[k]`. Empty when a device has none.
std::map<DeviceId, thermal_schedule::OnOff> cheapest_in_band(const CanonicalModel& model, const CanonicalFormulation& f,
                                                             const std::map<VariableKey, std::size_t>& position,
                                                             const std::vector<double>& values);

// The on/off thermal devices whose draw `schedule_limit` takes apart from the site; empty
// when there is none or a thermal device is not such a one.
std::map<DeviceId, const model::SolverDeviceData*> scheduled_devices(const CanonicalModel& model);

// Whether `row` stays in the rest of the site once the scheduled devices are taken apart:
// every row but the comfort limit and the scheduled devices' own ones that involve more of
// them than their draw.
bool rest_row(const model::RowSpec& row, const std::map<DeviceId, const model::SolverDeviceData*>& scheduled);

// The same, each device's kW valued at its own prices in `draw`. Empty when a device has none.
std::map<DeviceId, thermal_schedule::OnOff> cheapest_in_band(const CanonicalModel& model, const CanonicalFormulation& f,
                                                             const std::map<VariableKey, std::size_t>& position,
                                                             const DrawPrices& draw);

// What the schedule searches take from `milp`'s relaxation, with the rows `implied` offered
// to its next run (in that order); `rows` are the model's rows of `f` with their solver rows,
// in `f`'s order. Nothing when the relaxation has no optimum or the rows do not match.
std::optional<RelaxedPrices> relaxed_prices(const CanonicalModel& model, const CanonicalFormulation& f,
                                            const std::vector<model::RowSpec>& implied,
                                            const std::vector<std::pair<ConstraintKey, int>>& rows,
                                            const solver::Milp& milp);

// The on/off thermal devices' runs in `plan` (this stage's columns).
std::map<DeviceId, thermal_schedule::OnOff> thermal_runs(const CanonicalModel& model,
                                                         const std::map<VariableKey, std::size_t>& position,
                                                         std::span<const double> plan);

// The cheapest schedule of every on/off device with a required energy and no thermal model,
// each on its own, with a kW drawn in slot k valued at the shadow price of that slot's balance
// row in the relaxation; among equal ones (a flat day) the one nearest the relaxation's
// on-slots. Empty when there is no such device or a device has no schedule.
std::map<DeviceId, thermal_schedule::OnOff> cheapest_with_energy(const CanonicalModel& model,
                                                                 const CanonicalFormulation& f,
                                                                 const std::map<VariableKey, std::size_t>& position,
                                                                 const RelaxedPrices& relaxed);

// A lower limit of the economic stage's optimum from the thermal devices' schedules: the
// stage with each on/off thermal device's draw on the site taken apart from the device (a
// Lagrangian relaxation of "the site's draw is the device's draw", priced at `draw`, for
// example the relaxation's `RelaxedPrices::draw`). The device part is the least cost of its
// schedules at those prices (`cheapest_in_band_limit`); the rest is the stage without those
// devices (`rest_row`), whose draw becomes a free column priced the same, solved within
// `seconds` and `nodes` (its proven bound counts). `plan`, when not empty, is a plan of the stage
// (variables, then parameters): its part is offered to the rest's search as a start. Nothing
// when a thermal device is not an on/off one, a row mixes a device with the rest in another
// way than through its draw, or a part has no limit.
std::optional<double> schedule_limit(const CanonicalModel& model, const CanonicalFormulation& f,
                                     const std::map<VariableKey, std::size_t>& position,
                                     const std::vector<model::RowSpec>& implied, const DrawPrices& draw, double seconds,
                                     std::int64_t nodes, std::span<const double> plan);

// True when every thermal device is an on/off one whose runs can keep its band: the comfort
// stage's optimum is then 0, whatever its search finds in time.
bool band_keepable(const CanonicalModel& model);

}  // namespace quenvor_worker::planner::parametric::schedules
