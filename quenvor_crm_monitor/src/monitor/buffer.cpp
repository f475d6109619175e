/*
 * Keeps telemetry that waits for delivery in a file of JSON lines, oldest first, next to the state
 * file. The file is the only store: push() loads all entries, appends one, drops the oldest above
 * the cap and writes the whole list back. Rewrites go through a temporary file, and an empty list
 * is stored as no file at all. Nothing here locks, so calls on the same path must not overlap.
 */
#include "quenvor_crm_monitor/buffer.hpp"

#include <unistd.h>

#include <cerrno>

#include "quenvor_base/file.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_monitor/files.hpp"

namespace quenvor_crm_monitor::buffer {

namespace json = quenvor_base::json;
namespace log = quenvor_base::log;

namespace {

constexpr std::string_view kTarget = "quenvor_crm_monitor::buffer";

}  // namespace

const json::RecordSpec<BufferedTelemetry>& json_spec(json::Tag<BufferedTelemetry>) {
  using R = BufferedTelemetry;
  // Built once and returned by reference. The two keys are the stored format, so changing them
  // affects lines already on disk.
  static const auto spec = json::record<R>("BufferedTelemetry", {
                                                                    json::field<&R::timestamp>("timestamp"),
                                                                    json::field<&R::request>("request"),
                                                                });
  return spec;
}

// Derives the buffer's name from the state file: "data/agent.json" gives
// "data/agent-telemetry-buffer.jsonl". A path without a usable file name, such as "data/", gives
// "data/monitor-telemetry-buffer.jsonl".
std::filesystem::path buffer_path_for(const std::filesystem::path& state_path) {
  std::string stem = state_path.has_filename() && state_path.filename() != ".." && state_path.filename() != "."
                         ? state_path.stem().string()
                         : std::string("monitor");
  if (stem.empty()) stem = "monitor";
  const auto name = stem + "-telemetry-buffer.jsonl";
  return state_path.has_parent_path() ? state_path.parent_path() / name : std::filesystem::path(name);
}

TelemetryBuffer::TelemetryBuffer(std::filesystem::path path, std::size_t max_entries)
    : path_(std::move(path)), max_entries_(max_entries) {}

// Costs a read and a rewrite of the whole file per entry, which the cap bounds. On an error the
// new entry is not stored.
quenvor_base::Result<void> TelemetryBuffer::push(model::TelemetryRequest request) {
  BufferedTelemetry entry{model::now_rfc3339(), std::move(request)};
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return quenvor_base::fail("failed to create buffer directory: " + ec.message());
  }
  auto entries = load_all();
  // Going on with an empty list here would overwrite a backlog that could not be read.
  if (!entries) return std::unexpected(entries.error());
  entries->push_back(std::move(entry));
  // The comparison comes first because the sizes are unsigned and would wrap below the cap. With a
  // cap of 3 and 4 entries, one is dropped from the front, the oldest.
  const std::size_t dropped = entries->size() > max_entries_ ? entries->size() - max_entries_ : 0;
  entries->erase(entries->begin(), entries->begin() + static_cast<std::ptrdiff_t>(dropped));
  auto written = write_all(*entries);
  // Readings dropped at the cap are gone for good once the file is rewritten: say how many.
  if (written && dropped > 0) {
    log::warn(kTarget, "telemetry buffer full, dropped the oldest readings",
              {log::field("dropped", dropped), log::field("max_entries", max_entries_)});
  }
  return written;
}

// Returns the entries in file order. A missing file is an empty buffer, not an error.
quenvor_base::Result<std::vector<BufferedTelemetry>> TelemetryBuffer::load_all() const {
  std::vector<BufferedTelemetry> out;
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec) || ec) return out;
  auto text = quenvor_base::file::read_all(path_);
  if (!text) return quenvor_base::fail("failed to open buffer: " + text.error().message());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline `nl` is npos and substr takes the remainder, so an unterminated last line
    // is still read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Bytes that are not UTF-8 end the read with the entries found so far, while a line of bad
    // JSON costs only itself.
    if (!quenvor_base::text::is_valid_utf8(line)) break;
    if (quenvor_base::text::trim_ascii_space(line).empty()) continue;
    auto entry = json::from_str<BufferedTelemetry>(line);
    if (!entry) {
      log::warn(kTarget, "failed to parse buffered telemetry line, skipping",
                {log::field("line", line), log::field("error", entry.error().to_string())});
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

// Replaces the file's whole content with `entries`; an empty list removes the file instead.
quenvor_base::Result<void> TelemetryBuffer::write_all(const std::vector<BufferedTelemetry>& entries) const {
  if (entries.empty()) return clear();
  std::string bytes;
  for (const auto& e : entries) {
    bytes += json::to_string(e);
    bytes.push_back('\n');
  }
  // The new content reaches `path_` only by the final rename, so a failure in an earlier step
  // leaves the previous buffer in place.
  auto written = files::replace_file(path_, files::with_tmp_extension(path_), bytes);
  if (written) return {};
  using Step = files::WriteError::Step;
  switch (written.error().step) {
    case Step::Open: return quenvor_base::fail("failed to create temp buffer: " + written.error().message);
    case Step::Write: return quenvor_base::fail("failed to write buffer entry: " + written.error().message);
    case Step::Flush: return quenvor_base::fail("failed to flush buffer: " + written.error().message);
    case Step::Rename: break;
  }
  return quenvor_base::fail("failed to rename temp buffer: " + written.error().message);
}

// A file that is already gone counts as cleared, so repeated calls succeed.
quenvor_base::Result<void> TelemetryBuffer::clear() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return quenvor_base::fail("failed to clear buffer: " + std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

}  // namespace quenvor_crm_monitor::buffer
