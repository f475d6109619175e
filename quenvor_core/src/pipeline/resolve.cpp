/*
 * Runs the components in order and merges their per-block intents into one operating mode per
 * block. For each block the strongest preference is found first, then the constraints of owners at
 * least as strong are intersected, and the preference search is repeated among the modes that
 * remain. If nothing survives, a fallback mode is chosen. The decision also records what was
 * requested, who decided and why an override happened. Owners are compared by the order of their
 * enumerators, so that order is part of the logic.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "quenvor_core/pipeline/pipeline.hpp"

namespace quenvor_core::pipeline {

using quenvor_types::pipeline::Constraint;
using quenvor_types::pipeline::Preference;
using Kind = OperationMode::Kind;

// Known ids take precedence over the policy class, so renaming a component can change its rank. A
// class outside 0 to 3 is treated as HardSafety.
DecisionOwner owner_of(std::string_view id, std::uint8_t policy_class) {
  if (id == "user_control") return DecisionOwner::ManualOverride;
  if (id == "soc_protection") return DecisionOwner::HardSafety;
  if (id == "confirmed_proposal") return DecisionOwner::ConfirmedProposal;
  if (id == "negative_price_export") return DecisionOwner::NegativePriceSafety;
  if (id == "export_cap_constraint") return DecisionOwner::HardSafety;
  switch (policy_class) {
    case 0: return DecisionOwner::ShutdownCleanup;
    case 1:
    case 2: return DecisionOwner::AutomaticPlan;
    case 3: return DecisionOwner::ManualOverride;
    default: return DecisionOwner::HardSafety;
  }
}

OverrideCause cause_of(std::string_view id) {
  if (id == "negative_price_export") return OverrideCause::NegativePriceExport;
  if (id == "export_cap_constraint") return OverrideCause::ExportCap;
  if (id == "soc_protection") return OverrideCause::SocProtection;
  return OverrideCause::Other;
}

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

struct Candidate {
  const ComponentRun* run = nullptr;
  const Preference* pref = nullptr;
  DecisionOwner owner = DecisionOwner::ShutdownCleanup;
};

const BlockIntent* intent_at(const ComponentRun& run, std::size_t block) {
  return block < run.output.intents.size() ? &run.output.intents[block] : nullptr;
}

// Ranks by owner, then confidence, then priority, the last only when the confidences are
// practically equal. With the same owner, 1.0 beats 0.8 whatever the priorities; at 0.8 each, the
// higher priority wins. A full tie returns false, so the earlier run stays.
bool stronger_preference(const Candidate& c, const Candidate& best) {
  if (c.owner != best.owner) return c.owner > best.owner;
  if (c.pref->confidence > best.pref->confidence) return true;
  return std::fabs(c.pref->confidence - best.pref->confidence) < kEpsilon && c.run->priority > best.run->priority;
}

bool stronger_constraint(const ComponentRun& c, DecisionOwner c_owner, const ComponentRun& best,
                         DecisionOwner best_owner) {
  if (c_owner != best_owner) return c_owner > best_owner;
  return c.priority > best.priority;
}

// The strongest preference at the block whose kind passes `accept`.
template <class Accept>
Candidate strongest_preference(const std::vector<ComponentRun>& runs, std::size_t block, Accept accept) {
  Candidate best;
  for (const auto& run : runs) {
    const BlockIntent* intent = intent_at(run, block);
    if (!intent) continue;
    const auto* pref = std::get_if<Preference>(intent);
    if (!pref || !accept(pref->mode)) continue;
    Candidate c{&run, pref, run.effective_owner(block)};
    if (!best.run || stronger_preference(c, best)) best = c;
  }
  return best;
}

// A lower rank is preferred when the fallback is chosen. An unknown kind ranks last.
int conservativeness(Kind kind) {
  switch (kind) {
    case Kind::GridPowered: return 0;
    case Kind::ForceCharge: return 1;
    case Kind::BackupMode: return 2;
    case Kind::SelfUse: return 3;
    case Kind::FeedInPriority: return 4;
    case Kind::ForceDischarge: return 5;
  }
  return 6;
}

// Charge targets count only for modes that have one, so charging to 80 and charging to 90 are
// different decisions, although holds_kind() treats them as the same kind.
bool same_decision(const Candidate& a, const Candidate& b) {
  if (a.owner != b.owner || !a.pref->mode.same_kind(b.pref->mode)) return false;
  return !a.pref->mode.has_soc() || a.pref->mode.soc == b.pref->mode.soc;
}

bool holds_kind(const std::vector<OperationMode>& modes, const OperationMode& mode) {
  for (const auto& m : modes)
    if (m.same_kind(mode)) return true;
  return false;
}

}  // namespace

// Ignores constraints whose owner is below the floor, matching the filter in decide(). Returns
// null if no remaining constraint rejects the kind.
const ComponentRun* strongest_rejecting_constraint(const std::vector<ComponentRun>& runs, std::size_t block,
                                                   DecisionOwner floor, Kind kind) {
  const ComponentRun* best = nullptr;
  DecisionOwner best_owner = DecisionOwner::ShutdownCleanup;
  const OperationMode probe{kind, 0.0f};
  for (const auto& run : runs) {
    const BlockIntent* intent = intent_at(run, block);
    if (!intent) continue;
    const auto* con = std::get_if<Constraint>(intent);
    if (!con) continue;
    const DecisionOwner owner = run.effective_owner(block);
    if (owner < floor || con->allows(probe)) continue;
    if (!best || stronger_constraint(run, owner, *best, best_owner)) {
      best = &run;
      best_owner = owner;
    }
  }
  return best;
}

namespace {

// A block's decision with its texts borrowed from the runs (or static).
struct Decision {
  // The mode after constraints; requested_mode and requested_owner keep what was asked for before
  // them. The borrowed texts require the runs to outlive this struct.
  OperationMode mode;
  std::string_view reason;
  std::string_view source_id;
  OperationMode requested_mode;
  DecisionOwner requested_owner = DecisionOwner::ShutdownCleanup;
  DecisionOwner decision_owner = DecisionOwner::ShutdownCleanup;
  std::optional<OverrideCause> override_cause;
  float confidence = 0.0f;
};

// `allowed` is scratch space, reused between blocks.
Decision decide(std::size_t block, const std::vector<ComponentRun>& runs, std::vector<OperationMode>& allowed) {
  // The first pass accepts every mode and so finds what would apply without constraints. Its owner
  // becomes the floor: a constraint from a weaker owner cannot restrict this request.
  const Candidate p1 = strongest_preference(runs, block, [](const OperationMode&) { return true; });
  const DecisionOwner floor = p1.run ? p1.owner : DecisionOwner::ShutdownCleanup;

  const ComponentRun* c_star = nullptr;
  DecisionOwner c_star_owner = DecisionOwner::ShutdownCleanup;
  bool have_allowed = false;
  allowed.clear();
  for (const auto& run : runs) {
    const BlockIntent* intent = intent_at(run, block);
    if (!intent) continue;
    const auto* con = std::get_if<Constraint>(intent);
    if (!con) continue;
    const DecisionOwner owner = run.effective_owner(block);
    if (owner < floor) continue;
    if (!c_star || stronger_constraint(run, owner, *c_star, c_star_owner)) {
      c_star = &run;
      c_star_owner = owner;
    }
    // The first constraint supplies the list and each later one only removes from it, giving the
    // intersection. The flag is needed because an empty list could mean either no constraint or
    // constraints that contradict each other.
    if (!have_allowed) {
      allowed.assign(con->allowed_modes.begin(), con->allowed_modes.end());
      have_allowed = true;
    } else {
      std::erase_if(allowed, [&](const OperationMode& m) { return !con->allows(m); });
    }
  }

  // The second pass may settle on a weaker owner's preference if the strongest one asked for a
  // forbidden kind.
  const Candidate p2 =
      have_allowed ? strongest_preference(runs, block, [&](const OperationMode& m) { return holds_kind(allowed, m); })
                   : p1;

  Decision r;
  if (p2.run) {
    r.mode = p2.pref->mode;
    r.reason = p2.pref->reason;
    r.confidence = p2.pref->confidence;
    // p1.pref is set here, since any preference found by the second pass was also a candidate in
    // the first.
    r.requested_mode = p1.pref->mode;
    r.requested_owner = p1.owner;
    if (!have_allowed || holds_kind(allowed, p1.pref->mode)) {
      r.source_id = p2.run->id;
      r.decision_owner = p2.owner;
      if (!same_decision(p1, p2)) r.override_cause = OverrideCause::Other;
    } else {
      // A kind missing from the intersection should have been rejected by a constraint at or above
      // the floor. If none is found, the two checks disagree, and the process stops rather than
      // report an override without a source.
      const ComponentRun* c = strongest_rejecting_constraint(runs, block, p1.owner, p1.pref->mode.kind);
      if (!c) {
        std::fputs("disallowed mode requires a rejecting constraint\n", stderr);
        std::abort();
      }
      // The constraint is named as source and decider, although the mode, reason and confidence
      // come from the surviving preference.
      r.source_id = c->id;
      r.decision_owner = c->effective_owner(block);
      r.override_cause = cause_of(c->id);
    }
    return r;
  }
  // With no constraint the second pass equals the first, so reaching this point means that no
  // component had a preference for the block.
  if (!have_allowed) {
    r.mode = OperationMode::self_use();
    r.reason = "no component expressed a preference";
    r.source_id = "resolver";
    r.requested_mode = OperationMode::self_use();
    return r;
  }
  const ComponentRun* c = nullptr;
  // The constraint that blocked the request explains the result best. Without a request the
  // strongest constraint is used, which is set because have_allowed implies at least one was
  // accepted.
  if (p1.run) c = strongest_rejecting_constraint(runs, block, p1.owner, p1.pref->mode.kind);
  if (!c) c = c_star;
  r.source_id = c->owner == DecisionOwner::ShutdownCleanup ? std::string_view("resolver") : c->id;
  r.override_cause = cause_of(c->id);
  r.requested_owner = floor;
  // For example, one constraint allowing only ForceCharge and another allowing only SelfUse leave
  // nothing in common. The block then becomes grid powered under HardSafety.
  if (allowed.empty()) {
    r.mode = OperationMode::grid_powered();
    r.reason = "conflicting constraints left no allowed modes; failing closed";
    r.requested_mode = p1.run ? p1.pref->mode : OperationMode::self_use();
    r.decision_owner = DecisionOwner::HardSafety;
  } else {
    // Takes the lowest rank, and the strict comparison keeps the first of equals. With SelfUse (3)
    // and ForceDischarge (5) allowed, SelfUse is chosen.
    const OperationMode* f = &allowed.front();
    for (const auto& m : allowed)
      if (conservativeness(m.kind) < conservativeness(f->kind)) f = &m;
    r.mode = *f;
    r.reason = "no component preference survived constraints; chose conservative allowed fallback";
    r.requested_mode = p1.run ? p1.pref->mode : *f;
    r.decision_owner = c->effective_owner(block);
  }
  return r;
}

// Copies the reason into an owned string, so that text no longer depends on the runs.
ResolvedBlock to_resolved(const Decision& d) {
  ResolvedBlock r;
  r.reason = std::string(d.reason);
  r.mode = d.mode;
  r.source_id = d.source_id;
  r.requested_mode = d.requested_mode;
  r.applied_mode = d.mode;
  r.requested_owner = d.requested_owner;
  r.decision_owner = d.decision_owner;
  r.override_cause = d.override_cause;
  r.confidence = d.confidence;
  return r;
}

}  // namespace

ResolvedBlock resolve_block(std::size_t block, const std::vector<ComponentRun>& runs) {
  std::vector<OperationMode> allowed;
  return to_resolved(decide(block, runs, allowed));
}

std::vector<ComponentRun> ComposedPipeline::evaluate(const EvaluationRequest& request) const {
  auto state = ComponentState::make(quenvor_types::pipeline::kBlocks);
  bool keep_history = false;
  // The history is filled only if at least one component reads it, which saves copying every
  // intent otherwise.
  for (const auto& component : components_) keep_history = keep_history || component->reads_state();
  std::vector<ComponentRun> runs;
  runs.reserve(components_.size());
  for (const auto& component : components_) {
    ComponentOutput out = component->evaluate(request, state);
    const std::size_t n = std::min(quenvor_types::pipeline::kBlocks, out.intents.size());
    if (keep_history) {
      // Must happen before the output is moved into the run below. Components later in the order
      // then see the intents of those before them.
      for (std::size_t b = 0; b < n; ++b) state.history[b].push_back(out.intents[b]);
    }
    runs.push_back(ComponentRun{std::move(out), component->id(), component->priority(),
                                owner_of(component->id(), component->policy_class())});
  }
  return runs;
}

std::vector<ResolvedBlock> ComposedPipeline::run(const EvaluationRequest& request) const {
  const auto runs = evaluate(request);
  std::vector<ResolvedBlock> blocks;
  blocks.reserve(quenvor_types::pipeline::kBlocks);
  // One scratch list serves all blocks, which avoids an allocation per block; decide() clears it
  // before use.
  std::vector<OperationMode> allowed;
  for (std::size_t b = 0; b < quenvor_types::pipeline::kBlocks; ++b)
    blocks.push_back(to_resolved(decide(b, runs, allowed)));
  return blocks;
}

// Uses the same evaluation and decision steps as run(), so the modes match, but skips building the
// texts and owners of a full result.
std::vector<OperationMode> ComposedPipeline::run_modes(const EvaluationRequest& request) const {
  const auto runs = evaluate(request);
  std::vector<OperationMode> modes;
  modes.reserve(quenvor_types::pipeline::kBlocks);
  std::vector<OperationMode> allowed;
  for (std::size_t b = 0; b < quenvor_types::pipeline::kBlocks; ++b) modes.push_back(decide(b, runs, allowed).mode);
  return modes;
}

// Writes one class per component in pipeline order. Clearing first lets a caller reuse the same
// vector, and keys are comparable only between pipelines with the same component order.
void ComposedPipeline::soc_key(const EvaluationRequest& request, std::vector<std::uint32_t>& key) const {
  key.clear();
  for (const auto& component : components_) key.push_back(component->soc_class(request));
}

}  // namespace quenvor_core::pipeline
