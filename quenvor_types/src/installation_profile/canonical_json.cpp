// The canonical JSON text and SHA-256 identity of an installation profile. These bytes are
// verified by nodes outside this system: never change them for an existing profile.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/float_text.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_types/installation_profile.hpp"

namespace quenvor_types::installation_profile {
namespace {

// Hashed in front of the JSON by canonical_sha256(), newline included, but not part of
// canonical_json(). Changing a single character changes every profile's identity.
constexpr std::string_view kDomainLine = "quenvor-installation-profile-canonical-v1\n";

// Compact JSON, members in the order they are written, every member always present.
class Out {
 public:
  // Keeps a reference and appends to the caller's string, which has to outlive this object.
  explicit Out(std::string& s) : s_(s) {}

  void begin_object() {
    s_ += '{';
    first_ = true;
  }
  void end_object() {
    s_ += '}';
    // The closed object counts as a finished value of its parent, so the next sibling gets a
    // comma. This is why one flag is enough and no stack is needed: {"a":{},"b":1}.
    first_ = false;
  }
  void begin_array() {
    s_ += '[';
    first_ = true;
  }
  void end_array() {
    s_ += ']';
    first_ = false;
  }
  // Starts the next member of an object.
  Out& key(std::string_view k) {
    // In a new object, key("a").u64(1) writes "a":1 and leaves first_ false, so a following
    // key("b") starts with the comma.
    comma();
    quenvor_base::json::Writer::append_escaped(s_, k);
    s_ += ':';
    first_ = true;  // the value that follows takes no comma
    return *this;
  }
  // Starts the next element of an array (values after a key call it harmlessly).
  void element() { comma(); }

  void string(std::string_view v) {
    element();
    quenvor_base::json::Writer::append_escaped(s_, v);
  }
  void optional_string(const std::optional<std::string>& v) {
    if (v) string(*v);
    else raw("null");
  }
  void u64(std::uint64_t v) {
    element();
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, r.ptr);
  }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void f32(float v) {
    element();
    // JSON has no form for NaN or infinity, so both become null.
    if (!std::isfinite(v)) s_ += "null";
    else quenvor_base::float_text::append_canonical_f32(s_, v);
  }
  void f32_list(const std::vector<float>& v) {
    // This call places the comma before the list itself; the f32() calls then place those between
    // the numbers, as in [1,2].
    element();
    begin_array();
    for (float x : v) f32(x);
    end_array();
  }
  void raw(std::string_view text) {
    element();
    s_ += text;
  }
  // Opens a nested object or array in value position.
  void open_object() {
    // Use this rather than begin_object() for array elements and member values, because it first
    // settles the comma. Only the root object starts with begin_object() directly.
    element();
    begin_object();
  }
  void open_array() {
    element();
    begin_array();
  }

 private:
  void comma() {
    if (!first_) s_ += ',';
    first_ = false;
  }
  std::string& s_;
  // True when the next item must not be preceded by a comma: at the start of a container or right
  // after a key.
  bool first_ = true;
};

std::string_view capability_text(device::DeviceCapability c) {
  switch (c) {
    case device::DeviceCapability::OnOff: return "on_off";
    case device::DeviceCapability::PowerWatts: return "power_watts";
    case device::DeviceCapability::TemperatureSetpointCelsius: return "temperature_setpoint_celsius";
  }
  return "on_off";
}

void write_command(Out& o, const device::LoadCommand& c) {
  using K = device::LoadCommand::Kind;
  o.open_object();
  // Only the members of the active kind are written, so a leftover watts value in an Off command
  // does not affect the hash.
  switch (c.kind) {
    case K::Off: o.key("type").string("off"); break;
    case K::On: o.key("type").string("on"); break;
    case K::PowerWatts:
      o.key("type").string("power_watts");
      o.key("watts").u64(c.watts);
      break;
    case K::TemperatureSetpointCelsius:
      o.key("type").string("temperature_setpoint_celsius");
      o.key("celsius").f32(c.celsius);
      break;
  }
  o.end_object();
}

void write_source(Out& o, const thermal::ThermalSource& s) {
  o.open_object();
  switch (s.kind) {
    case thermal::ThermalSourceKind::Constant:
      o.key("kind").string("constant");
      o.key("efficiency").f32(s.efficiency);
      break;
    case thermal::ThermalSourceKind::PiecewiseCop:
      o.key("kind").string("piecewise_cop");
      o.key("points").open_array();
      // The points keep their given order, so the same points in another order produce a different
      // identity.
      for (const auto& p : s.points) {
        o.open_object();
        o.key("outdoor_celsius").f32(p.outdoor_celsius);
        o.key("cop").f32(p.cop);
        o.end_object();
      }
      o.end_array();
      o.key("valid_outdoor_celsius").open_object();
      o.key("min").f32(s.valid_outdoor_celsius.min);
      o.key("max").f32(s.valid_outdoor_celsius.max);
      o.end_object();
      break;
    case thermal::ThermalSourceKind::Carnot:
      o.key("kind").string("carnot");
      o.key("efficiency_factor").f32(s.efficiency_factor);
      o.key("supply").open_object();
      o.key("minimum_celsius").f32(s.supply.minimum_celsius);
      o.key("maximum_celsius").f32(s.supply.maximum_celsius);
      o.end_object();
      break;
  }
  o.end_object();
}

void write_load(Out& o, const LoadProfile& l) {
  o.open_object();
  o.key("id").string(l.id.as_str());
  o.key("rated_power_watts").u64(l.rated_power_watts);
  o.key("capabilities").open_array();
  for (auto c : l.capabilities) o.string(capability_text(c));
  o.end_array();
  // A key with no value yet; write_command() must follow at once to supply it. The "source" and
  // "switching" keys below rely on the same pairing.
  o.key("safe_state");
  write_command(o, l.safe_state);
  o.key("live_enabled").boolean(l.live_enabled);

  o.key("actuator").open_object();
  o.key("kind").string(wire_text(l.actuator.kind));
  o.key("entity_id").string(l.actuator.entity_id);
  o.key("secret_ref").optional_string(l.actuator.secret_ref);
  o.end_object();

  const auto& t = l.temperature_source;
  o.key("temperature_source").open_object();
  o.key("kind").string(wire_text(t.kind));
  o.key("entity_id").string(t.entity_id);
  o.key("minimum_celsius").f32(t.minimum_celsius);
  o.key("maximum_celsius").f32(t.maximum_celsius);
  o.key("max_age_seconds").u64(t.max_age_seconds);
  o.key("secret_ref").optional_string(t.secret_ref);
  o.end_object();

  const auto& c = l.thermal.comfort;
  o.key("thermal").open_object();
  o.key("comfort").open_object();
  o.key("heating_rate_c_per_hour").f32(c.heating_rate_c_per_hour);
  o.key("cooling_coefficient_per_hour_c").f32(c.cooling_coefficient_per_hour_c);
  o.key("thermal_inertia_hours").f32(c.thermal_inertia_hours);
  o.key("minimum_celsius").f32_list(c.minimum_celsius);
  o.key("maximum_celsius").f32_list(c.maximum_celsius);
  o.end_object();
  o.key("source");
  write_source(o, l.thermal.source);
  o.end_object();

  o.key("switching");
  // Absent switching is written as null instead of being dropped, which keeps the set of load
  // members constant.
  if (l.switching) {
    o.open_object();
    o.key("minimum_on_seconds").u64(l.switching->minimum_on_seconds);
    o.key("minimum_off_seconds").u64(l.switching->minimum_off_seconds);
    o.key("maximum_continuous_seconds").u64(l.switching->maximum_continuous_seconds);
    o.end_object();
  } else {
    o.raw("null");
  }
  o.end_object();
}

// Loads by id (bytes, stable), each load's capabilities in declaration order without repeats.
std::vector<LoadProfile> normalised_loads(const std::vector<LoadProfile>& loads) {
  // Works on a copy, so the profile keeps its own order. Loads listed as "b", "a" hash the same as
  // "a", "b"; loads sharing an id stay in their input order.
  std::vector<LoadProfile> out = loads;
  std::stable_sort(out.begin(), out.end(),
                   [](const LoadProfile& a, const LoadProfile& b) { return a.id.as_str() < b.id.as_str(); });
  for (auto& l : out) {
    // The sort must come first, since std::unique removes only neighbouring repeats: {PowerWatts,
    // OnOff, PowerWatts} needs its equal entries side by side.
    std::sort(l.capabilities.begin(), l.capabilities.end());
    l.capabilities.erase(std::unique(l.capabilities.begin(), l.capabilities.end()), l.capabilities.end());
  }
  return out;
}

}  // namespace

// These texts enter the hash and are also the names that read_inverter() accepts, so both places
// must agree. The same holds for the two overloads below and their readers. A value other than the
// tested one takes the dry-run text.
std::string_view wire_text(InverterKind kind) {
  return kind == InverterKind::HomeAssistant ? "home_assistant" : "dry_run";
}
std::string_view wire_text(ActuatorKind kind) {
  return kind == ActuatorKind::HomeAssistantSwitch ? "home_assistant_switch" : "dry_run_switch";
}
std::string_view wire_text(TemperatureSourceKind kind) {
  return kind == TemperatureSourceKind::HomeAssistantSensor ? "home_assistant_sensor" : "dry_run_sensor";
}

// Writes the members in a fixed order that is part of the format: moving, adding or renaming one
// changes the bytes and with them the SHA-256. No step here produces an error; the Result type
// lets canonical_sha256() pass one on.
quenvor_base::Result<std::string> InstallationProfile::canonical_json() const {
  std::string s;
  Out o(s);
  o.begin_object();
  o.key("schema_version").u64(schema_version);

  o.key("site").open_object();
  o.key("id").string(site.id);
  o.key("timezone").string(site.timezone);
  o.key("max_import_watts").u64(site.max_import_watts);
  o.key("max_export_watts").u64(site.max_export_watts);
  o.end_object();

  o.key("inverter").open_object();
  o.key("kind").string(wire_text(inverter.kind));
  o.key("live_enabled").boolean(inverter.live_enabled);
  o.key("endpoint").string(inverter.endpoint);
  o.key("secret_ref").optional_string(inverter.secret_ref);
  o.end_object();

  o.key("loads").open_array();
  for (const auto& l : normalised_loads(loads)) write_load(o, l);
  o.end_array();

  o.key("planner").open_object();
  o.key("horizon_slots").u64(planner.horizon_slots);
  o.key("slot_minutes").u64(planner.slot_minutes);
  o.key("solve_timeout_seconds").u64(planner.solve_timeout_seconds);
  o.end_object();

  o.key("forecasting").open_object();
  o.key("history_days").u64(forecasting.history_days);
  o.key("forecast_days").u64(forecasting.forecast_days);
  o.end_object();

  o.key("features").open_object();
  o.key("stage1_shadow_enabled").boolean(features.stage1_shadow_enabled);
  o.key("stage1_live_enabled").boolean(features.stage1_live_enabled);
  o.end_object();

  o.key("secret_refs").open_array();
  // Written in the container's own iteration order, with no sorting here.
  for (const auto& r : secret_refs) o.string(r);
  o.end_array();
  o.end_object();
  return s;
}

quenvor_base::Result<std::string> InstallationProfile::canonical_sha256() const {
  auto json = canonical_json();
  if (!json) return std::unexpected(std::move(json.error()));
  // The digest covers the domain line followed directly by the JSON text, so hashing the output of
  // canonical_json() alone gives a different value.
  std::string bytes;
  bytes.reserve(kDomainLine.size() + json->size());
  bytes += kDomainLine;
  bytes += *json;
  return quenvor_base::digest::sha256_hex(bytes);
}

}  // namespace quenvor_types::installation_profile
