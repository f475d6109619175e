/*
 * Checks that an installation profile has one canonical JSON text and one SHA-256 identity however
 * its TOML is written. The tests take TOML text, often an edited kTidyProfile from the fixtures,
 * pass it through parse, and compare canonical_json with kTidyJson or search it for a fragment.
 * Sorting, removing duplicates and formatting numbers belong to producing the text, while the
 * parsed record keeps what was written. kTidyJson and kTidySha256 form a pair, so a change to the
 * canonical form has to update both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "installation_profile_fixtures.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/float_text.hpp"
#include "quenvor_types/installation_profile.hpp"

namespace {

using quenvor_types::installation_profile::InstallationProfile;
using namespace installation_profile_fixtures;

// The members have a fixed order, loads are sorted by id, capabilities and secret_refs are sorted
// and unique, and whole floats end in .0. An optional member that was not given appears as null,
// like the boiler's switching. The adjacent raw literals join with nothing between them, so a
// space or line break added inside one changes the expected bytes and, with them, the hash.
constexpr std::string_view kTidyJson =
    R"({"schema_version":1,"site":{"id":"site-1","timezone":"Europe/Prague","max_import_watts":17000,"max_export_watts":10000},)"
    R"("inverter":{"kind":"home_assistant","live_enabled":false,"endpoint":"https://ha.example.com:8123","secret_ref":"ha_token"},)"
    R"("loads":[{"id":"boiler","rated_power_watts":2000,"capabilities":["power_watts"],"safe_state":{"type":"power_watts","watts":0},)"
    R"("live_enabled":false,"actuator":{"kind":"dry_run_switch","entity_id":"switch.boiler","secret_ref":null},)"
    R"("temperature_source":{"kind":"dry_run_sensor","entity_id":"sensor.boiler","minimum_celsius":10.0,"maximum_celsius":85.5,"max_age_seconds":600,"secret_ref":null},)"
    R"("thermal":{"comfort":{"heating_rate_c_per_hour":10.0,"cooling_coefficient_per_hour_c":0.5,"thermal_inertia_hours":2.0,"minimum_celsius":[45.0],"maximum_celsius":[60.0]},)"
    R"("source":{"kind":"constant","efficiency":0.98}},"switching":null},)"
    R"({"id":"heat-pump","rated_power_watts":3000,"capabilities":["on_off","power_watts"],"safe_state":{"type":"off"},"live_enabled":false,)"
    R"("actuator":{"kind":"home_assistant_switch","entity_id":"switch.heat_pump","secret_ref":"ha_token"},)"
    R"("temperature_source":{"kind":"home_assistant_sensor","entity_id":"sensor.living_room","minimum_celsius":5.0,"maximum_celsius":35.0,"max_age_seconds":900,"secret_ref":"sensor_token"},)"
    R"("thermal":{"comfort":{"heating_rate_c_per_hour":1.5,"cooling_coefficient_per_hour_c":0.05,"thermal_inertia_hours":6.0,"minimum_celsius":[20.0],"maximum_celsius":[23.0]},)"
    R"("source":{"kind":"piecewise_cop","points":[{"outdoor_celsius":-15.0,"cop":2.1},{"outdoor_celsius":15.0,"cop":4.2}],"valid_outdoor_celsius":{"min":-15.0,"max":15.0}}},)"
    R"("switching":{"minimum_on_seconds":600,"minimum_off_seconds":300,"maximum_continuous_seconds":7200}}],)"
    R"("planner":{"horizon_slots":96,"slot_minutes":15,"solve_timeout_seconds":120},"forecasting":{"history_days":28,"forecast_days":2},)"
    R"("features":{"stage1_shadow_enabled":true,"stage1_live_enabled":false},"secret_refs":["ha_token","sensor_token"]})";

// SHA-256 of the tag line, a line feed and kTidyJson, computed with sha256sum.
constexpr std::string_view kTidySha256 = "ec6a1f7d8940c7443d6e41a790ff527588c363007f842fe3c65e01c9bded3704";

// Records a failure with the parser's message when the text is refused. ASSERT_TRUE cannot be used
// in a function that returns a value, so the test goes on with a default-constructed profile and
// its later checks may fail too; the first message is the one to read.
InstallationProfile parse(std::string_view text) {
  auto p = InstallationProfile::parse_toml(text);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  return p ? *p : InstallationProfile{};
}

TEST(InstallationProfileCanonical, TidyProfileHasTheExactBytesAndIdentity) {
  const auto p = parse(kTidyProfile);
  // Compared byte for byte and not as parsed JSON, because the identity is a hash over these
  // bytes.
  EXPECT_EQ(*p.canonical_json(), kTidyJson);
  EXPECT_EQ(*p.canonical_sha256(), kTidySha256);
  // The identity covers the tag line: the bare JSON hashes differently.
  EXPECT_NE(quenvor_base::digest::sha256_hex(kTidyJson), kTidySha256);
}

// The same profile as kTidyProfile written differently: comments, unknown keys on every
// level, other key and load orders, dotted keys, inline tables, array forms, one-key kind
// tables, repeated capabilities and secret names, integers for floats.
constexpr std::string_view kMessyLoadsInline = R"(# the tidy profile's twin
note = "operators' scratch"
secret_refs = ["sensor_token", "ha_token", "sensor_token"]
schema_version = 1
loads = [
  { id = "boiler", rated_power_watts = 2000, capabilities = ["power_watts", "power_watts"], live_enabled = false, safe_state = { watts = 0, note = "safe", type = "power_watts" }, actuator = ["dry_run_switch", "switch.boiler"], temperature_source = { entity_id = "sensor.boiler", kind = { dry_run_sensor = {} }, maximum_celsius = 85.50, minimum_celsius = 10, max_age_seconds = 600 }, thermal = [[10, 0.5, 2, [45], [60], "surplus"], ["constant", 0.98]], colour = "red" },
  # the heat pump
  { id = "heat-pump", rated_power_watts = 3000, capabilities = ["power_watts", "on_off", "power_watts"], safe_state = ["off"], live_enabled = false, actuator = { secret_ref = "ha_token", entity_id = "switch.heat_pump", kind = "home_assistant_switch", note = "x" }, temperature_source = ["home_assistant_sensor", "sensor.living_room", 5, 35, 900, "sensor_token"], thermal.comfort = { maximum_celsius = [23.0], minimum_celsius = [20.0], thermal_inertia_hours = 6, cooling_coefficient_per_hour_c = 0.05, heating_rate_c_per_hour = 1.50 }, thermal.source = { valid_outdoor_celsius = [-15, 15], points = [[-15, 2.1], { cop = 4.2, outdoor_celsius = 15, extra = true }], kind = "piecewise_cop", efficiency = 7.0 }, switching = [600, 300, 7200, 1] },
]
site = ["site-1", "Europe/Prague", 17000, 10000, "surplus"]
features = { stage1_live_enabled = false, stage1_shadow_enabled = true }

[inverter]
secret_ref = "ha_token"  # trailing comment
endpoint = "https://ha.example.com:8123"
live_enabled = false
kind = { home_assistant = {} }

[planner]
solve_timeout_seconds = 120
slot_minutes = 15
horizon_slots = 96
unknown.nested.table = [1, 2, 3]

[forecasting]
forecast_days = 2
history_days = 28
)";

// The order of lines matters in TOML. The root keys stand before the first header, since after
// [features] they would belong to that table. Each [loads.…] header extends the latest [[loads]]
// entry, so the boiler's sub-tables must come before the heat pump's entry. The boiler's points
// and supply belong to other source kinds and are ignored under "constant", and the date in
// extra_section, a type JSON lacks, does no harm in an unknown section.
constexpr std::string_view kMessyLoadsHeaders = R"(
schema_version = 1
secret_refs = ["ha_token", "sensor_token"]
site.timezone = "Europe/Prague"
site.id = "site-1"
site.max_export_watts = 10000
site.max_import_watts = 17000

[features]
stage1_live_enabled = false
stage1_shadow_enabled = true

[[loads]]
live_enabled = false
id = "boiler"
rated_power_watts = 2000
capabilities = ["power_watts"]
safe_state.type = "power_watts"
safe_state.watts = 0
temperature_source = { kind = "dry_run_sensor", entity_id = "sensor.boiler", minimum_celsius = 10.0, maximum_celsius = 85.5, max_age_seconds = 600 }

[loads.thermal.source]
points = [{ outdoor_celsius = 1, cop = 1 }]
supply = { minimum_celsius = 1, maximum_celsius = 2 }
efficiency = 0.98
kind = "constant"

[loads.thermal.comfort]
minimum_celsius = [45.0]
maximum_celsius = [60.0]
heating_rate_c_per_hour = 10.0
cooling_coefficient_per_hour_c = 0.5
thermal_inertia_hours = 2.0

[loads.actuator]
entity_id = "switch.boiler"
kind = "dry_run_switch"

[[loads]]
id = "heat-pump"
rated_power_watts = 3000
capabilities = ["on_off", "power_watts"]
safe_state = { type = "off" }
live_enabled = false
switching = { maximum_continuous_seconds = 7200, minimum_off_seconds = 300, minimum_on_seconds = 600 }
actuator = { kind = "home_assistant_switch", entity_id = "switch.heat_pump", secret_ref = "ha_token" }
temperature_source = { kind = "home_assistant_sensor", entity_id = "sensor.living_room", minimum_celsius = 5.0, maximum_celsius = 35.0, max_age_seconds = 900, secret_ref = "sensor_token" }
thermal.comfort = [1.5, 0.05, 6.0, [20.0], [23.0]]
thermal.source = ["piecewise_cop", [{ outdoor_celsius = -15.0, cop = 2.1 }, [15.0, 4.2]], { min = -15.0, max = 15.0 }]

[planner]
horizon_slots = 96
slot_minutes = 15
solve_timeout_seconds = 120

[inverter]
kind = "home_assistant"
live_enabled = false
endpoint = "https://ha.example.com:8123"
secret_ref = "ha_token"

[forecasting]
history_days = 28
forecast_days = 2

[extra_section]
anything = { goes = ["here", 1, 2.0, true, 1979-05-27] }
)";

// Covers what may vary without changing the identity. Surplus array elements are skipped, such as
// the fourth value in switching = [600, 300, 7200, 1], and so are keys of another variant, such as
// efficiency = 7.0 beside piecewise_cop. Repeated names collapse to one, and 10 and 10.0 become
// the same float.
TEST(InstallationProfileCanonical, DifferentlyWrittenTwinsHaveTheSameBytes) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first two twins are complete documents that mix many variations. The others change one
  // thing in kTidyProfile, so their failure points at a single feature.
  const std::vector<Case> cases = {
      {"loads inline, keys reordered, array forms", std::string(kMessyLoadsInline)},
      {"loads under headers, dotted keys, stray variant keys", std::string(kMessyLoadsHeaders)},
      {"blank lines and comments", replaced(kTidyProfile, "[planner]", "\n# planner\n\n[planner]  # comment")},
      {"a float written with a trailing zero",
       replaced(kTidyProfile, "maximum_celsius = 85.5", "maximum_celsius = 85.50")},
      {"a float written as an integer",
       replaced(kTidyProfile, "thermal_inertia_hours = 6.0", "thermal_inertia_hours = 6")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(c.text);
    // Each twin is held against the fixed text and not against another twin, so a change of format
    // that hits them all alike still fails.
    EXPECT_EQ(*p.canonical_json(), kTidyJson);
    EXPECT_EQ(*p.canonical_sha256(), kTidySha256);
  }
}

// The heat pump lists power_watts, on_off and power_watts again. The canonical text has two
// capabilities, but the record must keep all three in place.
TEST(InstallationProfileCanonical, NormalisationLeavesTheRecordAlone) {
  const auto p = parse(kMessyLoadsInline);
  // Stops the test before loads[0] and loads[1] are indexed if the list does not have two entries.
  ASSERT_EQ(p.loads.size(), 2u);
  EXPECT_EQ(p.loads[0].id.as_str(), "boiler");
  EXPECT_EQ(p.loads[1].capabilities.size(), 3u);  // as written
  (void)p.canonical_json();
  // Counted again after canonical_json has run: a 2 here would mean that the duplicate was removed
  // in the record itself and not in a copy.
  EXPECT_EQ(p.loads[1].capabilities.size(), 3u);
}

TEST(InstallationProfileCanonical, RenamedLoadMovesAfterItsNewNeighbour) {
  // "boiler" -> "zeta" sorts after "heat-pump"; the identity changes.
  const auto p = parse(replaced(kTidyProfile, "id = \"boiler\"", "id = \"zeta\""));
  const auto json = *p.canonical_json();
  // The smaller offset is the load written first. The order follows the id and not the place in
  // the TOML, so the entry that used to lead now comes second.
  EXPECT_LT(json.find("\"id\":\"heat-pump\""), json.find("\"id\":\"zeta\""));
  // The id is part of the hashed text, so a rename gives a new identity, where a mere change of
  // layout does not.
  EXPECT_NE(*p.canonical_sha256(), kTidySha256);
}

// Absent and empty stay distinct: no secret_ref gives null, an empty one gives "", and missing
// lists give []. Leaving such members out of the text would change the identity of existing
// profiles.
TEST(InstallationProfileCanonical, MembersThatAreAlwaysWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected_fragment;
  };
  // Written with inline tables and no headers, so that a line appended to the end, as the
  // secret_refs case does, is still a root key. After a [features] header it would land in that
  // table.
  const std::string minimal_root = R"(schema_version = 1
site = { id = "s", timezone = "UTC", max_import_watts = 1, max_export_watts = 1 }
inverter = { kind = "dry_run", live_enabled = false, endpoint = "simulated://bench-1" }
planner = { horizon_slots = 96, slot_minutes = 15, solve_timeout_seconds = 30 }
forecasting = { history_days = 1, forecast_days = 1 }
features = { stage1_shadow_enabled = false, stage1_live_enabled = false }
)";
  // In the escaped text, tab, quote, backslash and the control character 1f are written as
  // escapes, while é, the slash and the byte 7f pass through as they are. In the C++ literal a \x
  // escape takes every hex digit that follows, so a letter from a to f or a digit put right after
  // \x7f would alter the byte. The large integer is 2^63 - 1; it must keep all its digits, which a
  // detour through a double would lose. Fragments ending in a brace also show that the member
  // comes last.
  const std::vector<Case> cases = {
      {"no loads", minimal_root, R"("loads":[])"},
      {"no secret_refs", minimal_root, R"("secret_refs":[]})"},
      {"inverter without secret_ref", minimal_root, R"("endpoint":"simulated://bench-1","secret_ref":null})"},
      {"empty secret_ref",
       replaced(minimal_root, "\"simulated://bench-1\"", "\"simulated://bench-1\", secret_ref = \"\""),
       R"("secret_ref":""})"},
      {"secret_refs sorted and unique", minimal_root + "secret_refs = [\"zeta\", \"alpha\", \"alpha\"]\n",
       R"("secret_refs":["alpha","zeta"]})"},
      {"escaped text", replaced(minimal_root, "id = \"s\"", R"(id = "a\tb\"c\u00e9/\u007f\u001f\\")"),
       "\"id\":\"a\\tb\\\"c\xc3\xa9/\x7f\\u001f\\\\\""},
      {"largest machine-word integer",
       replaced(minimal_root, "horizon_slots = 96", "horizon_slots = 9223372036854775807"),
       R"("horizon_slots":9223372036854775807)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(c.text);
    const auto json = *p.canonical_json();
    EXPECT_NE(json.find(c.expected_fragment), std::string::npos) << json;
    // Checked for each variation, as schema_version and site must lead the text, without spaces,
    // whatever the input holds.
    EXPECT_TRUE(json.starts_with(R"({"schema_version":1,"site":{)")) << json;
  }
}

TEST(InstallationProfileCanonical, CarnotThermalModelBytes) {
  // The edit swaps the boiler's source for the carnot kind, the one that neither kTidyJson nor the
  // twins cover. The supply minimum is given as the integer 30 and must be written as 30.0.
  const auto p = parse(replaced(
      kTidyProfile, R"(source = { kind = "constant", efficiency = 0.98 })",
      R"(source = { kind = "carnot", efficiency_factor = 0.45, supply = { minimum_celsius = 30, maximum_celsius = 55.0 } })"));
  const auto json = *p.canonical_json();
  // Spans the boiler's whole thermal object, so it fixes the order of comfort and source, of the
  // members inside carnot, and the closing braces, which leave no room for an extra member.
  const std::string_view expected =
      R"({"comfort":{"heating_rate_c_per_hour":10.0,"cooling_coefficient_per_hour_c":0.5,"thermal_inertia_hours":2.0,"minimum_celsius":[45.0],"maximum_celsius":[60.0]},"source":{"kind":"carnot","efficiency_factor":0.45,"supply":{"minimum_celsius":30.0,"maximum_celsius":55.0}}})";
  EXPECT_NE(json.find(expected), std::string::npos) << json;
}

// Numbers are written with the fewest digits that read back as the same 32-bit float, so the
// identity does not depend on how the TOML spelled them.
TEST(InstallationProfileCanonical, FloatText) {
  struct Case {
    std::string toml;
    std::string json;
  };
  // Plain notation reaches down to 0.000001 and covers 1e12; 1e-7 and 1e13 use an exponent, with a
  // plus sign when positive and no added .0. JSON has no text for nan or infinity, so they become
  // null, and so does 1e39, which exceeds the float range. Minus zero keeps its sign. 7521.28125
  // is exact as a float, but seven digits, 7521.281, would read back as its neighbour; with eight,
  // 7521.2812 and 7521.2813 are equally near, and the even last digit wins.
  const std::vector<Case> cases = {
      {"21.50", "21.5"},        {"20", "20.0"},
      {"1500.0", "1500.0"},     {"0.1", "0.1"},
      {"0.5", "0.5"},           {"0.001", "0.001"},
      {"0.000001", "0.000001"}, {"0.0000001", "1e-7"},
      {"1.5e-7", "1.5e-7"},     {"1e12", "1000000000000.0"},
      {"1e13", "1e+13"},        {"3.4028235e38", "3.4028235e+38"},
      {"0.0", "0.0"},           {"-0.0", "-0.0"},
      {"-2.5", "-2.5"},         {"7521.28125", "7521.2812"},
      {"nan", "null"},          {"inf", "null"},
      {"-inf", "null"},         {"1e39", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const auto p = parse(replaced(kTidyProfile, "efficiency = 0.98", "efficiency = " + c.toml));
    const auto json = *p.canonical_json();
    // The closing brace makes the match cover the whole number; without it an expected 0.0 would
    // also be found in 0.001.
    EXPECT_NE(json.find("\"efficiency\":" + c.json + "}"), std::string::npos) << json;
  }
  // The smallest positive float is about 1.4e-45, yet the single digit 1 is enough to read it
  // back.
  EXPECT_EQ(quenvor_base::float_text::canonical_f32(std::numeric_limits<float>::denorm_min()), "1e-45");
  // Floats of this size are 8 apart, so 123456789 is stored as 123456792. Eight digits identify
  // it, and the ninth place is filled with a zero.
  EXPECT_EQ(quenvor_base::float_text::canonical_f32(123456789.0f), "123456790.0");
}

}  // namespace
