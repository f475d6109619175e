/*
 * Pins down how the configuration types are read from JSON and written back, including the exact
 * wording of errors. Most tests are tables that pair an input with the expected text, which is
 * either the rewritten JSON or a message starting with "error: ". Strategy, control, runtime and
 * pricing settings are read straight from text, so their errors carry a line and column. Pricing
 * mode and installation settings go through an already parsed value, and their errors have no
 * position. The default texts at the top are shared, so changing a default or the field order
 * affects several tests at once.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json_case.hpp"
#include "quenvor_types/config/installation.hpp"
#include "quenvor_types/config/runtime.hpp"

namespace json = quenvor_base::json;
using namespace quenvor_types::config;
using quenvor_types::testing::Case;
using quenvor_types::testing::decode;
using quenvor_types::testing::decode_value;

namespace {

// The exact text written for a default strategy: no spaces, fields in declared order, unset
// optional values as null and whole floats with a trailing ".0". The strategy tests derive their
// expected texts from it, and the runtime test embeds it.
constexpr const char* kDefaultStrategy =
    R"({"risk_profile":"balanced","num_charge_blocks":4,"charge_threshold_czk":2.0,"discharge_threshold_czk":4.0,"min_spread_czk":1.0,"target_soc":95.0,"opportunistic_charge_threshold_czk":null,"negative_price_inhibit_export":true,"negative_price_inhibit_threshold_czk":0.0,"constraints":{"min_reserve_soc":10.0,"max_charge_rate_fraction":1.0},"peak_discharge":null,"battery_planning_enabled":false})";

constexpr const char* kDefaultControl =
    R"({"dry_run_mode":true,"min_battery_soc":10.0,"max_battery_soc":100.0,"battery_capacity_kwh":10.0,"max_battery_charge_rate_kw":10.0,"max_battery_discharge_rate_kw":null,"min_mode_change_interval_secs":300,"min_consecutive_blocks":2,"max_export_power_w":null,"export_cap_monitoring_interval_secs":10,"max_price_age_secs":10800,"fail_closed_export_price_safety":true,"time_zone":"Europe/Prague","inverter_max_export_w":15000,"min_soc_floor":10.0,"forward_plan_soc_deviation_threshold_pct":15.0,"forward_plan_soc_replan_debounce_secs":7200})";

// The two source settings are tagged objects, so even their defaults are written with a "type"
// key. The tariff is optional and defaults to null.
constexpr const char* kDefaultPricing =
    R"({"spot_price_entity":"","spot_buy_fee_czk":0.0,"spot_sell_fee_czk":0.0,"price_source":{"type":"ote_cz_direct","exchange_rate_eur_czk":null},"solar_forecast":{"type":"none"},"cez_tariff":null,"use_spot_prices_to_buy":null})";

// The written default strategy (or `base`) with the value of `key` replaced.
std::string strategy_with(std::string_view key, std::string_view value, std::string s = kDefaultStrategy) {
  // The quotes and colon in the search text keep a key from matching inside a longer one. The key
  // must be present, because the result of find is used unchecked.
  auto at = s.find("\"" + std::string(key) + "\":");
  // Skips the two quotes and the colon. For target_soc that is 10 + 3 = 13 characters, which lands
  // on the 9 of 95.0.
  at += key.size() + 3;
  auto end = at;
  int depth = 0;
  // The value ends at the first comma or closing brace outside nested braces. In the constraints
  // object the inner comma is passed at depth 1, its closing brace brings the depth back to 0, and
  // the comma after it stops the scan. Brackets and strings are not tracked, so the old value must
  // not be an array or text that contains a comma or brace.
  while (end < s.size() && !(depth == 0 && (s[end] == ',' || s[end] == '}'))) {
    if (s[end] == '{') ++depth;
    if (s[end] == '}') --depth;
    ++end;
  }
  // s is the function's own copy, so the base text stays unchanged and calls can be nested to
  // replace several keys.
  return s.replace(at, end - at, value);
}

// Compares the struct as well as the text: the first shows that the reader's defaults agree with a
// default-constructed value, the second fixes how those defaults are written.
TEST(StrategyConfig, DefaultsMatchEmptyObject) {
  auto r = json::from_str<strategy::StrategyConfig>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, strategy::StrategyConfig{});
  EXPECT_EQ(json::to_string(*r), kDefaultStrategy);
}

TEST(StrategyConfig, ReadsAndWrites) {
  // What an empty peak_discharge object turns into. This differs from null, which leaves the
  // setting absent; an object that is present fills its missing keys from these defaults.
  const std::string peak_defaults =
      R"({"enabled":false,"low_price_threshold_czk":0.5,"target_soc_at_low_price_start":10.0,"min_recharge_target_soc":80.0,"min_peak_window_blocks":4,"min_low_price_window_blocks":8})";
  // The error columns point at the last character read. In {"num_charge_blocks":300} the digits
  // occupy columns 22 to 24, so the u8 overflow is reported at 24. A repeated key is reported at
  // the closing quote of its second occurrence, and the seventh value given for the six-field
  // peak_discharge is reported as trailing characters. An empty array is accepted because each
  // strategy field has a default. The value 0.1 must come back as 0.1, not as the longer digits of
  // its binary form.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"peak_discharge":{}})", strategy_with("peak_discharge", peak_defaults)},
      {R"({"peak_discharge":null})", kDefaultStrategy},
      {R"({"peak_discharge":{"enabled":true,"min_peak_window_blocks":6}})",
       strategy_with(
           "peak_discharge",
           R"({"enabled":true,"low_price_threshold_czk":0.5,"target_soc_at_low_price_start":10.0,"min_recharge_target_soc":80.0,"min_peak_window_blocks":6,"min_low_price_window_blocks":8})")},
      {R"({"constraints":{"min_reserve_soc":20}})",
       strategy_with("constraints", R"({"min_reserve_soc":20.0,"max_charge_rate_fraction":1.0})")},
      {R"({"target_soc":90})", strategy_with("target_soc", "90.0")},
      {R"({"opportunistic_charge_threshold_czk":1.25})", strategy_with("opportunistic_charge_threshold_czk", "1.25")},
      {R"({"opportunistic_charge_threshold_czk":null})", kDefaultStrategy},
      {R"({"risk_profile":{"aggressive":null}})", strategy_with("risk_profile", "\"aggressive\"")},
      {R"({"risk_profile":"conservative","extra":{"x":[1,2]}})", strategy_with("risk_profile", "\"conservative\"")},
      {R"({"charge_threshold_czk":0.1})", strategy_with("charge_threshold_czk", "0.1")},
      {R"({"battery_planning_enabled":true})", strategy_with("battery_planning_enabled", "true")},
      // Positional form with trailing values left out.
      {R"(["aggressive",6])", strategy_with("num_charge_blocks", "6", strategy_with("risk_profile", "\"aggressive\""))},
      {R"({"num_charge_blocks":300})", "error: invalid value: integer `300`, expected u8 at line 1 column 24"},
      {R"({"num_charge_blocks":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 23"},
      {R"({"num_charge_blocks":4.5})", "error: invalid type: floating point `4.5`, expected u8 at line 1 column 24"},
      {R"({"risk_profile":"reckless"})",
       "error: unknown variant `reckless`, expected one of `conservative`, `balanced`, `aggressive` at line 1 column "
       "26"},
      {R"({"target_soc":90,"target_soc":91})", "error: duplicate field `target_soc` at line 1 column 29"},
      {R"({"target_soc":"90"})", "error: invalid type: string \"90\", expected f32 at line 1 column 18"},
      {R"({"negative_price_inhibit_export":1})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 34"},
      {R"({"constraints":null})", "error: invalid type: null, expected struct HardConstraints at line 1 column 19"},
      {R"({"constraints":{"max_charge_rate_fraction":"x"}})",
       "error: invalid type: string \"x\", expected f32 at line 1 column 46"},
      {R"({"peak_discharge":[true,1,2,3,4,5,6]})", "error: trailing characters at line 1 column 35"},
      {R"({"peak_discharge":true})",
       "error: invalid type: boolean `true`, expected struct PeakDischargeConfig at line 1 column 22"},
      {R"([])", kDefaultStrategy},
      {R"(5)", "error: invalid type: integer `5`, expected struct StrategyConfig at line 1 column 1"},
  };
  // A mismatch does not stop the loop, and the streamed input tells which row failed.
  for (const auto& [in, out] : cases) EXPECT_EQ(decode<strategy::StrategyConfig>(in), out) << in;
}

// Besides the defaults, this ties default_time_zone() to the zone in the expected text, so the two
// cannot drift apart.
TEST(ControlConfig, DefaultsMatchEmptyObject) {
  auto r = json::from_str<control::ControlConfig>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, control::ControlConfig{});
  EXPECT_EQ(json::to_string(*r), kDefaultControl);
  EXPECT_EQ(control::default_time_zone(), "Europe/Prague");
}

// dry_run_mode and execution_mode are two keys for one bool. Strings are trimmed and lowercased
// before matching: "live" means false, while "dry_run", "dry-run", "dryrun" and "simulation" mean
// true.
TEST(ControlConfig, DryRunModeReader) {
  struct DryRun {
    const char* input;
    const char* expected;
  };  // "true", "false" or the message
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, but a space inside the word stays,
  // so "dry run" is refused. Errors quote the normalized text, which is why " Auto " is reported
  // as `auto`. Giving both keys is a duplicate in either order, and the message names dry_run_mode
  // even when execution_mode came second.
  const DryRun cases[] = {
      {R"({"dry_run_mode":true})", "true"},
      {R"({"dry_run_mode":false})", "false"},
      {R"({"execution_mode":"  SiMuLaTiOn \t"})", "true"},
      {R"({"execution_mode":"LIVE"})", "false"},
      {R"({"dry_run_mode":"dry_run"})", "true"},
      {R"({"execution_mode":"Dry-Run"})", "true"},
      {R"({"execution_mode":"DRYRUN"})", "true"},
      {"{\"dry_run_mode\":\"\\u00a0live\\u3000\\n\"}", "false"},
      {R"({"dry_run_mode":" Auto "})",
       "unknown variant `auto`, expected one of `live`, `dry_run`, `dry-run`, `dryrun`, `simulation` at line 1 column "
       "24"},
      {R"({"dry_run_mode":""})",
       "unknown variant ``, expected one of `live`, `dry_run`, `dry-run`, `dryrun`, `simulation` at line 1 column 18"},
      {R"({"dry_run_mode":"dry run"})",
       "unknown variant `dry run`, expected one of `live`, `dry_run`, `dry-run`, `dryrun`, `simulation` at line 1 "
       "column 25"},
      {R"({"dry_run_mode":1})",
       "invalid type: integer `1`, expected a boolean dry_run_mode or legacy execution_mode string at line 1 column "
       "17"},
      {R"({"execution_mode":null})",
       "invalid type: null, expected a boolean dry_run_mode or legacy execution_mode string at line 1 column 22"},
      {R"({"dry_run_mode":["live"]})",
       "invalid type: sequence, expected a boolean dry_run_mode or legacy execution_mode string at line 1 column 16"},
      {R"({"dry_run_mode":true,"execution_mode":"live"})", "duplicate field `dry_run_mode` at line 1 column 37"},
      {R"({"execution_mode":"live","dry_run_mode":true})", "duplicate field `dry_run_mode` at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<control::ControlConfig>(c.input);
    // Calls the reader directly instead of using decode, so the expected messages here lack the
    // "error: " prefix.
    EXPECT_EQ(r ? (r->dry_run_mode ? "true" : "false") : r.error().to_string(), c.expected) << c.input;
  }
}

// Valid inputs are checked by looking for a fragment of the output, which keeps the rows short;
// invalid ones are compared with the full message.
TEST(ControlConfig, KeyRules) {
  // 18446744073709551615 is 2^64 - 1, the largest u64, and has to survive digit for digit, which a
  // detour through a double would not allow. The time zone is kept as plain text, so a name that
  // is no real zone is still accepted here. Unknown keys are skipped whatever they contain. The
  // positional rows show that the first element accepts both the bool and the string form of the
  // dry-run setting.
  const std::pair<std::string, std::string> ok[] = {
      {R"({"min_battery_soc":12})", R"("min_battery_soc":12.0)"},
      {R"({"max_export_power_w":null})", R"("max_export_power_w":null)"},
      {R"({"max_export_power_w":5000})", R"("max_export_power_w":5000)"},
      {R"({"max_battery_discharge_rate_kw":7.5})", R"("max_battery_discharge_rate_kw":7.5)"},
      {R"({"min_mode_change_interval_secs":18446744073709551615})",
       R"("min_mode_change_interval_secs":18446744073709551615)"},
      {R"({"time_zone":"UTC"})", R"("time_zone":"UTC")"},
      {R"({"time_zone":"Not/AZone"})", R"("time_zone":"Not/AZone")"},
      {R"({"forward_plan_soc_deviation_threshold_pct":7.5,"forward_plan_soc_replan_debounce_secs":60})",
       R"("forward_plan_soc_deviation_threshold_pct":7.5,"forward_plan_soc_replan_debounce_secs":60)"},
      {R"({"whatever":{"deep":[null]},"other":null})", R"("min_battery_soc":10.0)"},
      {R"([true,20])", R"("dry_run_mode":true,"min_battery_soc":20.0,"max_battery_soc":100.0,)"},
      {R"(["live",20])", R"("dry_run_mode":false,"min_battery_soc":20.0,)"},
  };
  for (const auto& [in, fragment] : ok) {
    auto text = decode<control::ControlConfig>(in);
    // An input that fails to read also fails here, since its error text does not contain the
    // fragment; both are printed to show which case it was.
    EXPECT_NE(text.find(fragment), std::string::npos) << in << " -> " << text;
  }
  // The numbers sit just outside their types: 256 is one above the u8 maximum and 4294967296 is
  // 2^32, one above the u32 maximum. Null is refused for min_battery_soc and time_zone, though the
  // optional max_export_power_w takes it.
  const Case bad[] = {
      {R"({"min_consecutive_blocks":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 29"},
      {R"({"max_price_age_secs":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"max_price_age_secs":1.5})", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"max_export_power_w":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"time_zone":null})", "error: invalid type: null, expected a string at line 1 column 17"},
      {R"({"min_battery_soc":null})", "error: invalid type: null, expected f32 at line 1 column 23"},
      {R"({"min_soc_floor":1,"min_soc_floor":2})", "error: duplicate field `min_soc_floor` at line 1 column 34"},
      {R"("x")", "error: invalid type: string \"x\", expected struct ControlConfig at line 1 column 3"},
  };
  for (const auto& c : bad) EXPECT_EQ(decode<control::ControlConfig>(c.input), c.expected) << c.input;
}

TEST(RuntimeConfig, ReadsDocument) {
  // The spaces around the object check that whitespace before and after the document is accepted.
  auto empty = json::from_str<runtime::RuntimeConfig>(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, runtime::RuntimeConfig{});
  EXPECT_EQ(empty->config_version, 1u);
  // The written document is the three default sections joined in order, followed by the version.
  // The leading std::string is needed because two character pointers cannot be added with +.
  EXPECT_EQ(json::to_string(*empty), std::string(R"({"strategy":)") + kDefaultStrategy + R"(,"control":)" +
                                         kDefaultControl + R"(,"pricing":)" + kDefaultPricing +
                                         R"(,"config_version":1})");

  // Mixes several input forms in one document: the version comes first although it is written
  // last, control is given as an array, and an unknown key is ignored. The two adjacent literals
  // are joined into one string.
  auto full = json::from_str<runtime::RuntimeConfig>(
      R"({"config_version":7,"strategy":{"battery_planning_enabled":true,"target_soc":90},)"
      R"("control":[true,20],"pricing":{"spot_buy_fee_czk":0.5},"unknown":1})");
  // Stops the test on failure, because the checks below dereference the result.
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->config_version, 7u);
  EXPECT_TRUE(full->strategy.battery_planning_enabled);
  EXPECT_EQ(full->strategy.target_soc, 90.0f);
  EXPECT_TRUE(full->control.dry_run_mode);
  EXPECT_EQ(full->control.min_battery_soc, 20.0f);
  // The control array held just two values, so this third field must have kept its default.
  EXPECT_EQ(full->control.max_battery_soc, 100.0f);
  EXPECT_EQ(full->pricing.spot_buy_fee_czk, 0.5f);

  // Errors inside a section keep their position in the whole document and do not mention the
  // section. The top level has four fields, so in the array with five values the last one, at
  // column 13, counts as trailing characters. Text after a complete object is refused in the same
  // way.
  const Case bad[] = {
      {R"({"control":{"time_zone":null}})", "error: invalid type: null, expected a string at line 1 column 28"},
      {R"({"control":{"execution_mode":"sim"}})",
       "error: unknown variant `sim`, expected one of `live`, `dry_run`, `dry-run`, `dryrun`, `simulation` at line 1 "
       "column 34"},
      {R"({"control":5})", "error: invalid type: integer `5`, expected struct ControlConfig at line 1 column 12"},
      {R"({"strategy":null})", "error: invalid type: null, expected struct StrategyConfig at line 1 column 16"},
      {R"({"config_version":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"pricing":{"price_source":{"type":"ha_sensor"}}})", "error: missing field `entity` at line 1 column 48"},
      {R"({} x)", "error: trailing characters at line 1 column 4"},
      {R"([{},{},{},1,2])", "error: trailing characters at line 1 column 13"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct RuntimeConfig at line 1 column 4"},
  };
  for (const auto& c : bad) EXPECT_EQ(decode<runtime::RuntimeConfig>(c.input), c.expected) << c.input;
}

// Covers optional values, required tariff rates and the two tagged settings, whose accepted keys
// depend on "type".
TEST(PricingConfig, ReadsAndWrites) {
  auto empty = json::from_str<pricing::PricingConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, pricing::PricingConfig{});
  EXPECT_EQ(json::to_string(*empty), kDefaultPricing);
  // The tariff rows below leave these values out and expect the same three texts, so the helpers
  // and the reader must agree.
  EXPECT_EQ(pricing::default_tariff_type(), "D02d");
  EXPECT_EQ(pricing::default_nt_start(), "22:00");
  EXPECT_EQ(pricing::default_nt_end(), "06:00");

  // Keys that do not belong to the chosen variant are ignored, so next_entity leaves
  // tomorrow_entity null and api_key vanishes from a ha_sensor forecast. In array form the tag
  // comes first and is not counted: ["ha_sensor"] has length 0. A bad tag is reported where it
  // stands, but a bad field is reported just past the tagged object: the 5 given for entity is at
  // column 46, yet the error says 48. A plain record such as cez_tariff reports a missing field at
  // its own closing brace.
  const Case cases[] = {
      {R"({"spot_price_entity":"sensor.spot","spot_sell_fee_czk":1,"use_spot_prices_to_buy":false})",
       R"({"spot_price_entity":"sensor.spot","spot_buy_fee_czk":0.0,"spot_sell_fee_czk":1.0,"price_source":{"type":"ote_cz_direct","exchange_rate_eur_czk":null},"solar_forecast":{"type":"none"},"cez_tariff":null,"use_spot_prices_to_buy":false})"},
      {R"({"price_source":{"exchange_rate_eur_czk":25,"type":"ote_cz_direct"},"solar_forecast":{"type":"forecast_solar"}})",
       R"({"spot_price_entity":"","spot_buy_fee_czk":0.0,"spot_sell_fee_czk":0.0,"price_source":{"type":"ote_cz_direct","exchange_rate_eur_czk":25.0},"solar_forecast":{"type":"forecast_solar","api_key":null},"cez_tariff":null,"use_spot_prices_to_buy":null})"},
      {R"({"price_source":{"type":"ha_sensor","entity":"","next_entity":"b"},"solar_forecast":{"type":"ha_sensor","entity":"sensor.pv","api_key":"k"}})",
       R"({"spot_price_entity":"","spot_buy_fee_czk":0.0,"spot_sell_fee_czk":0.0,"price_source":{"type":"ha_sensor","entity":"","tomorrow_entity":null},"solar_forecast":{"type":"ha_sensor","entity":"sensor.pv"},"cez_tariff":null,"use_spot_prices_to_buy":null})"},
      {R"({"price_source":["ha_sensor","a","b"],"solar_forecast":{"type":"none","entity":"x"},"cez_tariff":{"vt_rate_czk_per_kwh":2.5,"nt_rate_czk_per_kwh":1}})",
       R"({"spot_price_entity":"","spot_buy_fee_czk":0.0,"spot_sell_fee_czk":0.0,"price_source":{"type":"ha_sensor","entity":"a","tomorrow_entity":"b"},"solar_forecast":{"type":"none"},"cez_tariff":{"tariff_type":"D02d","vt_rate_czk_per_kwh":2.5,"nt_rate_czk_per_kwh":1.0,"nt_start":"22:00","nt_end":"06:00"},"use_spot_prices_to_buy":null})"},
      {R"({"cez_tariff":["D57d",3,1.5,"20:00"]})",
       R"({"spot_price_entity":"","spot_buy_fee_czk":0.0,"spot_sell_fee_czk":0.0,"price_source":{"type":"ote_cz_direct","exchange_rate_eur_czk":null},"solar_forecast":{"type":"none"},"cez_tariff":{"tariff_type":"D57d","vt_rate_czk_per_kwh":3.0,"nt_rate_czk_per_kwh":1.5,"nt_start":"20:00","nt_end":"06:00"},"use_spot_prices_to_buy":null})"},
      {R"({"cez_tariff":null})", kDefaultPricing},
      {R"({"price_source":{"type":"ha_sensor"}})", "error: missing field `entity` at line 1 column 37"},
      {R"({"price_source":{"entity":"sensor.x"}})", "error: missing field `type` at line 1 column 37"},
      {R"({"price_source":{"type":1,"entity":"x"}})",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 25"},
      {R"({"price_source":{"type":"forecast_solar"}})",
       "error: unknown variant `forecast_solar`, expected `ote_cz_direct` or `ha_sensor` at line 1 column 40"},
      {R"({"price_source":{"type":"ha_sensor","type":"ha_sensor","entity":"x"}})",
       "error: duplicate field `type` at line 1 column 42"},
      {R"({"price_source":{"type":"ha_sensor","entity":5}})",
       "error: invalid type: integer `5`, expected a string at line 1 column 48"},
      {R"({"price_source":["ha_sensor"]})",
       "error: invalid length 0, expected struct variant PriceSourceConfig::HaSensor with 2 elements at line 1 column "
       "30"},
      {R"({"price_source":"ote_cz_direct"})",
       "error: invalid type: string \"ote_cz_direct\", expected internally tagged enum PriceSourceConfig at line 1 "
       "column 31"},
      {R"({"solar_forecast":{"type":"solcast"}})",
       "error: unknown variant `solcast`, expected one of `forecast_solar`, `ha_sensor`, `none` at line 1 column 35"},
      {R"({"solar_forecast":{"type":"ha_sensor"}})", "error: missing field `entity` at line 1 column 39"},
      {R"({"solar_forecast":["ha_sensor"]})",
       "error: invalid length 0, expected struct variant SolarForecastConfig::HaSensor with 1 element at line 1 column "
       "32"},
      {R"({"solar_forecast":null})",
       "error: invalid type: null, expected internally tagged enum SolarForecastConfig at line 1 column 22"},
      {R"({"cez_tariff":{"nt_rate_czk_per_kwh":1}})", "error: missing field `vt_rate_czk_per_kwh` at line 1 column 39"},
      {R"({"cez_tariff":{"vt_rate_czk_per_kwh":1}})", "error: missing field `nt_rate_czk_per_kwh` at line 1 column 39"},
      {R"({"cez_tariff":["D01d",1]})",
       "error: invalid length 2, expected struct CezTariffConfig with 5 elements at line 1 column 24"},
      {R"({"use_spot_prices_to_buy":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode<pricing::PricingConfig>(c.input), c.expected) << c.input;
}

// An enum value may be a string or a map with one key whose value is null, and both are written
// back as the string. Matching is case-sensitive, unlike the dry-run strings, so "Spot" is
// refused. A map with no key or with two keys fails before a variant name is looked at.
TEST(PricingMode, FromParsedValue) {
  const Case cases[] = {
      {R"("spot")", R"("spot")"},
      {R"("fixed")", R"("fixed")"},
      {R"({"fixed":null})", R"("fixed")"},
      {R"("Spot")", "error: unknown variant `Spot`, expected `spot` or `fixed`"},
      {R"({"Fixed":null})", "error: unknown variant `Fixed`, expected `spot` or `fixed`"},
      {R"({})", "error: invalid value: map, expected map with a single key"},
      {R"({"spot":null,"fixed":null})", "error: invalid value: map, expected map with a single key"},
      {R"({"fixed":1})", "error: invalid type: integer `1`, expected unit"},
      {R"(5)", "error: invalid type: integer `5`, expected string or map"},
      {R"(["spot"])", "error: invalid type: sequence, expected string or map"},
      {R"(null)", "error: invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_value<pricing::PricingMode>(c.input), c.expected) << c.input;
}

// The export cap interval is the one setting here with a non-null scalar default, and the array
// list is written as [] rather than null.
constexpr const char* kEmptyInstallation =
    R"({"ean":null,"import_pricing_mode":null,"export_pricing_mode":null,"buy_fee_czk":null,"sell_fee_czk":null,"max_export_power_w":null,"export_cap_monitoring_interval_secs":10,"battery_capacity_kwh":null,"solax_modbus_host":null,"solax_modbus_port":null,"latitude":null,"longitude":null,"pv_arrays":[]})";

TEST(InstallationConfig, FromParsedValue) {
  // The parse result is dereferenced without a check, so the literal has to be valid JSON.
  auto empty = json::from_value<installation::InstallationConfig>(*json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, installation::InstallationConfig{});
  EXPECT_EQ(json::to_string(*empty), kEmptyInstallation);
  // This comparison also holds for -0.0, because the two zeros compare equal; the sign is checked
  // separately below.
  EXPECT_EQ(empty->total_kwp(), 0.0);
  // An empty list must sum to negative zero. Starting the sum at +0.0 instead would pass the
  // comparison above and fail here.
  EXPECT_TRUE(std::signbit(empty->total_kwp()));

  // The input passes through a parsed value first, which changes some results compared with
  // reading text. A repeated key is no error, and the overwritten 70000 is not even checked
  // against u16. Surplus elements give an invalid length instead of trailing characters: there are
  // 13 fields, so 14 elements fail. The unknown site_id and note keys are dropped on writing. Null
  // is accepted for the optional settings but not for the monitoring interval or pv_arrays. A
  // short pv_arrays entry fails because its four values are all required.
  const Case cases[] = {
      {R"({"site_id":"s-1","ean":"859182400000000001","import_pricing_mode":"spot","export_pricing_mode":{"fixed":null},"buy_fee_czk":1,"sell_fee_czk":0.25,"max_export_power_w":5000,"export_cap_monitoring_interval_secs":5,"battery_capacity_kwh":13.8,"solax_modbus_host":"192.168.1.20","solax_modbus_port":502,"latitude":50.08,"longitude":14.42,"pv_arrays":[{"name":"south","declination_deg":35,"azimuth_deg":180,"kwp":6.5,"note":"x"},["west",20,270.5,2]]})",
       R"({"ean":"859182400000000001","import_pricing_mode":"spot","export_pricing_mode":"fixed","buy_fee_czk":1.0,"sell_fee_czk":0.25,"max_export_power_w":5000,"export_cap_monitoring_interval_secs":5,"battery_capacity_kwh":13.8,"solax_modbus_host":"192.168.1.20","solax_modbus_port":502,"latitude":50.08,"longitude":14.42,"pv_arrays":[{"name":"south","declination_deg":35.0,"azimuth_deg":180.0,"kwp":6.5},{"name":"west","declination_deg":20.0,"azimuth_deg":270.5,"kwp":2.0}]})"},
      // Nothing is range-checked.
      {R"({"latitude":123.5,"pv_arrays":[{"name":"","declination_deg":-5,"azimuth_deg":999,"kwp":-1}]})",
       R"({"ean":null,"import_pricing_mode":null,"export_pricing_mode":null,"buy_fee_czk":null,"sell_fee_czk":null,"max_export_power_w":null,"export_cap_monitoring_interval_secs":10,"battery_capacity_kwh":null,"solax_modbus_host":null,"solax_modbus_port":null,"latitude":123.5,"longitude":null,"pv_arrays":[{"name":"","declination_deg":-5.0,"azimuth_deg":999.0,"kwp":-1.0}]})"},
      // A key written twice keeps its last value.
      {R"({"solax_modbus_port":70000,"solax_modbus_port":502,"pv_arrays":[]})",
       R"({"ean":null,"import_pricing_mode":null,"export_pricing_mode":null,"buy_fee_czk":null,"sell_fee_czk":null,"max_export_power_w":null,"export_cap_monitoring_interval_secs":10,"battery_capacity_kwh":null,"solax_modbus_host":null,"solax_modbus_port":502,"latitude":null,"longitude":null,"pv_arrays":[]})"},
      {R"(["E1",null,"spot"])",
       R"({"ean":"E1","import_pricing_mode":null,"export_pricing_mode":"spot","buy_fee_czk":null,"sell_fee_czk":null,"max_export_power_w":null,"export_cap_monitoring_interval_secs":10,"battery_capacity_kwh":null,"solax_modbus_host":null,"solax_modbus_port":null,"latitude":null,"longitude":null,"pv_arrays":[]})"},
      {R"({"pv_arrays":[{"name":"a","declination_deg":30,"azimuth_deg":180}]})", "error: missing field `kwp`"},
      {R"({"pv_arrays":[{"declination_deg":30,"azimuth_deg":180}]})", "error: missing field `name`"},
      {R"({"pv_arrays":[{"name":1,"declination_deg":30,"azimuth_deg":180,"kwp":1}]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"pv_arrays":[{"name":"a","declination_deg":"30","azimuth_deg":180,"kwp":1}]})",
       "error: invalid type: string \"30\", expected f64"},
      {R"({"pv_arrays":[["a",30,180]]})", "error: invalid length 3, expected struct PvArray with 4 elements"},
      {R"({"pv_arrays":null})", "error: invalid type: null, expected a sequence"},
      {R"({"pv_arrays":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"solax_modbus_port":70000})", "error: invalid value: integer `70000`, expected u16"},
      {R"({"solax_modbus_port":-1})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"max_export_power_w":5000.5})", "error: invalid type: floating point `5000.5`, expected u32"},
      {R"({"max_export_power_w":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"export_cap_monitoring_interval_secs":null})", "error: invalid type: null, expected u32"},
      {R"({"import_pricing_mode":"Fixed"})", "error: unknown variant `Fixed`, expected `spot` or `fixed`"},
      {R"({"ean":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"latitude":"50"})", "error: invalid type: string \"50\", expected f64"},
      // Keys are visited in byte order: `buy_fee_czk` is reported before `solax_modbus_port`.
      {R"({"solax_modbus_port":70000,"buy_fee_czk":"x"})", "error: invalid type: string \"x\", expected f32"},
      {R"([null,null,null,null,null,null,10,null,null,null,null,null,[],1])",
       "error: invalid length 14, expected fewer elements in array"},
      {R"("x")", "error: invalid type: string \"x\", expected struct InstallationConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_value<installation::InstallationConfig>(c.input), c.expected) << c.input;
}

TEST(InstallationConfig, TotalKwpAddsInListOrder) {
  installation::InstallationConfig c;
  // In double arithmetic 4.2 + 3.1 gives 7.300000000000001, not 7.3, so the exact comparison below
  // fails if the sum is rounded or kept in float.
  c.pv_arrays = {{"a", 30, 180, 4.2}, {"b", 30, 90, 3.1}};
  EXPECT_EQ(c.total_kwp(), 7.300000000000001);
  // The writer must give enough digits to read the same double back.
  EXPECT_EQ(json::to_string(c.total_kwp()), "7.300000000000001");
  // A NaN entry has to show in the total instead of being skipped. The check uses isnan because
  // NaN does not compare equal to itself.
  c.pv_arrays.push_back({"c", 0, 0, std::nan("")});
  EXPECT_TRUE(std::isnan(c.total_kwp()));
}

}  // namespace
