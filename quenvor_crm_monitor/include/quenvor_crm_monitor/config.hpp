// The agent's settings: command line, environment and TOML file, resolved into one checked
// `MonitorConfig` (options win over the environment, the environment over the file, the file
// over stored enrollment credentials, those over defaults).
//
// All functions are pure functions of their arguments except where they read files named by
// the settings; results are plain values, read-only after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"

namespace quenvor_crm_monitor::config {

// The parsed command line; every member absent unless its option was given.
struct CliConfig {
  std::optional<std::string> gateway_url;
  std::optional<std::int64_t> site_id;
  std::optional<std::string> monitor_api_key;
  std::optional<std::string> monitor_api_key_file;
  std::optional<std::string> enrollment_claim_code;
  std::optional<std::string> enrollment_claim_code_file;
  std::optional<std::string> enrollment_credentials_file;
  std::optional<std::string> node_url;
  std::optional<std::uint64_t> heartbeat_interval_secs;
  std::optional<bool> run_once;
  std::optional<std::string> config_path;
  std::optional<std::string> ha_url;
  std::optional<std::string> ha_token;
  std::optional<std::string> state_path;
  std::optional<std::string> health_listen_addr;
  std::optional<bool> health_enabled;
};

// What the command line asks instead of a run: help (status 0) or a usage error (status 2).
struct CliExit {
  int status = 2;
  std::string text;
  bool to_stderr = true;
};

// Parses the agent's long options. Returns the options, or the exit to take.
[[nodiscard]] std::expected<CliConfig, CliExit> parse_cli(int argc, const char* const* argv);

// The TOML file's keys; every member absent unless its key is present.
struct FileMonitorConfig {
  std::optional<std::string> gateway_url;
  std::optional<std::int64_t> site_id;
  std::optional<std::string> monitor_api_key;
  std::optional<std::string> api_key;
  std::optional<std::string> monitor_api_key_file;
  std::optional<std::string> api_key_file;
  std::optional<std::string> node_url;
  std::optional<std::uint64_t> heartbeat_interval_secs;
  std::optional<bool> run_once;
  std::optional<std::string> ha_url;
  std::optional<std::string> ha_token;
  std::optional<std::string> state_path;
  std::optional<bool> health_enabled;
  std::optional<std::string> monitor_health_listen_addr;
};

inline constexpr std::string_view kDefaultConfigPath = "/etc/quenvor/monitor.toml";
inline constexpr std::string_view kDefaultCredentialsPath = "/var/lib/quenvor-crm-monitor/enrollment.json";
inline constexpr std::string_view kDefaultStatePath = "/var/lib/quenvor-crm-monitor/state.json";
inline constexpr std::string_view kDefaultNodeUrl = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultHealthAddr = "127.0.0.1:8081";

// Reads the TOML file at `path`. Returns none for a missing, empty or blank file, the record,
// or "could not read monitor config file {}: {}" / "could not parse monitor config file {}: {}".
[[nodiscard]] quenvor_base::Result<std::optional<FileMonitorConfig>> load_config_file(const std::string& path);

// Environment names to values; a later entry of the same name replaces an earlier one.
using Environment = std::map<std::string, std::string, std::less<>>;
// Returns the process environment (entries without '=' skipped).
Environment process_environment();

// What enrollment needs before the configuration is resolved.
struct EnrollmentBootstrap {
  std::string gateway_url;  // as configured; empty when none
  std::string credentials_path;
  std::optional<std::string> claim_code;  // trimmed, never empty
};

struct HomeAssistantConfig {
  std::string base_url;  // ends in "/api"
  std::string token;     // trimmed, never empty
};

// The resolved configuration.
struct MonitorConfig {
  std::string gateway_api_base;  // ends in "/api/v1"
  std::string heartbeat_url;
  std::string telemetry_url;
  std::string deployment_claim_url;
  std::string deployments_url;
  std::string api_key;
  std::string node_url;
  std::string node_credential;
  std::string state_path;
  std::optional<HomeAssistantConfig> home_assistant;
  std::optional<std::string> health_listen_addr;
  std::chrono::seconds heartbeat_interval{30};
  std::int64_t site_id = 0;
  bool run_once = false;
};

// Returns the bootstrap values. The gateway URL comes from the option, the environment or,
// failing both, the TOML file (unreadable files give none here; the full resolution reports
// them). An unreadable claim code file gives no claim code.
EnrollmentBootstrap bootstrap_params(const CliConfig& cli, const Environment& env,
                                     std::string_view default_config_path = kDefaultConfigPath);

// Resolves and checks every setting. Returns the configuration or the first error sentence.
[[nodiscard]] quenvor_base::Result<MonitorConfig> from_iterator_with_enrollment(
    const CliConfig& cli, const Environment& env, std::optional<std::int64_t> enrolled_site_id,
    std::optional<std::string> enrolled_api_key, std::string_view default_config_path = kDefaultConfigPath);

// Checks a gateway URL (trailing slashes already removed): absolute, and https or plain http
// to a literal loopback host. Returns nothing or the configuration's error sentence.
[[nodiscard]] quenvor_base::Result<void> check_gateway_url(std::string_view url);

// Returns the URL without trailing slashes and with "/api/v1" appended unless present.
std::string gateway_api_base(std::string_view url);

// Reads and checks the local node credential file. Returns the credential or the error.
[[nodiscard]] quenvor_base::Result<std::string> resolve_node_credential(const std::string& path);

// Returns true for "1", "true", "yes", "on", false for "0", "false", "no", "off" (trimmed,
// any ASCII case), none otherwise.
std::optional<bool> parse_bool_word(std::string_view text);

}  // namespace quenvor_crm_monitor::config
