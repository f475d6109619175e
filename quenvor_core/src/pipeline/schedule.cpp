/*
 * Runs the composed pipeline on one set of inputs and copies each resolved block into a
 * BlockAssignment, keeping requested and applied modes and owners side by side. The finished
 * schedule carries the strategy version and a validity period.
 */
#include "quenvor_core/pipeline/schedule.hpp"

namespace quenvor_core::schedule {

using namespace std::chrono_literals;

quenvor_types::schedule::OperationSchedule compute_schedule(const quenvor_types::schedule::ScheduleInputs& inputs,
                                                            const pipeline::ComposedPipeline& pipeline,
                                                            quenvor_types::schedule::UtcTime start) {
  const auto request = pipeline::EvaluationRequest::from_inputs(inputs);
  auto resolved = pipeline.run(request);
  quenvor_types::schedule::OperationSchedule s;
  s.blocks.reserve(resolved.size());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    auto& r = resolved[i];
    quenvor_types::schedule::BlockAssignment a;
    a.source_id = std::string(r.source_id);
    // Moved out, so the resolved block's reason must not be read afterwards.
    a.reason = std::move(r.reason);
    a.mode = r.mode;
    a.requested_mode = r.requested_mode;
    a.applied_mode = r.applied_mode;
    a.requested_owner = r.requested_owner;
    a.decision_owner = r.decision_owner;
    a.override_cause = r.override_cause;
    a.confidence = r.confidence;
    // The price's own timestamp wins. Past the end of the prices, time is counted from start:
    // block 6 begins 90 minutes later.
    a.block_start =
        i < request.inputs.prices.size() ? request.inputs.prices[i].timestamp : start + 15min * static_cast<long>(i);
    s.blocks.push_back(std::move(a));
  }
  s.strategy_version = std::string(kStrategyVersion);
  s.valid_from = start;
  // One hour, however many blocks the schedule covers.
  s.valid_until = start + 1h;
  return s;
}

}  // namespace quenvor_core::schedule
