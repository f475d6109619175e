/*
 * Maps the operating mode and the decision owner between their C++ values and their JSON text. The
 * json_spec overloads are picked by tag type and hand out a static table built on first call,
 * while kind_name and to_string give the bare names.
 */
#include "quenvor_types/schedule.hpp"

#include <array>

namespace quenvor_types::schedule {

namespace json = quenvor_base::json;

// The "type" key selects the variant. One member, soc, backs three of them under different keys:
// {"type":"ForceCharge","target_soc":80} and {"type":"BackupMode","min_soc":80} both fill soc with
// 80.
const json::TaggedSpec<OperationMode>& json_spec(json::Tag<OperationMode>) {
  static const auto spec = json::tagged<&OperationMode::kind>(
      "OperationMode", "type",
      {json::unit_variant<OperationMode>("SelfUse"),
       json::struct_variant<OperationMode>("ForceCharge", "OperationMode", "ForceCharge",
                                           {json::field<&OperationMode::soc>("target_soc")}),
       json::struct_variant<OperationMode>("ForceDischarge", "OperationMode", "ForceDischarge",
                                           {json::field<&OperationMode::soc>("min_soc")}),
       json::struct_variant<OperationMode>("BackupMode", "OperationMode", "BackupMode",
                                           {json::field<&OperationMode::soc>("min_soc")}),
       json::unit_variant<OperationMode>("GridPowered"), json::unit_variant<OperationMode>("FeedInPriority")});
  return spec;
}

// Indexes by the numeric value of kind, so the array must keep the enumerators' order and a new
// kind needs an entry here.
std::string_view kind_name(OperationMode::Kind kind) {
  static constexpr std::array<std::string_view, 6> names{"SelfUse",    "ForceCharge", "ForceDischarge",
                                                         "BackupMode", "GridPowered", "FeedInPriority"};
  return names[static_cast<std::size_t>(kind)];
}

const json::EnumSpec<DecisionOwner>& json_spec(json::Tag<DecisionOwner>) {
  static const auto spec =
      json::enumeration<DecisionOwner>({{"shutdown_cleanup", DecisionOwner::ShutdownCleanup},
                                        {"automatic_plan", DecisionOwner::AutomaticPlan},
                                        {"confirmed_proposal", DecisionOwner::ConfirmedProposal},
                                        {"manual_override", DecisionOwner::ManualOverride},
                                        {"negative_price_safety", DecisionOwner::NegativePriceSafety},
                                        {"hard_safety", DecisionOwner::HardSafety},
                                        {"emergency_safety", DecisionOwner::EmergencySafety}});
  return spec;
}

// Looks the name up in the JSON table, which keeps log text and JSON spelling identical.
std::string_view to_string(DecisionOwner owner) {
  const auto& spec = json_spec(json::Tag<DecisionOwner>{});
  return spec.names[static_cast<std::size_t>(spec.index_of(owner))];
}

}  // namespace quenvor_types::schedule
