/*
 * Merges the command line, the process environment and an optional TOML file into one validated
 * MonitorConfig. parse_cli and process_environment collect raw input, and
 * from_iterator_with_enrollment then settles one setting after another, in general preferring
 * command line, then environment, then file, then an enrolled or default value. bootstrap_params
 * reads the same inputs by itself for enrollment, whose results come back into the merge as the
 * lowest-ranked site id and API key. Bad input comes back as an error value, and the merge stops
 * at the first one. Where an optional is returned, empty means "not given here" and lets the next
 * source speak.
 */
#include "quenvor_crm_monitor/config.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>
#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <fstream>
#include <sstream>

#include "quenvor_base/file.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_monitor/files.hpp"

// POSIX global: an array of "NAME=value" strings ended by a null pointer, walked by
// process_environment.
extern char** environ;

namespace quenvor_crm_monitor::config {

namespace {

// enrollment::redeem recognises this refusal by its opening words "GATEWAY_URL must use HTTPS", so
// rewording the start would change which URLs it refuses.
constexpr std::string_view kHttpsMessage =
    "GATEWAY_URL must use HTTPS unless its host is literal loopback (localhost, 127.0.0.0/8, or ::1)";

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7f.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decimal text with an optional sign ('-' only when `allow_minus`), digits only.
template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  // std::from_chars rejects a leading '+', so the sign is taken off here. With allow_minus false a
  // '-' stays in the text and fails the digit check below.
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The minus goes back on before conversion instead of negating afterwards, because the lowest
  // int64, -9223372036854775808, has no positive counterpart to negate.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for T sets ec and gives nothing, never a wrapped or clamped value.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Returns a pointer into env, valid only while that entry lives. A variable set to an empty string
// is still found, so callers see it as given and do not fall through to lower-ranked sources
// unless they test for blank themselves.
const std::string* env_get(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// U+0000..U+001F, U+007F..U+009F in valid UTF-8 text.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8, U+0080 to U+009F are the byte 0xc2 followed by 0x80 to 0x9f. So c2 85 (U+0085) is
    // caught, while c2 a0 (no-break space) passes.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// The API key in a file: nothing for no path, a blank path or blank content.
quenvor_base::Result<std::optional<std::string>> resolve_secret_path(const std::string* path) {
  // An empty optional is a success here: it tells the caller to try its next key source. A path
  // that was named but cannot be read is an error instead.
  if (!path || quenvor_base::text::trim_unicode_space(*path).empty()) return std::nullopt;
  auto text = quenvor_base::file::read_all(*path);
  if (!text || !quenvor_base::text::is_valid_utf8(*text)) {
    const std::string reason = text ? "stream did not contain valid UTF-8" : text.error().message();
    return quenvor_base::fail(reason + ": failed to read monitor API key from " + *path);
  }
  auto key = quenvor_base::text::trim_unicode_space(*text);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// Turns an unrecognised word, including an empty one, into an error, so a mistyped environment
// flag stops startup configuration instead of counting as false.
quenvor_base::Result<bool> bool_word(const std::string& value) {
  if (auto b = parse_bool_word(value)) return *b;
  return quenvor_base::fail(value + " must be one of true/false, 1/0, yes/no, on/off");
}

// Reads a top-level key of the expected TOML type; a wrong type is an error.
template <class T>
quenvor_base::Result<std::optional<T>> toml_key(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  // An absent key is a success holding nothing, which keeps it apart from a key of the wrong type.
  if (!node) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    // value_exact does no conversion: a bare 5 is refused for a string key, just as a quoted "5"
    // is refused for an integer key.
    if (auto v = node->value_exact<std::string>()) return *v;
    return quenvor_base::fail("invalid type for `" + std::string(key) + "`, expected a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto v = node->value_exact<bool>()) return *v;
    return quenvor_base::fail("invalid type for `" + std::string(key) + "`, expected a boolean");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (auto v = node->value_exact<std::int64_t>()) return *v;
    return quenvor_base::fail("invalid type for `" + std::string(key) + "`, expected i64");
  } else {
    // TOML integers are signed 64-bit, so unsigned settings are read as int64 and then checked for
    // sign. A value of -1 reports an invalid value, while "1" in quotes reports an invalid type.
    if (auto v = node->value_exact<std::int64_t>(); v && *v >= 0) return static_cast<std::uint64_t>(*v);
    if (node->is_integer()) return quenvor_base::fail("invalid value for `" + std::string(key) + "`, expected u64");
    return quenvor_base::fail("invalid type for `" + std::string(key) + "`, expected u64");
  }
}

// Picks the file to load: a non-blank path from the command line or MONITOR_CONFIG_PATH, else the
// default path. The variable is consulted only if the option is absent, so a blank option leads
// straight to the default. A chosen path that does not exist yields nothing, as load_config_file
// treats it as no configuration.
quenvor_base::Result<std::optional<FileMonitorConfig>> select_config_file(const CliConfig& cli, const Environment& env,
                                                                          std::string_view default_path) {
  const std::string* chosen = cli.config_path ? &*cli.config_path : env_get(env, "MONITOR_CONFIG_PATH");
  if (chosen && !quenvor_base::text::trim_unicode_space(*chosen).empty()) return load_config_file(*chosen);
  struct stat st {};
  const std::string def(default_path);
  if (::stat(def.c_str(), &st) != 0) return std::nullopt;
  return load_config_file(def);
}

}  // namespace

// Ignores case and surrounding space, so " YES " is true. Other text, such as "2" or an empty
// string, gives nothing and leaves the caller to decide whether that is an error.
std::optional<bool> parse_bool_word(std::string_view text) {
  const std::string t = quenvor_base::text::ascii_lower(quenvor_base::text::trim_unicode_space(text));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

// Binds every option to a string first and converts to typed members only after parsing succeeds.
// Members for options not given stay empty, which is how the later merge knows to look at other
// sources.
std::expected<CliConfig, CliExit> parse_cli(int argc, const char* const* argv) {
  CliConfig cli;
  CLI::App app{"", "quenvor-crm-monitor"};
  // add_option keeps a reference to each element. std::map never moves its elements on insertion,
  // so the references stay valid while later options add keys; a container that relocates elements
  // would break them.
  std::map<std::string, std::string> raw;
  struct Opt {
    const char* name;
    const char* value_name;
    const char* help;
  };
  static const Opt opts[] = {
      {"--gateway-url", "GATEWAY_URL", ""},
      {"--site-id", "SITE_ID", ""},
      {"--monitor-api-key", "MONITOR_API_KEY", ""},
      {"--monitor-api-key-file", "MONITOR_API_KEY_FILE", ""},
      {"--enrollment-claim-code", "ENROLLMENT_CLAIM_CODE", "Single-use claim code redeemed on first start (QVR-242)"},
      {"--enrollment-claim-code-file", "ENROLLMENT_CLAIM_CODE_FILE", "File holding the single-use claim code"},
      {"--enrollment-credentials-file", "ENROLLMENT_CREDENTIALS_FILE",
       "Where credentials obtained by redeeming a claim code are persisted"},
      {"--node-url", "NODE_URL", ""},
      {"--heartbeat-interval-secs", "HEARTBEAT_INTERVAL_SECS", ""},
      {"--run-once", "RUN_ONCE", ""},
      {"--config-path", "CONFIG_PATH", ""},
      {"--ha-url", "HA_URL", ""},
      {"--ha-token", "HA_TOKEN", ""},
      {"--state-path", "STATE_PATH", ""},
      {"--health-listen-addr", "HEALTH_LISTEN_ADDR", ""},
      {"--health-enabled", "HEALTH_ENABLED", ""},
  };
  // take_last makes a repeated option use its final value instead of being a usage error.
  for (const auto& o : opts) { app.add_option(o.name, raw[o.name], o.help)->type_name(o.value_name)->take_last(); }
  // Typed options are checked here so that a bad value is a usage error like any other.
  auto check = [&](const char* name, std::function<bool(const std::string&)> ok, const char* what) {
    // The validator runs later, inside app.parse, so it captures ok and what by value. An empty
    // return string means the value is accepted.
    app.get_option(name)->check(CLI::Validator(
        [ok, what](std::string& v) -> std::string {
          return ok(v) ? std::string() : std::string("invalid value '") + v + "': expected " + what;
        },
        what));
  };
  // The same parse_decimal calls convert the values further down, so a value that passed here
  // cannot fail there.
  check(
      "--site-id", [](const std::string& v) { return parse_decimal<std::int64_t>(v, true).has_value(); }, "i64");
  check(
      "--heartbeat-interval-secs",
      [](const std::string& v) { return parse_decimal<std::uint64_t>(v, false).has_value(); }, "u64");
  // Stricter than the environment: the command line accepts only lower-case "true" and "false",
  // not "yes" or "1", which is why the conversions below can simply compare with "true".
  auto is_bool = [](const std::string& v) { return v == "true" || v == "false"; };
  check("--run-once", is_bool, "true or false");
  check("--health-enabled", is_bool, "true or false");

  std::ostringstream out, err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // App::exit writes its text to the two streams and returns the exit code. Zero means the parse
    // ended in a request such as --help, not a mistake; other codes are folded into 2.
    const int code = app.exit(e, out, err);
    if (code == 0) return std::unexpected(CliExit{0, out.str(), false});
    return std::unexpected(CliExit{2, err.str() + out.str(), true});
  }
  // raw holds an empty string for every option from registration on, so only the count tells an
  // option that was given from one that was not.
  auto given = [&](const char* name) { return app.count(name) > 0; };
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!given(name)) return std::nullopt;
    return raw[name];
  };
  cli.gateway_url = text("--gateway-url");
  if (given("--site-id")) cli.site_id = parse_decimal<std::int64_t>(raw["--site-id"], true);
  cli.monitor_api_key = text("--monitor-api-key");
  cli.monitor_api_key_file = text("--monitor-api-key-file");
  cli.enrollment_claim_code = text("--enrollment-claim-code");
  cli.enrollment_claim_code_file = text("--enrollment-claim-code-file");
  cli.enrollment_credentials_file = text("--enrollment-credentials-file");
  cli.node_url = text("--node-url");
  if (given("--heartbeat-interval-secs")) {
    cli.heartbeat_interval_secs = parse_decimal<std::uint64_t>(raw["--heartbeat-interval-secs"], false);
  }
  if (given("--run-once")) cli.run_once = raw["--run-once"] == "true";
  cli.config_path = text("--config-path");
  cli.ha_url = text("--ha-url");
  cli.ha_token = text("--ha-token");
  cli.state_path = text("--state-path");
  cli.health_listen_addr = text("--health-listen-addr");
  if (given("--health-enabled")) cli.health_enabled = raw["--health-enabled"] == "true";
  return cli;
}

// A path that stat cannot find and a file with only white space both give an empty optional,
// meaning no settings. A file that is present but unreadable, not UTF-8, malformed or wrongly
// typed is an error naming the path.
quenvor_base::Result<std::optional<FileMonitorConfig>> load_config_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = quenvor_base::file::read_all(path);
  if (!text) return quenvor_base::fail("could not read monitor config file " + path + ": " + text.error().message());
  if (!quenvor_base::text::is_valid_utf8(*text)) {
    return quenvor_base::fail("could not read monitor config file " + path + ": stream did not contain valid UTF-8");
  }
  if (quenvor_base::text::trim_unicode_space(*text).empty()) return std::nullopt;
  toml::table table;
  try {
    // toml::parse reports syntax errors by throwing; they are turned into an error result here
    // with line and column, so callers need no handler for them.
    table = toml::parse(*text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
    return quenvor_base::fail("could not parse monitor config file " + path + ": " + msg.str());
  }
  FileMonitorConfig f;
  std::string error;
  // T is deduced from the member and selects the type check in toml_key. After the first error the
  // remaining calls do nothing, so the error reported is the first in the order of the calls
  // below, not in file order. Keys not asked for below are ignored.
  auto take = [&]<class T>(std::optional<T>& member, std::string_view key) {
    if (!error.empty()) return;
    auto v = toml_key<T>(table, key);
    if (!v) error = v.error().to_string();
    else member = *v;
  };
  take(f.gateway_url, "gateway_url");
  take(f.site_id, "site_id");
  take(f.monitor_api_key, "monitor_api_key");
  take(f.api_key, "api_key");
  take(f.monitor_api_key_file, "monitor_api_key_file");
  take(f.api_key_file, "api_key_file");
  take(f.node_url, "node_url");
  take(f.heartbeat_interval_secs, "heartbeat_interval_secs");
  take(f.run_once, "run_once");
  take(f.ha_url, "ha_url");
  take(f.ha_token, "ha_token");
  take(f.state_path, "state_path");
  take(f.health_enabled, "health_enabled");
  take(f.monitor_health_listen_addr, "monitor_health_listen_addr");
  if (!error.empty()) return quenvor_base::fail("could not parse monitor config file " + path + ": " + error);
  return f;
}

// Copies the environment into a map, so later changes to the process environment do not affect
// values already taken.
Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Entries with no '=' or with an empty name are skipped. The split is at the first '=', so
    // "A=b=c" gives A the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Gathers what enrollment needs before the full configuration exists. It has no way to report an
// error: an unusable config file or claim code file just leaves the matching field as it was.
// from_iterator_with_enrollment selects the config file again and does return its errors.
EnrollmentBootstrap bootstrap_params(const CliConfig& cli, const Environment& env,
                                     std::string_view default_config_path) {
  EnrollmentBootstrap b;
  if (cli.gateway_url) {
    b.gateway_url = *cli.gateway_url;
  } else if (auto v = env_get(env, "GATEWAY_URL")) {
    b.gateway_url = *v;
  } else if (auto file = select_config_file(cli, env, default_config_path); file && *file && (*file)->gateway_url) {
    b.gateway_url = *(*file)->gateway_url;
  }
  std::optional<std::string> code;
  if (cli.enrollment_claim_code) {
    code = cli.enrollment_claim_code;
  } else if (auto v = env_get(env, "ENROLLMENT_CLAIM_CODE")) {
    code = *v;
  } else {
    // The code file is looked at only when no code was given directly. A direct code that is blank
    // still hides the file, and is then discarded by the trim below.
    const std::string* file =
        cli.enrollment_claim_code_file ? &*cli.enrollment_claim_code_file : env_get(env, "ENROLLMENT_CLAIM_CODE_FILE");
    if (file) {
      if (auto text = quenvor_base::file::read_all(*file); text && quenvor_base::text::is_valid_utf8(*text))
        code = *text;
    }
  }
  if (code) {
    // The trim removes the newline that usually ends a file; a blank code leaves claim_code unset,
    // which ensure_enrolled takes as nothing to redeem.
    auto t = quenvor_base::text::trim_unicode_space(*code);
    if (!t.empty()) b.claim_code = std::string(t);
  }
  if (cli.enrollment_credentials_file) b.credentials_path = *cli.enrollment_credentials_file;
  else if (auto v = env_get(env, "ENROLLMENT_CREDENTIALS_FILE")) b.credentials_path = *v;
  else b.credentials_path = std::string(kDefaultCredentialsPath);
  return b;
}

quenvor_base::Result<void> check_gateway_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return quenvor_base::fail("GATEWAY_URL must be an absolute HTTP(S) URL");
  const auto scheme = parsed->scheme();
  const bool web = ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https");
  // A URL such as "https:foo" parses as an absolute URI with no authority, so the host has to be
  // checked separately before https is accepted.
  if (web && (!parsed->has_authority() || parsed->encoded_host().empty())) {
    return quenvor_base::fail("GATEWAY_URL must be an absolute HTTP(S) URL");
  }
  if (ascii_iequals(scheme, "https")) return {};
  if (ascii_iequals(scheme, "http")) {
    switch (parsed->host_type()) {
      case boost::urls::host_type::ipv4:
        if (parsed->host_ipv4_address().to_bytes()[0] == 127) return {};
        break;
      case boost::urls::host_type::ipv6:
        if (parsed->host_ipv6_address().is_loopback()) return {};
        break;
      case boost::urls::host_type::name:
        if (ascii_iequals(parsed->encoded_host(), "localhost")) return {};
        break;
      default: break;
    }
  }
  return quenvor_base::fail(std::string(kHttpsMessage));
}

std::string gateway_api_base(std::string_view url) {
  auto base = strip_trailing_slashes(url);
  if (!std::string_view(base).ends_with("/api/v1")) base += "/api/v1";
  return base;
}

// Reads the credential for the node API. The path and file type are checked before the content is
// read, and the length limits apply to the value left after line endings are removed.
quenvor_base::Result<std::string> resolve_node_credential(const std::string& path) {
  const std::string name = "QUENVOR_CRM_MONITOR_CREDENTIAL_FILE";
  if (path.empty() || path[0] != '/') return quenvor_base::fail(name + " must be an absolute path");
  struct stat st {};
  // lstat does not follow a symbolic link, so a link shows up as a link and fails the regular-file
  // test below; stat would report its target instead.
  if (::lstat(path.c_str(), &st) != 0) return quenvor_base::fail("could not read " + name);
  if (!S_ISREG(st.st_mode)) return quenvor_base::fail(name + " must be a regular non-symlink file");
  // 514 is the 512-byte limit plus room for a final "\r\n". Testing the size first keeps an
  // oversized file from being read into memory.
  if (st.st_size > 514) return quenvor_base::fail("local node monitor credential must be at most 512 bytes");
  auto text = quenvor_base::file::read_all(path);
  if (!text || !quenvor_base::text::is_valid_utf8(*text)) {
    return quenvor_base::fail("local node monitor credential must contain UTF-8");
  }
  // Only CR and LF at the end are dropped; spaces remain part of the credential. A 512-byte value
  // followed by "\r\n" is thus accepted.
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (v.size() < 32) return quenvor_base::fail("local node monitor credential must be at least 32 bytes");
  if (v.size() > 512) return quenvor_base::fail("local node monitor credential must be at most 512 bytes");
  // This must follow the stripping above, or the final newline would be refused. It also relies on
  // the UTF-8 check, since it recognises two-byte control characters by their encoding.
  if (has_control_character(v)) {
    return quenvor_base::fail("local node monitor credential contains a control character");
  }
  return std::string(v);
}

// Builds the final configuration. Enrolled values are used only where no other source gives one,
// so an explicit setting overrides stored enrollment.
quenvor_base::Result<MonitorConfig> from_iterator_with_enrollment(const CliConfig& cli, const Environment& env,
                                                                  std::optional<std::int64_t> enrolled_site_id,
                                                                  std::optional<std::string> enrolled_api_key,
                                                                  std::string_view default_config_path) {
  auto loaded = select_config_file(cli, env, default_config_path);
  if (!loaded) return std::unexpected(loaded.error());
  // Having no file becomes a FileMonitorConfig with nothing set, so the code below needs no
  // separate path for that case.
  const FileMonitorConfig file = loaded->value_or(FileMonitorConfig{});
  MonitorConfig c;

  // Gateway.
  std::optional<std::string> gateway = cli.gateway_url;
  if (!gateway) {
    if (auto v = env_get(env, "GATEWAY_URL")) gateway = *v;
    else gateway = file.gateway_url;
  }
  if (!gateway) return quenvor_base::fail("GATEWAY_URL is required");
  // Slashes are stripped before the check, so the URL that is validated is the one the API base is
  // built from.
  const auto stripped = strip_trailing_slashes(*gateway);
  if (auto ok = check_gateway_url(stripped); !ok) return std::unexpected(ok.error());
  c.gateway_api_base = gateway_api_base(stripped);

  // Site id.
  if (cli.site_id) {
    c.site_id = *cli.site_id;
  } else if (auto v = env_get(env, "SITE_ID")) {
    auto id = parse_decimal<std::int64_t>(*v, true);
    // A malformed SITE_ID is an error; the file and the enrolled id are not tried in its place.
    if (!id) return quenvor_base::fail("SITE_ID failed: SITE_ID must be a valid integer");
    c.site_id = *id;
  } else if (file.site_id) {
    c.site_id = *file.site_id;
  } else if (enrolled_site_id) {
    c.site_id = *enrolled_site_id;
  } else {
    return quenvor_base::fail("SITE_ID is required");
  }

  // API key: the first source that yields one.
  std::optional<std::string> key;
  {
    // A key file named on the command line outranks --monitor-api-key. If the option is absent or
    // the file is blank, the search goes on; a file that cannot be read ends it with an error.
    auto r = resolve_secret_path(cli.monitor_api_key_file ? &*cli.monitor_api_key_file : nullptr);
    if (!r) return std::unexpected(r.error());
    key = *r;
  }
  if (!key && cli.monitor_api_key) key = cli.monitor_api_key;
  if (!key) {
    auto r = resolve_secret_path(env_get(env, "MONITOR_API_KEY_FILE"));
    if (!r) {
      auto second = resolve_secret_path(env_get(env, "MONITOR_KEY_FILE"));
      if (!second) return std::unexpected(second.error());
      key = *second;
    } else {
      key = *r;
    }
  }
  if (!key) {
    if (auto v = env_get(env, "MONITOR_API_KEY")) key = *v;
    else if (auto w = env_get(env, "MONITOR_KEY")) key = *w;
  }
  if (!key) {
    // One path is chosen before any reading, so monitor_api_key_file hides api_key_file even when
    // it turns out to be blank.
    const auto& path = file.monitor_api_key_file ? file.monitor_api_key_file : file.api_key_file;
    auto r = resolve_secret_path(path ? &*path : nullptr);
    if (!r) return std::unexpected(r.error());
    key = *r;
  }
  if (!key) {
    // Keys written directly in the config file come after its key paths, and the enrolled key is
    // the last resort.
    if (file.monitor_api_key) key = file.monitor_api_key;
    else if (file.api_key) key = file.api_key;
    else key = std::move(enrolled_api_key);
  }
  if (!key) return quenvor_base::fail("MONITOR_API_KEY or MONITOR_API_KEY_FILE is required");
  c.api_key = *key;

  // Node.
  if (cli.node_url) c.node_url = *cli.node_url;
  else if (auto v = env_get(env, "QUENVOR_NODE_URL")) c.node_url = *v;
  else if (file.node_url) c.node_url = *file.node_url;
  else c.node_url = std::string(kDefaultNodeUrl);
  c.node_url = strip_trailing_slashes(c.node_url);

  // This path comes from the environment alone; there is no option, config key or default for it,
  // and a blank value counts as missing.
  const std::string* cred_path = env_get(env, "QUENVOR_CRM_MONITOR_CREDENTIAL_FILE");
  if (!cred_path || quenvor_base::text::trim_unicode_space(*cred_path).empty()) {
    return quenvor_base::fail("QUENVOR_CRM_MONITOR_CREDENTIAL_FILE is required for the private node API");
  }
  auto credential = resolve_node_credential(*cred_path);
  if (!credential) return std::unexpected(credential.error());
  c.node_credential = std::move(*credential);

  // Heartbeat interval, at least 15 s.
  std::uint64_t secs = 30;
  if (cli.heartbeat_interval_secs) {
    secs = *cli.heartbeat_interval_secs;
  } else {
    const std::string* v = env_get(env, "HEARTBEAT_INTERVAL_SECS");
    // The second name is read only if the first is unset. A malformed value under the first is an
    // error, not a reason to try the second.
    if (!v) v = env_get(env, "MONITOR_HEARTBEAT_INTERVAL_SECS");
    if (v) {
      auto n = parse_decimal<std::uint64_t>(*v, false);
      if (!n) {
        return quenvor_base::fail(
            std::string("HEARTBEAT_INTERVAL_SECS failed: HEARTBEAT_INTERVAL_SECS must be a valid integer"));
      }
      secs = *n;
    } else if (file.heartbeat_interval_secs) {
      secs = *file.heartbeat_interval_secs;
    }
  }
  // Clamps to 15 through 2^40 seconds: 5 becomes 15, 30 stays 30. The upper bound keeps a huge
  // uint64 from turning negative in the cast to a signed count.
  c.heartbeat_interval = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(secs, 15), std::uint64_t{1} << 40)));

  // Run once.
  if (cli.run_once) {
    c.run_once = *cli.run_once;
  } else if (auto v = env_get(env, "MONITOR_RUN_ONCE")) {
    auto b = bool_word(*v);
    if (!b) return std::unexpected(b.error());
    c.run_once = *b;
  } else {
    c.run_once = file.run_once.value_or(false);
  }

  // Home Assistant.
  std::optional<std::string> ha_url = cli.ha_url;
  if (!ha_url) {
    if (auto v = env_get(env, "HA_URL")) ha_url = *v;
    else if (auto w = env_get(env, "HA_BASE_URL")) ha_url = *w;
    else ha_url = file.ha_url;
  }
  if (ha_url) {
    *ha_url = strip_trailing_slashes(*ha_url);
    if (!std::string_view(*ha_url).ends_with("/api")) *ha_url += "/api";
  }
  std::optional<std::string> ha_token = cli.ha_token;
  if (!ha_token) {
    if (auto v = env_get(env, "HA_TOKEN")) ha_token = *v;
    else ha_token = file.ha_token;
  }
  if (ha_token) {
    auto t = quenvor_base::text::trim_unicode_space(*ha_token);
    // A blank token counts as none, and this has to happen before the pair checks: blank with no
    // URL is fine, blank with a URL is an error.
    if (t.empty()) ha_token.reset();
    else ha_token = std::string(t);
  }
  if (ha_token && !ha_url) return quenvor_base::fail("HA_URL is required when HA_TOKEN is set");
  if (ha_url && !ha_token) return quenvor_base::fail("HA_TOKEN is required when HA_URL is set");
  // The two checks above leave either both values or neither, which makes it valid to dereference
  // ha_token here.
  if (ha_url) c.home_assistant = HomeAssistantConfig{*ha_url, *ha_token};

  // State path.
  std::optional<std::string> state = cli.state_path;
  if (!state) {
    if (auto v = env_get(env, "MONITOR_STATE_PATH")) state = *v;
    else state = file.state_path;
  }
  if (state) {
    auto t = quenvor_base::text::trim_unicode_space(*state);
    // A blank path, from whichever source, falls back to the default state path.
    state = t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
  }
  c.state_path = state.value_or(std::string(kDefaultStatePath));

  // Health endpoint.
  bool health = false;
  if (cli.health_enabled) {
    health = *cli.health_enabled;
  } else if (auto v = env_get(env, "MONITOR_HEALTH_ENABLED")) {
    auto b = bool_word(*v);
    if (!b) return std::unexpected(b.error());
    health = *b;
  } else {
    health = file.health_enabled.value_or(false);
  }
  std::optional<std::string> addr = cli.health_listen_addr;
  if (!addr) {
    if (auto v = env_get(env, "MONITOR_HEALTH_LISTEN_ADDR")) addr = *v;
    else addr = file.monitor_health_listen_addr;
  }
  // A given address is kept whatever the health flag says; the flag only decides whether the
  // default address is filled in when none was given.
  if (addr) c.health_listen_addr = strip_trailing_slashes(*addr);
  else if (health) c.health_listen_addr = std::string(kDefaultHealthAddr);

  c.heartbeat_url = c.gateway_api_base + "/heartbeat";
  c.telemetry_url = c.gateway_api_base + "/telemetry";
  c.deployment_claim_url = c.gateway_api_base + "/deployments/claim";
  c.deployments_url = c.gateway_api_base + "/deployments";
  return c;
}

}  // namespace quenvor_crm_monitor::config
