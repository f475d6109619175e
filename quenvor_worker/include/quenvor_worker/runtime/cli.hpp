// The worker's command line: `--data-dir`, `--time-zone` and `--shutdown-timeout-secs`, each
// with a QUENVOR_ environment fall-back (the command line wins, then the environment, then the
// default), plus `--help` and `--version`.
//
// Pure apart from reading the environment; thread-safe. The parser itself (CLI11) stays in the
// .cpp file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenvor_worker::runtime {

inline constexpr std::string_view kProgramName = "quenvor-worker";
inline constexpr std::string_view kVersion = "0.4.197";
inline constexpr std::string_view kDescription = "QuenVOR research worker — forward planning, simulation, and autotune";

// The options record.
struct Cli {
  // Directory that holds the shared database file (relative to the working directory).
  std::filesystem::path data_dir = "data";
  // IANA time-zone name for local days and the local-midnight triggers.
  std::string time_zone = "Europe/Prague";
  // Bound of the shutdown wait, counted from the shutdown signal.
  std::uint64_t shutdown_timeout_secs = 30;

  bool operator==(const Cli&) const = default;
};

// Why parsing ended without options: the text to print, where, and the exit status.
struct CliExit {
  int status = 0;  // 0 for --help / --version, 2 for a usage error
  bool to_stderr = false;
  std::string text;  // the parser's output (help, version or the usage message)
};

// Parses `argv` (argv[0] is the program) with the QUENVOR_DATA_DIR, QUENVOR_TIME_ZONE and
// QUENVOR_SHUTDOWN_TIMEOUT_SECS fall-backs. Returns the options, or the CliExit for help,
// version or a usage error (unknown option, missing value, a timeout that is not an unsigned
// decimal 64-bit integer, a positional argument).
[[nodiscard]] std::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// Returns the database path: data_dir / "chat.db".
std::filesystem::path database_path(const Cli& cli);

}  // namespace quenvor_worker::runtime
