/*
 * Builds the strategy components from the configuration, the zone and a forward plan overlay,
 * sorts them by stage and then by priority, both ascending, and hands ownership to the returned
 * pipeline. The default variant does the same with a default-constructed overlay.
 */
#include <algorithm>

#include "quenvor_core/pipeline/components.hpp"

namespace quenvor_core::components {

pipeline::ComposedPipeline build_pipeline(const StrategyConfig& strategy, const Zone& zone,
                                          const forward_plan_overlay::ForwardPlanOverlayComponent& overlay) {
  std::vector<std::unique_ptr<const pipeline::StrategyComponent>> c;
  c.push_back(std::make_unique<forward_plan_overlay::ForwardPlanOverlayComponent>(overlay));
  c.push_back(std::make_unique<negative_price::NegativePriceComponent>(strategy, zone));
  c.push_back(std::make_unique<charge_planner::ChargePlannerComponent>(strategy));
  c.push_back(std::make_unique<soc_protection::SocProtectionComponent>(strategy.constraints.min_reserve_soc));
  c.push_back(std::make_unique<export_cap::ExportCapComponent>());
  c.push_back(std::make_unique<negative_price_export::NegativePriceExportComponent>(
      strategy.negative_price_inhibit_threshold_czk, strategy.constraints.min_reserve_soc,
      strategy.negative_price_inhibit_export));
  c.push_back(std::make_unique<user_control::UserControlComponent>(zone));
  // The stable sort makes the push order above the tie-break for equal stage and priority. Order
  // matters because components are evaluated in sequence and the resolver keeps the earlier run on
  // a full tie.
  std::stable_sort(c.begin(), c.end(), [](const auto& a, const auto& b) {
    if (a->stage() != b->stage()) return a->stage() < b->stage();
    return a->priority() < b->priority();
  });
  return pipeline::ComposedPipeline(std::move(c));
}

pipeline::ComposedPipeline default_pipeline(const StrategyConfig& strategy, const Zone& zone) {
  return build_pipeline(strategy, zone, forward_plan_overlay::ForwardPlanOverlayComponent{});
}

}  // namespace quenvor_core::components
