/*
 * Builds the per-block records of the pipeline and derives price figures for an evaluation
 * request. Ranks and both block picks come from one ordering, so they agree even on equal prices.
 */
#include "quenvor_types/pipeline/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenvor_types::pipeline {

ComponentOutput ComponentOutput::make() {
  ComponentOutput out;
  out.intents.assign(kBlocks, NoOpinion{});
  out.owner_overrides.assign(kBlocks, std::nullopt);
  return out;
}

ComponentState ComponentState::make(std::size_t n) {
  ComponentState s;
  s.history.resize(n);
  s.block_count = n;
  return s;
}

// Sorts block indices, not prices: 3, 1, 2 gives 1, 2, 0.
std::vector<std::size_t> blocks_by_price(const std::vector<schedule::SpotPrice>& prices) {
  std::vector<std::size_t> order(prices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A strict weak order: numbers ascending, NaN after every number; stable for ties.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const float pa = prices[a].price_czk_kwh;
    const float pb = prices[b].price_czk_kwh;
    const bool na = std::isnan(pa), nb = std::isnan(pb);
    if (na || nb) return !na && nb;
    return pa < pb;
  });
  return order;
}

EvaluationRequest EvaluationRequest::from_inputs(schedule::ScheduleInputs inputs) {
  EvaluationRequest r;
  const auto& prices = inputs.prices;
  const std::size_t n = prices.size();
  r.block_count = n;
  // Without prices the derived fields keep their defaults, and the mean's division by zero is
  // avoided.
  if (n > 0) {
    const auto order = blocks_by_price(prices);
    r.price_rank.assign(n, 0);
    // Inverts the order: 1, 2, 0 gives ranks 2, 0, 1.
    for (std::size_t p = 0; p < n; ++p) r.price_rank[order[p]] = static_cast<std::uint8_t>(p);
    const std::size_t k = std::min<std::size_t>(inputs.strategy.num_charge_blocks, n);
    r.cheapest_blocks.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
    // Dearest first; overlaps the cheapest when k exceeds half of n.
    for (std::size_t j = 0; j < k; ++j) r.most_expensive_blocks.push_back(order[n - 1 - j]);
    // Adding to -0 changes no value, not even a sum of negative zeros.
    float sum = -0.0f;
    float mn = std::numeric_limits<float>::max();
    float mx = std::numeric_limits<float>::lowest();
    for (const auto& p : prices) {
      sum += p.price_czk_kwh;
      mn = fmin_nan(mn, p.price_czk_kwh);
      mx = fmax_nan(mx, p.price_czk_kwh);
    }
    r.mean_price = sum / static_cast<float>(n);
    r.min_price = mn;
    r.max_price = mx;
    r.price_spread = mx - mn;
  }
  // Must come last: `prices` refers into `inputs`.
  r.inputs = std::move(inputs);
  return r;
}

}  // namespace quenvor_types::pipeline
