/*
 * Builds one forward plan from stored state: profile, prices, forecasts and battery settings are
 * read in turn, gathered into a planning snapshot and sent to the planning service. The service's
 * answer then decides the outcome: a built plan, a degraded attempt that records the retained
 * revision, or a bare failure reason. Missing or stale inputs end in a failed Result, while
 * unusable battery configuration and planner trouble come back as a successful Result holding a
 * reason or an attempt, so callers must look at both levels.
 */
#include "quenvor_worker/plan_bridge_async.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quenvor_base/uuid.hpp"
#include "quenvor_core/forward_planner/scheduler.hpp"
#include "quenvor_core/forward_planner/scheduler_async.hpp"
#include "quenvor_core/profile_store.hpp"
#include "quenvor_core/profile_store_async.hpp"
#include "quenvor_persistence/state_store.hpp"
#include "quenvor_persistence/state_store_async.hpp"
#include "quenvor_types/config/runtime.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/plan_bridge_inputs_async.hpp"

namespace quenvor_worker::plan_bridge {

namespace planning = quenvor_types::planning;
namespace fp = quenvor_core::forward_planner;
using planner::service::PlannerFailureReason;
using Result = quenvor_base::Result<PlanBuildOutcome>;

namespace {

// Uses the first context entry as the error text and falls back to the raw message when no context
// was added.
std::string outermost(const quenvor_base::db::DbError& e) { return e.context.empty() ? e.message : e.context.front(); }

}  // namespace

// Fits a price list to the slot count. No prices give all zeros, a list that is long enough is cut
// to its first entries, and a shorter one is stretched by repeating values.
std::vector<float> prices_for_slots(const std::vector<float>& prices, std::size_t slots) {
  if (prices.empty()) return std::vector<float>(slots, 0.0f);
  if (prices.size() >= slots) return {prices.begin(), prices.begin() + static_cast<std::ptrdiff_t>(slots)};
  std::vector<float> out(slots);
  // Integer division picks the price whose share of the horizon covers the slot. With 24 prices
  // and 96 slots, slots 0 to 3 use price 0, slot 5 gives 5 * 24 / 96 = 1, and slot 95 gives 23.
  for (std::size_t i = 0; i < slots; ++i) out[i] = prices[std::min(i * prices.size() / slots, prices.size() - 1)];
  return out;
}

boost::asio::awaitable<Result> build_plan_for_selection_at(quenvor_base::db::Connection& conn,
                                                           planner::service::PlanningService& service,
                                                           fp::ForwardPlanTrigger trigger,
                                                           std::chrono::year_month_day plan_date,
                                                           quenvor_base::zone::Zone zone, bool allow_missing_prices,
                                                           UtcTime selected_at, UtcTime now) {
  // Every awaited call is built as a named local first: g++ 12 mishandles temporaries that own
  // memory inside a co_await expression.
  auto profile_read = quenvor_core::profile_store::load_active_profile(conn);
  auto profile = co_await std::move(profile_read);
  // Two levels are checked: the outer one is a failed read, the inner one a successful read that
  // found no profile.
  if (!profile) co_return quenvor_base::fail(outermost(profile.error()));
  if (!*profile) co_return quenvor_base::fail("No active GoalProfile found");
  // This reference points into profile, which must stay untouched until the coroutine ends.
  const auto& profile_row = **profile;
  const auto plan_config = fp::plan_store::plan_config_from_goal_profile(profile_row.goal);

  auto prices_fetch = fp::scheduler::fetch_ote_prices(conn, plan_date, zone);
  auto prices_read = co_await std::move(prices_fetch);
  // A failed fetch is treated like an empty price list. The caller's flag then decides between
  // giving up and planning with every slot priced at zero.
  std::vector<float> prices = prices_read ? std::move(*prices_read) : std::vector<float>{};
  if (prices.empty() && !allow_missing_prices) {
    co_return quenvor_base::fail(
        fmt::format("no OTE prices for {}; skipping MILP plan", fp::plan_store::format_date(plan_date)));
  }

  auto resolving =
      forecast_provider::resolve_planner_forecasts_for_selection_at(conn, plan_date, zone, selected_at, now);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return quenvor_base::fail(resolved.error().to_string());
  const auto& forecasts = resolved->forecasts;
  // Freshness is judged at now, not at selected_at, so a forecast that was selected while fresh is
  // still refused if it has expired by build time.
  if (!forecasts.load.envelope.is_fresh_at(now) || !forecasts.pv.envelope.is_fresh_at(now)) {
    co_return quenvor_base::fail("effective forecast selection is stale at plan build time");
  }
  log_selected_forecast_inputs(forecasts.load.envelope, forecasts.pv.envelope);
  auto load_watts = forecast_values_watts(forecasts.load.envelope);
  if (!load_watts) co_return std::unexpected(load_watts.error());
  auto pv_watts = forecast_values_watts(forecasts.pv.envelope);
  if (!pv_watts) co_return std::unexpected(pv_watts.error());

  auto config_read = quenvor_persistence::state_store::load_state<quenvor_types::config::runtime::RuntimeConfig>(
      conn, "runtime_config");
  auto config = co_await std::move(config_read);
  // From here on, bad configuration is reported as a planner failure reason inside a successful
  // Result, unlike the failed Results above.
  if (!config) {
    co_return PlanBuildOutcome{PlannerFailureReason::invalid_input(
        fmt::format("runtime battery configuration is unreadable: {}", config.error().to_string()))};
  }
  auto soc_read = latest_stored_battery_soc(conn);
  const auto soc = co_await std::move(soc_read);
  // An absent charge level is passed on as it is; production_battery_state supplies the default.
  // Success may still hold no battery, which means planning without one.
  auto battery = production_battery_state(*config, soc, plan_config.force_discharge_min_soc_pct);
  if (!battery) co_return PlanBuildOutcome{PlannerFailureReason::invalid_input(battery.error().to_string())};

  // The load forecast sets the horizon length, and the prices are fitted to it. The size has to be
  // read before the vector is moved into the snapshot below.
  const std::size_t slots = load_watts->size();
  planning::PlanningSnapshot snapshot;
  snapshot.profile_sha256 = resolved->identity.profile_sha256;
  snapshot.prices.import_czk_per_kwh = prices_for_slots(prices, slots);
  snapshot.load_forecast_watts = std::move(*load_watts);
  snapshot.pv_forecast_watts = std::move(*pv_watts);
  snapshot.outdoor_temperature_celsius.assign(slots, 10.0f);
  snapshot.battery = *battery;
  snapshot.horizon = {slots, 15};
  // The stored configuration may be absent without being an error; default control settings then
  // supply the export limit.
  const quenvor_types::config::control::ControlConfig control =
      *config ? (**config).control : quenvor_types::config::control::ControlConfig{};
  snapshot.max_import_watts = kDefaultMaxImportWatts;
  // An explicit export limit wins over the inverter's maximum.
  snapshot.max_export_watts = control.max_export_power_w.value_or(control.inverter_max_export_w);
  snapshot.user_intent = quenvor_types::goal_profile::UserIntent::apply_goal_profile(
      profile_row.goal.aggressiveness, profile_row.goal.priority, profile_row.goal.export_policy);

  planner::service::PlanningRequest request;
  request.identity = {profile_row.id, profile_row.created_at, resolved->identity.profile_sha256};
  request.snapshot = std::move(snapshot);
  // The revision is the build time in Unix seconds. Clamping at zero keeps a time before 1970 from
  // wrapping to a huge unsigned number.
  request.revision = static_cast<std::uint64_t>(std::max<std::int64_t>(0, quenvor_base::time::unix_seconds(now)));
  // Whole seconds: the planner state stores its times in whole seconds and refuses a row whose
  // update time lies before the plan's creation.
  request.now = std::chrono::floor<std::chrono::seconds>(now);
  // Identity and revision are copied now because the request is moved into the service, and the
  // outcomes below still need them.
  const auto identity = request.identity;
  const auto revision = request.revision;
  auto pending = service.request(std::move(request));
  const auto outcome = co_await std::move(pending);

  // This alternative must be ruled out first, since the std::get for Completed below would throw
  // on it.
  if (std::holds_alternative<planner::service::PlanningOutcome::Superseded>(outcome.value)) {
    co_return quenvor_base::fail("general advisory planning request was superseded");
  }
  const auto& health = std::get<planner::service::PlanningOutcome::Completed>(outcome.value).health.value;
  const auto digests = forecast_provider::effective_forecast_fingerprint(resolved->identity, forecasts);

  if (const auto* unavailable = std::get_if<planner::service::PlannerHealth::Unavailable>(&health)) {
    co_return PlanBuildOutcome{unavailable->reason};
  }
  // The planner fell back to an earlier result. The attempt keeps both revisions: the one still
  // retained and the one this request failed to produce, together with the forecasts used, so the
  // failure can be traced to its inputs.
  if (const auto* fallback = std::get_if<planner::service::PlannerHealth::Fallback>(&health)) {
    DegradedPlannerAttempt attempt;
    attempt.identity = identity;
    attempt.forecast_identity = resolved->identity;
    attempt.forecasts = forecasts;
    attempt.plan_date = plan_date;
    attempt.forecast_selected_at = selected_at;
    attempt.effective_load_sha256 = digests.load_sha256;
    attempt.effective_pv_sha256 = digests.pv_sha256;
    attempt.reason = fallback->reason;
    attempt.retained_revision = fallback->revision;
    attempt.failed_revision = revision;
    co_return PlanBuildOutcome{std::move(attempt)};
  }

  // With Unavailable and Fallback handled, Fresh is the state left to unpack; std::get would throw
  // on any other.
  const auto& fresh = std::get<planner::service::PlannerHealth::Fresh>(health);
  // Here battery->has_value() tells whether a battery was part of the snapshot, and so whether
  // site flows should be turned into charge and discharge blocks.
  auto blocks = advisory_plan_to_legacy_blocks(fresh.output.plan, battery->has_value());
  if (!blocks) co_return std::unexpected(blocks.error());

  BuiltForwardPlan built;
  built.plan.id = quenvor_base::uuid::new_v4();
  built.plan.blocks = std::move(*blocks);
  built.plan.trigger = trigger;
  built.plan.plan_date = plan_date;
  double pv_wh = 0.0;
  // Each value counts for a quarter of an hour: four values of 2000 W add up to 2000 Wh, stored as
  // 2 kWh.
  for (double w : forecasts.pv.envelope.values_watts) pv_wh += w * 0.25;
  built.plan.solar_kwh_forecast = static_cast<float>(pv_wh / 1000.0);
  // The comparison is strict, so a forecast exactly at the threshold does not count as cloudy.
  built.plan.is_cloudy_day = built.plan.solar_kwh_forecast < plan_config.cloudy_threshold_kwh;
  built.plan.is_draft = false;
  built.plan_date = plan_date;
  built.forecast_identity = resolved->identity;
  built.forecasts = forecasts;
  built.forecast_selected_at = selected_at;

  // The advisory plan is kept whole beside the legacy blocks derived from it, with the same
  // identity and forecast digests that a degraded attempt would carry.
  BuiltPlannerState state;
  state.identity = identity;
  state.advisory_plan = fresh.output.plan;
  state.structural_signature = fresh.output.structural_signature;
  state.backend = fresh.output.backend;
  state.diagnostics = planner::store::StoredPlannerDiagnostics::from_output(fresh.output);
  state.forecast_selected_at = selected_at;
  state.effective_load_sha256 = digests.load_sha256;
  state.effective_pv_sha256 = digests.pv_sha256;
  built.planner_state = std::move(state);
  co_return PlanBuildOutcome{std::move(built)};
}

}  // namespace quenvor_worker::plan_bridge
