// The rules of the SOC-deviation monitor: how often it may ask for a new plan (the debounce),
// and which state of charge a stored plan expects at a given instant.
//
// Plain values and pure functions; thread-safe. The monitor itself (database reads, the
// enqueue) lives in the worker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quenvor_base/time.hpp"

namespace quenvor_core::forward_planner::deviation {

using quenvor_base::time::UtcTime;

// Length of one plan slot.
inline constexpr std::int64_t kSlotSeconds = 900;

// The least time between two SOC replans and when the last one was decided. Not synchronised:
// the scheduler loop shares it behind a mutex.
struct SocDeviationDebounce {
  std::int64_t min_interval_secs = 7200;
  std::optional<UtcTime> last_triggered_at;

  // A debounce of `secs` (saturated to the signed range) that has not triggered yet.
  static SocDeviationDebounce with_interval(std::uint64_t secs);

  // True when nothing triggered yet, or when the whole seconds (truncated toward zero) from
  // the last trigger to `now` are at least the minimum interval.
  bool can_trigger_replan(UtcTime now) const;

  bool operator==(const SocDeviationDebounce&) const = default;
};

// One stored plan block as the monitor reads it.
struct PlanSocBlock {
  std::uint8_t slot = 0;
  std::optional<float> soc_target;  // percent

  bool operator==(const PlanSocBlock&) const = default;
};

// Returns the state of charge expected at `t` (unix seconds) for a plan whose slot 0 begins at
// `start` and whose blocks are in ascending slot order: nothing before `start`; `initial_soc`
// within the first slot; otherwise the target of the last block at or before the current slot
// that has one, else `initial_soc`.
std::optional<float> expected_soc_at_timestamp(std::int64_t t, std::int64_t start, std::span<const PlanSocBlock> blocks,
                                               float initial_soc);

}  // namespace quenvor_core::forward_planner::deviation
