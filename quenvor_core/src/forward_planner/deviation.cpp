/*
 * Spaces out replans by a minimum interval and looks up the state of charge a plan expects at a
 * given time.
 */
#include "quenvor_core/forward_planner/deviation.hpp"

#include <chrono>
#include <limits>

namespace quenvor_core::forward_planner::deviation {

// Larger values are capped because the cast would turn them negative and the interval would pass
// at once.
SocDeviationDebounce SocDeviationDebounce::with_interval(std::uint64_t secs) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return {static_cast<std::int64_t>(secs > max ? max : secs), std::nullopt};
}

bool SocDeviationDebounce::can_trigger_replan(UtcTime now) const {
  if (!last_triggered_at) return true;
  // duration_cast truncates toward zero, so a clock that went back gives a negative age.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_triggered_at).count();
  // An age of 299.9 s counts as 299, so an interval of 300 still refuses.
  return elapsed >= min_interval_secs;
}

std::optional<float> expected_soc_at_timestamp(std::int64_t t, std::int64_t start, std::span<const PlanSocBlock> blocks,
                                               float initial_soc) {
  if (t < start) return std::nullopt;
  const std::int64_t since = t - start;
  if (since < kSlotSeconds) return initial_soc;
  const std::int64_t current_slot = since / kSlotSeconds;
  // The backward scan needs ascending slots; with target 50 at slot 0 and none at slot 1, slot 1
  // yields 50.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (static_cast<std::int64_t>(it->slot) <= current_slot && it->soc_target) return *it->soc_target;
  }
  return initial_soc;
}

}  // namespace quenvor_core::forward_planner::deviation
