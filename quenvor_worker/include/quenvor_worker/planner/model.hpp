// The canonical mixed-integer model of a planning snapshot: unit-converted data, the keys of
// its variables, parameters and rows, the per-stage formulation with objective costs, the
// structural signature that decides when a solver model can be reused, and the reading of a
// solution back into an advisory plan.
//
// Units inside the model: kW, kWh, hours, CZK, °C, all as 64-bit floats.
//
// Every record here is a plain value; every operation is a pure function of its inputs. No
// internal synchronisation: the solver thread builds and uses a model alone.
//
// Lookups with keys the model did not create (a battery key without a battery, an unknown
// device) are programming errors and throw std::logic_error.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quenvor_base/error.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/planning.hpp"
#include "quenvor_worker/planner/planner.hpp"

namespace quenvor_worker::planner::model {

using quenvor_types::device::DeviceId;
using quenvor_types::planning::AdvisoryPlan;
using quenvor_types::planning::PlanningSnapshot;

// ---------------------------------------------------------------------------------------
// Stages

enum class Stage : std::uint8_t { Comfort, Economic };

// Which stage a formulation is for. The comfort stage never has a limit; the economic stage
// has one exactly when a comfort stage ran before it.
struct StageDescription {
  Stage stage = Stage::Economic;
  std::optional<double> comfort_limit;

  static StageDescription comfort() { return {Stage::Comfort, std::nullopt}; }
  static StageDescription economic(std::optional<double> limit = std::nullopt) { return {Stage::Economic, limit}; }
  bool operator==(const StageDescription&) const = default;
};

// ---------------------------------------------------------------------------------------
// Solver data

struct BatteryData {
  double initial_soc_kwh = 0.0;
  double capacity_kwh = 0.0;
  double max_charge_kw = 0.0;
  double max_discharge_kw = 0.0;
  double min_soc_kwh = 0.0;
  double max_soc_kwh = 0.0;
  double terminal_soc_kwh = 0.0;
  double charge_efficiency = 0.0;
  double discharge_efficiency = 0.0;
  double max_ramp_kw = 0.0;
  double wear_cost = 0.0;
};

struct ThermalData {
  std::vector<float> minimum_celsius;  // one value or one per slot
  std::vector<float> maximum_celsius;
  float heating_rate_c_per_hour = 0.0f;
  float cooling_coefficient_per_hour_c = 0.0f;
  float thermal_inertia_hours = 0.0f;  // carried, used by no row
  quenvor_types::thermal::ThermalSource source;
};

struct SolverDeviceData {
  std::optional<double> required_energy_kwh;
  std::optional<std::uint64_t> max_continuous_on_slots;
  std::optional<double> initial_temperature_celsius;
  std::vector<bool> allowed_slots;    // empty: every slot allowed
  std::vector<double> source_factor;  // per slot for a thermal device, else empty
  std::optional<ThermalData> thermal;
  double rated_power_kw = 0.0;
  double minimum_power_kw = 0.0;
  std::uint64_t min_on_slots = 0;
  std::uint64_t min_off_slots = 0;
  std::uint64_t slots_in_state = 0;
  double startup_penalty_czk = 0.0;
  bool initially_on = false;
  bool on_off = false;
};

struct SolverData {
  std::optional<BatteryData> battery;
  std::vector<double> import_price;
  std::vector<double> export_price;
  std::vector<double> load_kw;
  std::vector<double> pv_kw;
  std::vector<double> outdoor_celsius;
  std::uint64_t slots = 0;
  double slot_hours = 0.0;
  double max_import_kw = 0.0;
  double max_export_kw = 0.0;
  std::map<DeviceId, SolverDeviceData> devices;
};

// ---------------------------------------------------------------------------------------
// Keys

// Variable kinds in declaration order (the order sorts keys).
enum class VariableKind : std::uint8_t {
  GridImport,
  GridExport,
  GridDirection,
  FuturePvCurtailment,
  BatteryCharge,
  BatteryDischarge,
  BatterySoc,
  BatteryDirection,
  DevicePower,
  DeviceOn,
  DeviceStartup,
  DeviceShutdown,
  Temperature,
  ComfortBelow,
  ComfortAbove,
  // The part of `GridExport` that the site's own PV supplies, kW: the only export that earns
  // an export weight above 1 (present only then, see `CanonicalModel::exports_pv_bonus`).
  PvExport,
};

// One decision variable. `device` is empty for the site and battery kinds; `index` is the
// slot, or the boundary for `BatterySoc` and `Temperature`. Ordered by kind, device text,
// index.
struct VariableKey {
  VariableKind kind = VariableKind::GridImport;
  DeviceId device;
  std::uint64_t index = 0;

  static VariableKey site(VariableKind kind, std::uint64_t index) { return {kind, DeviceId{}, index}; }
  static VariableKey of(VariableKind kind, const DeviceId& device, std::uint64_t index) {
    return {kind, device, index};
  }

  // The debug form, for example "GridImport { slot: 3 }" or
  // "DevicePower { device: DeviceId(\"hp\"), slot: 0 }".
  std::string debug_string() const;

  bool operator==(const VariableKey&) const = default;
  std::strong_ordering operator<=>(const VariableKey&) const = default;
};

// Parameter kinds in declaration order.
enum class ParameterKind : std::uint8_t {
  InitialSoc,
  NetGeneration,
  InitialTemperature,
  OutdoorTemperature,
  RequiredEnergy,
  ComfortLimit,
};

// One fixed-value column. Ordered by kind, device text, slot.
struct ParameterKey {
  ParameterKind kind = ParameterKind::InitialSoc;
  DeviceId device;
  std::uint64_t slot = 0;

  std::string debug_string() const;
  bool operator==(const ParameterKey&) const = default;
  std::strong_ordering operator<=>(const ParameterKey&) const = default;
};

// Row kinds in declaration order.
enum class ConstraintKind : std::uint8_t {
  ComfortLexicographicLimit,
  BatteryInitialSoc,
  BatteryChargeDirection,
  BatteryDischargeDirection,
  BatterySocRecurrence,
  BatteryRampUp,
  BatteryRampDown,
  BatteryTerminalSoc,
  DevicePowerUpper,
  DevicePowerShape,
  DeviceAllowedOff,
  DeviceTransition,
  DeviceTransitionExclusive,
  DeviceMinimumOn,
  DeviceMinimumOff,
  DeviceMaximumRun,
  DeviceInitialState,
  DeviceRequiredEnergy,
  ThermalInitial,
  ThermalRecurrence,
  ComfortBelow,
  ComfortAbove,
  GridImportDirection,
  GridExportDirection,
  PowerBalance,
  // Valid inequalities: rows that every plan meeting the rows above meets already. They
  // only tighten the relaxation, so the set of plans and the optimum stay the same.
  // From the switching counts (fixed by the structural signature):
  DeviceMinimumOnWindow,   // at most one start in the last min-on slots, and only if on now
  DeviceMinimumOffWindow,  // at most one stop in the last min-off slots, and only if off now
  // From the comfort band, the thermal data and the comfort limit of the economic stage
  // (they follow the snapshot's data; see `CanonicalModel::implied_rows`):
  ThermalOffRunLimit,  // off now: the space could not have stayed off since the window start
  ThermalOnRunLimit,   // on now: the space could not have stayed on since the window start
  ThermalStartLimit,   // a start leaves room below the comfort maximum for its minimum run
  ThermalStopLimit,    // a stop leaves room above the comfort minimum for its minimum rest
  // From the per-slot balance and the slot's net generation (they follow the forecasts; see
  // `CanonicalModel::implied_rows`): the grid and the battery each flow one way per slot.
  GridExportSupply,        // export only PV beyond the load, and discharge
  GridImportDemand,        // import only the load beyond PV, charging, devices and curtailment
  GridExportReach,         // export, when allowed, no more than PV beyond the load plus discharge
  GridImportReach,         // import, when allowed, no more than all the slot can take
  BatteryChargeSupply,     // charge only from import and PV beyond the load
  BatteryDischargeDemand,  // discharge only into export, the load beyond PV, devices and curtailment
  // The PV part of the export (`PvExport`), with an export weight above 1:
  PvExportLimit,      // no more than the slot's export
  PvExportDirection,  // none while the battery may discharge (it would be stored energy)
  // From a device's required energy (follows the snapshot; see `CanonicalModel::implied_rows`):
  DeviceOnCount,     // on in at least the slots the energy needs at rated power
  DeviceStartCount,  // at least the starts those slots need under the maximum run
  // The PV part of the export against the slot's PV beyond the load (follows the forecasts;
  // see `CanonicalModel::implied_rows`):
  PvExportSurplus,           // none while the grid may import, no more than the surplus
  PvExportSurplusDirection,  // none while the battery may discharge, no more than the surplus
  PvExportSurplusDraw,       // no more than the surplus a device's draw leaves (per device)
  PvExportSurplusCharge,     // no more than the surplus the battery's charging leaves
};

// One row. `slot` holds the slot, or `start` for `DeviceMaximumRun`; `includes_history` is
// used by `DeviceMaximumRun` only. Equality only. The valid-inequality kinds name one row
// per device and slot, like `DeviceMinimumOn`.
struct ConstraintKey {
  ConstraintKind kind = ConstraintKind::PowerBalance;
  DeviceId device;
  std::uint64_t slot = 0;
  bool includes_history = false;

  // The debug form, for example "BatteryTerminalSoc" or "PowerBalance { slot: 7 }".
  std::string debug_string() const;
  bool operator==(const ConstraintKey&) const = default;
};

// ---------------------------------------------------------------------------------------
// Formulation

struct VariableSpec {
  VariableKey key;
  double lower = 0.0;
  double upper = 0.0;
  double cost = 0.0;
  bool integer = false;
};

struct ParameterSpec {
  ParameterKey key;
  double value = 0.0;
};

struct LinearTerm {
  std::variant<VariableKey, ParameterKey> target;
  double coefficient = 0.0;
};

// lower ≤ Σ coefficient × value ≤ upper.
struct RowSpec {
  std::vector<LinearTerm> terms;
  ConstraintKey key;
  double lower = 0.0;
  double upper = 0.0;
};

struct CanonicalFormulation {
  std::vector<VariableSpec> variables;  // same order as the model's variables
  std::vector<ParameterSpec> parameters;
  std::vector<RowSpec> rows;
  StageDescription stage;
};

// The nine objective weights of a user intent.
struct ObjectiveWeights {
  double import_weight = 0.0;
  double export_weight = 0.0;
  double self_use_penalty = 0.0;
  double wear_weight = 0.0;
  double throughput_cost = 0.0;
  double startup_weight = 0.0;
  double comfort_weight = 0.0;
  double reserve_value = 0.0;
  double curtailment_cost = 0.0;

  // The weights of the snapshot's user intent (reads the prices for `ExportGuardOnly`).
  // Never fails.
  static ObjectiveWeights for_snapshot(const PlanningSnapshot& snapshot);
  bool operator==(const ObjectiveWeights&) const = default;
};

// Returns the heat-source factor of `source` at `outdoor_celsius`, or the failure message
// ("thermal outdoor temperature must be finite", the two Carnot messages or the piecewise
// COP finding's message).
[[nodiscard]] quenvor_base::Result<float> thermal_source_factor(const quenvor_types::thermal::ThermalSource& source,
                                                                float outdoor_celsius);

// The text whose SHA-256 is the structural signature. Reads a validated snapshot.
std::string structural_signature_text(const PlanningSnapshot& snapshot);

// ---------------------------------------------------------------------------------------
// The model

// Which rows a formulation holds: the canonical rows alone, or followed by the valid
// inequalities that depend on the structure only (`DeviceMinimumOnWindow`,
// `DeviceMinimumOffWindow`, in device and slot order). Both have the same plans and optimum.
enum class RowSet : std::uint8_t { Canonical, Tightened };

// Built once from a snapshot, never changed afterwards.
class CanonicalModel {
 public:
  // Returns the model of `snapshot`, or `InvalidInput` with the first failure's message
  // (snapshot validation, export tariffs, heat-source factors).
  [[nodiscard]] static std::expected<CanonicalModel, PlannerError> from_snapshot(const PlanningSnapshot& snapshot);

  // Returns the formulation of one stage (fresh on every call), or `InvalidInput` with
  // "comfort limit requires a thermal device" or
  // "economic thermal formulation requires canonical comfort limit".
  [[nodiscard]] std::expected<CanonicalFormulation, PlannerError> formulation(const StageDescription& stage,
                                                                              RowSet rows = RowSet::Tightened) const;

  // Valid inequalities of one stage that follow the snapshot's data rather than the
  // structure (outdoor temperatures, heat-source factors, initial temperature, comfort limit),
  // so they are offered to each solve instead of being part of a cached solver model:
  // `ThermalOffRunLimit`, `ThermalOnRunLimit`, `ThermalStartLimit` and `ThermalStopLimit`
  // rows (each device, then slot by slot) for the thermal devices with an
  // observed temperature, in the economic stage with a comfort limit only; then, in the
  // economic stage, `DeviceOnCount` and `DeviceStartCount` for each device with a required
  // energy; then, in the economic stage of a model with `PvExport` columns,
  // `PvExportSurplus`, (with a battery) `PvExportSurplusDirection`, and in a model with a
  // thermal device `PvExportSurplusDraw` for each device and (with a battery)
  // `PvExportSurplusCharge` where PV exceeds the load, slot by slot.
  // Every plan of that stage's formulation meets them. Rows use variables only.
  std::vector<RowSpec> implied_rows(const StageDescription& stage) const;

  // Valid inequalities from each slot's balance and net generation, for each slot in turn:
  // `GridExportSupply`, `GridImportDemand`, `GridExportReach` and `GridImportReach` (each
  // reach row only where it is tighter than the grid limit), and with a battery
  // `BatteryChargeSupply`, `BatteryDischargeDemand`. Empty unless some slot's export earns
  // more than its import costs (economic costs of `GridExport` and `GridImport` below 0).
  // Every plan of the economic stage meets them; rows use variables only. Not offered to
  // the solves: they cut the relaxation's gain from flowing both ways, but the searches
  // measured no faster with them.
  std::vector<RowSpec> one_way_rows() const;

  // The bounds, integrality and stage cost of one variable of this model.
  VariableSpec variable_spec(const StageDescription& stage, const VariableKey& key) const;
  // The row of one constraint key of this model.
  RowSpec row_spec(const ConstraintKey& key) const;

  // Checks a value vector (one per variable, column order) against the stage's formulation.
  // Returns success or an `InvalidSolution` error.
  [[nodiscard]] std::expected<void, PlannerError> validate_ordered_solution(const StageDescription& stage,
                                                                            std::span<const double> values) const;

  // True when some device has a thermal block.
  bool has_thermal_device() const;

  // True when the model holds `PvExport` columns: the export weight is above 1, so the bonus
  // beyond the export price is paid only on exported PV. Energy bought and sold again
  // (through the battery) is valued at its prices, so a round trip never looks profitable.
  bool exports_pv_bonus() const { return pv_bonus_; }

  const SolverData& data() const { return data_; }
  const PlanningSnapshot& snapshot() const { return snapshot_; }
  const std::vector<VariableKey>& variables() const { return variables_; }
  const std::vector<ConstraintKey>& constraints() const { return constraints_; }
  // The structural valid inequalities that `RowSet::Tightened` adds after the rows.
  const std::vector<ConstraintKey>& tightening_rows() const { return tightening_; }
  const std::string& structural_signature() const { return structural_signature_; }
  const ObjectiveWeights& weights() const { return weights_; }

 private:
  const SolverDeviceData& device(const DeviceId& id) const;
  double cost(const StageDescription& stage, const VariableKey& key) const;
  // The rows of `implied_rows`, appended to `rows`.
  void thermal_rows(const StageDescription& stage, std::vector<RowSpec>& rows) const;
  // The `DeviceOnCount` and `DeviceStartCount` rows of `implied_rows`, appended to `rows`.
  void energy_count_rows(std::vector<RowSpec>& rows) const;
  // The `PvExportSurplus`, `PvExportSurplusDirection`, `PvExportSurplusDraw` and
  // `PvExportSurplusCharge` rows of `implied_rows`, appended.
  void pv_export_rows(std::vector<RowSpec>& rows) const;

  SolverData data_;
  PlanningSnapshot snapshot_;
  std::vector<VariableKey> variables_;
  std::vector<ConstraintKey> constraints_;
  std::vector<ConstraintKey> tightening_;  // structural valid inequalities, after the rows
  std::string structural_signature_;
  ObjectiveWeights weights_;
  bool pv_bonus_ = false;
};

// ---------------------------------------------------------------------------------------
// Solution reading

// A value vector paired with a model's variables, for checking. Refers to the model, which
// must outlive it.
class OrderedSolutionView {
 public:
  // Returns the view, or `InvalidSolution` with "ordered solution dimension {} did not match
  // canonical dimension {}" or "ordered solution contained a non-finite value".
  [[nodiscard]] static std::expected<OrderedSolutionView, PlannerError> create(const CanonicalModel& model,
                                                                               const StageDescription& stage,
                                                                               std::span<const double> values);

  // Checks bounds and integrality; the first failing variable gives `InvalidSolution`.
  [[nodiscard]] std::expected<void, PlannerError> validate_variables_with(std::span<const VariableSpec> specs) const;
  // Checks one row's activity against its bounds; fails with `InvalidSolution`
  // "canonical constraint {} was violated".
  [[nodiscard]] std::expected<void, PlannerError> validate_row_with(const std::map<ParameterKey, double>& parameters,
                                                                    const RowSpec& row) const;

 private:
  OrderedSolutionView(const CanonicalModel& model, StageDescription stage) : model_(&model), stage_(stage) {}
  const CanonicalModel* model_;
  StageDescription stage_;
  std::map<VariableKey, double> values_;
};

// True when x meets the lower (upper) bound within the planner's tolerance.
bool meets_lower(double x, double lower);
bool meets_upper(double x, double upper);

// The economic-stage values a plan needs, narrowed to 32-bit floats.
struct RawSolution {
  std::vector<float> grid_import_kw;
  std::vector<float> grid_export_kw;
  std::vector<float> battery_charge_kw;
  std::vector<float> battery_discharge_kw;
  std::vector<float> pv_curtailment_kw;
  std::vector<float> battery_soc_kwh;  // n + 1 boundaries
  std::map<DeviceId, std::vector<float>> device_power_kw;
  std::map<DeviceId, std::vector<float>> temperature_celsius;  // n + 1 boundaries
  std::map<DeviceId, std::vector<float>> device_startups;
  std::map<DeviceId, std::vector<float>> comfort_below;
  std::map<DeviceId, std::vector<float>> comfort_above;
  float objective = 0.0f;

  // Checks the values (`CanonicalModel::validate_ordered_solution`) and extracts them.
  // Returns the raw solution or the check's error, or `InvalidSolution` with
  // "solver extraction contained a non-finite objective" /
  // "solver extraction contained non-finite values".
  [[nodiscard]] static std::expected<RawSolution, PlannerError> from_ordered_values(const CanonicalModel& model,
                                                                                    const StageDescription& stage,
                                                                                    std::span<const double> values,
                                                                                    double objective);

  // Builds and checks the advisory plan for `snapshot` (the one the model was built from) as
  // of `now`. Returns the plan, `InvalidInput` ("planning horizon lifetime overflows" or an
  // export-tariff message) or `InvalidSolution` with the plan check's message.
  [[nodiscard]] std::expected<AdvisoryPlan, PlannerError> into_plan(const PlanningSnapshot& snapshot,
                                                                    quenvor_base::time::UtcTime now,
                                                                    std::uint64_t revision,
                                                                    std::string_view source) const;
};

}  // namespace quenvor_worker::planner::model
