// The instruction for one controllable load in one slot of a forward plan, cut from an
// advisory plan and stored as JSON for the node's control service.
//
// A plain value that owns its texts; copies are deep. No internal synchronisation: distinct
// objects may be used from distinct threads, one object may be read from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_types/device.hpp"
#include "quenvor_types/planning.hpp"
#include "quenvor_types/schedule.hpp"

namespace quenvor_types::device_dispatch {

// One load's instruction for one slot. JSON: an object with the members as keys in member
// order; the two predictions are left out when absent; `expires_at` is RFC 3339 text.
struct PlannedDeviceDispatch {
  device::LoadCommand command;
  std::optional<float> predicted_power_watts;          // W
  std::optional<float> predicted_temperature_celsius;  // °C at the start of the slot
  schedule::DecisionOwner requested_by = schedule::DecisionOwner::AutomaticPlan;
  float confidence = 1.0f;  // within 0..=1
  std::uint16_t component_priority = 999;
  std::string source;
  std::string rationale;
  std::string profile_revision;     // the plan's profile hash
  std::uint64_t plan_revision = 0;  // never 0
  quenvor_base::time::UtcTime expires_at{};

  // Returns the validated dispatch of `device` at `slot` of `plan`, or
  // "missing advisory command for {device} at slot {slot}", "device advisory requires an
  // expiry", or the message of `validate`.
  [[nodiscard]] static quenvor_base::Result<PlannedDeviceDispatch> from_advisory_slot(
      const planning::AdvisoryPlan& plan, const device::DeviceId& device, std::size_t slot);

  // Returns success or the first broken rule's message ("temperature setpoint must be
  // finite", "predicted_power_watts must be finite and non-negative", ...).
  [[nodiscard]] quenvor_base::Result<void> validate() const;

  bool operator==(const PlannedDeviceDispatch&) const = default;
};

// JSON declaration (see quenvor_base/json.hpp).
const quenvor_base::json::RecordSpec<PlannedDeviceDispatch>& json_spec(quenvor_base::json::Tag<PlannedDeviceDispatch>);

}  // namespace quenvor_types::device_dispatch
