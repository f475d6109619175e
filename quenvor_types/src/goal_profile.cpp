/*
 * Turns a user's goal into battery strategy settings and describes the goal types to the JSON
 * layer. derive_strategy_config() picks a row of fixed numbers by aggressiveness, lets the
 * priority adjust the reserve and the discharge threshold, and then fills a StrategyConfig from
 * the result. It reads just those two members of the profile, keeps no state and has no failure
 * path, so equal inputs give equal settings.
 */
#include "quenvor_types/goal_profile.hpp"

#include <algorithm>
#include <array>

namespace quenvor_types::goal_profile {

namespace json = quenvor_base::json;
using config::strategy::HardConstraints;
using config::strategy::PeakDischargeConfig;
using config::strategy::RiskProfile;
using config::strategy::StrategyConfig;

const json::EnumSpec<GoalPriority>& json_spec(json::Tag<GoalPriority>) {
  static const auto spec = json::enumeration<GoalPriority>({{"max_savings", GoalPriority::MaxSavings},
                                                            {"max_self_consumption", GoalPriority::MaxSelfConsumption},
                                                            {"max_backup_reserve", GoalPriority::MaxBackupReserve}});
  return spec;
}

const json::TaggedSpec<ExportPolicy>& json_spec(json::Tag<ExportPolicy>) {
  // The variants are listed without their kind values, so keep their order in step with the kind
  // enum. Only limit_to declares a payload, watts.
  static const auto spec = json::tagged<&ExportPolicy::kind>(
      "ExportPolicy", "type",
      {json::unit_variant<ExportPolicy>("allow"), json::unit_variant<ExportPolicy>("block"),
       json::struct_variant<ExportPolicy>("limit_to", "ExportPolicy", "LimitTo",
                                          {json::field<&ExportPolicy::watts>("watts")})});
  return spec;
}

const json::RecordSpec<GoalProfile>& json_spec(json::Tag<GoalProfile>) {
  // cloudy_threshold_kwh is the one field here that is given a fallback value, 10.0.
  static const auto spec = json::record<GoalProfile>(
      "GoalProfile",
      {json::field<&GoalProfile::name>("name"), json::field<&GoalProfile::aggressiveness>("aggressiveness"),
       json::field<&GoalProfile::priority>("priority"), json::field<&GoalProfile::export_policy>("export_policy"),
       json::field<&GoalProfile::force_discharge_min_soc>("force_discharge_min_soc"),
       json::field<&GoalProfile::force_discharge_min_price_czk>("force_discharge_min_price_czk"),
       json::field<&GoalProfile::cloudy_threshold_kwh>("cloudy_threshold_kwh", 10.0f)});
  return spec;
}

const json::TaggedSpec<UserIntent>& json_spec(json::Tag<UserIntent>) {
  static const auto spec = json::tagged<&UserIntent::kind>(
      "UserIntent", "type",
      {json::struct_variant<UserIntent>(
           "apply_goal_profile", "UserIntent", "ApplyGoalProfile",
           {json::field<&UserIntent::aggressiveness>("aggressiveness"), json::field<&UserIntent::priority>("priority"),
            json::field<&UserIntent::export_policy>("export_policy")}),
       json::unit_variant<UserIntent>("save_money"), json::unit_variant<UserIntent>("preserve_reserve"),
       json::unit_variant<UserIntent>("maximize_self_use"), json::unit_variant<UserIntent>("export_guard_only")});
  return spec;
}

namespace {

// One row of the aggressiveness table; prices in CZK, states of charge in percent.
struct Row {
  // kTable fills these members by position, so reordering them silently changes the meaning of its
  // numbers.
  float charge_threshold_czk;
  float min_reserve_soc;
  float target_soc;
  float min_spread_czk;
  float discharge_threshold_czk;
  std::uint8_t num_charge_blocks;
  bool peak_discharge;
  float low_price_threshold_czk;  // used only with peak discharge
};

// Rows 0 to 5; the last entry is the fallback for every aggressiveness above 5.
constexpr std::array<Row, 7> kTable{{
    {0.0f, 30.0f, 100.0f, 999.0f, 999.0f, 4, false, 0.0f},
    {0.0f, 30.0f, 100.0f, 999.0f, 999.0f, 2, false, 0.0f},
    {2.0f, 25.0f, 95.0f, 1.0f, 4.0f, 3, false, 0.0f},
    {3.0f, 20.0f, 90.0f, 0.7f, 3.5f, 4, true, 1.5f},
    {4.0f, 15.0f, 85.0f, 0.5f, 3.0f, 5, true, 2.0f},
    {5.0f, 10.0f, 80.0f, 0.3f, 2.5f, 6, true, 2.5f},
    {0.0f, 10.0f, 80.0f, 0.3f, 999.0f, 4, true, 2.5f},
}};

}  // namespace

StrategyConfig derive_strategy_config(const GoalProfile& profile) {
  // Clamping keeps the index inside the table: 3 picks row 3, while 6 and 200 both pick row 6.
  // That last row does not continue the trend, since its charge threshold drops from 5.0 back to
  // 0.0.
  const Row& row = kTable[std::min<std::size_t>(profile.aggressiveness, kTable.size() - 1)];
  float reserve = row.min_reserve_soc;
  float discharge = row.discharge_threshold_czk;
  // For aggressiveness 3, MaxSavings keeps reserve 20 and discharge 3.5, MaxSelfConsumption gives
  // 25 and 4.5, and MaxBackupReserve gives 50 and 999. The highest reserve possible is 50 and the
  // lowest target_soc is 80, so the reserve stays below the target.
  switch (profile.priority) {
    case GoalPriority::MaxSavings: break;
    case GoalPriority::MaxSelfConsumption:
      reserve += 5.0f;
      discharge += 1.0f;
      break;
    case GoalPriority::MaxBackupReserve:
      reserve = std::max(reserve, 50.0f);
      discharge = 999.0f;
      break;
  }

  StrategyConfig c;
  c.risk_profile = RiskProfile::Balanced;
  c.num_charge_blocks = row.num_charge_blocks;
  c.charge_threshold_czk = row.charge_threshold_czk;
  c.discharge_threshold_czk = discharge;
  c.min_spread_czk = row.min_spread_czk;
  c.target_soc = row.target_soc;
  c.opportunistic_charge_threshold_czk = std::nullopt;
  // The negative price settings are the same for every profile and do not depend on its
  // export_policy.
  c.negative_price_inhibit_export = true;
  c.negative_price_inhibit_threshold_czk = 0.0f;
  c.constraints = HardConstraints{reserve, 1.0f};
  // Uses the adjusted reserve, not the row's own, so it agrees with the hard constraint above.
  // Rows 0 to 2 leave peak_discharge as StrategyConfig initialises it.
  if (row.peak_discharge) {
    c.peak_discharge = PeakDischargeConfig{true, row.low_price_threshold_czk, reserve, row.target_soc, 4, 8};
  }
  c.battery_planning_enabled = true;
  return c;
}

}  // namespace quenvor_types::goal_profile
