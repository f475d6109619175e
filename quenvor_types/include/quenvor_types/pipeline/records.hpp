// The records that travel between the strategy components of the decision pipeline and its
// resolver: a component's opinion on a block, its opinions on a day, the opinions gathered so
// far, and the request every component is given.
//
// Plain values owning their lists and texts; not synchronised, share only as const.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quenvor_types/pipeline/schedule_records.hpp"

namespace quenvor_types::pipeline {

using schedule::DecisionOwner;
using schedule::OperationMode;

// Number of blocks of every pipeline day.
inline constexpr std::size_t kBlocks = 96;

// The component says nothing about the block.
struct NoOpinion {};

// The component would like `mode`; `confidence` weighs preferences of equal standing.
struct Preference {
  OperationMode mode;
  float confidence = 0.0f;
  std::string reason;
};

// The block must run a mode of one of the kinds in `allowed_modes` (percents kept for fallbacks).
struct Constraint {
  std::vector<OperationMode> allowed_modes;
  std::string reason;

  // True when a mode of `mode`'s kind is in the list.
  bool allows(const OperationMode& mode) const {
    for (const auto& m : allowed_modes)
      if (m.same_kind(mode)) return true;
    return false;
  }
};

using BlockIntent = std::variant<NoOpinion, Preference, Constraint>;

// One component's opinions on all blocks.
struct ComponentOutput {
  std::vector<BlockIntent> intents;                           // index = block
  std::vector<std::optional<DecisionOwner>> owner_overrides;  // per block, when present

  // Returns 96 NoOpinion intents and 96 absent overrides.
  static ComponentOutput make();
};

// The intents of the components evaluated so far, per block, in evaluation order.
struct ComponentState {
  std::vector<std::vector<BlockIntent>> history;
  std::size_t block_count = 0;

  // Returns a state of `n` empty per-block lists.
  static ComponentState make(std::size_t n);
};

// What every component is given: the day's inputs and price facts worked out once.
struct EvaluationRequest {
  schedule::ScheduleInputs inputs;
  std::vector<std::uint8_t> price_rank;            // per price, 0 = cheapest
  std::vector<std::size_t> cheapest_blocks;        // k cheapest, cheapest first
  std::vector<std::size_t> most_expensive_blocks;  // k dearest, dearest first
  std::size_t block_count = 0;
  float mean_price = 0.0f;
  float min_price = 0.0f;
  float max_price = 0.0f;
  float price_spread = 0.0f;

  // Returns the request for `inputs` (k = min(num_charge_blocks, number of prices)). Never fails.
  static EvaluationRequest from_inputs(schedule::ScheduleInputs inputs);
};

// Stable ascending order of block indices by price: equal or incomparable (NaN) prices keep
// block order, and NaN never breaks the sort (it is ordered as if equal to its neighbours by
// block index only). Returns the indices 0..n-1 sorted.
std::vector<std::size_t> blocks_by_price(const std::vector<schedule::SpotPrice>& prices);

// Rust-style float minimum/maximum: an operand that is not a number yields the other one.
inline float fmin_nan(float a, float b) { return a != a ? b : (b != b ? a : (a < b ? a : b)); }
inline float fmax_nan(float a, float b) { return a != a ? b : (b != b ? a : (a > b ? a : b)); }

}  // namespace quenvor_types::pipeline
