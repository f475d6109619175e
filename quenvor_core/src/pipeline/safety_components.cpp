/*
 * Builds the per-block intents of four pipeline components: a Constraint lists the modes a block
 * may use, a Preference names the one wanted. The SOC and export-cap checks judge the request as a
 * whole and write the same constraint to every block, while the price check decides block by
 * block. User control lays slot preferences down first and then lets the charge and discharge bans
 * override them. None of the evaluate() methods reads the component state, and a block they don't
 * write keeps what ComponentOutput::make() gave it. A later write to a block replaces the earlier
 * one, so the order inside a method matters.
 */
#include <cmath>

#include "quenvor_core/pipeline/components.hpp"
#include "quenvor_types/pipeline/text.hpp"

namespace quenvor_core::components {

using quenvor_types::pipeline::Constraint;
using quenvor_types::pipeline::date_text;
using quenvor_types::pipeline::display_f32;
using quenvor_types::pipeline::fixed;
using quenvor_types::pipeline::fmax_nan;
using quenvor_types::pipeline::kBlocks;
using quenvor_types::pipeline::Preference;
using quenvor_types::schedule::DecisionOwner;
using quenvor_types::schedule::OperationMode;

namespace {
// Overwrites every intent, including those set earlier in the same output.
void constrain_all(ComponentOutput& out, const Constraint& c) {
  for (auto& intent : out.intents) intent = c;
}
}  // namespace

namespace soc_protection {

ComponentOutput SocProtectionComponent::evaluate(const EvaluationRequest& request, const ComponentState&) const {
  auto out = ComponentOutput::make();
  const float soc = request.inputs.battery.soc_pct;
  // The full test comes first, so it wins if the reserve is itself 100. A NaN SOC fails both
  // comparisons and leaves the output as made.
  if (soc >= 100.0f) {
    constrain_all(out, Constraint{{OperationMode::self_use(), OperationMode::force_discharge(reserve_),
                                   OperationMode::grid_powered(), OperationMode::feed_in_priority()},
                                  "SOC at 100%, charge forbidden"});
  } else if (soc <= reserve_) {
    // The charge target sits 20 points above the reserve: with a reserve of 15 the block may force
    // charge to 35. Forced discharge is the mode left out.
    constrain_all(out, Constraint{{OperationMode::self_use(), OperationMode::force_charge(reserve_ + 20.0f),
                                   OperationMode::backup_mode(reserve_), OperationMode::grid_powered(),
                                   OperationMode::feed_in_priority()},
                                  "SOC " + display_f32(soc) + "% at reserve floor (" + display_f32(reserve_) + "%)"});
  }
  return out;
}

// Packs the two conditions evaluate() branches on into bits. With a reserve of 20, an SOC of 20
// gives 1, 50 gives 0 and 100 gives 2; a reserve of 100 can give 3.
std::uint32_t SocProtectionComponent::soc_class(const EvaluationRequest& request) const {
  const float soc = request.inputs.battery.soc_pct;
  return (soc <= reserve_ ? 1u : 0u) | (soc >= 100.0f ? 2u : 0u);
}

}  // namespace soc_protection

namespace export_cap {

ComponentOutput ExportCapComponent::evaluate(const EvaluationRequest& request, const ComponentState&) const {
  auto out = ComponentOutput::make();
  const auto& in = request.inputs;
  // A missing limit and a limit of 0 are treated alike: no constraint.
  if (!in.export_limit_w || *in.export_limit_w == 0) return out;
  float peak_kwh = 0.0f;
  for (float v : in.pv_forecast_kwh) peak_kwh = fmax_nan(peak_kwh, v);
  const float peak_w = 1000.0f * peak_kwh;
  // Peak 8 kWh, load 1 kW and discharge 5 kW give 8000 - 1000 + 5000 = 12000 W. Against a 10000 W
  // cap the threshold is 9500 W, so the constraint applies.
  float potential = (peak_w - 1000.0f * in.avg_load_kw) + 1000.0f * in.discharge_power_kw;
  // Written as a negated comparison so that NaN becomes 0 as well as negative results.
  if (!(potential >= 0.0f)) potential = 0.0f;
  const float threshold = static_cast<float>(*in.export_limit_w) * 0.95f;
  if (potential > threshold) {
    const float r = in.strategy.constraints.min_reserve_soc;
    constrain_all(out,
                  Constraint{{OperationMode::self_use(), OperationMode::force_charge(r + 20.0f),
                              OperationMode::backup_mode(r), OperationMode::grid_powered()},
                             "Export cap: potential " + display_f32(potential) + "W exceeds " + display_f32(threshold) +
                                 "W threshold (95% of " + std::to_string(*in.export_limit_w) + "W cap)"});
  }
  return out;
}

}  // namespace export_cap

namespace negative_price_export {

ComponentOutput NegativePriceExportComponent::evaluate(const EvaluationRequest& request, const ComponentState&) const {
  auto out = ComponentOutput::make();
  if (!enabled_) return out;
  const auto& in = request.inputs;
  // Blocks without a price stay as made, and prices past kBlocks are ignored because intents has
  // no place for them.
  for (std::size_t i = 0; i < in.prices.size() && i < kBlocks; ++i) {
    const float raw = in.prices[i].raw_price();
    // The threshold itself counts as a hit; a NaN price is skipped.
    if (!(raw <= threshold_)) continue;
    out.intents[i] =
        Constraint{{OperationMode::force_charge(in.strategy.target_soc), OperationMode::backup_mode(reserve_),
                    OperationMode::grid_powered()},
                   "negative raw spot " + fixed(raw, 2) + " CZK/kWh <= " + fixed(threshold_, 2) + ": inhibit export"};
  }
  return out;
}

}  // namespace negative_price_export

namespace user_control {

// Blocks run from start_block up to but not including end_block, clipped to kBlocks. Where slots
// overlap, the later one in the list wins for both intent and owner.
void UserControlComponent::apply_slots(const std::vector<quenvor_types::schedule::TimeSlotOverride>& slots,
                                       DecisionOwner owner,
                                       const std::vector<quenvor_types::schedule::SpotPrice>& prices,
                                       ComponentOutput& out) const {
  for (const auto& slot : slots) {
    const std::size_t end = std::min<std::size_t>(slot.end_block, kBlocks);
    for (std::size_t b = slot.start_block; b < end; ++b) {
      // A dated slot needs the block's price timestamp to find its local day, so a dated slot
      // skips blocks without a price. An undated slot applies to them too.
      if (slot.date) {
        if (b >= prices.size() || date_text(zone_.local_date(prices[b].timestamp)) != *slot.date) continue;
      }
      out.intents[b] = Preference{slot.mode, 1.0f, "user override: " + slot.label};
      out.owner_overrides[b] = owner;
    }
  }
}

ComponentOutput UserControlComponent::evaluate(const EvaluationRequest& request, const ComponentState&) const {
  auto out = ComponentOutput::make();
  const auto& in = request.inputs;
  apply_slots(in.confirmed_slots, DecisionOwner::ConfirmedProposal, in.prices, out);
  // Applied second so that a manual slot beats a confirmed one on a shared block.
  apply_slots(in.manual_slots, DecisionOwner::ManualOverride, in.prices, out);
  if (in.disallow_charge) {
    // Replaces the slot preferences just written, on every block and not only on those that wanted
    // to charge.
    constrain_all(out, Constraint{{OperationMode::self_use(), OperationMode::force_discharge(10.0f),
                                   OperationMode::backup_mode(10.0f), OperationMode::grid_powered(),
                                   OperationMode::feed_in_priority()},
                                  "user disallowed charge"});
    for (auto& o : out.owner_overrides) o = DecisionOwner::ManualOverride;
  }
  if (in.disallow_discharge) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      // After a charge ban every block holds a Constraint. Narrowing it keeps that ban: the five
      // modes lose forced discharge and four remain, whereas replacing it would bring forced
      // charge back.
      if (auto* c = std::get_if<Constraint>(&out.intents[b])) {
        std::erase_if(c->allowed_modes,
                      [](const OperationMode& m) { return m.kind == OperationMode::Kind::ForceDischarge; });
        c->reason += "; user disallowed discharge";
      } else {
        out.intents[b] = Constraint{
            {OperationMode::self_use(), OperationMode::force_charge(95.0f), OperationMode::backup_mode(10.0f),
             OperationMode::grid_powered(), OperationMode::feed_in_priority()},
            "user disallowed discharge"};
      }
      out.owner_overrides[b] = DecisionOwner::ManualOverride;
    }
  }
  return out;
}

}  // namespace user_control

}  // namespace quenvor_core::components
