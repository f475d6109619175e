// The composed decision pipeline: strategy components give per-block opinions, and the
// resolver merges them into one decision per block by owner, confidence and priority.
//
// Components and pipelines are immutable after construction and hold no mutable state: one
// pipeline may be run by several threads at once, each with its own request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_types/pipeline/records.hpp"

namespace quenvor_core::pipeline {

using quenvor_types::pipeline::BlockIntent;
using quenvor_types::pipeline::ComponentOutput;
using quenvor_types::pipeline::ComponentState;
using quenvor_types::pipeline::EvaluationRequest;
using quenvor_types::schedule::DecisionOwner;
using quenvor_types::schedule::OperationMode;
using quenvor_types::schedule::OverrideCause;

// One strategy component. Implementations are immutable; `evaluate` has no side effects.
class StrategyComponent {
 public:
  virtual ~StrategyComponent() = default;
  virtual std::string_view id() const = 0;
  virtual std::uint8_t stage() const = 0;
  virtual std::uint16_t priority() const = 0;
  virtual std::uint8_t policy_class() const = 0;  // 0..4, the default owner (see owner_of)
  // Returns the component's opinions on the 96 blocks of the request's day.
  virtual ComponentOutput evaluate(const EvaluationRequest& request, const ComponentState& state) const = 0;
  // Returns a value that is equal for two requests differing only in `inputs.battery.soc_pct`
  // exactly when `evaluate` gives them the same output; 0 for components that never read the
  // state of charge. Lets a closed-loop replay reuse a schedule while the class holds.
  virtual std::uint32_t soc_class(const EvaluationRequest& request) const {
    (void)request;
    return 0;
  }
  // True when `evaluate` looks at the ComponentState; the pipeline keeps the per-block history
  // only when some component does.
  virtual bool reads_state() const { return false; }
};

// The owner of a component: by its id first, then by its policy class.
DecisionOwner owner_of(std::string_view id, std::uint8_t policy_class);
// The override cause of a constraint component, by its id.
OverrideCause cause_of(std::string_view id);

// One evaluated component.
struct ComponentRun {
  ComponentOutput output;
  std::string_view id;  // static text of the component
  std::uint16_t priority = 0;
  DecisionOwner owner = DecisionOwner::ShutdownCleanup;

  // The owner the run's intent at `block` is weighed under.
  DecisionOwner effective_owner(std::size_t block) const {
    if (block < output.owner_overrides.size() && output.owner_overrides[block]) return *output.owner_overrides[block];
    return owner;
  }
};

// The decision for one block.
struct ResolvedBlock {
  std::string reason;
  OperationMode mode;
  std::string_view source_id;  // a component's id or "resolver"
  OperationMode requested_mode;
  OperationMode applied_mode;  // always equal to `mode`
  DecisionOwner requested_owner = DecisionOwner::ShutdownCleanup;
  DecisionOwner decision_owner = DecisionOwner::ShutdownCleanup;
  std::optional<OverrideCause> override_cause;
  float confidence = 0.0f;
};

// Returns the decision for `block` from the runs in evaluation order.
ResolvedBlock resolve_block(std::size_t block, const std::vector<ComponentRun>& runs);

// Returns the strongest run whose constraint at `block` counts at `floor` and rejects `kind`,
// or nullptr.
const ComponentRun* strongest_rejecting_constraint(const std::vector<ComponentRun>& runs, std::size_t block,
                                                   DecisionOwner floor, OperationMode::Kind kind);

// An ordered list of owned components, in evaluation order.
class ComposedPipeline {
 public:
  ComposedPipeline() = default;
  explicit ComposedPipeline(std::vector<std::unique_ptr<const StrategyComponent>> components)
      : components_(std::move(components)) {}

  const std::vector<std::unique_ptr<const StrategyComponent>>& components() const { return components_; }

  // Evaluates every component and returns the runs in evaluation order.
  std::vector<ComponentRun> evaluate(const EvaluationRequest& request) const;
  // Returns exactly 96 resolved blocks, block 0 first.
  std::vector<ResolvedBlock> run(const EvaluationRequest& request) const;
  // Returns the `mode` of each of the 96 resolved blocks (as run() decides, without the texts).
  std::vector<OperationMode> run_modes(const EvaluationRequest& request) const;
  // Writes a key that is equal for two requests differing only in the state of charge exactly
  // when every component's soc_class is (see StrategyComponent::soc_class).
  void soc_key(const EvaluationRequest& request, std::vector<std::uint32_t>& key) const;

 private:
  std::vector<std::unique_ptr<const StrategyComponent>> components_;
};

}  // namespace quenvor_core::pipeline
