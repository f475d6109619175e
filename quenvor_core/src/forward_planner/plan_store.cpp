/*
 * Writes generated forward plans to the database and supplies the text forms that the rows use. A
 * plan goes in as one forward_plans row followed by one forward_plan_blocks row per block, with
 * each block's device dispatch turned into JSON beforehand. The to_text overloads and format_date
 * define the stored spelling of enums and dates. plan_config_from_goal_profile stands apart from
 * storage: it turns a goal profile into planner settings.
 */
#include "quenvor_core/forward_planner/plan_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_core::forward_planner::plan_store {

namespace json = quenvor_base::json;
using quenvor_base::db::make_error;

// These words are stored in block_type, so changing one leaves older rows with the former
// spelling. The switch has no default label, which lets the compiler warn about an unhandled
// enumerator; the final return covers values outside the enum.
std::string_view to_text(PlanBlockType v) {
  switch (v) {
    case PlanBlockType::Charge: return "charge";
    case PlanBlockType::Discharge: return "discharge";
    case PlanBlockType::Idle: return "idle";
    case PlanBlockType::GridExport: return "grid_export";
    case PlanBlockType::FeedIn: return "feed_in";
  }
  return "idle";
}

std::string_view to_text(PlanSource v) {
  switch (v) {
    case PlanSource::Forecast: return "forecast";
    case PlanSource::Price: return "price";
    case PlanSource::Manual: return "manual";
  }
  return "forecast";
}

std::string_view to_text(BlockConfidence v) {
  switch (v) {
    case BlockConfidence::High: return "high";
    case BlockConfidence::Medium: return "medium";
    case BlockConfidence::Low: return "low";
  }
  return "low";
}

// Switches on the kind alone, so anything else the trigger carries does not reach the stored
// triggered_by text.
std::string_view to_text(const ForwardPlanTrigger& v) {
  switch (v.kind) {
    case ForwardPlanTrigger::Kind::Midnight: return "midnight";
    case ForwardPlanTrigger::Kind::OteUpdate: return "ote_update";
    case ForwardPlanTrigger::Kind::SocDelta: return "soc_delta";
    case ForwardPlanTrigger::Kind::ForecastUpdate: return "forecast_update";
    case ForwardPlanTrigger::Kind::Manual: return "manual";
  }
  return "manual";
}

// Zero padding is part of the contract: the nightly review finds plans by comparing plan_date with
// text such as "2024-03-05", and "2024-3-5" would not be found.
std::string format_date(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// Validates the records before writing any JSON, so an invalid one yields an error and no partial
// text. An empty map becomes an empty JSON object.
DbResult<std::string> serialize_device_dispatch(const DeviceDispatchMap& dispatch) {
  for (const auto& [id, record] : dispatch) {
    if (auto ok = record.validate(); !ok) return std::unexpected(make_error(ok.error().to_string()));
  }
  try {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (const auto& [id, record] : dispatch) {
      w.key(id.as_str());
      write(w, record);
    }
    w.end_object();
    return out;
  } catch (const std::exception& e) { return std::unexpected(make_error(e.what())); }
}

// Opens no transaction of its own, so a caller that needs the plan and its blocks stored together
// or not at all must hold one around this call.
DbResult<void> persist_generated_forward_plan_with_activation(SQLite::Database& db, const GeneratedForwardPlan& plan,
                                                              bool activation_eligible) {
  // The JSON is prepared before the first insert, so a bad dispatch record is reported while the
  // database is still untouched. Entry i belongs to block i.
  std::vector<std::string> dispatch_json;
  dispatch_json.reserve(plan.blocks.size());
  for (const auto& block : plan.blocks) {
    auto text = serialize_device_dispatch(block.device_dispatch);
    if (!text) return std::unexpected(std::move(text.error()));
    dispatch_json.push_back(std::move(*text));
  }
  // The review picks the newest plan of a date by this time, so it records when the plan was
  // stored, not the day it covers.
  const std::int64_t created_at = quenvor_base::time::unix_seconds(quenvor_base::time::now_utc());
  try {
    SQLite::Statement insert_plan(
        db,
        "INSERT INTO forward_plans (id, triggered_by, plan_date, horizon_hours, is_draft, is_cloudy_day, "
        "solar_kwh_forecast, created_at, activation_eligible) VALUES (?1, ?2, ?3, 36, ?4, ?5, ?6, ?7, ?8)");
    insert_plan.bind(1, plan.id);
    insert_plan.bind(2, std::string(to_text(plan.trigger)));
    insert_plan.bind(3, format_date(plan.plan_date));
    insert_plan.bind(4, plan.is_draft ? 1 : 0);
    insert_plan.bind(5, plan.is_cloudy_day ? 1 : 0);
    insert_plan.bind(6, static_cast<double>(plan.solar_kwh_forecast));
    insert_plan.bind(7, static_cast<std::int64_t>(created_at));
    insert_plan.bind(8, activation_eligible ? 1 : 0);
    // The plan row goes in before its blocks, which refer to it through plan_id.
    insert_plan.exec();

    SQLite::Statement insert_block(
        db,
        "INSERT INTO forward_plan_blocks (plan_id, slot, block_type, confidence, source, soc_target, "
        "device_dispatch_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
      const auto& block = plan.blocks[i];
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come first in each round.
      insert_block.reset();
      insert_block.clearBindings();
      insert_block.bind(1, plan.id);
      insert_block.bind(2, static_cast<int>(block.slot));
      insert_block.bind(3, std::string(to_text(block.block_type)));
      insert_block.bind(4, std::string(to_text(block.confidence)));
      insert_block.bind(5, std::string(to_text(block.source)));
      if (block.soc_target) {
        insert_block.bind(6, static_cast<double>(*block.soc_target));
      } else {
        // Binds NULL, so a block without a target stays distinct from one with a target of 0.
        insert_block.bind(6);
      }
      insert_block.bind(7, dispatch_json[i]);
      insert_block.exec();
    }
    return {};
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

// Stores the plan with activation_eligible set to 0.
DbResult<void> persist_generated_advisory_forward_plan(SQLite::Database& db, const GeneratedForwardPlan& plan) {
  return persist_generated_forward_plan_with_activation(db, plan, false);
}

// Combines values derived by the strategy with values taken straight from the profile.
PlanConfig plan_config_from_goal_profile(const quenvor_types::goal_profile::GoalProfile& profile) {
  const auto strategy = quenvor_types::goal_profile::derive_strategy_config(profile);
  PlanConfig config;
  config.num_charge_blocks = strategy.num_charge_blocks;
  config.charge_threshold_czk = strategy.charge_threshold_czk;
  config.target_soc = strategy.target_soc;
  config.force_discharge_min_price_czk = profile.force_discharge_min_price_czk;
  // The profile holds a fraction while the planner setting is a percentage: 0.25 becomes 25.
  config.force_discharge_min_soc_pct = profile.force_discharge_min_soc * 100.0f;
  config.cloudy_threshold_kwh = profile.cloudy_threshold_kwh;
  return config;
}

}  // namespace quenvor_core::forward_planner::plan_store
