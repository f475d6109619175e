// How the agent writes its credential, state and buffer files: whole, never in place.
//
// A file is replaced by writing a fresh temporary file beside it (created exclusively with
// permission bits 0600, never through a symbolic link), forcing it to the storage device and
// renaming it onto the final name, so a crash at any moment leaves either the old or the new
// content. Functions are thread-safe as far as the file system is; two writers of one path
// must not run at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"

namespace quenvor_crm_monitor::files {

// The step of `replace_file` that failed, and the system's text.
struct WriteError {
  enum class Step { Open, Write, Flush, Rename };
  Step step = Step::Open;
  std::string message;
};

// Replaces `path` with `bytes` through the temporary file `temp` (a leftover `temp` is removed
// first). Returns nothing, or the failed step; on failure `path` is untouched and `temp` removed.
[[nodiscard]] std::expected<void, WriteError> replace_file(const std::filesystem::path& path,
                                                           const std::filesystem::path& temp, std::string_view bytes);

// Creates the parent directory of `path` and its ancestors when `path` has one. Returns
// nothing, or the directory's name in error and the system's text.
[[nodiscard]] quenvor_base::Result<void> create_parent_dirs(const std::filesystem::path& path);

// Returns `path` with its last extension replaced by "tmp" ("state.json" -> "state.tmp").
std::filesystem::path with_tmp_extension(const std::filesystem::path& path);

}  // namespace quenvor_crm_monitor::files
