/*
 * Turns one slot of an advisory plan into a dispatch for a single device, and checks such
 * dispatches. from_advisory_slot looks up the command, copies the plan's provenance, fills in
 * fixed attribution values and passes the result through validate before handing it out. A failure
 * at any step returns an error and no dispatch. The JSON table at the end fixes the keys of the
 * stored form.
 */
#include "quenvor_types/device_dispatch.hpp"

#include <fmt/format.h>

#include <cmath>

#include "quenvor_base/json_time.hpp"

namespace quenvor_types::device_dispatch {

namespace json = quenvor_base::json;

quenvor_base::Result<PlannedDeviceDispatch> PlannedDeviceDispatch::from_advisory_slot(
    const planning::AdvisoryPlan& plan, const device::DeviceId& device, std::size_t slot) {
  const auto commands = plan.device_commands.find(device);
  // The iterator is dereferenced only after the device was found. Slots count from zero: with 24
  // commands, slot 23 is the last one and 24 fails.
  if (commands == plan.device_commands.end() || slot >= commands->second.size()) {
    return quenvor_base::fail(fmt::format("missing advisory command for {} at slot {}", device.as_str(), slot));
  }
  // Must precede the dereference of expires_at below.
  if (!plan.expires_at) return quenvor_base::fail("device advisory requires an expiry");

  // A value for the slot when the device has a series long enough; absent otherwise.
  const auto slot_value = [&](const std::map<device::DeviceId, std::vector<float>>& series) -> std::optional<float> {
    const auto it = series.find(device);
    // Unlike the command, a prediction may be missing: an unknown device or a short series yields
    // nullopt and does not fail the dispatch.
    if (it == series.end() || slot >= it->second.size()) return std::nullopt;
    return it->second[slot];
  };

  PlannedDeviceDispatch d;
  d.command = commands->second[slot];
  d.predicted_power_watts = slot_value(plan.device_power_watts);
  d.predicted_temperature_celsius = slot_value(plan.predicted_temperature_celsius);
  d.source = plan.source;
  d.rationale = plan.rationale;
  // The plan's profile hash serves as the profile revision, while plan_revision is the plan's own
  // number.
  d.profile_revision = plan.profile_sha256;
  d.plan_revision = plan.revision;
  d.expires_at = *plan.expires_at;
  // Plan-based dispatches get the highest confidence that validate accepts, a constant priority
  // and the AutomaticPlan owner, which DecisionOwner ranks above ShutdownCleanup alone.
  d.confidence = 1.0f;
  d.component_priority = 999;
  d.requested_by = schedule::DecisionOwner::AutomaticPlan;
  // Catches what was copied unchecked, such as a blank rationale or a revision of 0. The error is
  // rewrapped because validate returns a Result without a value.
  if (auto r = d.validate(); !r) return std::unexpected(std::move(r.error()));
  return d;
}

// Stops at the first failure, so a dispatch with several faults reports the earliest in this
// order.
quenvor_base::Result<void> PlannedDeviceDispatch::validate() const {
  if (command.kind == device::LoadCommand::Kind::TemperatureSetpointCelsius && !std::isfinite(command.celsius)) {
    return quenvor_base::fail("temperature setpoint must be finite");
  }
  // An absent prediction passes, and so does 0.0; NaN, infinities and negative power are refused.
  if (predicted_power_watts && (!std::isfinite(*predicted_power_watts) || *predicted_power_watts < 0.0f)) {
    return quenvor_base::fail("predicted_power_watts must be finite and non-negative");
  }
  if (predicted_temperature_celsius && !std::isfinite(*predicted_temperature_celsius)) {
    return quenvor_base::fail("predicted_temperature_celsius must be finite");
  }
  // Both bounds are allowed, so 0.0 and 1.0 pass. NaN needs the isfinite test, because it compares
  // false with either bound.
  if (!std::isfinite(confidence) || confidence < 0.0f || confidence > 1.0f) {
    return quenvor_base::fail("confidence must be finite and within 0..=1");
  }
  if (device::is_blank(source)) return quenvor_base::fail("source must be non-empty");
  if (device::is_blank(rationale)) return quenvor_base::fail("rationale must be non-empty");
  if (device::is_blank(profile_revision)) return quenvor_base::fail("profile_revision must be non-empty");
  if (plan_revision == 0) return quenvor_base::fail("plan_revision must be non-zero");
  return {};
}

const json::RecordSpec<PlannedDeviceDispatch>& json_spec(json::Tag<PlannedDeviceDispatch>) {
  using D = PlannedDeviceDispatch;
  // The two predictions are left out of the output when absent, instead of being written as null.
  static const auto spec = json::record<D>(
      "PlannedDeviceDispatch",
      {
          json::field<&D::command>("command"),
          json::field<&D::predicted_power_watts>("predicted_power_watts").skip_if_none(),
          json::field<&D::predicted_temperature_celsius>("predicted_temperature_celsius").skip_if_none(),
          json::field<&D::requested_by>("requested_by"),
          json::field<&D::confidence>("confidence"),
          json::field<&D::component_priority>("component_priority"),
          json::field<&D::source>("source"),
          json::field<&D::rationale>("rationale"),
          json::field<&D::profile_revision>("profile_revision"),
          json::field<&D::plan_revision>("plan_revision"),
          json::field<&D::expires_at>("expires_at"),
      });
  return spec;
}

}  // namespace quenvor_types::device_dispatch
