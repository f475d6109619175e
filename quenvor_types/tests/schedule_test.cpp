/*
 * Pins the JSON form, the error texts and the comparison rules of OperationMode, and the text form
 * and ordering of DecisionOwner. Most mode cases go through decode, whose result is either the
 * value written back as JSON or a line starting with "error: ", so one string comparison covers
 * reading and writing together. Values built in code are written directly with json::to_string.
 * The expected texts are exact, so a change in key order, number format, wording or column shows
 * up as a failure.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "json_case.hpp"
#include "quenvor_types/schedule.hpp"

namespace json = quenvor_base::json;
using namespace quenvor_types::schedule;
using quenvor_types::testing::Case;
using quenvor_types::testing::decode;

namespace {

TEST(OperationMode, ReadsAndWrites) {
  // Each kind reads just its own field: ForceDischarge takes min_soc and drops target_soc, while
  // SelfUse drops min_soc. The tag may come after other keys, and an array form puts it first.
  // Errors about the tag carry a position, such as column 24, where the second "type" key ends,
  // but errors about a kind's own field carry none when the mode is the whole document.
  const Case cases[] = {
      {R"({"type":"ForceCharge","target_soc":80})", R"({"type":"ForceCharge","target_soc":80.0})"},
      {R"({"type":"SelfUse","min_soc":20})", R"({"type":"SelfUse"})"},
      {R"({"min_soc":15,"type":"BackupMode"})", R"({"type":"BackupMode","min_soc":15.0})"},
      {R"({"type":"ForceDischarge","min_soc":12.5,"target_soc":1})", R"({"type":"ForceDischarge","min_soc":12.5})"},
      {R"({"type":"GridPowered","target_soc":1})", R"({"type":"GridPowered"})"},
      {R"({"type":"FeedInPriority"})", R"({"type":"FeedInPriority"})"},
      {R"(["ForceDischarge",30])", R"({"type":"ForceDischarge","min_soc":30.0})"},
      {R"(["SelfUse"])", R"({"type":"SelfUse"})"},
      {R"({"type":"ForceCharge"})", "error: missing field `target_soc`"},
      {R"({"type":"BackupMode","target_soc":20})", "error: missing field `min_soc`"},
      {R"({"target_soc":20})", "error: missing field `type` at line 1 column 17"},
      {R"({"type":"ForceCharge","target_soc":1,"target_soc":2})", "error: duplicate field `target_soc`"},
      {R"({"type":"SelfUse","type":"SelfUse"})", "error: duplicate field `type` at line 1 column 24"},
      {R"({"type":"self_use"})",
       "error: unknown variant `self_use`, expected one of `SelfUse`, `ForceCharge`, `ForceDischarge`, `BackupMode`, "
       "`GridPowered`, `FeedInPriority` at line 1 column 18"},
      {R"({"type":"selfuse"})",
       "error: unknown variant `selfuse`, expected one of `SelfUse`, `ForceCharge`, `ForceDischarge`, `BackupMode`, "
       "`GridPowered`, `FeedInPriority` at line 1 column 17"},
      {R"({"type":0})", "error: invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":"ForceCharge","target_soc":"80"})", "error: invalid type: string \"80\", expected f32"},
      {R"({"type":"ForceCharge","target_soc":null})", "error: invalid type: null, expected f32"},
      {R"(["ForceCharge"])",
       "error: invalid length 0, expected struct variant OperationMode::ForceCharge with 1 element"},
      {R"(["BackupMode"])",
       "error: invalid length 0, expected struct variant OperationMode::BackupMode with 1 element"},
      {"true", "error: invalid type: boolean `true`, expected internally tagged enum OperationMode at line 1 column 4"},
  };
  // The input is streamed into the failure message because the compared strings alone would not
  // tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(decode<OperationMode>(c.input), c.expected) << c.input;
}

TEST(OperationMode, ListElementsCarryPositions) {
  // Inside a list the same missing-field error gains a position. The first element fills columns 2
  // to 19, the comma is 20, the second element fills 21 to 42, and the error is reported at the
  // closing bracket, column 43.
  EXPECT_EQ(decode<std::vector<OperationMode>>(R"([{"type":"SelfUse"},{"type":"ForceCharge"}])"),
            "error: missing field `target_soc` at line 1 column 43");
  EXPECT_EQ(decode<std::vector<OperationMode>>(R"([{"type":"SelfUse"},{"type":"ForceCharge","target_soc":9.5}])"),
            R"([{"type":"SelfUse"},{"type":"ForceCharge","target_soc":9.5}])");
}

TEST(OperationMode, WritesNonFiniteAsNullAndComparesByKind) {
  // Infinity has no JSON number, so it is written as null. Reading that text back fails, as the
  // null row of the table above shows, so a mode with a non-finite soc does not survive a round
  // trip.
  EXPECT_EQ(json::to_string(OperationMode::force_charge(std::numeric_limits<float>::infinity())),
            R"({"type":"ForceCharge","target_soc":null})");
  EXPECT_EQ(json::to_string(OperationMode::backup_mode(15.0f)), R"({"type":"BackupMode","min_soc":15.0})");
  EXPECT_EQ(json::to_string(OperationMode::grid_powered()), R"({"type":"GridPowered"})");

  // same_kind ignores the soc value, while equality takes it into account for kinds that carry
  // one: 80 and 90 are the same kind but not equal.
  EXPECT_TRUE(OperationMode::force_charge(80).same_kind(OperationMode::force_charge(90)));
  EXPECT_NE(OperationMode::force_charge(80), OperationMode::force_charge(90));
  // Both modes hold 20, so only the kind can tell them apart.
  EXPECT_FALSE(OperationMode::force_discharge(20).same_kind(OperationMode::backup_mode(20)));
  // The soc member can be set on any kind, but SelfUse does not use it. Equality must skip it
  // here, or a leftover 42 would make two SelfUse modes differ.
  OperationMode s = OperationMode::self_use();
  s.soc = 42;
  EXPECT_EQ(s, OperationMode::self_use());
  EXPECT_EQ(kind_name(OperationMode::Kind::FeedInPriority), "FeedInPriority");
}

TEST(DecisionOwner, WrittenAsLowerCaseStrings) {
  const std::pair<DecisionOwner, const char*> cases[] = {
      {DecisionOwner::ShutdownCleanup, "shutdown_cleanup"},          {DecisionOwner::AutomaticPlan, "automatic_plan"},
      {DecisionOwner::ConfirmedProposal, "confirmed_proposal"},      {DecisionOwner::ManualOverride, "manual_override"},
      {DecisionOwner::NegativePriceSafety, "negative_price_safety"}, {DecisionOwner::HardSafety, "hard_safety"},
      {DecisionOwner::EmergencySafety, "emergency_safety"},
  };
  for (const auto& [owner, text] : cases) {
    // The JSON writer adds the quotes and the plain to_string below does not, so both are checked
    // against the same bare text.
    EXPECT_EQ(json::to_string(owner), std::string("\"") + text + "\"");
    EXPECT_EQ(to_string(owner), text);
  }
  // Declaration order is the authority order.
  EXPECT_LT(DecisionOwner::AutomaticPlan, DecisionOwner::ManualOverride);
  // Moving an enumerator in the declaration can flip these comparisons even though the texts
  // checked above stay the same.
  EXPECT_LT(DecisionOwner::HardSafety, DecisionOwner::EmergencySafety);
}

}  // namespace
