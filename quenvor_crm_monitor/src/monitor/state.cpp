/*
 * Defines how the monitor's runtime state looks in JSON and keeps it in a file between runs. One
 * field table per record type drives both writing and parsing. Loading does not return a failure:
 * the caller gets a LoadedState holding either the parsed record or a warning and an error text.
 * Writing does return a failure, and it passes through a temp file that is renamed over the
 * target.
 */
#include "quenvor_crm_monitor/state.hpp"

#include "quenvor_base/file.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_monitor/files.hpp"

namespace quenvor_crm_monitor::state {

namespace json = quenvor_base::json;

// The table is a function-local static, so it is built on the first call and the returned
// reference stays valid afterwards. The strings are the JSON keys; renaming one changes the format
// that existing state files are read with.
const json::RecordSpec<RuntimeState>& json_spec(json::Tag<RuntimeState>) {
  using R = RuntimeState;
  static const auto spec =
      json::record<R>("RuntimeState", {
                                          json::field<&R::site_id>("site_id"),
                                          json::field<&R::monitor_version>("monitor_version"),
                                          json::field<&R::latest_heartbeat>("latest_heartbeat"),
                                          json::field<&R::latest_telemetry>("latest_telemetry"),
                                          json::field<&R::latest_snapshot_observed_at>("latest_snapshot_observed_at"),
                                          json::field<&R::last_error>("last_error"),
                                          json::field<&R::node_available>("node_available"),
                                          json::field<&R::ha_configured>("ha_configured"),
                                          json::field<&R::ha_available>("ha_available"),
                                          json::field<&R::last_ha_check_at>("last_ha_check_at"),
                                          json::field<&R::last_heartbeat_attempted_at>("last_heartbeat_attempted_at"),
                                          json::field<&R::last_heartbeat_sent_at>("last_heartbeat_sent_at"),
                                          json::field<&R::last_telemetry_attempted_at>("last_telemetry_attempted_at"),
                                          json::field<&R::last_telemetry_sent_at>("last_telemetry_sent_at"),
                                      });
  return spec;
}

// Stores the state together with the failure counts and backoff seconds, so a restarted monitor
// can read those back as well.
const json::RecordSpec<PersistedRuntimeState>& json_spec(json::Tag<PersistedRuntimeState>) {
  using R = PersistedRuntimeState;
  static const auto spec =
      json::record<R>("PersistedRuntimeState", {
                                                   json::field<&R::state>("state"),
                                                   json::field<&R::heartbeat_failures>("heartbeat_failures"),
                                                   json::field<&R::telemetry_failures>("telemetry_failures"),
                                                   json::field<&R::heartbeat_backoff_secs>("heartbeat_backoff_secs"),
                                                   json::field<&R::telemetry_backoff_secs>("telemetry_backoff_secs"),
                                               });
  return spec;
}

LoadedState load_persisted_state(const std::filesystem::path& path) {
  LoadedState out;
  auto text = quenvor_base::file::read_all(path);
  if (!text) {
    // A file that does not exist is the normal first start: neither warning nor error is set and
    // the default record is returned. Any other read error fills both texts.
    if (text.error().code != std::errc::no_such_file_or_directory) {
      out.warning = "failed to read persisted monitor state";
      out.error = text.error().message();
    }
    return out;
  }
  // Checked before parsing, and reported with the same warning as a failed read; the error text
  // tells the two apart.
  if (!quenvor_base::text::is_valid_utf8(*text)) {
    out.warning = "failed to read persisted monitor state";
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  auto record = json::from_str<PersistedRuntimeState>(*text);
  if (!record) {
    out.warning = "failed to parse persisted monitor state";
    out.error = record.error().to_string();
    return out;
  }
  // Assigned after the whole text has parsed, so a damaged file leaves the default record in
  // place, not a half-filled one.
  out.record = std::move(*record);
  return out;
}

quenvor_base::Result<void> write_persisted_state(const std::filesystem::path& path,
                                                 const PersistedRuntimeState& record) {
  const std::string bytes = json::to_indented_string(record);
  // The directory must exist before the temp file can be created in it.
  if (auto dir = files::create_parent_dirs(path); !dir) {
    return std::unexpected(std::move(dir.error()).context("failed to prepare monitor state dir"));
  }
  auto written = files::replace_file(path, files::with_tmp_extension(path), bytes);
  if (written) return {};
  // A rename failure means the new bytes were written but did not take the place of the old file,
  // hence its own message.
  if (written.error().step == files::WriteError::Step::Rename) {
    return quenvor_base::fail("failed to promote monitor state temp file: " + written.error().message);
  }
  return quenvor_base::fail("failed to write monitor state temp file: " + written.error().message);
}

std::string to_pretty_json(const RuntimeState& s) { return json::to_indented_string(s); }

}  // namespace quenvor_crm_monitor::state
