/*
 * Converts between the stored or planner-side data and the shapes the plan bridge needs. On the
 * way in, forecast envelopes become float vectors, and runtime configuration plus the last known
 * charge level become a battery state. On the way out, an advisory plan is projected onto a fixed
 * number of legacy blocks. Conversions that can fail check their input first and return an error,
 * while a missing battery or charge level is a normal, empty result.
 */
#include "quenvor_worker/plan_bridge_inputs_async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quenvor_base/db_async.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_core/forward_planner/scheduler.hpp"
#include "quenvor_core/forward_planner/scheduler_async.hpp"
#include "quenvor_types/device_dispatch.hpp"

namespace quenvor_worker::plan_bridge {

namespace forecast = quenvor_types::forecast;
namespace planning = quenvor_types::planning;
namespace fp = quenvor_core::forward_planner;

namespace {

constexpr std::string_view kLogTarget = "quenvor_worker::plan_bridge";

using quenvor_base::fail;

// The value's name as the envelope's JSON writes it ("behavior_model", "missing_model").
template <class E>
std::string_view wire_name(E value) {
  // A value the JSON spec does not list has a negative index and is logged as "unknown" instead of
  // indexing the name table.
  const auto& spec = json_spec(quenvor_base::json::Tag<E>{});
  const int i = spec.index_of(value);
  return i < 0 ? std::string_view("unknown") : spec.names[static_cast<std::size_t>(i)];
}

std::string_view wire_name(const std::optional<forecast::ForecastFallbackReason>& reason) {
  return reason ? wire_name(*reason) : std::string_view("none");
}

// The display form of an instant: "2024-03-01 12:00:00 UTC" (with the fraction when non-zero).
std::string display_time(quenvor_base::time::UtcTime t) {
  std::string s = quenvor_base::time::format_rfc3339(t, quenvor_base::time::Offset::Z);
  // Index 10 is the character right after the date, so "2024-03-01T12:00:00Z" gets a space there
  // and loses its Z before " UTC" is appended.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + " UTC";
}

}  // namespace

quenvor_base::Result<std::vector<float>> forecast_values_watts(const forecast::ForecastEnvelope& envelope) {
  if (auto r = envelope.validate(); !r) {
    return fail(fmt::format("invalid selected forecast envelope: {}", r.error().to_string()));
  }
  std::vector<float> out;
  out.reserve(envelope.values_watts.size());
  for (double v : envelope.values_watts) {
    const auto f = static_cast<float>(v);
    // The check comes after narrowing, because a finite double such as 1e39 exceeds the float
    // range and would otherwise reach the planner as infinity.
    if (!std::isfinite(f)) return fail("selected forecast value cannot be represented by planner input");
    out.push_back(f);
  }
  return out;
}

// Gives three kinds of answer: a battery state, an empty optional when planning should go on
// without a battery, and an error when the battery is enabled but its settings contradict each
// other. The order of checks matters: finite values first, then signs, then the zero cases that
// switch the battery off.
quenvor_base::Result<std::optional<planning::BatteryPlanningState>> production_battery_state(
    const std::optional<quenvor_types::config::runtime::RuntimeConfig>& config, std::optional<float> telemetry_soc_pct,
    float min_soc_pct) {
  using MaybeState = std::optional<planning::BatteryPlanningState>;
  if (!config || !config->strategy.battery_planning_enabled) return MaybeState{};
  const auto& control = config->control;
  const float capacity = control.battery_capacity_kwh;
  const float charge = control.max_battery_charge_rate_kw;
  // Without its own limit, discharging uses the charge rate, so a lone charge rate of zero makes
  // both zero and leads to the empty result below.
  const float discharge = control.max_battery_discharge_rate_kw.value_or(charge);
  const float upper = control.max_battery_soc;
  const float lower = min_soc_pct;
  for (float v : {capacity, charge, discharge, lower, upper}) {
    // NaN makes ordered comparisons false and would slip past the sign checks below, so it is
    // refused here.
    if (!std::isfinite(v)) return fail("enabled battery configuration must contain only finite values");
  }
  if (capacity < 0.0f || charge < 0.0f || discharge < 0.0f) {
    return fail("enabled battery capacity and power limits cannot be negative");
  }
  // Zero capacity, or zero for both rates, means there is no usable battery and is not an error.
  // Zero for just one rate is refused.
  if (capacity == 0.0f) return MaybeState{};
  if (charge == 0.0f && discharge == 0.0f) return MaybeState{};
  if (charge == 0.0f || discharge == 0.0f)
    return fail("enabled battery must have positive charge and discharge power limits");
  // Written as !(lower < upper) so that equal bounds fail too: 20 and 20 leave no range to plan
  // in.
  if (upper > 100.0f || lower < 0.0f || !(lower < upper)) {
    return fail("enabled battery SOC bounds must satisfy 0 <= min < max <= 100");
  }
  // Half charge is assumed when no reading is stored.
  const float soc = telemetry_soc_pct.value_or(50.0f);
  if (!std::isfinite(soc)) return fail("battery telemetry SOC must be finite");

  planning::BatteryPlanningState state;
  // A reading outside the configured band is pulled to its edge: with bounds 20 and 90, a reading
  // of 95 starts the plan at 90. The finite check above is needed because clamping NaN would
  // return NaN.
  state.state_of_charge_pct = std::clamp(soc, lower, upper);
  state.capacity_kwh = capacity;
  state.max_charge_watts = charge * 1000.0f;
  state.max_discharge_watts = discharge * 1000.0f;
  state.min_soc_pct = lower;
  state.max_soc_pct = upper;
  state.terminal_soc_pct = lower;
  state.charge_efficiency = 0.95f;
  state.discharge_efficiency = 0.95f;
  // The ramp limit is the larger of the two rates in watts: 5 kW charge and 3 kW discharge give
  // 5000 W.
  state.max_ramp_watts = 1000.0f * std::max(charge, discharge);
  state.wear_cost = 0.0f;
  if (auto r = state.validate(); !r) return std::unexpected(std::move(r.error()));
  return MaybeState{state};
}

// A failed read looks the same as no reading, so planning can continue with the default charge
// level.
std::optional<float> latest_stored_battery_soc(SQLite::Database& db) {
  auto r = fp::scheduler::latest_battery_soc(db);
  if (!r) return std::nullopt;
  return *r;
}

boost::asio::awaitable<std::optional<float>> latest_stored_battery_soc(quenvor_base::db::Connection& conn) {
  auto r = co_await quenvor_base::db::call(conn, [](SQLite::Database& db) { return latest_stored_battery_soc(db); });
  // Here the database call itself failed; errors inside the query were already turned into nullopt
  // by the synchronous overload.
  if (!r) co_return std::nullopt;
  co_return *r;
}

void log_selected_forecast_inputs(const forecast::ForecastEnvelope& load, const forecast::ForecastEnvelope& pv) {
  namespace log = quenvor_base::log;
  // One key=value field per member, so the line reads (and greps) without a nested notation.
  const forecast::ForecastQuality& lq = load.quality;
  const forecast::ForecastQuality& pq = pv.quality;
  log::info(
      kLogTarget, "Selected exact forward-plan forecast inputs",
      {log::field("load_provenance", wire_name(load.provenance)),
       log::field("load_fresh_until", display_time(load.fresh_until)),
       log::field("load_quality_level", wire_name(lq.level)), log::field("load_quality_sample_count", lq.sample_count),
       log::field("load_quality_mae_watts", lq.mae_watts), log::field("load_quality_rmse_watts", lq.rmse_watts),
       log::field("load_quality_baseline_mae_watts", lq.baseline_mae_watts),
       log::field("load_fallback_reason", wire_name(load.fallback_reason)),
       log::field("pv_provenance", wire_name(pv.provenance)),
       log::field("pv_fresh_until", display_time(pv.fresh_until)), log::field("pv_quality_level", wire_name(pq.level)),
       log::field("pv_quality_sample_count", pq.sample_count), log::field("pv_quality_mae_watts", pq.mae_watts),
       log::field("pv_quality_rmse_watts", pq.rmse_watts),
       log::field("pv_quality_baseline_mae_watts", pq.baseline_mae_watts),
       log::field("pv_fallback_reason", wire_name(pv.fallback_reason))});
}

// Projects the plan onto exactly kLegacyPlanSlots blocks. Slots past the plan's horizon stay Idle
// with low confidence, no charge target assigned and no device dispatch, so a shorter plan still
// fills the whole legacy layout.
quenvor_base::Result<std::vector<fp::ForwardPlanBlock>> advisory_plan_to_legacy_blocks(
    const planning::AdvisoryPlan& plan, bool with_battery) {
  if (auto r = plan.validate(); !r) return fail(fmt::format("invalid advisory plan: {}", r.error().to_string()));
  const std::uint64_t n = plan.horizon.slots;
  if (n > kLegacyPlanSlots) return fail("advisory horizon exceeds legacy forward-plan capacity");
  // The loop below indexes site_flows by slot, so its length has to match the horizon whenever a
  // battery is used.
  if (with_battery && plan.site_flows.size() != n)
    return fail("battery advisory requires one site flow per optimized slot");
  if (!plan.device_commands.empty() && !plan.expires_at) return fail("device advisory requires an expiry");

  std::vector<fp::ForwardPlanBlock> blocks;
  blocks.reserve(kLegacyPlanSlots);
  for (std::size_t slot = 0; slot < kLegacyPlanSlots; ++slot) {
    fp::ForwardPlanBlock block;
    block.slot = static_cast<std::uint8_t>(slot);
    block.block_type = fp::PlanBlockType::Idle;
    block.confidence = fp::BlockConfidence::Low;
    block.source = fp::PlanSource::Forecast;
    if (slot < n) {
      if (with_battery) {
        const auto& flow = plan.site_flows[slot];
        block.soc_target = flow.battery_soc_pct;
        // Flows up to and including 0.5 W leave the block Idle. Charging is tested first, so a
        // slot with both flows above the threshold becomes Charge.
        if (flow.battery_charge_watts > 0.5f) {
          block.block_type = fp::PlanBlockType::Charge;
          block.confidence = fp::BlockConfidence::High;
          block.source = fp::PlanSource::Price;
        } else if (flow.battery_discharge_watts > 0.5f) {
          block.block_type = fp::PlanBlockType::Discharge;
          block.confidence = fp::BlockConfidence::High;
          block.source = fp::PlanSource::Price;
        }
      }
      // Devices are projected for every slot inside the horizon, with or without a battery. One
      // dispatch that cannot be built rejects the whole conversion, so callers never receive a
      // partly filled plan.
      for (const auto& [device, commands] : plan.device_commands) {
        auto dispatch = quenvor_types::device_dispatch::PlannedDeviceDispatch::from_advisory_slot(plan, device, slot);
        if (!dispatch) return fail(fmt::format("invalid projected device dispatch: {}", dispatch.error().to_string()));
        block.device_dispatch.emplace(device, std::move(*dispatch));
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace quenvor_worker::plan_bridge
