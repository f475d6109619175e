// Controllable loads: how they are named, what they can be told and what was last seen of them.
//
// All types are plain values (copies are deep, DeviceId owns its text) without internal
// synchronisation: distinct objects may be used from distinct threads, one object may be read
// from many threads. Validation returns success or one plain-sentence message; the first
// failing rule wins.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"
#include "quenvor_base/json.hpp"

namespace quenvor_types::device {

// Returns true when `text` holds nothing but Unicode White_Space (also when it is empty).
// Bytes that are not valid UTF-8 count as non-blank.
bool is_blank(std::string_view text);

// The identifier of one load: a text with at least one character that is not white space,
// kept exactly as given (not trimmed). Ordered and compared by the bytes of the text.
// JSON: a plain string; also the key of objects mapping devices to values. Reading a blank
// text (value or key) fails with "device id must be non-empty".
class DeviceId {
 public:
  // An empty identifier (blank, so not valid); the JSON reader fills it in.
  DeviceId() = default;
  // Wraps `text` without checking it; records built in memory may hold a blank one, which
  // their validation reports.
  explicit DeviceId(std::string text) : text_(std::move(text)) {}

  // Returns the identifier holding `text` unchanged, or "device id must be non-empty" when
  // `text` is blank.
  [[nodiscard]] static quenvor_base::Result<DeviceId> create(std::string text);

  const std::string& as_str() const { return text_; }
  // True when the text holds only white space (or nothing).
  bool is_blank() const { return device::is_blank(text_); }
  // The debug form: DeviceId("text"), with quotes, backslashes and control characters escaped.
  std::string debug_string() const;

  bool operator==(const DeviceId&) const = default;
  std::strong_ordering operator<=>(const DeviceId& o) const { return text_.compare(o.text_) <=> 0; }

 private:
  std::string text_;
};

// What a load accepts, in declaration order (the order sorts capability lists).
// JSON: "on_off", "power_watts", "temperature_setpoint_celsius".
enum class DeviceCapability : std::uint8_t { OnOff, PowerWatts, TemperatureSetpointCelsius };

// The name used in messages: "OnOff", "PowerWatts", "TemperatureSetpointCelsius".
std::string_view message_name(DeviceCapability capability);

// What a load is told for one slot. `watts` is used by `PowerWatts` only, `celsius` by
// `TemperatureSetpointCelsius` only. JSON: {"type":"off"}, {"type":"on"},
// {"type":"power_watts","watts":N}, {"type":"temperature_setpoint_celsius","celsius":X}.
struct LoadCommand {
  enum class Kind : std::uint8_t { Off, On, PowerWatts, TemperatureSetpointCelsius };
  Kind kind = Kind::Off;
  std::uint32_t watts = 0;
  float celsius = 0.0f;

  static LoadCommand off() { return {Kind::Off, 0, 0.0f}; }
  static LoadCommand on() { return {Kind::On, 0, 0.0f}; }
  static LoadCommand power_watts(std::uint32_t w) { return {Kind::PowerWatts, w, 0.0f}; }
  static LoadCommand temperature_setpoint_celsius(float c) { return {Kind::TemperatureSetpointCelsius, 0, c}; }

  // The capability a load needs to follow this command.
  DeviceCapability required_capability() const;

  // The form used in messages: "Off", "On", "PowerWatts { watts: 1500 }",
  // "TemperatureSetpointCelsius { celsius: 21.5 }".
  std::string debug_string() const;

  // Returns success, or "temperature setpoint must be finite" for a non-finite setpoint, or
  // "command {debug} requires capability {name}" when `capabilities` lacks the needed one.
  [[nodiscard]] quenvor_base::Result<void> validate_against_capabilities(
      std::span<const DeviceCapability> capabilities) const;

  // Same variant and the same payload for the variants that carry one.
  bool operator==(const LoadCommand& o) const;
};

// How old a temperature reading is: unknown, or `age_seconds` (used by `AgeSeconds` only).
struct TemperatureFreshness {
  enum class Kind : std::uint8_t { Unknown, AgeSeconds };
  Kind kind = Kind::Unknown;
  std::uint32_t age_seconds = 0;

  static TemperatureFreshness unknown() { return {Kind::Unknown, 0}; }
  static TemperatureFreshness age(std::uint32_t seconds) { return {Kind::AgeSeconds, seconds}; }

  bool operator==(const TemperatureFreshness& o) const {
    return kind == o.kind && (kind != Kind::AgeSeconds || age_seconds == o.age_seconds);
  }
};

// A measured temperature, °C, with its freshness.
struct ObservedTemperature {
  float celsius = 0.0f;
  TemperatureFreshness freshness;

  bool operator==(const ObservedTemperature&) const = default;
};

// What was last observed of a load (no JSON form).
struct ObservedLoadState {
  std::optional<ObservedTemperature> temperature;  // absent when the load reports none
  LoadCommand command;                             // the command the load follows now
  float watts = 0.0f;                              // measured power, W

  // Returns success, or in rule order: "watts must be finite", "watts must be >= 0" (-0
  // passes), "temperature must be finite", "temperature setpoint must be finite".
  [[nodiscard]] quenvor_base::Result<void> validate() const;

  bool operator==(const ObservedLoadState&) const = default;
};

// JSON declarations (see quenvor_base/json.hpp).
const quenvor_base::json::EnumSpec<DeviceCapability>& json_spec(quenvor_base::json::Tag<DeviceCapability>);
const quenvor_base::json::TaggedSpec<LoadCommand>& json_spec(quenvor_base::json::Tag<LoadCommand>);

// DeviceId as a JSON string and as a JSON object key.
void read(const quenvor_base::json::Cursor& c, DeviceId& out);
void write(quenvor_base::json::Writer& w, const DeviceId& id);
void from_json_key(const quenvor_base::json::Cursor& value, std::string_view key, DeviceId& out);
std::string_view to_json_key(const DeviceId& id);

}  // namespace quenvor_types::device
