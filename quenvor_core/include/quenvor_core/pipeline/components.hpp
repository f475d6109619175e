// The seven strategy components of the decision pipeline and the pipeline built from them.
//
// Stage 1 proposes modes from prices and plans (charge planner, severe negative prices, stored
// forward plan); stage 2 constrains them (state-of-charge protection, export cap, export at
// negative prices) and carries the user's controls. Every component is immutable and
// thread-safe once built.
#pragma once

#include <vector>

#include "quenvor_base/zone.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_core/pipeline/pipeline.hpp"

namespace quenvor_core::components {

using pipeline::ComponentOutput;
using pipeline::ComponentState;
using pipeline::EvaluationRequest;
using quenvor_base::zone::Zone;
using quenvor_types::config::strategy::StrategyConfig;

namespace charge_planner {
// Grid charging in the cheapest blocks of the day.
class ChargePlannerComponent final : public pipeline::StrategyComponent {
 public:
  explicit ChargePlannerComponent(StrategyConfig strategy) : strategy_(strategy) {}
  std::string_view id() const override { return "charge_planner"; }
  std::uint8_t stage() const override { return 1; }
  std::uint16_t priority() const override { return 80; }
  std::uint8_t policy_class() const override { return 1; }
  ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const override;
  std::uint32_t soc_class(const EvaluationRequest& request) const override;

 private:
  StrategyConfig strategy_;
};
}  // namespace charge_planner

namespace negative_price {
// Discharge before, curtail in and charge at the trough of severe negative-price runs.
class NegativePriceComponent final : public pipeline::StrategyComponent {
 public:
  NegativePriceComponent(StrategyConfig strategy, Zone zone) : strategy_(strategy), zone_(std::move(zone)) {}
  std::string_view id() const override { return "negative_price"; }
  std::uint8_t stage() const override { return 1; }
  std::uint16_t priority() const override { return 200; }
  std::uint8_t policy_class() const override { return 1; }
  ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const override;

 private:
  StrategyConfig strategy_;
  Zone zone_;
};
}  // namespace negative_price

namespace forward_plan_overlay {
// Modes taken from a stored forward plan.
class ForwardPlanOverlayComponent final : public pipeline::StrategyComponent {
 public:
  explicit ForwardPlanOverlayComponent(std::vector<forward_planner::plan_store::ForwardPlanBlock> blocks = {})
      : blocks_(std::move(blocks)) {}
  std::string_view id() const override { return "forward_plan_overlay"; }
  std::uint8_t stage() const override { return 1; }
  std::uint16_t priority() const override { return 999; }
  std::uint8_t policy_class() const override { return 1; }
  ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const override;

 private:
  std::vector<forward_planner::plan_store::ForwardPlanBlock> blocks_;
};
}  // namespace forward_plan_overlay

namespace soc_protection {
// Keeps the battery above its reserve and stops charging when full.
class SocProtectionComponent final : public pipeline::StrategyComponent {
 public:
  explicit SocProtectionComponent(float min_reserve_soc) : reserve_(min_reserve_soc) {}
  std::string_view id() const override { return "soc_protection"; }
  std::uint8_t stage() const override { return 2; }
  std::uint16_t priority() const override { return 500; }
  std::uint8_t policy_class() const override { return 4; }
  ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const override;
  std::uint32_t soc_class(const EvaluationRequest& request) const override;

 private:
  float reserve_;
};
}  // namespace soc_protection

namespace export_cap {
// Restricts the modes when the day's potential export can exceed the grid export limit.
class ExportCapComponent final : public pipeline::StrategyComponent {
 public:
  std::string_view id() const override { return "export_cap_constraint"; }
  std::uint8_t stage() const override { return 2; }
  std::uint16_t priority() const override { return 550; }
  std::uint8_t policy_class() const override { return 4; }
  ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const override;
};
}  // namespace export_cap

namespace negative_price_export {
// Forbids exporting in blocks whose raw price is at or below the threshold.
class NegativePriceExportComponent final : public pipeline::StrategyComponent {
 public:
  NegativePriceExportComponent(float threshold_czk, float min_reserve_soc, bool enabled)
      : threshold_(threshold_czk), reserve_(min_reserve_soc), enabled_(enabled) {}
  std::string_view id() const override { return "negative_price_export"; }
  std::uint8_t stage() const override { return 2; }
  std::uint16_t priority() const override { return 560; }
  std::uint8_t policy_class() const override { return 4; }
  ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const override;

 private:
  float threshold_;
  float reserve_;
  bool enabled_;
};
}  // namespace negative_price_export

namespace user_control {
// The user's time-slot overrides and charge or discharge bans.
class UserControlComponent final : public pipeline::StrategyComponent {
 public:
  explicit UserControlComponent(Zone zone) : zone_(std::move(zone)) {}
  std::string_view id() const override { return "user_control"; }
  std::uint8_t stage() const override { return 2; }
  std::uint16_t priority() const override { return 1100; }
  std::uint8_t policy_class() const override { return 3; }
  ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const override;

  // Writes the slots' preferences, weighed as `owner`, into `out`.
  void apply_slots(const std::vector<quenvor_types::schedule::TimeSlotOverride>& slots,
                   quenvor_types::schedule::DecisionOwner owner,
                   const std::vector<quenvor_types::schedule::SpotPrice>& prices, ComponentOutput& out) const;

 private:
  Zone zone_;
};
}  // namespace user_control

// Returns the pipeline of the seven components, sorted by stage, then priority (stable).
pipeline::ComposedPipeline build_pipeline(const StrategyConfig& strategy, const Zone& zone,
                                          const forward_plan_overlay::ForwardPlanOverlayComponent& overlay);

// Returns build_pipeline with an overlay that holds no forward-plan blocks.
pipeline::ComposedPipeline default_pipeline(const StrategyConfig& strategy, const Zone& zone);

}  // namespace quenvor_core::components
