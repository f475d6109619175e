/*
 * Describes how ControlConfig is read from JSON: a table pairs each key with a member and a
 * default. The dry_run_mode key has its own reader, because it accepts a boolean as well as the
 * older execution_mode words. That reader passes through read_dry_run_mode, which adapts the
 * public parsing function to the signature the table expects. The table is a function-local
 * static, so it is built once, on the first call, and the returned reference stays valid.
 */
#include "quenvor_types/config/control.hpp"

#include <cstdint>

#include "quenvor_base/text.hpp"

namespace quenvor_types::config::control {

namespace json = quenvor_base::json;

std::string default_time_zone() { return "Europe/Prague"; }

namespace {

void read_dry_run_mode(const json::Cursor& c, ControlConfig& out) { out.dry_run_mode = deserialize_dry_run_mode(c); }

}  // namespace

bool deserialize_dry_run_mode(const json::Cursor& c) {
  // A boolean is taken as it stands, whichever key it came under: true means dry run.
  if (c.kind() == json::NodeKind::Bool) return c.node().flag;
  // This call must not return, since the code below reads the node as a string.
  if (c.kind() != json::NodeKind::String) c.fail_invalid_type("a boolean dry_run_mode or legacy execution_mode string");
  std::string word(quenvor_base::text::trim_unicode_space(c.str()));
  // Folds only ASCII letters, so the locale has no influence: " Dry-Run " becomes "dry-run" and
  // yields true.
  for (char& ch : word) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // The sense is inverted here, because the words name the mode while the result answers "is this
  // a dry run?".
  if (word == "live") return false;
  if (word == "dry_run" || word == "dry-run" || word == "dryrun" || word == "simulation") return true;
  // No return statement follows, so this call has to leave the function. The word it gets is the
  // trimmed, lower-cased one.
  c.fail_unknown_variant(word, {"live", "dry_run", "dry-run", "dryrun", "simulation"});
}

const json::RecordSpec<ControlConfig>& json_spec(json::Tag<ControlConfig>) {
  using C = ControlConfig;
  static const auto spec = json::record<C>(
      "ControlConfig",
      {json::field<&C::dry_run_mode>("dry_run_mode", true).alias("execution_mode").read_with(read_dry_run_mode),
       json::field<&C::min_battery_soc>("min_battery_soc", 10.0f),
       json::field<&C::max_battery_soc>("max_battery_soc", 100.0f),
       json::field<&C::battery_capacity_kwh>("battery_capacity_kwh", 10.0f),
       json::field<&C::max_battery_charge_rate_kw>("max_battery_charge_rate_kw", 10.0f),
       json::field<&C::max_battery_discharge_rate_kw>("max_battery_discharge_rate_kw", std::nullopt),
       json::field<&C::min_mode_change_interval_secs>("min_mode_change_interval_secs", std::uint64_t{300}),
       json::field<&C::min_consecutive_blocks>("min_consecutive_blocks", std::uint8_t{2}),
       json::field<&C::max_export_power_w>("max_export_power_w", std::nullopt),
       json::field<&C::export_cap_monitoring_interval_secs>("export_cap_monitoring_interval_secs", std::uint32_t{10}),
       json::field<&C::max_price_age_secs>("max_price_age_secs", std::uint64_t{10800}),
       json::field<&C::fail_closed_export_price_safety>("fail_closed_export_price_safety", true),
       json::field<&C::time_zone>("time_zone", default_time_zone()),
       json::field<&C::inverter_max_export_w>("inverter_max_export_w", std::uint32_t{15000}),
       json::field<&C::min_soc_floor>("min_soc_floor", 10.0f),
       json::field<&C::forward_plan_soc_deviation_threshold_pct>("forward_plan_soc_deviation_threshold_pct", 15.0f),
       json::field<&C::forward_plan_soc_replan_debounce_secs>("forward_plan_soc_replan_debounce_secs",
                                                              std::uint64_t{7200})});
  return spec;
}

}  // namespace quenvor_types::config::control
