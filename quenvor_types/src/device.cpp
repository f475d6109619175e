/*
 * Implements device identifiers, load commands and observed load states, with their checks and
 * JSON forms. An identifier must not be blank, and the same test guards the three ways in: create,
 * a JSON value and a JSON object key. A command is matched against a device's capabilities by
 * first deriving the one capability it needs. Commands keep their variants' numbers side by side,
 * so code here looks at kind before it uses watts or celsius.
 */
#include "quenvor_types/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quenvor_base/float_text.hpp"
#include "quenvor_base/text.hpp"

namespace quenvor_types::device {

namespace json = quenvor_base::json;

namespace {

// Shared by create and both JSON readers, so a blank id gives the same message on each path.
const std::string kBlankId = "device id must be non-empty";

}  // namespace

// Text made up of whitespace alone counts as blank, just like empty text.
bool is_blank(std::string_view text) { return quenvor_base::text::trim_unicode_space(text).empty(); }

// Trimming serves the test alone: " pump " is accepted and keeps its spaces, so it differs from
// "pump".
quenvor_base::Result<DeviceId> DeviceId::create(std::string text) {
  if (device::is_blank(text)) return quenvor_base::fail(kBlankId);
  return DeviceId(std::move(text));
}

std::string DeviceId::debug_string() const { return "DeviceId(" + json::debug_quoted(text_) + ")"; }

// These names are meant for messages; the JSON words, such as "on_off", are in the enumeration
// table below.
std::string_view message_name(DeviceCapability capability) {
  switch (capability) {
    case DeviceCapability::OnOff: return "OnOff";
    case DeviceCapability::PowerWatts: return "PowerWatts";
    case DeviceCapability::TemperatureSetpointCelsius: return "TemperatureSetpointCelsius";
  }
  // Reached when the value matches no enumerator. The switch has no default label, which lets
  // compilers warn about a newly added enumerator.
  return "?";
}

DeviceCapability LoadCommand::required_capability() const {
  switch (kind) {
    // Switching off needs the same capability as switching on.
    case Kind::Off:
    case Kind::On: return DeviceCapability::OnOff;
    case Kind::PowerWatts: return DeviceCapability::PowerWatts;
    case Kind::TemperatureSetpointCelsius: return DeviceCapability::TemperatureSetpointCelsius;
  }
  return DeviceCapability::OnOff;
}

std::string LoadCommand::debug_string() const {
  switch (kind) {
    case Kind::Off: return "Off";
    case Kind::On: return "On";
    // Doubled braces print as single ones: 1500 watts give "PowerWatts { watts: 1500 }".
    case Kind::PowerWatts: return fmt::format("PowerWatts {{ watts: {} }}", watts);
    case Kind::TemperatureSetpointCelsius:
      return fmt::format("TemperatureSetpointCelsius {{ celsius: {} }}", quenvor_base::float_text::debug_f32(celsius));
  }
  return "?";
}

quenvor_base::Result<void> LoadCommand::validate_against_capabilities(
    std::span<const DeviceCapability> capabilities) const {
  // Tested before the capability, so a NaN setpoint is reported as such even for a device that has
  // no setpoint.
  if (kind == Kind::TemperatureSetpointCelsius && !std::isfinite(celsius)) {
    return quenvor_base::fail("temperature setpoint must be finite");
  }
  const DeviceCapability needed = required_capability();
  // An empty capability list rejects every command, including Off.
  if (std::find(capabilities.begin(), capabilities.end(), needed) == capabilities.end()) {
    return quenvor_base::fail(fmt::format("command {} requires capability {}", debug_string(), message_name(needed)));
  }
  return {};
}

bool LoadCommand::operator==(const LoadCommand& o) const {
  // After this test, just the number belonging to the shared kind is compared. Two Off commands
  // are equal whatever their watts, and a NaN setpoint is unequal even to itself.
  if (kind != o.kind) return false;
  if (kind == Kind::PowerWatts) return watts == o.watts;
  if (kind == Kind::TemperatureSetpointCelsius) return celsius == o.celsius;
  return true;
}

quenvor_base::Result<void> ObservedLoadState::validate() const {
  // Comes before the sign test because NaN < 0.0f is false, and positive infinity would pass that
  // test too.
  if (!std::isfinite(watts)) return quenvor_base::fail("watts must be finite");
  if (watts < 0.0f) return quenvor_base::fail("watts must be >= 0");
  // A missing temperature is accepted; one that is present must be finite.
  if (temperature && !std::isfinite(temperature->celsius)) return quenvor_base::fail("temperature must be finite");
  if (command.kind == LoadCommand::Kind::TemperatureSetpointCelsius && !std::isfinite(command.celsius)) {
    return quenvor_base::fail("temperature setpoint must be finite");
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// JSON

const json::EnumSpec<DeviceCapability>& json_spec(json::Tag<DeviceCapability>) {
  static const auto spec = json::enumeration<DeviceCapability>({
      {"on_off", DeviceCapability::OnOff},
      {"power_watts", DeviceCapability::PowerWatts},
      {"temperature_setpoint_celsius", DeviceCapability::TemperatureSetpointCelsius},
  });
  return spec;
}

const json::TaggedSpec<LoadCommand>& json_spec(json::Tag<LoadCommand>) {
  // The entries carry no enumerator, so their order (off, on, power_watts,
  // temperature_setpoint_celsius) has to follow the declaration of kind.
  static const auto spec = json::tagged<&LoadCommand::kind>(
      "LoadCommand", "type",
      {
          json::unit_variant<LoadCommand>("off"),
          json::unit_variant<LoadCommand>("on"),
          json::struct_variant<LoadCommand>("power_watts", "LoadCommand", "PowerWatts",
                                            {json::field<&LoadCommand::watts>("watts")}),
          json::struct_variant<LoadCommand>("temperature_setpoint_celsius", "LoadCommand", "TemperatureSetpointCelsius",
                                            {json::field<&LoadCommand::celsius>("celsius")}),
      });
  return spec;
}

void read(const json::Cursor& c, DeviceId& out) {
  std::string text;
  read(c, text);
  // Must not return, or the blank text would be stored by the next line.
  if (device::is_blank(text)) c.fail_at_value(kBlankId);
  out = DeviceId(std::move(text));
}

void write(json::Writer& w, const DeviceId& id) { w.string(id.as_str()); }

void from_json_key(const json::Cursor& value, std::string_view key, DeviceId& out) {
  if (device::is_blank(key)) {
    // The reader stands just after the key's closing quote: back up over the colon.
    std::int64_t pos = -1;
    // Source text is available to search in this mode alone; otherwise the position stays -1.
    if (value.mode() == json::Mode::Text) {
      const std::string_view text = value.doc().text;
      std::size_t p = value.node().start;
      // In {"": 1} the value starts at offset 5. Stepping back over the space and the colon stops
      // at 3, just behind the key's closing quote. The p > 0 test keeps text[p - 1] in bounds.
      while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n' || text[p - 1] == '\r' ||
                       text[p - 1] == ':')) {
        --p;
      }
      pos = static_cast<std::int64_t>(p);
    }
    json::detail::fail(kBlankId, pos);
  }
  out = DeviceId(std::string(key));
}

std::string_view to_json_key(const DeviceId& id) { return id.as_str(); }

}  // namespace quenvor_types::device
