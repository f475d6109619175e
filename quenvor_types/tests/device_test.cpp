/*
 * Pins down the text forms and the validation rules of device ids, capabilities, load commands and
 * observed load states. Values are parsed from JSON or built directly, then written back, printed
 * in debug form or validated, and the result is compared with an exact string. Error texts include
 * their line and column where the reader supplies them, so a change to the JSON reader can break
 * these tests as well as a change to the device types.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "quenvor_types/device.hpp"

namespace json = quenvor_base::json;
using quenvor_types::device::DeviceCapability;
using quenvor_types::device::DeviceId;
using quenvor_types::device::LoadCommand;
using quenvor_types::device::ObservedLoadState;
using quenvor_types::device::ObservedTemperature;
using quenvor_types::device::TemperatureFreshness;

namespace {

constexpr float kDeviceNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDeviceInf = std::numeric_limits<float>::infinity();

// Success becomes "OK", so valid and invalid cases fit the same table.
std::string status_of(const quenvor_base::Result<void>& r) { return r ? "OK" : r.error().to_string(); }

// An id is refused only when it consists entirely of whitespace, Unicode spaces included. Nothing
// is trimmed: " a " keeps both spaces and is therefore a different id from "a".
TEST(DeviceId, BlankTextIsRefusedAndOtherTextKeptAsGiven) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"", "device id must be non-empty"},
      {"   ", "device id must be non-empty"},
      {"\t", "device id must be non-empty"},
      {"\xC2\xA0\xE3\x80\x80", "device id must be non-empty"},  // no-break space, ideographic space
      {" a ", " a "},
      {"pump-1", "pump-1"},
  };
  for (const auto& c : cases) {
    auto id = DeviceId::create(c.text);
    EXPECT_EQ(id ? id->as_str() : id.error().to_string(), c.result) << c.text;
  }
  // The debug form quotes the id and escapes quotes inside it, so the text shows where the id
  // begins and ends.
  EXPECT_EQ(DeviceId("a\"b").debug_string(), "DeviceId(\"a\\\"b\")");
}

TEST(DeviceId, OrdersByBytes) {
  // The expected order follows unsigned byte values: B is 0x42, a is 0x61, b is 0x62, and the
  // accented letter starts with 0xC3. If bytes were compared as signed, 0xC3 would be negative and
  // that id would come first.
  std::map<DeviceId, int> m{{DeviceId("b"), 1}, {DeviceId("B"), 2}, {DeviceId("\xC3\xA9"), 3}, {DeviceId("a"), 4}};
  std::vector<std::string> order;
  for (const auto& [k, v] : m) order.push_back(k.as_str());
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

TEST(DeviceId, JsonValueAndKey) {
  auto v = json::from_str<DeviceId>(R"(" a ")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_str(), " a ");
  EXPECT_EQ(json::to_string(*v), R"(" a ")");
  struct Case {
    const char* text;
    const char* message;
  };
  // Column 5 is the closing quote of the five-character text, so the blank check reports its
  // position once the whole string has been read. The number is refused for its type before any id
  // rule applies.
  const Case cases[] = {
      {R"("   ")", "device id must be non-empty at line 1 column 5"},
      {R"(5)", "invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_str<DeviceId>(c.text).error().to_string(), c.message) << c.text;

  using Map = std::map<DeviceId, int>;
  // Writing follows the map's order, not the input's, so "a" comes out first.
  auto m = json::from_str<Map>(R"({"b":1,"a":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(json::to_string(*m), R"({"a":2,"b":1})");
  // The same blank rule holds for object keys. Column 12 is the closing quote of the blank key.
  EXPECT_EQ(json::from_str<Map>(R"({"a":1, "  " : 2})").error().to_string(),
            "device id must be non-empty at line 1 column 12");
  // A value that is already parsed has no source text to point into, so the message ends without a
  // position.
  EXPECT_EQ(json::from_value<Map>(*json::parse(R"({" ":1})")).error().to_string(), "device id must be non-empty");
}

TEST(DeviceCapability, JsonNamesAndMessageNames) {
  // A capability may be given as a plain string or as an object with one key and a null value.
  // Both read to the same thing, and writing always uses the plain string.
  auto caps = json::from_str<std::vector<DeviceCapability>>(
      R"(["on_off","power_watts",{"temperature_setpoint_celsius":null}])");
  ASSERT_TRUE(caps) << caps.error().to_string();
  EXPECT_EQ(json::to_string(*caps), R"(["on_off","power_watts","temperature_setpoint_celsius"])");
  EXPECT_EQ(json::from_str<DeviceCapability>(R"("OnOff")").error().to_string(),
            "unknown variant `OnOff`, expected one of `on_off`, `power_watts`, `temperature_setpoint_celsius` at line "
            "1 column 7");
  // Messages use this spelling, which differs from the JSON name; the reader refuses "OnOff" just
  // above.
  EXPECT_EQ(quenvor_types::device::message_name(DeviceCapability::TemperatureSetpointCelsius),
            "TemperatureSetpointCelsius");
}

TEST(LoadCommand, DebugForm) {
  struct Case {
    LoadCommand command;
    const char* text;
  };
  // Celsius is a float and always shows a decimal point or an exponent when finite (20.0, 1e-5),
  // using the fewest digits that identify the value. Watts is an integer and shows neither. Very
  // small and very large values switch to exponent form, while 123456.0 stays in plain digits.
  const Case cases[] = {
      {LoadCommand::off(), "Off"},
      {LoadCommand::on(), "On"},
      {LoadCommand::power_watts(1500), "PowerWatts { watts: 1500 }"},
      {LoadCommand::temperature_setpoint_celsius(21.5f), "TemperatureSetpointCelsius { celsius: 21.5 }"},
      {LoadCommand::temperature_setpoint_celsius(20.0f), "TemperatureSetpointCelsius { celsius: 20.0 }"},
      {LoadCommand::temperature_setpoint_celsius(-0.1f), "TemperatureSetpointCelsius { celsius: -0.1 }"},
      {LoadCommand::temperature_setpoint_celsius(0.0f), "TemperatureSetpointCelsius { celsius: 0.0 }"},
      {LoadCommand::temperature_setpoint_celsius(1e-5f), "TemperatureSetpointCelsius { celsius: 1e-5 }"},
      {LoadCommand::temperature_setpoint_celsius(1.5e20f), "TemperatureSetpointCelsius { celsius: 1.5e20 }"},
      {LoadCommand::temperature_setpoint_celsius(123456.0f), "TemperatureSetpointCelsius { celsius: 123456.0 }"},
      {LoadCommand::temperature_setpoint_celsius(kDeviceNaN), "TemperatureSetpointCelsius { celsius: NaN }"},
      {LoadCommand::temperature_setpoint_celsius(-kDeviceInf), "TemperatureSetpointCelsius { celsius: -inf }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command.debug_string(), c.text);
}

TEST(LoadCommand, ValidateAgainstCapabilities) {
  using C = DeviceCapability;
  struct Case {
    LoadCommand command;
    std::vector<C> caps;
    const char* result;
  };
  // Each command needs its own capability: being able to set power does not imply on and off.
  // Other entries and their order in the list do not matter. The setpoint's value is checked
  // before the capability, so NaN with an empty list reports the value and not the missing
  // capability.
  const Case cases[] = {
      {LoadCommand::on(), {C::PowerWatts}, "command On requires capability OnOff"},
      {LoadCommand::off(), {C::PowerWatts, C::OnOff}, "OK"},
      {LoadCommand::power_watts(500), {C::OnOff}, "command PowerWatts { watts: 500 } requires capability PowerWatts"},
      {LoadCommand::power_watts(500), {C::PowerWatts}, "OK"},
      {LoadCommand::temperature_setpoint_celsius(21.5f),
       {},
       "command TemperatureSetpointCelsius { celsius: 21.5 } requires capability TemperatureSetpointCelsius"},
      {LoadCommand::temperature_setpoint_celsius(kDeviceNaN), {}, "temperature setpoint must be finite"},
      {LoadCommand::temperature_setpoint_celsius(kDeviceInf),
       {C::TemperatureSetpointCelsius},
       "temperature setpoint must be finite"},
      {LoadCommand::temperature_setpoint_celsius(21.5f), {C::TemperatureSetpointCelsius}, "OK"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of(c.command.validate_against_capabilities(c.caps)), c.result) << c.result;
}

TEST(LoadCommand, JsonForms) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Reading is lenient: keys may come in any order, unknown keys are skipped, and "watts" on an
  // off command is dropped. An array with the type first is accepted too. Writing gives one fixed
  // form, type first, with celsius as a float, so 21 becomes 21.0.
  const Case ok[] = {
      {R"({"watts": 1200, "type": "power_watts", "extra": true})", R"({"type":"power_watts","watts":1200})"},
      {R"({"type":"off","watts":5})", R"({"type":"off"})"},
      {R"({"type":"on"})", R"({"type":"on"})"},
      {R"({"type":"temperature_setpoint_celsius","celsius":21})",
       R"({"type":"temperature_setpoint_celsius","celsius":21.0})"},
      {R"(["power_watts",0])", R"({"type":"power_watts","watts":0})"},
  };
  for (const auto& c : ok) {
    auto r = json::from_str<LoadCommand>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(json::to_string(*r), c.written);
  }
  // In this table the second column holds the expected error. Faults in a command's own fields
  // carry no position here, unlike a missing or unknown type. The largest u32 is 4294967295, so
  // 4294967296 is one too many. The array length counts elements after the type, hence 0 for an
  // array holding just the type.
  const Case bad[] = {
      {R"({"type":"power_watts"})", "missing field `watts`"},
      {R"({"type":"temperature_setpoint_celsius"})", "missing field `celsius`"},
      {R"({"type":"power_watts","watts":1,"watts":2})", "duplicate field `watts`"},
      {R"({"watts":1})", "missing field `type` at line 1 column 11"},
      {R"({"type":"Off"})",
       "unknown variant `Off`, expected one of `off`, `on`, `power_watts`, `temperature_setpoint_celsius` at line 1 "
       "column 13"},
      {R"({"type":"power_watts","watts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"power_watts","watts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(["power_watts"])", "invalid length 0, expected struct variant LoadCommand::PowerWatts with 1 element"},
      {R"("on")", "invalid type: string \"on\", expected internally tagged enum LoadCommand at line 1 column 4"},
  };
  for (const auto& c : bad) {
    auto r = json::from_str<LoadCommand>(c.text);
    // Stops the test if the text was accepted, since the next line reads the error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.written) << c.text;
  }
  // Inside a list the errors carry positions.
  EXPECT_EQ(json::from_str<std::vector<LoadCommand>>(R"([{"type":"power_watts"}])").error().to_string(),
            "missing field `watts` at line 1 column 24");
}

TEST(ObservedLoadState, Validate) {
  // Builds a state from the three values that the cases vary. Passing no temperature leaves the
  // optional empty, which is valid; a given one gets a fixed age that plays no part in the
  // expected results.
  auto state = [](float watts, std::optional<float> temp, LoadCommand cmd) {
    ObservedLoadState s;
    s.watts = watts;
    if (temp) s.temperature = ObservedTemperature{*temp, TemperatureFreshness::age(10)};
    s.command = cmd;
    return s;
  };
  struct Case {
    ObservedLoadState s;
    const char* result;
  };
  // The first fault decides the message: watts before temperature, and temperature before the
  // command. Infinite watts with a NaN temperature therefore reports watts. No capabilities are
  // passed in, so only the command's own value can be judged here. Negative zero watts is accepted
  // because -0.0 < 0 is false.
  const Case cases[] = {
      {state(-0.0f, std::nullopt, LoadCommand::off()), "OK"},
      {state(kDeviceNaN, std::nullopt, LoadCommand::off()), "watts must be finite"},
      {state(kDeviceInf, kDeviceNaN, LoadCommand::off()), "watts must be finite"},
      {state(-0.1f, std::nullopt, LoadCommand::off()), "watts must be >= 0"},
      {state(100.0f, kDeviceInf, LoadCommand::temperature_setpoint_celsius(kDeviceNaN)), "temperature must be finite"},
      {state(100.0f, 21.0f, LoadCommand::temperature_setpoint_celsius(kDeviceNaN)),
       "temperature setpoint must be finite"},
      {state(100.0f, 21.0f, LoadCommand::power_watts(100)), "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.s.validate()), c.result) << c.result;
}

}  // namespace
