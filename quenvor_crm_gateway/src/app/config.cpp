/*
 * Turns environment variables, and the files some of them name, into one checked GatewayConfig or
 * an error that lists what is wrong. Reading and judging are separate steps: from_env collects raw
 * optional texts, then resolve trims them, applies defaults and checks how settings depend on each
 * other. Text that is blank after trimming counts as unset. Development mode loosens the
 * requirements and unlocks a few extra settings. The config is built only when no problem was
 * recorded. The signing seed is held in SecretString, which overwrites its old bytes when it is
 * replaced.
 */
#include "quenvor_crm_gateway/app/config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include "quenvor_base/text.hpp"
#include "quenvor_crm_shared/deployments.hpp"
#include "text.hpp"

namespace quenvor_crm_gateway::app {

namespace {

// The variable's value; unset or not valid UTF-8 counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!quenvor_base::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> env_trimmed(const char* name) {
  auto v = env(name);
  return v ? normalize_opt(*v) : std::nullopt;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !quenvor_base::text::is_valid_utf8(content)) {
    // The bytes may be a secret, so they are overwritten before the string is given up. The test
    // of bad() catches a read that failed after the file had opened.
    wipe_bytes(content);
    return std::nullopt;
  }
  return content;
}

// Takes the secret by value, so the caller hands it over. The trimmed view points into value,
// which is why the result is built as a new string before value goes.
std::optional<SecretString> normalize_secret_opt(std::optional<SecretString> value) {
  if (!value) return std::nullopt;
  std::string_view t = quenvor_base::text::trim_unicode_space(value->view());
  if (t.empty()) return std::nullopt;
  return SecretString(std::string(t));  // `value` wipes its own copy when it goes
}

// Reads the seed from its file only. An unset path, an unreadable file and a blank file all give
// the same empty result without an error here; resolve reports the gap if the key id or the trust
// domain is set.
std::optional<SecretString> read_secret_file() {
  auto path = env_trimmed("CRM_DEPLOYMENT_SIGNING_SEED_FILE");
  if (!path) return std::nullopt;
  auto content = read_file(*path);
  if (!content) return std::nullopt;
  return normalize_secret_opt(SecretString(std::move(*content)));
}

// Used only in the error text; the parser in resolve takes more spellings, such as smtps and
// plaintext.
std::string_view tls_mode_text_list() { return "required|starttls|wrapper|implicit|none"; }

}  // namespace

// The old text is wiped before the move, which may free its buffer. The source is wiped afterwards
// because a short string can live inside the object itself, and moving it can leave its bytes
// behind. The self-check keeps an assignment to itself from erasing the secret.
SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

// The volatile pointer stops the compiler from dropping writes to memory that is not read again.
// The loop runs to capacity and not to size, because a moved-from string can report size 0 while
// old bytes still sit in its buffer.
void wipe_bytes(std::string& bytes) noexcept {
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.capacity(); ++i) p[i] = 0;
  bytes.clear();
}

void SecretString::wipe() noexcept { wipe_bytes(text_); }

// Trims Unicode white space and folds absent and blank into one case: " 587 " becomes "587", and a
// text of spaces alone becomes nullopt.
std::optional<std::string> normalize_opt(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view t = quenvor_base::text::trim_unicode_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The file wins if it yields text; an unset path, a failed read or a blank file falls through to
// the plain variable without a message.
std::optional<std::string> read_file_or_env(const char* file_var, const char* plain_var) {
  if (auto path = env_trimmed(file_var)) {
    if (auto content = read_file(*path)) {
      if (auto v = normalize_opt(*content)) return v;
    }
  }
  return env_trimmed(plain_var);
}

std::string ConfigError::to_string() const {
  std::string out = "CRM gateway refusing to start: required production configuration is missing or invalid.\n";
  for (const auto& p : problems) out += "  - " + p + "\n";
  out += "Set these via systemd credentials/env, or set QUENVOR_CRM_DEV_MODE=1 for local development.";
  return out;
}

// Only collects: numbers and modes stay text here, and resolve parses and checks them. The
// development flag is read first because it decides further down where the seed may come from.
std::expected<GatewayConfig, ConfigError> GatewayConfig::from_env() {
  RawGatewayEnv raw;
  raw.dev_mode = parse_bool_env(env("QUENVOR_CRM_DEV_MODE").value_or(""));
  raw.session_key = read_file_or_env("CRM_SESSION_KEY_FILE", "CRM_SESSION_KEY");
  if (!raw.session_key) raw.session_key = env_trimmed("QUENVOR_CRM_ENCRYPTION_KEY");
  raw.google_client_id = env_trimmed("GOOGLE_CLIENT_ID");
  raw.google_client_secret = read_file_or_env("GOOGLE_CLIENT_SECRET_FILE", "GOOGLE_CLIENT_SECRET");
  raw.public_base_url = env_trimmed("CRM_PUBLIC_BASE_URL");
  raw.dashboard_url = env_trimmed("CRM_DASHBOARD_URL");
  raw.mattermost_webhook_url = read_file_or_env("MATTERMOST_WEBHOOK_FILE", "MATTERMOST_WEBHOOK");
  raw.bind_addr = env_trimmed("CRM_BIND_ADDR");
  raw.database_url = env_trimmed("CRM_DATABASE_URL");
  raw.libsql_url = env_trimmed("LIBSQL_URL");
  raw.libsql_token = read_file_or_env("LIBSQL_TOKEN_FILE", "LIBSQL_TOKEN");
  raw.smtp_host = env_trimmed("CRM_SMTP_HOST");
  raw.smtp_port = env_trimmed("CRM_SMTP_PORT");
  raw.smtp_username = read_file_or_env("CRM_SMTP_USERNAME_FILE", "CRM_SMTP_USERNAME");
  raw.smtp_password = read_file_or_env("CRM_SMTP_PASSWORD_FILE", "CRM_SMTP_PASSWORD");
  raw.smtp_from_address = env_trimmed("CRM_SMTP_FROM_ADDRESS");
  raw.smtp_tls_mode = env_trimmed("CRM_SMTP_TLS_MODE");
  raw.alert_operator_email = env_trimmed("CRM_ALERT_OPERATOR_EMAIL");
  raw.retention_heartbeat_days = env_trimmed("CRM_RETENTION_HEARTBEAT_DAYS");
  raw.retention_telemetry_days = env_trimmed("CRM_RETENTION_TELEMETRY_DAYS");
  raw.retention_aggregates_days = env_trimmed("CRM_RETENTION_AGGREGATES_DAYS");
  raw.deployment_signing_key_id = env_trimmed("CRM_DEPLOYMENT_SIGNING_KEY_ID");
  raw.deployment_signing_seed = read_secret_file();
  // Outside development mode the seed never comes from the plain variable.
  if (!raw.deployment_signing_seed && raw.dev_mode) {
    if (auto plain = env("CRM_DEPLOYMENT_SIGNING_SEED")) {
      raw.deployment_signing_seed = normalize_secret_opt(SecretString(std::move(*plain)));
    }
  }
  raw.deployment_trust_domain_id = env_trimmed("CRM_DEPLOYMENT_TRUST_DOMAIN_ID");
  raw.task_period_secs = env_trimmed("QUENVOR_CRM_TASK_PERIOD_SECS");
  raw.libsql_timeout_ms = env_trimmed("QUENVOR_CRM_LIBSQL_TIMEOUT_MS");
  raw.libsql_lock_window_ms = env_trimmed("QUENVOR_CRM_LIBSQL_LOCK_WINDOW_MS");
  raw.libsql_resolve_ms = env_trimmed("QUENVOR_CRM_LIBSQL_RESOLVE_MS");
  return resolve(std::move(raw));
}

// The TLS mode and the port are settled first, and a bad value there returns at once with that
// single problem. The later checks add to one list, so an operator sees all of their findings in
// one start attempt.
std::expected<GatewayConfig, ConfigError> GatewayConfig::resolve(RawGatewayEnv raw) {
  // Values from from_env are trimmed already and pass through unchanged; the step gives a
  // RawGatewayEnv filled in any other way the same rules.
  auto norm = [](std::optional<std::string>& v) { v = v ? normalize_opt(*v) : std::nullopt; };
  for (auto* v : {&raw.session_key,
                  &raw.google_client_id,
                  &raw.google_client_secret,
                  &raw.public_base_url,
                  &raw.dashboard_url,
                  &raw.mattermost_webhook_url,
                  &raw.bind_addr,
                  &raw.database_url,
                  &raw.libsql_url,
                  &raw.libsql_token,
                  &raw.smtp_host,
                  &raw.smtp_port,
                  &raw.smtp_username,
                  &raw.smtp_password,
                  &raw.smtp_from_address,
                  &raw.smtp_tls_mode,
                  &raw.alert_operator_email,
                  &raw.retention_heartbeat_days,
                  &raw.retention_telemetry_days,
                  &raw.retention_aggregates_days,
                  &raw.deployment_signing_key_id,
                  &raw.deployment_trust_domain_id,
                  &raw.task_period_secs,
                  &raw.libsql_timeout_ms,
                  &raw.libsql_lock_window_ms,
                  &raw.libsql_resolve_ms}) {
    norm(*v);
  }
  raw.deployment_signing_seed = normalize_secret_opt(std::move(raw.deployment_signing_seed));
  const std::string from_address = raw.smtp_from_address.value_or(std::string(kDefaultSmtpFrom));

  // These settings count as a wish to send mail, which needs a host: with CRM_SMTP_PORT alone, the
  // check below reports CRM_SMTP_HOST. The sender address counts only when it differs from the
  // default.
  const bool email_in_use = raw.smtp_host || raw.smtp_port || raw.smtp_username || raw.smtp_password ||
                            raw.smtp_tls_mode || from_address != kDefaultSmtpFrom || raw.alert_operator_email;

  SmtpTlsMode mode = SmtpTlsMode::Required;
  if (raw.smtp_tls_mode) {
    std::string word = quenvor_base::text::ascii_lower(*raw.smtp_tls_mode);
    if (word == "required" || word == "starttls") {
      mode = SmtpTlsMode::Required;
    } else if (word == "wrapper" || word == "implicit" || word == "implicit_tls" || word == "smtps") {
      mode = SmtpTlsMode::Wrapper;
    } else if (word == "none" || word == "plain" || word == "plaintext") {
      mode = SmtpTlsMode::None;
    } else {
      return std::unexpected(ConfigError{
          {"CRM_SMTP_TLS_MODE must be one of " + std::string(tls_mode_text_list()) + " (got " + word + ")"}});
    }
  }
  std::uint16_t port = mode == SmtpTlsMode::Required ? 587 : mode == SmtpTlsMode::Wrapper ? 465 : 25;
  if (raw.smtp_port) {
    auto p = detail::parse_i64(*raw.smtp_port);
    // The upper limit protects the cast to 16 bits, where 65536 would become 0. Testing the first
    // character also refuses "-0"; front() is valid because normalized text is not empty.
    if (!p || raw.smtp_port->front() == '-' || *p > 65535) {
      return std::unexpected(ConfigError{{"CRM_SMTP_PORT must be a valid TCP port (got " + *raw.smtp_port + ")"}});
    }
    port = static_cast<std::uint16_t>(*p);
  }

  std::vector<std::string> problems;
  // All three settings or none. Outside development mode a seed given only in the plain variable
  // was not read, so with the key id and the trust domain set the count is 2 and start-up is
  // refused.
  const int signing_present = (raw.deployment_signing_key_id ? 1 : 0) + (raw.deployment_signing_seed ? 1 : 0) +
                              (raw.deployment_trust_domain_id ? 1 : 0);
  if (signing_present != 0 && signing_present != 3) {
    problems.emplace_back(
        "CRM_DEPLOYMENT_SIGNING_KEY_ID, CRM_DEPLOYMENT_SIGNING_SEED(_FILE), and CRM_DEPLOYMENT_TRUST_DOMAIN_ID "
        "must be configured together");
  }
  // Every signed intent carries this id, and an intent with any other form is refused: one bad
  // value would otherwise fail each deployment, long after start-up.
  const auto& trust_domain = raw.deployment_trust_domain_id;
  if (trust_domain && !quenvor_crm_shared::deployments::canonical_uuid(*trust_domain)) {
    problems.push_back("CRM_DEPLOYMENT_TRUST_DOMAIN_ID must be a canonical UUIDv7, lower-case and hyphenated (got " +
                       *trust_domain + ")");
  }

  if (!raw.dev_mode) {
    if (!raw.session_key) {
      problems.emplace_back(
          "session/encryption key (CRM_SESSION_KEY_FILE, CRM_SESSION_KEY, or QUENVOR_CRM_ENCRYPTION_KEY)");
    } else if (*raw.session_key == kDevSessionKey) {
      problems.emplace_back("session/encryption key is the insecure development default; provide a real secret");
    } else if (raw.session_key->size() < 32) {
      problems.emplace_back("session/encryption key must be at least 32 bytes");
    }
    if (!raw.google_client_id) problems.emplace_back("GOOGLE_CLIENT_ID");
    if (!raw.google_client_secret) problems.emplace_back("GOOGLE_CLIENT_SECRET (or GOOGLE_CLIENT_SECRET_FILE)");
    if (!raw.public_base_url) problems.emplace_back("CRM_PUBLIC_BASE_URL");
    if (!raw.dashboard_url) problems.emplace_back("CRM_DASHBOARD_URL");
  }

  std::optional<SmtpConfig> smtp;
  if (!raw.smtp_host) {
    if (email_in_use) problems.emplace_back("CRM_SMTP_HOST");
  } else {
    if (!raw.alert_operator_email) {
      problems.emplace_back("CRM_ALERT_OPERATOR_EMAIL is required when CRM_SMTP_HOST is configured");
    }
    if (raw.smtp_username.has_value() != raw.smtp_password.has_value()) {
      problems.emplace_back("CRM_SMTP_USERNAME and CRM_SMTP_PASSWORD must either both be set or both be omitted");
    }
    // Built even when a check above has failed, with an empty operator address if need be; the
    // recorded problem then keeps it from being returned. The CA file is read from the environment
    // here and does not pass through raw.
    smtp = SmtpConfig{*raw.smtp_host,
                      port,
                      mode,
                      raw.smtp_username,
                      raw.smtp_password,
                      from_address,
                      raw.alert_operator_email.value_or(""),
                      env_trimmed("CRM_SMTP_CA_FILE")};
  }

  // Unset or unparsable text takes the fallback, while a number below 1 is a problem: for the
  // heartbeat "abc" gives 30, but "0" stops the start. The bad number is still returned, yet no
  // config is built from it.
  auto retention = [&](const std::optional<std::string>& text, std::int64_t fallback, const char* name) {
    if (!text) return fallback;
    auto v = detail::parse_i64(*text);
    if (!v) return fallback;
    if (*v < 1) problems.push_back(std::string(name) + " must be positive (got " + std::to_string(*v) + ")");
    return *v;
  };
  const auto heartbeat_days = retention(raw.retention_heartbeat_days, 30, "CRM_RETENTION_HEARTBEAT_DAYS");
  const auto telemetry_days = retention(raw.retention_telemetry_days, 90, "CRM_RETENTION_TELEMETRY_DAYS");
  const auto aggregates_days = retention(raw.retention_aggregates_days, 365, "CRM_RETENTION_AGGREGATES_DAYS");

  // The remote database's development settings, in ms: refused rather than ignored when wrong.
  auto millis = [&](const std::optional<std::string>& text, const char* name, std::int64_t least,
                    const char* why) -> std::optional<std::int64_t> {
    // Outside development mode the text is not even parsed, so a malformed value stops nothing
    // there.
    if (!raw.dev_mode || !text) return std::nullopt;
    auto v = detail::parse_i64(*text);
    if (!v || *v < least) {
      problems.push_back(std::string(name) + " must be a whole number of milliseconds, at least " +
                         std::to_string(least) + why + " (got " + *text + ")");
      return std::nullopt;
    }
    return *v;
  };
  const auto libsql_timeout = millis(raw.libsql_timeout_ms, "QUENVOR_CRM_LIBSQL_TIMEOUT_MS", kMinLibsqlTimeoutMs,
                                     ", more than the 5000 ms the server waits for a lock");
  const auto libsql_lock_window = millis(raw.libsql_lock_window_ms, "QUENVOR_CRM_LIBSQL_LOCK_WINDOW_MS", 1, "");
  const auto libsql_resolve = millis(raw.libsql_resolve_ms, "QUENVOR_CRM_LIBSQL_RESOLVE_MS", 1, "");

  // Past this point production has its session key, Google credentials and both URLs, so the
  // development fallbacks for them below take effect only in development mode.
  if (!problems.empty()) return std::unexpected(ConfigError{std::move(problems)});

  GatewayConfig c;
  c.session_key = raw.session_key.value_or(std::string(kDevSessionKey));
  c.google_client_id = raw.google_client_id.value_or(std::string(kDevGoogleClientId));
  c.google_client_secret = raw.google_client_secret.value_or(std::string(kDevGoogleClientSecret));
  c.public_base_url = raw.public_base_url.value_or(std::string(kDevPublicBaseUrl));
  // The callback route lives below "/api/v1"; a base URL that already names that prefix keeps
  // working as it did.
  std::string base = normalize_base_url(c.public_base_url);
  c.google_redirect_url =
      base.ends_with("/api/v1") ? base + "/auth/google/callback" : base + std::string(kGoogleCallbackPath);
  c.dashboard_url = normalize_base_url(raw.dashboard_url.value_or(std::string(kDevDashboardUrl)));
  c.mattermost_webhook_url = raw.mattermost_webhook_url.value_or("");
  c.bind_addr = raw.bind_addr.value_or(std::string(kDefaultBindAddr));
  c.database_url = raw.database_url.value_or(std::string(kDefaultDatabaseUrl));
  c.libsql_url = raw.libsql_url.value_or("");
  c.libsql_token = raw.libsql_token.value_or("");
  c.smtp = std::move(smtp);
  c.deployment_signing_key_id = raw.deployment_signing_key_id;
  // Moved, so the config takes over the seed and makes no second copy of it.
  c.deployment_signing_seed = std::move(raw.deployment_signing_seed);
  c.deployment_trust_domain_id = raw.deployment_trust_domain_id;
  c.retention_heartbeat_days = heartbeat_days;
  c.retention_telemetry_days = telemetry_days;
  c.retention_aggregates_days = aggregates_days;
  c.dev_mode = raw.dev_mode;
  // Unlike the libsql settings, a bad period is not an error: "0" or unparsable text leaves the
  // value GatewayConfig starts with.
  if (raw.dev_mode && raw.task_period_secs) {
    auto v = detail::parse_i64(*raw.task_period_secs);
    if (v && *v >= 1) c.task_period_secs = *v;
  }
  c.libsql_timeout_ms = libsql_timeout;
  c.libsql_lock_window_ms = libsql_lock_window;
  c.libsql_resolve_ms = libsql_resolve;
  return c;
}

}  // namespace quenvor_crm_gateway::app
