/*
 * Turns the command line and environment into a Cli, or into a CliExit holding the exit status,
 * the text to print and the stream it belongs on. Options start from the defaults in Cli, and
 * CLI11 overlays the environment and then the flags. The timeout travels as text through parse_u64
 * twice: once in the validator that can reject it, and once more for the final number. Nothing is
 * printed here; the caller acts on the CliExit.
 */
#include "quenvor_worker/runtime/cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <optional>
#include <sstream>

namespace quenvor_worker::runtime {

namespace {

constexpr const char* kDataDirHelp = "Path to the data directory (containing the shared SQLite DB)";
constexpr const char* kTimeZoneHelp =
    "IANA time zone used for nightly midnight triggers and local-day calculations. Must match the main "
    "service's `control.time_zone`; otherwise nightly plans fire on a different day boundary than the engine "
    "assumes";
constexpr const char* kShutdownHelp =
    "Maximum time (in seconds) to wait for in-flight work to complete during graceful shutdown before "
    "forcefully terminating";

// CLI11's own integer reading takes signs, hex and octal; only plain decimal digits are meant.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits, such as 18446744073709551616, passes the digit test but sets ec to
  // result_out_of_range, so it is refused instead of wrapped.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True when the command line does not give `option`, so its value, if any, comes from the
// environment.
bool absent_from_command_line(int argc, const char* const* argv, std::string_view option) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // After a bare "--" everything is positional, so a later match would not be the option.
    if (arg == "--") break;
    // Both spellings count: "--opt 5" matches whole and "--opt=5" matches through the '=' right
    // after the name. A longer name such as "--opt-x" has '-' there and is passed over.
    if (arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  Cli cli;
  // A bad value read from the environment names the variable: the operator never typed the flag.
  const std::string timeout_source =
      absent_from_command_line(argc, argv, "--shutdown-timeout-secs") ? " (from QUENVOR_SHUTDOWN_TIMEOUT_SECS)" : "";
  std::string data_dir = cli.data_dir.string();
  // Kept as text so that parse_u64 decides what is a number, not CLI11's integer conversion.
  std::string timeout_text = std::to_string(cli.shutdown_timeout_secs);

  CLI::App app{std::string(kDescription), std::string(kProgramName)};
  app.set_help_flag("--help", "Print help");
  app.set_version_flag("--version", fmt::format("{} {}", kProgramName, kVersion), "Print version");
  app.add_option("--data-dir", data_dir, kDataDirHelp)
      ->type_name("DATA_DIR")
      ->envname("QUENVOR_DATA_DIR")
      ->capture_default_str();
  app.add_option("--time-zone", cli.time_zone, kTimeZoneHelp)
      ->type_name("TIME_ZONE")
      ->envname("QUENVOR_TIME_ZONE")
      ->capture_default_str();
  app.add_option("--shutdown-timeout-secs", timeout_text, kShutdownHelp)
      ->type_name("SHUTDOWN_TIMEOUT_SECS")
      ->envname("QUENVOR_SHUTDOWN_TIMEOUT_SECS")
      ->capture_default_str()
      ->check(CLI::Validator(
          [&timeout_source](std::string& value) -> std::string {
            // An empty string tells CLI11 the value is accepted; other text becomes the error
            // message. The lambda holds timeout_source by reference, so that string has to outlive
            // app.
            return parse_u64(value) ? std::string()
                                    : fmt::format("invalid unsigned integer: {}{}", value, timeout_source);
          },
          "UINT64"));

  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as ParseError, with code 0, and exit() writes their
    // text to out.
    const int code = app.exit(e, out, err);
    CliExit exit;
    if (code == 0) {
      exit.status = 0;
      exit.text = out.str();
    } else {
      // CLI11 numbers its usage errors (105, 106, 109, ...); the program's contract is 2.
      exit.status = 2;
      exit.to_stderr = true;
      exit.text = err.str() + out.str();
    }
    return std::unexpected(std::move(exit));
  }
  cli.data_dir = data_dir;
  // The dereference holds because the text is either the default written by to_string or a value
  // the validator has accepted.
  cli.shutdown_timeout_secs = *parse_u64(timeout_text);
  return cli;
}

std::filesystem::path database_path(const Cli& cli) { return cli.data_dir / "chat.db"; }

}  // namespace quenvor_worker::runtime
