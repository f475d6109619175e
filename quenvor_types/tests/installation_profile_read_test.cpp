#include <gtest/gtest.h>

#include "installation_profile_fixtures.hpp"
#include "quenvor_types/installation_profile.hpp"

namespace {

using quenvor_types::installation_profile::InstallationProfile;
using namespace installation_profile_fixtures;

// A valid profile with one load, one line per entry, so cases can swap single lines.
constexpr std::string_view kOneLoad = R"(schema_version = 1
site = { id = "s", timezone = "UTC", max_import_watts = 1, max_export_watts = 1 }
inverter = { kind = "dry_run", live_enabled = false, endpoint = "simulated://bench-1" }
planner = { horizon_slots = 96, slot_minutes = 15, solve_timeout_seconds = 30 }
forecasting = { history_days = 1, forecast_days = 1 }
features = { stage1_shadow_enabled = false, stage1_live_enabled = false }

[[loads]]
id = "boiler"
rated_power_watts = 2000
capabilities = ["power_watts"]
safe_state = { type = "power_watts", watts = 0 }
live_enabled = false
actuator = { kind = "dry_run_switch", entity_id = "switch.boiler" }
temperature_source = { kind = "dry_run_sensor", entity_id = "sensor.boiler", minimum_celsius = 10.0, maximum_celsius = 85.5, max_age_seconds = 600 }
thermal.comfort = { heating_rate_c_per_hour = 10.0, cooling_coefficient_per_hour_c = 0.5, thermal_inertia_hours = 2.0, minimum_celsius = [45.0], maximum_celsius = [60.0] }
thermal.source = { kind = "constant", efficiency = 0.98 }
)";

// kOneLoad with the line that starts with `key` replaced by `line` (removed when empty).
std::string with_line(std::string_view key, std::string_view line) {
  std::string text(kOneLoad);
  const std::string start = std::string(key) + " = ";
  std::size_t at = 0;
  if (!text.starts_with(start)) {
    at = text.find("\n" + start);
    if (at == std::string::npos) return "<no line " + std::string(key) + ">";
    ++at;
  }
  const auto end = text.find('\n', at);
  text.replace(at, end - at + (line.empty() ? 1 : 0), line);
  return text;
}

// The reason: the last line of the error text.
std::string reason(const std::string& error) {
  std::string_view e = error;
  if (e.ends_with('\n')) e.remove_suffix(1);
  const auto nl = e.rfind('\n');
  return std::string(nl == std::string_view::npos ? e : e.substr(nl + 1));
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;   // the reason, or empty to check the position only
  std::string position;  // "line L, column C", or empty to skip
};

void run(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = InstallationProfile::parse_toml(c.text);
    ASSERT_FALSE(p.has_value());
    if (!c.message.empty()) { EXPECT_EQ(reason(p.error().to_string()), c.message) << p.error(); }
    if (!c.position.empty()) {
      EXPECT_EQ(p.error().to_string().substr(0, p.error().to_string().find('\n')), "TOML parse error at " + c.position)
          << p.error();
    }
  }
}

TEST(InstallationProfileRead, FullErrorText) {
  const auto p =
      InstallationProfile::parse_toml(replaced(kTidyProfile, "max_import_watts = 17000", "max_import_watts = 5000.0"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(),
            "TOML parse error at line 7, column 20\n"
            "  |\n"
            "7 | max_import_watts = 5000.0\n"
            "  |                    ^^^^^^\n"
            "invalid type: floating point `5000.0`, expected u32\n");
}

TEST(InstallationProfileRead, TidyProfilesRead) {
  for (const auto& text : {std::string(kTidyProfile), std::string(kOneLoad)}) {
    const auto p = InstallationProfile::parse_toml(text);
    ASSERT_TRUE(p.has_value()) << p.error();
  }
  const auto p = *InstallationProfile::parse_toml(kOneLoad);
  EXPECT_TRUE(p.loads[0].capabilities.size() == 1 && !p.loads[0].switching && !p.loads[0].actuator.secret_ref);
}

TEST(InstallationProfileRead, RootAndSections) {
  const std::string site = R"(site = { id = "s", timezone = "UTC", max_import_watts = 1, max_export_watts = 1 })";
  auto site_with = [&](std::string_view from, std::string_view to) {
    return with_line("site", replaced(site, from, to));
  };
  run({
      {"syntax error", "schema_version = = 1\n", "", "line 1, column 18"},
      // Inputs on which toml++'s own assertions fire in a build that has them on; the reader
      // must answer them with a parse error.
      {"lone inverted exclamation mark", "\xc2\xa1", "", ""},
      {"table header starting with a dot", "[.", "", ""},
      {"key given twice", "schema_version = 1\nschema_version = 2\n", "", "line 2, column 18"},
      {"no features", with_line("features", ""), "missing field `features`", "line 1, column 1"},
      {"neither schema_version nor site", with_line("site", "").substr(std::string_view("schema_version = 1\n").size()),
       "missing field `schema_version`", "line 1, column 1"},
      {"schema_version as text", with_line("schema_version", "schema_version = \"1\""),
       "invalid type: string \"1\", expected u32", "line 1, column 18"},
      {"capitalised site key", site_with("id =", "ID ="), "missing field `id`", "line 2, column 8"},
      {"two site keys missing",
       site_with(R"(timezone = "UTC", max_import_watts = 1, max_export_watts = 1)", "max_import_watts = 1"),
       "missing field `timezone`", ""},
      {"u32 above range", site_with("max_import_watts = 1", "max_import_watts = 4294967296"),
       "invalid value: integer `4294967296`, expected u32", ""},
      {"u32 negative", site_with("max_import_watts = 1", "max_import_watts = -1"),
       "invalid value: integer `-1`, expected u32", ""},
      {"u32 from a float", site_with("max_import_watts = 1", "max_import_watts = 5000.0"),
       "invalid type: floating point `5000.0`, expected u32", ""},
      {"u32 from a string", site_with("max_import_watts = 1", "max_import_watts = \"5000\""),
       "invalid type: string \"5000\", expected u32", ""},
      {"u64 negative", with_line("forecasting", "forecasting = { history_days = -3, forecast_days = 1 }"),
       "invalid value: integer `-3`, expected u64", ""},
      {"u64 from a float", with_line("forecasting", "forecasting = { history_days = 28.0, forecast_days = 1 }"),
       "invalid type: floating point `28.0`, expected u64", ""},
      {"boolean from an integer",
       with_line("features", "features = { stage1_shadow_enabled = 0, stage1_live_enabled = false }"),
       "invalid type: integer `0`, expected a boolean", ""},
      {"features as a boolean", with_line("features", "features = true"),
       "invalid type: boolean `true`, expected struct FeatureGates", "line 6, column 12"},
      {"site as an integer", with_line("site", "site = 5"), "invalid type: integer `5`, expected struct SiteProfile",
       ""},
      {"site array too short", with_line("site", R"(site = ["s", "UTC"])"),
       "invalid length 2, expected struct SiteProfile with 4 elements", ""},
      {"site as an array of tables", with_line("site", "").append("[[site]]\nid = \"s\"\n"),
       "invalid type: map, expected a string", ""},
      {"planner as a date-time", with_line("planner", "planner = 1979-05-27T07:32:00Z"),
       "missing field `horizon_slots`", ""},
      {"inverter of two elements", with_line("inverter", R"(inverter = ["dry_run", false])"),
       "invalid length 2, expected struct InverterProfile with 4 elements", ""},
      {"inverter kind in the wrong case",
       with_line("inverter", R"(inverter = { kind = "Dry_Run", live_enabled = false, endpoint = "x" })"),
       "unknown variant `Dry_Run`, expected `home_assistant` or `dry_run`", "line 3, column 21"},
      {"inverter kind as an integer",
       with_line("inverter", R"(inverter = { kind = 1, live_enabled = false, endpoint = "x" })"),
       "wanted string or table", ""},
      {"inverter kind as an empty table",
       with_line("inverter", R"(inverter = { kind = {}, live_enabled = false, endpoint = "x" })"),
       "wanted exactly 1 element, found 0 elements", ""},
      {"inverter kind as a two-key table",
       with_line(
           "inverter",
           R"(inverter = { kind = { dry_run = {}, home_assistant = {} }, live_enabled = false, endpoint = "x" })"),
       "wanted exactly 1 element, more than 1 element", ""},
      {"inverter kind table with content",
       with_line("inverter", R"(inverter = { kind = { dry_run = { a = 1 } }, live_enabled = false, endpoint = "x" })"),
       "expected empty table", ""},
      {"inverter kind table naming no kind",
       with_line("inverter", R"(inverter = { kind = { cloud = {} }, live_enabled = false, endpoint = "x" })"),
       "unknown variant `cloud`, expected `home_assistant` or `dry_run`", ""},
      {"secret_ref as an integer",
       with_line("inverter",
                 R"(inverter = { kind = "dry_run", live_enabled = false, endpoint = "x", secret_ref = 7 })"),
       "invalid type: integer `7`, expected a string", ""},
      {"secret_refs not an array", with_line("schema_version", "schema_version = 1\nsecret_refs = \"a\""),
       "invalid type: string \"a\", expected a sequence", ""},
      {"secret_refs element not a string", with_line("schema_version", "schema_version = 1\nsecret_refs = [\"a\", 3]"),
       "invalid type: integer `3`, expected a string", ""},
  });
}

TEST(InstallationProfileRead, Loads) {
  const std::string root(kOneLoad.substr(0, kOneLoad.find("[[loads]]")));
  run({
      {"loads not an array", root + "loads = 3\n", "invalid type: integer `3`, expected a sequence", ""},
      {"load as an integer", root + "loads = [5]\n", "invalid type: integer `5`, expected struct LoadProfile", ""},
      {"load of two elements", root + "loads = [[\"pump\", 100]]\n",
       "invalid length 3, expected struct LoadProfile with 9 elements", ""},
      {"load without any key", root + "[[loads]]\n", "missing field `id`", "line 8, column 1"},
      {"blank load id", with_line("id", "id = \" \\t \""), "device id must be non-empty", "line 9, column 6"},
      {"load id not a string", with_line("id", "id = 5"), "invalid type: integer `5`, expected a string", ""},
      {"no live_enabled", with_line("live_enabled", ""), "missing field `live_enabled`", ""},
      {"no safe_state and no actuator", replaced(with_line("safe_state", ""), "actuator = ", "actuator_gone = "),
       "missing field `safe_state`", ""},
      {"thermal without source", with_line("thermal.source", ""), "missing field `source`", ""},
      {"no id and a bad actuator kind", replaced(with_line("id", ""), R"(kind = "dry_run_switch")", R"(kind = "x")"),
       "unknown variant `x`, expected `home_assistant_switch` or `dry_run_switch`", ""},
      {"rated power above range", with_line("rated_power_watts", "rated_power_watts = 4294967296"),
       "invalid value: integer `4294967296`, expected u32", ""},
      {"rated power as a float", with_line("rated_power_watts", "rated_power_watts = 2000.0"),
       "invalid type: floating point `2000.0`, expected u32", ""},
      {"capabilities not an array", with_line("capabilities", "capabilities = \"on_off\""),
       "invalid type: string \"on_off\", expected a sequence", ""},
      {"unknown capability", with_line("capabilities", "capabilities = [\"on_off\", \"fly\"]"),
       "unknown variant `fly`, expected one of `on_off`, `power_watts`, `temperature_setpoint_celsius`",
       "line 11, column 27"},
      {"actuator key spelt Kind",
       with_line("actuator", R"(actuator = { Kind = "dry_run_switch", entity_id = "switch.boiler" })"),
       "missing field `kind`", ""},
      {"sensor kind under the actuator",
       with_line("actuator", R"(actuator = { kind = "dry_run_sensor", entity_id = "switch.boiler" })"),
       "unknown variant `dry_run_sensor`, expected `home_assistant_switch` or `dry_run_switch`", ""},
      {"actuator kind as an integer", with_line("actuator", R"(actuator = { kind = 1, entity_id = "switch.boiler" })"),
       "wanted string or table", ""},
      {"actuator of one element", with_line("actuator", R"(actuator = ["dry_run_switch"])"),
       "invalid length 1, expected struct DeviceActuator with 3 elements", ""},
      {"actuator as a date-time", with_line("actuator", "actuator = 1979-05-27"), "missing field `kind`", ""},
      {"temperature source of four elements",
       with_line("temperature_source", R"(temperature_source = ["dry_run_sensor", "sensor.boiler", 10, 20])"),
       "invalid length 4, expected struct TemperatureSource with 6 elements", ""},
      {"sensor kind in the wrong case",
       with_line(
           "temperature_source",
           R"(temperature_source = { kind = "Dry_Run_Sensor", entity_id = "sensor.boiler", minimum_celsius = 10.0, maximum_celsius = 85.5, max_age_seconds = 600 })"),
       "unknown variant `Dry_Run_Sensor`, expected `home_assistant_sensor` or `dry_run_sensor`", ""},
      {"temperature as text",
       with_line(
           "temperature_source",
           R"(temperature_source = { kind = "dry_run_sensor", entity_id = "sensor.boiler", minimum_celsius = "10", maximum_celsius = 85.5, max_age_seconds = 600 })"),
       "invalid type: string \"10\", expected f32", ""},
      {"switching without its maximum",
       with_line("live_enabled",
                 "live_enabled = false\nswitching = { minimum_on_seconds = 300, minimum_off_seconds = 300 }"),
       "missing field `maximum_continuous_seconds`", ""},
      {"switching of one element", with_line("live_enabled", "live_enabled = false\nswitching = [300]"),
       "invalid length 1, expected struct SwitchingProfile with 3 elements", ""},
      {"switching as a boolean", with_line("live_enabled", "live_enabled = false\nswitching = true"),
       "invalid type: boolean `true`, expected struct SwitchingProfile", ""},
      {"switching as an empty table", with_line("live_enabled", "live_enabled = false\nswitching = {}"),
       "missing field `minimum_on_seconds`", ""},
  });
}

TEST(InstallationProfileRead, CommandsAndThermalModel) {
  auto source = [](std::string_view value) {
    return with_line("thermal.source", "thermal.source = " + std::string(value));
  };
  auto comfort = [](std::string_view from, std::string_view to) {
    return with_line(
        "thermal.comfort",
        replaced("thermal.comfort = { heating_rate_c_per_hour = 10.0, cooling_coefficient_per_hour_c = 0.5, "
                 "thermal_inertia_hours = 2.0, minimum_celsius = [45.0], maximum_celsius = [60.0] }",
                 from, to));
  };
  // The load's two thermal lines replaced by one `thermal` value.
  auto thermal_as = [](std::string_view value) {
    auto text = with_line("thermal.source", "");
    text.replace(text.find("thermal.comfort"), std::string::npos, "thermal = " + std::string(value) + "\n");
    return text;
  };
  auto safe_state = [](std::string_view value) {
    return with_line("safe_state", "safe_state = " + std::string(value));
  };
  run({
      {"command tag in capitals", safe_state(R"({ type = "Off" })"),
       "unknown variant `Off`, expected one of `off`, `on`, `power_watts`, `temperature_setpoint_celsius`",
       "line 12, column 14"},
      {"command without type", safe_state("{ watts = 0 }"), "missing field `type`", ""},
      {"power command without watts", safe_state(R"({ type = "power_watts" })"), "missing field `watts`", ""},
      {"setpoint command without celsius", safe_state(R"({ type = "temperature_setpoint_celsius" })"),
       "missing field `celsius`", ""},
      {"command as text", safe_state(R"("off")"),
       "invalid type: string \"off\", expected internally tagged enum LoadCommand", ""},
      {"command tag not a string", safe_state("{ type = 1 }"), "invalid type: integer `1`, expected variant identifier",
       ""},
      {"errors inside a command point at the command", safe_state(R"({ type = "power_watts", watts = -5 })"),
       "invalid value: integer `-5`, expected u32", "line 12, column 14"},
      {"source kind in capitals", source(R"({ kind = "Carnot" })"),
       "unknown variant `Carnot`, expected one of `constant`, `piecewise_cop`, `carnot`", ""},
      {"source kind as an integer", source("{ kind = 2 }"), "invalid type: integer `2`, expected variant identifier",
       ""},
      {"source without kind", source("{ efficiency = 0.98 }"), "missing field `kind`", "line 17, column 18"},
      {"kind problems come first wherever kind stands", source(R"({ efficiency = "x", kind = "nope" })"),
       "unknown variant `nope`, expected one of `constant`, `piecewise_cop`, `carnot`", ""},
      {"source as text", source(R"("carnot")"),
       "invalid type: string \"carnot\", expected internally tagged enum ThermalSource", ""},
      {"empty source array", source("[]"), "missing field `kind`", ""},
      {"constant without efficiency", source(R"({ kind = "constant" })"), "missing field `efficiency`", ""},
      {"constant array too short", source(R"(["constant"])"),
       "invalid length 0, expected struct variant ThermalSource::Constant with 1 element", ""},
      {"constant array too long", source(R"(["constant", 3.5, 1])"), "invalid length 2, expected 1 element in sequence",
       ""},
      {"carnot supply too long", source(R"({ kind = "carnot", efficiency_factor = 0.45, supply = [30, 55, 70] })"),
       "invalid length 3, expected 2 elements in sequence", ""},
      {"point of one element",
       source(R"({ kind = "piecewise_cop", points = [[-15.0]], valid_outdoor_celsius = [-15, 15] })"),
       "invalid length 1, expected struct CopPoint with 2 elements", ""},
      {"points not an array", source(R"({ kind = "piecewise_cop", points = 3, valid_outdoor_celsius = [-15, 15] })"),
       "invalid type: integer `3`, expected a sequence", ""},
      {"range as text", source(R"({ kind = "piecewise_cop", points = [], valid_outdoor_celsius = "x" })"),
       "invalid type: string \"x\", expected struct ClosedRange", ""},
      {"supply as a boolean", source(R"({ kind = "carnot", efficiency_factor = 0.45, supply = true })"),
       "invalid type: boolean `true`, expected struct SupplyTemperature", ""},
      {"misspelt comfort key", comfort("heating_rate_c_per_hour", "heating_rate"),
       "missing field `heating_rate_c_per_hour`", ""},
      {"comfort limit not a list", comfort("minimum_celsius = [45.0]", "minimum_celsius = 20"),
       "invalid type: integer `20`, expected a sequence", ""},
      {"comfort limit holding text", comfort("minimum_celsius = [45.0]", "minimum_celsius = [\"warm\"]"),
       "invalid type: string \"warm\", expected f32", ""},
      {"comfort array too short", with_line("thermal.comfort", "thermal.comfort = [1.5, 0.05]"),
       "invalid length 2, expected struct ComfortBand with 5 elements", ""},
      {"comfort as text", with_line("thermal.comfort", "thermal.comfort = \"cosy\""),
       "invalid type: string \"cosy\", expected struct ComfortBand", ""},
      {"thermal of one element", thermal_as("[[1.5, 0.05, 6, [20], [23]]]"),
       "invalid length 1, expected struct ThermalProfile with 2 elements", ""},
      {"thermal as an integer", thermal_as("1"), "invalid type: integer `1`, expected struct ThermalProfile", ""},
  });
}

}  // namespace
