// Reading a whole file, telling a file that could not be opened from one that opened but could
// not be read (a directory opens on Linux and fails only at the first read).
//
// Thread-safe as far as the file system is.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quenvor_base::file {

// The step that failed and the system's error.
struct ReadError {
  enum class Step { Open, Read };
  Step step = Step::Open;
  std::error_code code;

  // Returns the system's text of `code`.
  std::string message() const { return code.message(); }
};

// Returns the whole content of the file at `path`, or the failed step with the system's error.
[[nodiscard]] std::expected<std::string, ReadError> read_all(const std::filesystem::path& path);

}  // namespace quenvor_base::file
