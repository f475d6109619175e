// One day's operation schedule from the decision pipeline. Pure and thread-safe.
#pragma once

#include "quenvor_core/pipeline/pipeline.hpp"

namespace quenvor_core::schedule {

// Version label of the schedules computed here.
inline constexpr std::string_view kStrategyVersion = "composed_v9";

// Returns the 96-block schedule of `inputs` (worked on a copy) decided by `pipeline`; block i
// starts at price i's timestamp, or at `start` + 15 min × i past the last price. Valid for one
// hour from `start`.
quenvor_types::schedule::OperationSchedule compute_schedule(const quenvor_types::schedule::ScheduleInputs& inputs,
                                                            const pipeline::ComposedPipeline& pipeline,
                                                            quenvor_types::schedule::UtcTime start);

}  // namespace quenvor_core::schedule
