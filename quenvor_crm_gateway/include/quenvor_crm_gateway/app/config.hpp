// The gateway's configuration, read once from the environment at start-up.
//
// `GatewayConfig::from_env` reads every variable (secrets optionally from a file named by the
// variable with "_FILE" appended), `resolve` trims, checks and fills the development defaults,
// collecting every problem into one `ConfigError`. A resolved configuration is a plain value,
// never changed afterwards; reading it from several threads is safe. No value is logged here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_crm_shared/util.hpp"

namespace quenvor_crm_gateway::app {

// A text whose storage is overwritten with zeros when it is released or replaced.
// Holds the deployment signing seed. Not copyable; moving leaves the source empty.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Overwrites the text with zeros and empties it.
  void wipe() noexcept;

 private:
  std::string text_;
};

// Overwrites `bytes` with zeros in a way the compiler does not drop.
void wipe_bytes(std::string& bytes) noexcept;

// The on/off reading of every switch and the base-URL form, shared with the other programs.
using quenvor_crm_shared::util::normalize_base_url;
using quenvor_crm_shared::util::parse_bool_env;

// Returns `value` without leading and trailing white space; nullopt when that is empty.
std::optional<std::string> normalize_opt(std::optional<std::string_view> value);

enum class SmtpTlsMode { Required, Wrapper, None };

struct SmtpConfig {
  std::string host;
  std::uint16_t port = 587;
  SmtpTlsMode tls_mode = SmtpTlsMode::Required;
  std::optional<std::string> username;
  std::optional<std::string> password;  // present exactly when username is
  std::string from_address;
  std::string operator_email;
  // CRM_SMTP_CA_FILE: a PEM bundle to verify the server against instead of the system roots.
  std::optional<std::string> ca_file;
};

// The refusal: one problem text per entry, in the order found.
struct ConfigError {
  std::vector<std::string> problems;
  // The refusal as printed on standard error (no line break after the last line).
  std::string to_string() const;
};

// One optional text per variable (blank means unset), before checking.
struct RawGatewayEnv {
  bool dev_mode = false;
  std::optional<std::string> session_key;  // file, plain variable, then the encryption-key name
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> public_base_url;
  std::optional<std::string> dashboard_url;
  std::optional<std::string> mattermost_webhook_url;
  std::optional<std::string> bind_addr;
  std::optional<std::string> database_url;
  std::optional<std::string> libsql_url;
  std::optional<std::string> libsql_token;
  std::optional<std::string> smtp_host;
  std::optional<std::string> smtp_port;
  std::optional<std::string> smtp_username;
  std::optional<std::string> smtp_password;
  std::optional<std::string> smtp_from_address;
  std::optional<std::string> smtp_tls_mode;
  std::optional<std::string> alert_operator_email;
  std::optional<std::string> retention_heartbeat_days;
  std::optional<std::string> retention_telemetry_days;
  std::optional<std::string> retention_aggregates_days;
  std::optional<std::string> deployment_signing_key_id;
  std::optional<SecretString> deployment_signing_seed;
  std::optional<std::string> deployment_trust_domain_id;
  // Shortens the periodic tasks' periods (seconds); only honoured in development mode.
  std::optional<std::string> task_period_secs;
  // The remote database's time-out per call, its window for a lock a lost stream may hold and
  // its bound on looking up a lost COMMIT (milliseconds); only honoured in development mode.
  std::optional<std::string> libsql_timeout_ms;
  std::optional<std::string> libsql_lock_window_ms;
  std::optional<std::string> libsql_resolve_ms;
};

// Built-in development values, reached only in development mode.
inline constexpr std::string_view kDevSessionKey = "devonly_placeholder_secret_000000";
inline constexpr std::string_view kDevGoogleClientId = "wrzal_yg";
inline constexpr std::string_view kDevGoogleClientSecret = "fake_oauthpw";
inline constexpr std::string_view kDevPublicBaseUrl = "http://127.0.0.1:10443";
inline constexpr std::string_view kDevDashboardUrl = "http://127.0.0.1:9999";
inline constexpr std::string_view kDefaultSmtpFrom = "QuenVOR CRM <crm@quenvor.invalid>";
inline constexpr std::string_view kDefaultBindAddr = "127.0.0.1:10443";
inline constexpr std::string_view kDefaultDatabaseUrl = "crm.db";
// The least call time-out of the remote database: more than the 5000 ms its statements wait for
// a lock (a restart after a kill waits that long for the dead gateway's lock).
inline constexpr std::int64_t kMinLibsqlTimeoutMs = 6000;
// Path the OAuth callback route is served at, appended to the public base URL.
inline constexpr std::string_view kGoogleCallbackPath = "/api/v1/auth/google/callback";

struct GatewayConfig {
  std::string session_key;
  std::string google_client_id;
  std::string google_client_secret;
  std::string public_base_url;
  std::string dashboard_url;
  std::string google_redirect_url;
  std::string mattermost_webhook_url;
  std::string bind_addr;
  std::string database_url;
  std::string libsql_url;
  std::string libsql_token;
  std::optional<SmtpConfig> smtp;
  std::optional<std::string> deployment_signing_key_id;
  std::optional<SecretString> deployment_signing_seed;
  std::optional<std::string> deployment_trust_domain_id;
  std::int64_t retention_heartbeat_days = 30;
  std::int64_t retention_telemetry_days = 90;
  std::int64_t retention_aggregates_days = 365;
  bool dev_mode = false;
  // Period override of the periodic tasks in seconds (development mode only; absent: 30 s / 10 s).
  std::optional<std::int64_t> task_period_secs;
  // Total time-out of a call to the remote database in ms (development mode only, for tests of
  // a server that answers too late; absent: the client's 30 s). At least
  // kMinLibsqlTimeoutMs: a call must outlast the server's wait for a lock.
  std::optional<std::int64_t> libsql_timeout_ms;
  // The remote backend's window for a lock left by a lost stream and its bound on the look-up
  // of a lost COMMIT, in ms (development mode only, so tests need not wait 15 s and 30 s;
  // absent: store::RemoteOptions' defaults).
  std::optional<std::int64_t> libsql_lock_window_ms;
  std::optional<std::int64_t> libsql_resolve_ms;

  // Reads the process environment (and the `_FILE` files) and resolves it.
  // Returns the configuration, or the refusal listing every problem.
  [[nodiscard]] static std::expected<GatewayConfig, ConfigError> from_env();
  // Checks `raw` and fills defaults; reads no environment and no file.
  [[nodiscard]] static std::expected<GatewayConfig, ConfigError> resolve(RawGatewayEnv raw);
};

// Reads the `file_var` file's trimmed content when the variable names a readable, non-blank
// file; otherwise returns normalize_opt of `plain_var`. Unreadable files are not reported.
std::optional<std::string> read_file_or_env(const char* file_var, const char* plain_var);

}  // namespace quenvor_crm_gateway::app
