// The offline telemetry buffer: telemetry the gateway could not take, kept oldest first in a
// JSON-lines file beside the state file, at most `max_entries` of the newest.
//
// Every change replaces the file whole (a fresh 0600 temporary file, fsynced and renamed), so
// a crash leaves the old or the new list, never a torn one. Entries are removed only by
// `write_all`/`clear`, which the sender calls after the gateway took them.
//
// Not thread-safe: one task uses the buffer, one operation at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "quenvor_base/error.hpp"
#include "quenvor_crm_monitor/model.hpp"

namespace quenvor_crm_monitor::buffer {

// One line of the file.
struct BufferedTelemetry {
  std::string timestamp;  // when it was buffered, RFC 3339 with +00:00
  model::TelemetryRequest request;
};

class TelemetryBuffer {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 1000;

  explicit TelemetryBuffer(std::filesystem::path path, std::size_t max_entries = kDefaultMaxEntries);

  const std::filesystem::path& path() const { return path_; }

  // Appends `request` with the current time, dropping the oldest beyond the cap (a WARN gives
  // their number). Returns nothing or the error; on error the file is unchanged.
  [[nodiscard]] quenvor_base::Result<void> push(model::TelemetryRequest request);

  // Returns every readable entry in file order (empty without a file). Unparsable lines are
  // skipped with a warning; reading stops at a line that is not UTF-8 text.
  [[nodiscard]] quenvor_base::Result<std::vector<BufferedTelemetry>> load_all() const;

  // Replaces the file's content with `entries`; an empty list removes the file. Returns
  // nothing or the error; on error the file is unchanged.
  [[nodiscard]] quenvor_base::Result<void> write_all(const std::vector<BufferedTelemetry>& entries) const;

  // Removes the file if it exists. Returns nothing or "failed to clear buffer: {}".
  [[nodiscard]] quenvor_base::Result<void> clear() const;

 private:
  std::filesystem::path path_;
  std::size_t max_entries_;
};

// Returns the buffer path for a state path: "{stem}-telemetry-buffer.jsonl" in its directory.
std::filesystem::path buffer_path_for(const std::filesystem::path& state_path);

const quenvor_base::json::RecordSpec<BufferedTelemetry>& json_spec(quenvor_base::json::Tag<BufferedTelemetry>);

}  // namespace quenvor_crm_monitor::buffer
