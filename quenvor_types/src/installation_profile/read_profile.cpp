// Reading an installation profile from TOML: the root record and every section.
#include <algorithm>
#include <array>

#include "installation_profile/toml_read.hpp"
#include "installation_profile/toml_tree.hpp"
#include "quenvor_types/installation_profile.hpp"

namespace quenvor_types::installation_profile {
namespace {

using detail::Field;
using detail::read_record;
using detail::ReadContext;
using detail::TomlKind;
using detail::TomlNode;

// Adapter from a fixed-size table to the span that read_record() takes. N is deduced, so the
// sections can have tables of different lengths without passing a count.
template <class T, std::size_t N>
void read_fields(const ReadContext& ctx, const TomlNode& node, T& out, std::string_view name,
                 const std::array<Field<T>, N>& fields) {
  read_record<T>(ctx, node, out, name, std::span<const Field<T>>(fields));
}

// The result always holds a string, even an empty one. A missing secret_ref is expressed by this
// reader not being called, which leaves the member unset.
std::optional<std::string> read_opt_string(const ReadContext& ctx, const TomlNode& node) {
  return detail::read_string(ctx, node);
}

// --- Sections -------------------------------------------------------------------------------

void read_site(const ReadContext& ctx, const TomlNode& node, SiteProfile& out) {
  // The pattern of all the section readers: a table built once, with a key, a flag that is true
  // for keys that may be left out, and a function that reads one value into its member. The
  // functions capture nothing and get the target as an argument, so one static table serves every
  // call.
  static const std::array<Field<SiteProfile>, 4> fields{{
      {"id", false, [](const ReadContext& c, const TomlNode& n, SiteProfile& o) { o.id = detail::read_string(c, n); }},
      {"timezone", false,
       [](const ReadContext& c, const TomlNode& n, SiteProfile& o) { o.timezone = detail::read_string(c, n); }},
      {"max_import_watts", false,
       [](const ReadContext& c, const TomlNode& n, SiteProfile& o) { o.max_import_watts = detail::read_u32(c, n); }},
      {"max_export_watts", false,
       [](const ReadContext& c, const TomlNode& n, SiteProfile& o) { o.max_export_watts = detail::read_u32(c, n); }},
  }};
  // The last text names the record for the reader's messages; it plays no part in finding keys.
  read_fields(ctx, node, out, "struct SiteProfile", fields);
}

void read_inverter(const ReadContext& ctx, const TomlNode& node, InverterProfile& out) {
  static const std::array<Field<InverterProfile>, 4> fields{{
      {"kind", false,
       [](const ReadContext& c, const TomlNode& n, InverterProfile& o) {
         // The position in this list is cast straight to InverterKind, so "home_assistant" has to
         // sit at the numeric value of HomeAssistant. Reordering the names or the enum alone would
         // swap real and dry-run connectors without a compile error.
         static const std::vector<std::string_view> names{"home_assistant", "dry_run"};
         o.kind = static_cast<InverterKind>(detail::read_unit_enum(c, n, names));
       }},
      {"live_enabled", false,
       [](const ReadContext& c, const TomlNode& n, InverterProfile& o) { o.live_enabled = detail::read_bool(c, n); }},
      {"endpoint", false,
       [](const ReadContext& c, const TomlNode& n, InverterProfile& o) { o.endpoint = detail::read_string(c, n); }},
      {"secret_ref", true,
       [](const ReadContext& c, const TomlNode& n, InverterProfile& o) { o.secret_ref = read_opt_string(c, n); }},
  }};
  read_fields(ctx, node, out, "struct InverterProfile", fields);
}

void read_planner(const ReadContext& ctx, const TomlNode& node, PlannerProfile& out) {
  // horizon_slots is read as 64 bits and the other two as 32, so a value too large for 32 bits can
  // be accepted for the first but not stored in the others.
  static const std::array<Field<PlannerProfile>, 3> fields{{
      {"horizon_slots", false,
       [](const ReadContext& c, const TomlNode& n, PlannerProfile& o) { o.horizon_slots = detail::read_u64(c, n); }},
      {"slot_minutes", false,
       [](const ReadContext& c, const TomlNode& n, PlannerProfile& o) { o.slot_minutes = detail::read_u32(c, n); }},
      {"solve_timeout_seconds", false,
       [](const ReadContext& c, const TomlNode& n, PlannerProfile& o) {
         o.solve_timeout_seconds = detail::read_u32(c, n);
       }},
  }};
  read_fields(ctx, node, out, "struct PlannerProfile", fields);
}

void read_forecasting(const ReadContext& ctx, const TomlNode& node, ForecastProfile& out) {
  // Both keys are required, and zero gets no special treatment here.
  static const std::array<Field<ForecastProfile>, 2> fields{{
      {"history_days", false,
       [](const ReadContext& c, const TomlNode& n, ForecastProfile& o) { o.history_days = detail::read_u64(c, n); }},
      {"forecast_days", false,
       [](const ReadContext& c, const TomlNode& n, ForecastProfile& o) { o.forecast_days = detail::read_u64(c, n); }},
  }};
  read_fields(ctx, node, out, "struct ForecastProfile", fields);
}

void read_features(const ReadContext& ctx, const TomlNode& node, FeatureGates& out) {
  // Both gates must be written out in the file; neither has a default that would switch a stage on
  // or off silently.
  static const std::array<Field<FeatureGates>, 2> fields{{
      {"stage1_shadow_enabled", false,
       [](const ReadContext& c, const TomlNode& n, FeatureGates& o) {
         o.stage1_shadow_enabled = detail::read_bool(c, n);
       }},
      {"stage1_live_enabled", false,
       [](const ReadContext& c, const TomlNode& n, FeatureGates& o) {
         o.stage1_live_enabled = detail::read_bool(c, n);
       }},
  }};
  read_fields(ctx, node, out, "struct FeatureGates", fields);
}

// --- Device vocabulary ----------------------------------------------------------------------

device::DeviceId read_device_id(const ReadContext& ctx, const TomlNode& node) {
  // Two checks in a row: the node must be a string, then DeviceId::create() applies its own rules
  // to the text.
  auto id = device::DeviceId::create(detail::read_string(ctx, node));
  // fail() must not return, because the next line dereferences id without another test. It reports
  // against this node, so the message can point at the id in the source text.
  if (!id) ctx.fail(node, id.error().to_string());
  return std::move(*id);
}

std::vector<device::DeviceCapability> read_capabilities(const ReadContext& ctx, const TomlNode& node) {
  // Same order rule as for the other name lists: the position becomes the DeviceCapability value.
  // capability_text() writes the same three texts, so a new capability needs an entry in both.
  static const std::vector<std::string_view> names{"on_off", "power_watts", "temperature_setpoint_celsius"};
  // Order and repeats are kept as the file has them; normalised_loads() sorts and removes repeats
  // later, on a copy made for the canonical JSON.
  std::vector<device::DeviceCapability> out;
  for (const auto& e : detail::read_sequence(ctx, node)) {
    out.push_back(static_cast<device::DeviceCapability>(detail::read_unit_enum(ctx, e, names)));
  }
  return out;
}

device::LoadCommand read_load_command(const ReadContext& ctx, const TomlNode& node) {
  using device::LoadCommand;
  // The position of a tag is the numeric value of LoadCommand::Kind, so a tag may only be inserted
  // together with its enum value at the same place.
  static const std::vector<std::string_view> tags{"off", "on", "power_watts", "temperature_setpoint_celsius"};
  // One small table per variant with data, so watts is a known key only under "power_watts" and
  // celsius only under "temperature_setpoint_celsius".
  static const std::array<Field<LoadCommand>, 1> watts{{
      {"watts", false,
       [](const ReadContext& c, const TomlNode& n, LoadCommand& o) { o.watts = detail::read_u32(c, n); }},
  }};
  static const std::array<Field<LoadCommand>, 1> celsius{{
      {"celsius", false,
       [](const ReadContext& c, const TomlNode& n, LoadCommand& o) { o.celsius = detail::read_f32(c, n); }},
  }};
  // Splits the node into the variant number, the remaining content and a context for reading it.
  // For type = "power_watts" with watts = 1500 the variant is 2, and the content then supplies
  // 1500.
  const auto tagged = detail::read_tagged(ctx, node, "type", "internally tagged enum LoadCommand", tags);
  LoadCommand out;
  out.kind = static_cast<LoadCommand::Kind>(tagged.variant);
  switch (out.kind) {
    case LoadCommand::Kind::Off:
    // Off and on have no members to fill, so their content goes to the unit reader and out keeps
    // its initial watts and celsius.
    case LoadCommand::Kind::On: detail::read_unit_content(tagged); break;
    case LoadCommand::Kind::PowerWatts:
      // The content is read with the context that read_tagged() returned, not with ctx, since the
      // two belong together.
      read_fields(tagged.context, tagged.content, out, "struct variant LoadCommand::PowerWatts", watts);
      break;
    case LoadCommand::Kind::TemperatureSetpointCelsius:
      read_fields(tagged.context, tagged.content, out, "struct variant LoadCommand::TemperatureSetpointCelsius",
                  celsius);
      break;
  }
  return out;
}

// --- Thermal model --------------------------------------------------------------------------

void read_cop_point(const ReadContext& ctx, const TomlNode& node, thermal::CopPoint& out) {
  // One point of the piecewise curve; read_source() calls this once per element of "points".
  static const std::array<Field<thermal::CopPoint>, 2> fields{{
      {"outdoor_celsius", false,
       [](const ReadContext& c, const TomlNode& n, thermal::CopPoint& o) {
         o.outdoor_celsius = detail::read_f32(c, n);
       }},
      {"cop", false,
       [](const ReadContext& c, const TomlNode& n, thermal::CopPoint& o) { o.cop = detail::read_f32(c, n); }},
  }};
  read_fields(ctx, node, out, "struct CopPoint", fields);
}

void read_closed_range(const ReadContext& ctx, const TomlNode& node, thermal::ClosedRange& out) {
  // The bounds are read independently of each other and are not compared here.
  static const std::array<Field<thermal::ClosedRange>, 2> fields{{
      {"min", false,
       [](const ReadContext& c, const TomlNode& n, thermal::ClosedRange& o) { o.min = detail::read_f32(c, n); }},
      {"max", false,
       [](const ReadContext& c, const TomlNode& n, thermal::ClosedRange& o) { o.max = detail::read_f32(c, n); }},
  }};
  read_fields(ctx, node, out, "struct ClosedRange", fields);
}

void read_supply(const ReadContext& ctx, const TomlNode& node, thermal::SupplyTemperature& out) {
  // The member names match those written by write_source() under "supply", so a renamed key has to
  // change in both places.
  static const std::array<Field<thermal::SupplyTemperature>, 2> fields{{
      {"minimum_celsius", false,
       [](const ReadContext& c, const TomlNode& n, thermal::SupplyTemperature& o) {
         o.minimum_celsius = detail::read_f32(c, n);
       }},
      {"maximum_celsius", false,
       [](const ReadContext& c, const TomlNode& n, thermal::SupplyTemperature& o) {
         o.maximum_celsius = detail::read_f32(c, n);
       }},
  }};
  read_fields(ctx, node, out, "struct SupplyTemperature", fields);
}

void read_comfort(const ReadContext& ctx, const TomlNode& node, thermal::ComfortBand& out) {
  using thermal::ComfortBand;
  // The two temperature limits are lists of floats, unlike the three scalar rates and times. Their
  // lengths are not compared with each other here.
  static const std::array<Field<ComfortBand>, 5> fields{{
      {"heating_rate_c_per_hour", false,
       [](const ReadContext& c, const TomlNode& n, ComfortBand& o) {
         o.heating_rate_c_per_hour = detail::read_f32(c, n);
       }},
      {"cooling_coefficient_per_hour_c", false,
       [](const ReadContext& c, const TomlNode& n, ComfortBand& o) {
         o.cooling_coefficient_per_hour_c = detail::read_f32(c, n);
       }},
      {"thermal_inertia_hours", false,
       [](const ReadContext& c, const TomlNode& n, ComfortBand& o) {
         o.thermal_inertia_hours = detail::read_f32(c, n);
       }},
      {"minimum_celsius", false,
       [](const ReadContext& c, const TomlNode& n, ComfortBand& o) {
         o.minimum_celsius = detail::read_f32_list(c, n);
       }},
      {"maximum_celsius", false,
       [](const ReadContext& c, const TomlNode& n, ComfortBand& o) {
         o.maximum_celsius = detail::read_f32_list(c, n);
       }},
  }};
  read_fields(ctx, node, out, "struct ComfortBand", fields);
}

void read_source(const ReadContext& ctx, const TomlNode& node, thermal::ThermalSource& out) {
  using thermal::ThermalSource;
  // Positions map to ThermalSourceKind by number, as with the other tag lists. The tag key for
  // this type is "kind", whereas a load command uses "type".
  static const std::vector<std::string_view> tags{"constant", "piecewise_cop", "carnot"};
  static const std::array<Field<ThermalSource>, 1> constant{{
      {"efficiency", false,
       [](const ReadContext& c, const TomlNode& n, ThermalSource& o) { o.efficiency = detail::read_f32(c, n); }},
  }};
  static const std::array<Field<ThermalSource>, 2> piecewise{{
      {"points", false,
       [](const ReadContext& c, const TomlNode& n, ThermalSource& o) {
         // Makes the result depend on the file alone, not on points that were already in the
         // target.
         o.points.clear();
         // emplace_back() adds a default point and returns a reference to it, which is then filled
         // in place. The reference stays valid because nothing else is appended until
         // read_cop_point() returns.
         for (const auto& e : detail::read_sequence(c, n)) read_cop_point(c, e, o.points.emplace_back());
       }},
      {"valid_outdoor_celsius", false,
       [](const ReadContext& c, const TomlNode& n, ThermalSource& o) {
         read_closed_range(c, n, o.valid_outdoor_celsius);
       }},
  }};
  static const std::array<Field<ThermalSource>, 2> carnot{{
      {"efficiency_factor", false,
       [](const ReadContext& c, const TomlNode& n, ThermalSource& o) { o.efficiency_factor = detail::read_f32(c, n); }},
      {"supply", false, [](const ReadContext& c, const TomlNode& n, ThermalSource& o) { read_supply(c, n, o.supply); }},
  }};
  const auto tagged = detail::read_tagged(ctx, node, "kind", "internally tagged enum ThermalSource", tags);
  // Resets the target first, so members of the variants not chosen hold their initial values and
  // nothing from earlier use survives.
  out = ThermalSource{};
  out.kind = static_cast<thermal::ThermalSourceKind>(tagged.variant);
  // Exactly one table is applied, matching the one branch that write_source() later writes for the
  // same kind.
  switch (out.kind) {
    case thermal::ThermalSourceKind::Constant:
      read_fields(tagged.context, tagged.content, out, "struct variant ThermalSource::Constant", constant);
      break;
    case thermal::ThermalSourceKind::PiecewiseCop:
      read_fields(tagged.context, tagged.content, out, "struct variant ThermalSource::PiecewiseCop", piecewise);
      break;
    case thermal::ThermalSourceKind::Carnot:
      read_fields(tagged.context, tagged.content, out, "struct variant ThermalSource::Carnot", carnot);
      break;
  }
}

void read_thermal(const ReadContext& ctx, const TomlNode& node, ThermalProfile& out) {
  // Hands the two nested tables to their own readers, which write straight into the members of
  // out.
  static const std::array<Field<ThermalProfile>, 2> fields{{
      {"comfort", false,
       [](const ReadContext& c, const TomlNode& n, ThermalProfile& o) { read_comfort(c, n, o.comfort); }},
      {"source", false,
       [](const ReadContext& c, const TomlNode& n, ThermalProfile& o) { read_source(c, n, o.source); }},
  }};
  read_fields(ctx, node, out, "struct ThermalProfile", fields);
}

// --- Loads ----------------------------------------------------------------------------------

void read_actuator(const ReadContext& ctx, const TomlNode& node, DeviceActuator& out) {
  static const std::array<Field<DeviceActuator>, 3> fields{{
      {"kind", false,
       [](const ReadContext& c, const TomlNode& n, DeviceActuator& o) {
         // The position is cast to ActuatorKind, and the texts must equal those of the matching
         // wire_text() overload.
         static const std::vector<std::string_view> names{"home_assistant_switch", "dry_run_switch"};
         o.kind = static_cast<ActuatorKind>(detail::read_unit_enum(c, n, names));
       }},
      {"entity_id", false,
       [](const ReadContext& c, const TomlNode& n, DeviceActuator& o) { o.entity_id = detail::read_string(c, n); }},
      {"secret_ref", true,
       [](const ReadContext& c, const TomlNode& n, DeviceActuator& o) { o.secret_ref = read_opt_string(c, n); }},
  }};
  read_fields(ctx, node, out, "struct DeviceActuator", fields);
}

void read_temperature_source(const ReadContext& ctx, const TomlNode& node, TemperatureSource& out) {
  // secret_ref is the one key here that may be left out. The temperature limits are single
  // numbers, not lists as in the comfort band.
  static const std::array<Field<TemperatureSource>, 6> fields{{
      {"kind", false,
       [](const ReadContext& c, const TomlNode& n, TemperatureSource& o) {
         // The position is cast to TemperatureSourceKind, so the sensor names follow the order of
         // that enum.
         static const std::vector<std::string_view> names{"home_assistant_sensor", "dry_run_sensor"};
         o.kind = static_cast<TemperatureSourceKind>(detail::read_unit_enum(c, n, names));
       }},
      {"entity_id", false,
       [](const ReadContext& c, const TomlNode& n, TemperatureSource& o) { o.entity_id = detail::read_string(c, n); }},
      {"minimum_celsius", false,
       [](const ReadContext& c, const TomlNode& n, TemperatureSource& o) {
         o.minimum_celsius = detail::read_f32(c, n);
       }},
      {"maximum_celsius", false,
       [](const ReadContext& c, const TomlNode& n, TemperatureSource& o) {
         o.maximum_celsius = detail::read_f32(c, n);
       }},
      {"max_age_seconds", false,
       [](const ReadContext& c, const TomlNode& n, TemperatureSource& o) {
         o.max_age_seconds = detail::read_u64(c, n);
       }},
      {"secret_ref", true,
       [](const ReadContext& c, const TomlNode& n, TemperatureSource& o) { o.secret_ref = read_opt_string(c, n); }},
  }};
  read_fields(ctx, node, out, "struct TemperatureSource", fields);
}

void read_switching(const ReadContext& ctx, const TomlNode& node, SwitchingProfile& out) {
  // All three keys are required once the table exists; leaving switching out altogether is decided
  // one level up, in read_load().
  static const std::array<Field<SwitchingProfile>, 3> fields{{
      {"minimum_on_seconds", false,
       [](const ReadContext& c, const TomlNode& n, SwitchingProfile& o) {
         o.minimum_on_seconds = detail::read_u32(c, n);
       }},
      {"minimum_off_seconds", false,
       [](const ReadContext& c, const TomlNode& n, SwitchingProfile& o) {
         o.minimum_off_seconds = detail::read_u32(c, n);
       }},
      {"maximum_continuous_seconds", false,
       [](const ReadContext& c, const TomlNode& n, SwitchingProfile& o) {
         o.maximum_continuous_seconds = detail::read_u32(c, n);
       }},
  }};
  read_fields(ctx, node, out, "struct SwitchingProfile", fields);
}

void read_load(const ReadContext& ctx, const TomlNode& node, LoadProfile& out) {
  // capabilities and switching may be left out. The switching entry calls emplace() only when its
  // key is read, so a missing table leaves the optional unset and the canonical JSON shows null.
  // An empty capabilities list and a missing one both leave no capabilities.
  static const std::array<Field<LoadProfile>, 9> fields{{
      {"id", false, [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { o.id = read_device_id(c, n); }},
      {"rated_power_watts", false,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { o.rated_power_watts = detail::read_u32(c, n); }},
      {"capabilities", true,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { o.capabilities = read_capabilities(c, n); }},
      {"safe_state", false,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { o.safe_state = read_load_command(c, n); }},
      {"live_enabled", false,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { o.live_enabled = detail::read_bool(c, n); }},
      {"actuator", false,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { read_actuator(c, n, o.actuator); }},
      {"temperature_source", false,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) {
         // Filled in place through a reference, like the actuator and thermal members, so no
         // temporary is copied.
         read_temperature_source(c, n, o.temperature_source);
       }},
      {"thermal", false,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { read_thermal(c, n, o.thermal); }},
      {"switching", true,
       [](const ReadContext& c, const TomlNode& n, LoadProfile& o) { read_switching(c, n, o.switching.emplace()); }},
  }};
  read_fields(ctx, node, out, "struct LoadProfile", fields);
}

// --- Root -----------------------------------------------------------------------------------

void read_root(const ReadContext& ctx, const TomlNode& node, InstallationProfile& out) {
  // The top-level table, where loads and secret_refs may be left out while the other six keys are
  // required. schema_version is stored as read, with no comparison against a supported number
  // here.
  static const std::array<Field<InstallationProfile>, 8> fields{{
      {"schema_version", false,
       [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) {
         o.schema_version = detail::read_u32(c, n);
       }},
      {"site", false, [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) { read_site(c, n, o.site); }},
      {"inverter", false,
       [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) { read_inverter(c, n, o.inverter); }},
      {"loads", true,
       [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) {
         // Clearing before appending keeps the number of loads equal to the number of elements in
         // the file.
         o.loads.clear();
         // The new load is filled in place. If one of its keys is bad, the exception leaves a
         // half-read load behind, which does no harm because parse_toml() then drops the whole
         // profile.
         for (const auto& e : detail::read_sequence(c, n)) read_load(c, e, o.loads.emplace_back());
       }},
      {"planner", false,
       [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) { read_planner(c, n, o.planner); }},
      {"forecasting", false,
       [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) { read_forecasting(c, n, o.forecasting); }},
      {"features", false,
       [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) { read_features(c, n, o.features); }},
      {"secret_refs", true,
       [](const ReadContext& c, const TomlNode& n, InstallationProfile& o) {
         o.secret_refs.clear();
         // Elements are read as plain strings; whether a name matches a secret_ref used elsewhere
         // in the profile is not looked at here.
         for (const auto& e : detail::read_sequence(c, n)) o.secret_refs.insert(detail::read_string(c, e));
       }},
  }};
  read_fields(ctx, node, out, "struct InstallationProfile", fields);
}

}  // namespace

// Works in two phases: first the text becomes a tree, then the readers above walk the tree and
// fill the profile. Both kinds of failure come back as the error of the Result.
quenvor_base::Result<InstallationProfile> InstallationProfile::parse_toml(std::string_view text) {
  auto tree = detail::parse_toml_tree(text);
  // A text that is not valid TOML ends here, with the parser's own error and before any section is
  // read.
  if (!tree) return std::unexpected(std::move(tree.error()));
  InstallationProfile out;
  // The readers report a bad value by throwing, which saves a check after every field; this is the
  // place where that exception turns into an error value.
  try {
    read_root(ReadContext{}, *tree, out);
  } catch (const detail::ReadFailure& f) {
    // f.at points to a node of the tree, so the tree is declared outside the try block and is
    // still alive here. Its begin and end locate the value in text, which therefore has to be the
    // same string that was parsed.
    return quenvor_base::fail(detail::format_toml_error(text, f.at->begin, f.at->end, f.message));
  }
  // Success means that the required keys were found and had readable types. This function does not
  // itself call the endpoint or entity id checks.
  return out;
}

}  // namespace quenvor_types::installation_profile
