/*
 * Holds three components that each turn an evaluation request into per-block preferences: grid
 * charging in selected blocks, handling of severely negative price windows, and replay of a stored
 * forward plan. Each starts from a fresh output and fills in only the blocks it has an opinion on.
 * A preference carries a mode, a confidence and a readable reason, which the resolver later weighs
 * against the other components.
 */
#include <cstdio>

#include "quenvor_core/pipeline/charge_blocks.hpp"
#include "quenvor_core/pipeline/components.hpp"
#include "quenvor_core/pipeline/severe_negative.hpp"
#include "quenvor_types/pipeline/text.hpp"

namespace quenvor_core::components {

using quenvor_types::pipeline::date_text;
using quenvor_types::pipeline::display_f32;
using quenvor_types::pipeline::fixed;
using quenvor_types::pipeline::kBlocks;
using quenvor_types::pipeline::Preference;
using quenvor_types::schedule::OperationMode;

namespace charge_planner {

ComponentOutput ChargePlannerComponent::evaluate(const EvaluationRequest& request, const ComponentState&) const {
  auto out = ComponentOutput::make();
  const auto& in = request.inputs;
  const auto blocks = planning::select_charge_blocks(in.prices, strategy_, in.battery, in.pv_forecast_kwh,
                                                     in.avg_load_kw, in.charging_allowed);
  // The risk profile changes only the confidence, not which blocks are chosen. The resolver uses
  // it to rank preferences that have the same owner.
  float confidence = 0.8f;
  switch (strategy_.risk_profile) {
    case quenvor_types::config::strategy::RiskProfile::Conservative: confidence = 0.56f; break;
    case quenvor_types::config::strategy::RiskProfile::Balanced: confidence = 0.8f; break;
    case quenvor_types::config::strategy::RiskProfile::Aggressive: confidence = 1.0f; break;  // 1.04 capped
  }
  for (std::size_t b : blocks) {
    if (b >= kBlocks) continue;
    // Price and rank serve only the reason text here, so missing entries fall back to zero instead
    // of dropping the block.
    const float price = b < in.prices.size() ? in.prices[b].price_czk_kwh : 0.0f;
    const unsigned rank = b < request.price_rank.size() ? request.price_rank[b] : 0u;
    out.intents[b] = Preference{OperationMode::force_charge(strategy_.target_soc), confidence,
                                "charge at " + display_f32(price) + " CZK/kWh (rank " + std::to_string(rank) + ")"};
  }
  return out;
}

// Passes on the same strategy, battery, forecast and load that evaluate() gives the block
// selection. The two calls must stay in step, or the class no longer tells when the selection can
// change with the battery level.
std::uint32_t ChargePlannerComponent::soc_class(const EvaluationRequest& request) const {
  const auto& in = request.inputs;
  return planning::charge_soc_class(strategy_, in.battery, in.pv_forecast_kwh, in.avg_load_kw);
}

}  // namespace charge_planner

namespace negative_price {

ComponentOutput NegativePriceComponent::evaluate(const EvaluationRequest& request, const ComponentState&) const {
  auto out = ComponentOutput::make();
  const auto& in = request.inputs;
  const auto windows = severe_negative::severe_negative_windows(in.prices, strategy_, in, zone_, in.price_adder_czk);
  // Later writes replace earlier ones at the same block. Within one window its own blocks
  // therefore win over its lead-in, while the lead-in of a later window would replace what an
  // earlier window wrote.
  for (const auto& w : windows) {
    for (std::size_t b : severe_negative::phase1_lead_in_blocks(in.prices, strategy_, w)) {
      if (b >= kBlocks) continue;
      out.intents[b] = Preference{OperationMode::force_discharge(strategy_.constraints.min_reserve_soc), 1.0f,
                                  "severe negative pre-discharge before " + date_text(w.date) + " window"};
    }
    // The end block is exclusive: a window from 48 to 52 covers 48, 49, 50 and 51. The second
    // condition keeps writes inside the day's blocks.
    for (std::size_t i = w.start_block; i < w.end_block && i < kBlocks; ++i) {
      bool trough = false;
      for (std::size_t t : w.trough_blocks) trough = trough || t == i;
      // Trough blocks charge to 100 % and not to the strategy's target. Their reason quotes the
      // window's lowest raw price, whereas the other blocks quote their own raw price and the
      // price including the adder.
      if (trough) {
        out.intents[i] = Preference{OperationMode::force_charge(100.0f), 1.0f,
                                    "severe negative trough charge at raw " + fixed(w.min_raw_czk, 2) + " CZK/kWh"};
      } else {
        const auto& p = in.prices[i];
        out.intents[i] = Preference{OperationMode::grid_powered(), 1.0f,
                                    "severe negative PV curtailment at raw " + fixed(p.raw_price(), 2) + " / all-in " +
                                        fixed(p.price_czk_kwh + in.price_adder_czk, 2) + " CZK/kWh"};
      }
    }
  }
  return out;
}

}  // namespace negative_price

namespace forward_plan_overlay {

namespace {
// The views point at string literals, so they stay valid without an owner. A value outside the
// enumerators gives an empty name.
std::string_view type_name(forward_planner::plan_store::PlanBlockType t) {
  using T = forward_planner::plan_store::PlanBlockType;
  switch (t) {
    case T::Charge: return "Charge";
    case T::Discharge: return "Discharge";
    case T::Idle: return "Idle";
    case T::GridExport: return "GridExport";
    case T::FeedIn: return "FeedIn";
  }
  return "";
}
std::string_view source_name(forward_planner::plan_store::PlanSource s) {
  using S = forward_planner::plan_store::PlanSource;
  switch (s) {
    case S::Forecast: return "Forecast";
    case S::Price: return "Price";
    case S::Manual: return "Manual";
  }
  return "";
}
}  // namespace

ComponentOutput ForwardPlanOverlayComponent::evaluate(const EvaluationRequest&, const ComponentState&) const {
  using forward_planner::plan_store::BlockConfidence;
  using T = forward_planner::plan_store::PlanBlockType;
  auto out = ComponentOutput::make();
  for (const auto& block : blocks_) {
    if (block.slot >= kBlocks) continue;
    float confidence = 0.0f;
    // High maps to 1.0 and medium to 0.8. A block with another confidence is skipped, so its slot
    // stays as make() left it and the plan has no say there.
    if (block.confidence == BlockConfidence::High) confidence = 1.0f;
    else if (block.confidence == BlockConfidence::Medium) confidence = 0.8f;
    else continue;
    OperationMode mode;
    switch (block.block_type) {
      // The numbers are used only when the plan gives no charge target. Discharge and GridExport
      // lead to the same mode and differ in this default alone, 20 against 10, besides the name in
      // the reason.
      case T::Charge: mode = OperationMode::force_charge(block.soc_target.value_or(90.0f)); break;
      case T::Discharge: mode = OperationMode::force_discharge(block.soc_target.value_or(20.0f)); break;
      case T::Idle: mode = OperationMode::self_use(); break;
      case T::GridExport: mode = OperationMode::force_discharge(block.soc_target.value_or(10.0f)); break;
      case T::FeedIn: mode = OperationMode::feed_in_priority(); break;
    }
    // If two plan blocks share a slot, the later one in the list replaces the earlier.
    out.intents[block.slot] = Preference{mode, confidence,
                                         "forward plan: " + std::string(type_name(block.block_type)) + " (" +
                                             std::string(source_name(block.source)) + ")"};
  }
  return out;
}

}  // namespace forward_plan_overlay

}  // namespace quenvor_core::components
