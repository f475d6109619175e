#include <gtest/gtest.h>

#include "installation_profile_fixtures.hpp"
#include "quenvor_types/installation_profile.hpp"

namespace {

namespace ip = quenvor_types::installation_profile;
using ip::InstallationProfile;
using ip::ValidationError;
using namespace installation_profile_fixtures;

InstallationProfile parse_profile(std::string_view text) {
  auto p = InstallationProfile::parse_toml(text);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  return p ? *p : InstallationProfile{};
}

std::vector<ValidationError> findings(const InstallationProfile& p, bool approved) {
  auto r = p.validate_for_activation(approved);
  if (r) return {};
  return r.error();
}

std::vector<std::string> codes(const InstallationProfile& p, bool approved) {
  std::vector<std::string> out;
  for (const auto& e : findings(p, approved)) out.push_back(e.code);
  return out;
}

TEST(InstallationProfileValidate, TidyProfilePasses) {
  const auto p = parse_profile(kTidyProfile);
  EXPECT_TRUE(p.validate_for_activation(false).has_value());
  EXPECT_TRUE(p.validate_for_activation(true).has_value());
}

constexpr std::string_view kManyFaults = R"(schema_version = 2
secret_refs = ["token", "ha ref"]

[site]
id = "  "
timezone = ""
max_import_watts = 0
max_export_watts = 0

[inverter]
kind = "home_assistant"
live_enabled = true
endpoint = "ftp://ha.local"

[[loads]]
id = "pump"
rated_power_watts = 0
capabilities = ["temperature_setpoint_celsius"]
safe_state = { type = "off" }
live_enabled = true
actuator = { kind = "home_assistant_switch", entity_id = "Switch.pump" }
temperature_source = { kind = "home_assistant_sensor", entity_id = "sensor.room temp", minimum_celsius = nan, maximum_celsius = 25.0, max_age_seconds = 0, secret_ref = "undefined" }
thermal.comfort = { heating_rate_c_per_hour = 0.0, cooling_coefficient_per_hour_c = 0.1, thermal_inertia_hours = 4.0, minimum_celsius = [20.0, 20.0, 20.0], maximum_celsius = [23.0, 23.0, 19.0] }
thermal.source = { kind = "constant", efficiency = 0.0 }
switching = [600, 0, 0]

[[loads]]
id = "pump"
rated_power_watts = 2000
capabilities = ["power_watts"]
safe_state = { type = "power_watts", watts = 2001 }
live_enabled = false
actuator = { kind = "dry_run_switch", entity_id = "switch.pump_2", secret_ref = "bad ref" }
temperature_source = { kind = "dry_run_sensor", entity_id = "sensor.pump_2", minimum_celsius = 25.0, maximum_celsius = 25.0, max_age_seconds = 60 }
thermal.comfort = { heating_rate_c_per_hour = 1.0, cooling_coefficient_per_hour_c = 0.1, thermal_inertia_hours = 4.0, minimum_celsius = [20.0], maximum_celsius = [23.0] }
thermal.source = { kind = "carnot", efficiency_factor = 0.45, supply = { minimum_celsius = 55.0, maximum_celsius = 30.0 } }

[planner]
horizon_slots = 0
slot_minutes = 0
solve_timeout_seconds = 181

[forecasting]
history_days = 0
forecast_days = 0

[features]
stage1_shadow_enabled = false
stage1_live_enabled = true
)";

TEST(InstallationProfileValidate, ReportsEveryFaultInRuleOrder) {
  const std::vector<ValidationError> expected = {
      {"unsupported_schema_version", "schema_version must be 1"},
      {"invalid_site_id", "site.id must be non-empty"},
      {"invalid_site_timezone", "site.timezone must be non-empty"},
      {"invalid_site_import_limit", "site.max_import_watts must be > 0"},
      {"invalid_site_export_limit", "site.max_export_watts must be > 0"},
      {"invalid_secret_reference", "secret references must be non-empty names without whitespace"},
      {"invalid_inverter_endpoint", "inverter endpoint does not match its connector kind"},
      {"missing_secret_reference", "Home Assistant inverter requires secret_ref"},
      {"live_activation_not_approved", "inverter live_enabled requires stage1_live_enabled=true"},
      // first load
      {"invalid_rated_power", "load pump has zero rated_power_watts"},
      {"missing_deenergized_capability", "load pump must declare OnOff or PowerWatts to support safe deenergization"},
      {"missing_capability_for_command",
       "load pump has invalid safe_state: load pump: command Off requires capability OnOff"},
      {"invalid_actuator_entity", "actuator.entity_id must be a non-empty switch entity"},
      {"missing_secret_reference", "home_assistant_switch actuator requires secret_ref"},
      {"invalid_temperature_entity", "temperature_source.entity_id must be a non-empty sensor entity"},
      {"invalid_temperature_limit", "temperature limits must be finite"},
      {"invalid_temperature_age", "max_age_seconds must be > 0"},
      {"missing_secret_reference", "temperature_source.secret_ref 'undefined' is not defined"},
      {"invalid_heating_rate", "heating_rate_c_per_hour must be > 0"},
      {"invalid_comfort_band_limits", "minimum_celsius must be lower than maximum_celsius"},
      {"invalid_thermal_efficiency", "constant efficiency must be > 0"},
      {"invalid_switching_min_off", "minimum_off_seconds must be > 0"},
      {"invalid_switching_max_continuous", "maximum_continuous_seconds must be > 0"},
      {"invalid_switching_max_continuous", "maximum_continuous_seconds must be at least minimum_on_seconds"},
      {"live_activation_not_approved", "load pump requests live_enabled but stage-1 live gate is false"},
      {"invalid_comfort_band_slots", "load pump comfort bounds require one broadcast value or 0 values"},
      // second load
      {"command_power_exceeds_rated",
       "load pump has invalid safe_state: load pump command 2001 W exceeds rated power 2000 W"},
      {"invalid_secret_reference", "actuator.secret_ref must be a non-empty name without whitespace"},
      {"invalid_temperature_limit", "minimum_celsius must be lower than maximum_celsius"},
      {"invalid_supply_range", "supply minimum_celsius must be less than maximum_celsius"},
      {"duplicate_device_id", "duplicate load id: pump"},
      // planner and forecasting
      {"invalid_horizon_slots", "planner.horizon_slots must be > 0"},
      {"invalid_slot_minutes", "planner.slot_minutes must be > 0"},
      {"invalid_solve_timeout", "planner.solve_timeout_seconds must be in 1..=180"},
      {"invalid_slot_minutes", "planner.slot_minutes must be within 1..=60"},
      {"invalid_forecast_history", "forecasting.history_days must be > 0"},
      {"invalid_forecast_window", "forecasting.forecast_days must be > 0"},
  };
  const auto got = findings(parse_profile(kManyFaults), false);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, expected[i].code) << "finding " << i;
    EXPECT_EQ(got[i].message, expected[i].message) << "finding " << i;
  }
}

// A TOML array of `count` copies of `value`.
std::string repeated(std::string_view value, int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += (i ? ", " : "") + std::string(value);
  return s + "]";
}

TEST(InstallationProfileValidate, FocusedRules) {
  struct Case {
    const char* name;
    std::string text;
    bool approved;
    std::vector<std::string> codes;
  };
  const std::string tidy(kTidyProfile);
  auto inverter_live = replaced(tidy, "live_enabled = false\nendpoint", "live_enabled = true\nendpoint");
  auto gate_open = [](std::string text) {
    return replaced(text, "stage1_live_enabled = false", "stage1_live_enabled = true");
  };
  auto slot_minutes = [&](std::string_view v) {
    return replaced(tidy, "slot_minutes = 15", "slot_minutes = " + std::string(v));
  };
  auto timeout = [&](std::string_view v) {
    return replaced(tidy, "solve_timeout_seconds = 120", "solve_timeout_seconds = " + std::string(v));
  };
  auto dry_run_inverter = [&](std::string_view endpoint) {
    return replaced(
        replaced(replaced(tidy, "kind = \"home_assistant\"", "kind = \"dry_run\""),
                 "endpoint = \"https://ha.example.com:8123\"", "endpoint = \"" + std::string(endpoint) + "\""),
        "secret_ref = \"ha_token\"\n\n[[loads]]", "\n[[loads]]");
  };
  const std::vector<Case> cases = {
      {"schema 2 and a blank site id",
       replaced(replaced(tidy, "schema_version = 1", "schema_version = 2"), "\"site-1\"", "\"  \""),
       false,
       {"unsupported_schema_version", "invalid_site_id"}},
      {"secret name with a space",
       replaced(tidy, "\"sensor_token\"]", "\"sensor_token\", \"ha ref\"]"),
       false,
       {"invalid_secret_reference"}},
      {"inverter reference not defined",
       replaced(tidy, "secret_refs = [\"ha_token\", \"sensor_token\"]", "secret_refs = [\"sensor_token\"]"),
       false,
       {"missing_secret_reference", "missing_secret_reference"}},
      {"live inverter, not approved, gate open", gate_open(inverter_live), false, {"live_activation_not_approved"}},
      {"live inverter, approved, gate open", gate_open(inverter_live), true, {}},
      {"live inverter, approved, gate closed", inverter_live, true, {"live_activation_not_approved"}},
      {"dry-run inverter with a simulated endpoint", dry_run_inverter("simulated://bench-1"), false, {}},
      {"simulated endpoint without a name", dry_run_inverter("simulated://"), false, {"invalid_inverter_endpoint"}},
      {"simulated endpoint with a path", dry_run_inverter("simulated://a/b"), false, {"invalid_inverter_endpoint"}},
      {"simulated endpoint in capitals", dry_run_inverter("Simulated://a"), false, {"invalid_inverter_endpoint"}},
      {"second load named like the first",
       replaced(tidy, "id = \"boiler\"", "id = \"heat-pump\""),
       false,
       {"duplicate_device_id"}},
      {"ids differing by a trailing space", replaced(tidy, "id = \"boiler\"", "id = \"heat-pump \""), false, {}},
      {"comfort band of 96 values",
       replaced(replaced(tidy, "minimum_celsius = [45.0]", "minimum_celsius = " + repeated("45.0", 96)),
                "maximum_celsius = [60.0]", "maximum_celsius = " + repeated("60.0", 96)),
       false,
       {}},
      {"comfort band of 96 values on a 48-slot horizon",
       replaced(replaced(replaced(tidy, "minimum_celsius = [45.0]", "minimum_celsius = " + repeated("45.0", 96)),
                         "maximum_celsius = [60.0]", "maximum_celsius = " + repeated("60.0", 96)),
                "horizon_slots = 96", "horizon_slots = 48"),
       false,
       {"invalid_comfort_band_slots"}},
      {"slot_minutes 0", slot_minutes("0"), false, {"invalid_slot_minutes", "invalid_slot_minutes"}},
      {"slot_minutes 45", slot_minutes("45"), false, {"invalid_slot_minutes"}},
      {"slot_minutes 120", slot_minutes("120"), false, {"invalid_slot_minutes", "invalid_slot_minutes"}},
      {"solve timeout 0", timeout("0"), false, {"invalid_solve_timeout"}},
      {"solve timeout 181", timeout("181"), false, {"invalid_solve_timeout"}},
      {"solve timeout 1", timeout("1"), false, {}},
      {"solve timeout 180", timeout("180"), false, {}},
      {"setpoint at the sensor limit",
       replaced(replaced(tidy, "safe_state = { type = \"off\" }",
                         "safe_state = { type = \"temperature_setpoint_celsius\", celsius = 35.0 }"),
                "[\"on_off\", \"power_watts\"]", "[\"on_off\", \"temperature_setpoint_celsius\"]"),
       false,
       {}},
      {"setpoint above the sensor limit",
       replaced(replaced(tidy, "safe_state = { type = \"off\" }",
                         "safe_state = { type = \"temperature_setpoint_celsius\", celsius = 35.1 }"),
                "[\"on_off\", \"power_watts\"]", "[\"on_off\", \"temperature_setpoint_celsius\"]"),
       false,
       {"command_temperature_out_of_range"}},
      {"switching maximum 0 with a minimum on",
       replaced(tidy, "maximum_continuous_seconds = 7200", "maximum_continuous_seconds = 0"),
       false,
       {"invalid_switching_max_continuous", "invalid_switching_max_continuous"}},
      {"temperature limits equal",
       replaced(tidy, "maximum_celsius = 35.0", "maximum_celsius = 5.0"),
       false,
       {"invalid_temperature_limit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codes(parse_profile(c.text), c.approved), c.codes);
  }
}

TEST(InstallationProfileValidate, LoadCommandChecks) {
  auto p = parse_profile(kTidyProfile);
  auto boiler = p.loads[1];  // power_watts only, rated 2000 W
  boiler.id = quenvor_types::device::DeviceId("boiler");
  using quenvor_types::device::DeviceCapability;
  using quenvor_types::device::LoadCommand;

  EXPECT_EQ(*boiler.deenergized_command(), LoadCommand::power_watts(0));
  boiler.capabilities = {DeviceCapability::PowerWatts, DeviceCapability::OnOff};
  EXPECT_EQ(*boiler.deenergized_command(), LoadCommand::off());
  boiler.capabilities = {DeviceCapability::TemperatureSetpointCelsius};
  EXPECT_EQ(boiler.deenergized_command().error().code, "missing_deenergized_capability");
  boiler.capabilities = {};
  EXPECT_EQ(boiler.deenergized_command().error().message,
            "load boiler must declare OnOff or PowerWatts to support safe deenergization");

  boiler.capabilities = {DeviceCapability::PowerWatts};
  EXPECT_TRUE(boiler.command_requires_capability(LoadCommand::power_watts(2000)).has_value());
  EXPECT_EQ(boiler.command_requires_capability(LoadCommand::power_watts(2001)).error(),
            ValidationError("command_power_exceeds_rated", "load boiler command 2001 W exceeds rated power 2000 W"));
  boiler.id = quenvor_types::device::DeviceId("heat-pump");
  EXPECT_EQ(boiler.command_requires_capability(LoadCommand::on()).error(),
            ValidationError("missing_capability_for_command", "load heat-pump: command On requires capability OnOff"));
}

TEST(InstallationProfileValidate, EntityIdsAndEndpoints) {
  struct Entity {
    std::string_view domain, id;
    bool valid;
  };
  for (const auto& c : std::vector<Entity>{{"switch", "switch.boiler_1", true},
                                           {"switch", "switch.", false},
                                           {"switch", "Switch.boiler", false},
                                           {"switch", "switch.Boiler", false},
                                           {"switch", "switch.boiler-1", false},
                                           {"sensor", "sensor.room temp", false},
                                           {"switch", "light.boiler", false},
                                           {"sensor", "sensor.t2", true}}) {
    EXPECT_EQ(ip::valid_entity_id(c.domain, c.id), c.valid) << c.id;
  }
  struct Endpoint {
    std::string_view text;
    bool valid;
  };
  for (const auto& c : std::vector<Endpoint>{
           {"https://192.168.1.10:8123", true},
           {"http://homeassistant.local:8123/api?x=1#f", true},
           {"HTTPS://HA.Example.COM", true},
           {"https://[::1]:8123", true},
           {"https://[fe80::1:2]/", true},
           {"https://[1:2:3:4:5:6:7:8]", true},
           {"https://[::ffff:192.168.0.1]", true},
           {"https:ha.example.com", true},
           {"https://0x7f.1", true},
           {"https://xn--bcher-kva.example", true},
           {"https://b\xc3\xbc"
            "cher.example",
            true},
           {"https://user:pass@192.168.1.10:8123", false},
           {"https://user@ha.example.com", false},
           {"https://ha_1.example.com", false},
           {"https://-ha.example.com", false},
           {"https://ha-.example.com", false},
           {"https://ha..example.com", false},
           {"https://ha.example.com.", false},
           {"ftp://ha.example.com", false},
           {"ha.example.com", false},
           {"https://", false},
           {"https://ha.example.com:99999", false},
           {"https://ha.example.com:80a", false},
           {"https://256.1.1.1", false},
           {"https://1.2.3.4.5", false},
           {"https://[::1", false},
           {"https://[1:2:3:4:5:6:7:8:9]", false},
           {"https://ha example.com", false},
       }) {
    EXPECT_EQ(ip::valid_home_assistant_endpoint(c.text), c.valid) << c.text;
  }
}

}  // namespace
