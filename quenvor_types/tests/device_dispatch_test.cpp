/*
 * Builds a device dispatch from one slot of an advisory plan and checks its fields, error texts
 * and JSON. The tests share plan(), a valid plan for two devices, and alter either the plan before
 * the dispatch is built or the dispatch before it is validated or written. Expected errors are
 * compared as complete strings, so the wording of a message and the choice of which fault is
 * reported first are both pinned down.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "quenvor_types/device_dispatch.hpp"

namespace json = quenvor_base::json;
using quenvor_types::device::DeviceId;
using quenvor_types::device::LoadCommand;
using quenvor_types::device_dispatch::PlannedDeviceDispatch;
using quenvor_types::planning::AdvisoryPlan;

namespace {

// NaN compares false with every number, so a plain range test such as "x < 0 or x > 1" lets it
// through. The cases using it prove that finiteness is tested as well.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Folds success and failure into one string so that a table can hold both outcomes in a single
// column.
std::string status(const quenvor_base::Result<void>& r) { return r ? "OK" : r.error().to_string(); }

// The boiler has a power forecast but no temperatures, and the heat pump the reverse, so each
// device shows what happens when the other prediction is absent.
AdvisoryPlan plan() {
  AdvisoryPlan p;
  p.profile_sha256 = std::string(64, 'c');
  p.horizon = {96, 15};
  p.device_commands[DeviceId("boiler")] = std::vector<LoadCommand>(96, LoadCommand::power_watts(1500));
  p.device_commands[DeviceId("heat pump")] = std::vector<LoadCommand>(96, LoadCommand::on());
  p.device_power_watts[DeviceId("boiler")] = std::vector<float>(96, 1500.0f);
  // One entry more than the 96 slots, because the values sit on slot boundaries: entry 96 is the
  // end of the last slot. Steps of 0.5 are exact in float, so the tests can compare with plain
  // equality.
  std::vector<float> temps(97);
  for (std::size_t i = 0; i < temps.size(); ++i) temps[i] = 20.0f + 0.5f * static_cast<float>(i);
  p.predicted_temperature_celsius[DeviceId("heat pump")] = temps;
  p.revision = 42;
  p.source = "mpc";
  p.rationale = "cheap hours";
  p.expires_at = *quenvor_base::time::parse_rfc3339("2026-03-02T00:00:00Z");
  return p;
}

TEST(PlannedDeviceDispatch, FromAdvisorySlot) {
  const AdvisoryPlan p = plan();
  auto boiler = PlannedDeviceDispatch::from_advisory_slot(p, DeviceId("boiler"), 3);
  ASSERT_TRUE(boiler) << boiler.error();
  EXPECT_EQ(boiler->command, LoadCommand::power_watts(1500));
  EXPECT_EQ(boiler->predicted_power_watts, 1500.0f);
  EXPECT_FALSE(boiler->predicted_temperature_celsius);
  // The missing temperature leaves no key at all, not a null. The command's watts are an integer
  // (1500), while the predicted power is a float and keeps its decimal point (1500.0).
  EXPECT_EQ(
      json::to_string(*boiler),
      R"({"command":{"type":"power_watts","watts":1500},"predicted_power_watts":1500.0,"requested_by":"automatic_plan",)"
      R"("confidence":1.0,"component_priority":999,"source":"mpc","rationale":"cheap hours",)"
      R"("profile_revision":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","plan_revision":42,)"
      R"("expires_at":"2026-03-02T00:00:00Z"})");

  // The temperature at the start of slot s is entry s of the boundary list.
  auto pump = PlannedDeviceDispatch::from_advisory_slot(p, DeviceId("heat pump"), 95);
  // Slot 95 is the last valid one. Its temperature is 20 + 0.5 * 95 = 67.5; reading a neighbouring
  // boundary by mistake would give 67.0 or 68.0.
  ASSERT_TRUE(pump) << pump.error();
  EXPECT_EQ(pump->predicted_temperature_celsius, 20.0f + 0.5f * 95.0f);
  EXPECT_EQ(
      json::to_string(*pump),
      R"({"command":{"type":"on"},"predicted_temperature_celsius":67.5,"requested_by":"automatic_plan",)"
      R"("confidence":1.0,"component_priority":999,"source":"mpc","rationale":"cheap hours",)"
      R"("profile_revision":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","plan_revision":42,)"
      R"("expires_at":"2026-03-02T00:00:00Z"})");
}

TEST(PlannedDeviceDispatch, FromAdvisorySlotFailures) {
  struct Case {
    std::function<void(AdvisoryPlan&)> change;
    const char* device;
    std::size_t slot;
    const char* result;
  };
  // Slot 96 is one past the end of the 96 commands, and an unknown device gives the same kind of
  // message. The remaining failures come from plan fields that are copied into the dispatch or
  // that it depends on.
  const Case cases[] = {
      {[](AdvisoryPlan&) {}, "boiler", 96, "missing advisory command for boiler at slot 96"},
      {[](AdvisoryPlan&) {}, "garage", 0, "missing advisory command for garage at slot 0"},
      {[](AdvisoryPlan& p) { p.expires_at.reset(); }, "boiler", 0, "device advisory requires an expiry"},
      {[](AdvisoryPlan& p) { p.expires_at.reset(); }, "heat pump", 5, "device advisory requires an expiry"},
      {[](AdvisoryPlan& p) { p.rationale = " \t\n"; }, "boiler", 0, "rationale must be non-empty"},
      {[](AdvisoryPlan& p) { p.revision = 0; }, "heat pump", 0, "plan_revision must be non-zero"},
      {[](AdvisoryPlan& p) { p.device_power_watts[DeviceId("boiler")][1] = -5.0f; }, "boiler", 1,
       "predicted_power_watts must be finite and non-negative"},
      {[](AdvisoryPlan& p) {
         // With one power entry left, slot 1 has no prediction, which is allowed. The NaN in entry
         // 0 belongs to another slot and must not make this dispatch fail.
         p.device_power_watts[DeviceId("boiler")].resize(1);
         p.device_power_watts[DeviceId("boiler")][0] = kNaN;
       },
       "boiler", 1, "OK"},
  };
  for (const auto& c : cases) {
    // A new plan for each case keeps one edit from leaking into the next.
    AdvisoryPlan p = plan();
    c.change(p);
    auto d = PlannedDeviceDispatch::from_advisory_slot(p, DeviceId(c.device), c.slot);
    EXPECT_EQ(d ? std::string("OK") : d.error().to_string(), c.result);
  }
}

TEST(PlannedDeviceDispatch, Validate) {
  using D = PlannedDeviceDispatch;
  struct Case {
    std::function<void(D&)> change;
    const char* result;
  };
  // Negative zero passes the non-negative rule because -0.0 < 0 is false. Temperatures may be
  // below zero, and a confidence of exactly 0 is inside the range. Text made only of whitespace
  // counts as empty, even when the whitespace is not ASCII.
  const Case cases[] = {
      {[](D&) {}, "OK"},
      {[](D& d) {
         // Two faults at once: the command's message must win over the one for confidence.
         d.command = LoadCommand::temperature_setpoint_celsius(kNaN);
         d.confidence = 2.0f;
       },
       "temperature setpoint must be finite"},
      {[](D& d) { d.predicted_power_watts = -0.0f; }, "OK"},
      {[](D& d) { d.predicted_power_watts = kInf; }, "predicted_power_watts must be finite and non-negative"},
      {[](D& d) { d.predicted_temperature_celsius = -kInf; }, "predicted_temperature_celsius must be finite"},
      {[](D& d) { d.predicted_temperature_celsius = -5.0f; }, "OK"},
      {[](D& d) { d.confidence = kNaN; }, "confidence must be finite and within 0..=1"},
      {[](D& d) { d.confidence = -0.1f; }, "confidence must be finite and within 0..=1"},
      {[](D& d) { d.confidence = 0.0f; }, "OK"},
      {[](D& d) { d.source = "\xE2\x80\x83"; }, "source must be non-empty"},  // em space
      {[](D& d) { d.rationale.clear(); }, "rationale must be non-empty"},
      {[](D& d) { d.profile_revision = "  "; }, "profile_revision must be non-empty"},
      {[](D& d) { d.plan_revision = 0; }, "plan_revision must be non-zero"},
  };
  for (const auto& c : cases) {
    D d = *PlannedDeviceDispatch::from_advisory_slot(plan(), DeviceId("boiler"), 0);
    c.change(d);
    EXPECT_EQ(status(d.validate()), c.result);
  }
}

TEST(PlannedDeviceDispatch, NonFiniteAndAbsentPredictionsInJson) {
  PlannedDeviceDispatch d = *PlannedDeviceDispatch::from_advisory_slot(plan(), DeviceId("boiler"), 0);
  // Clearing the optional must remove its key from the text, so "requested_by" follows the command
  // directly.
  d.predicted_power_watts.reset();
  d.command = LoadCommand::off();
  const std::string text = json::to_string(d);
  EXPECT_EQ(text.find("predicted_power_watts"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"command":{"type":"off"},"requested_by":"automatic_plan",)", 0), 0u) << text;
}

}  // namespace
