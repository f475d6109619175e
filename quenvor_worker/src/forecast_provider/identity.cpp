/*
 * Turns the stored installation configuration into a ForecastIdentity with site id, coordinates,
 * PV capacity and a hash of the text. read_config_json fetches the text, identity_from_read maps a
 * failed read or an absent text to an error, and parse_forecast_identity handles the rest. Keeping
 * the read apart from its interpretation lets callers run the query by different routes. A
 * separate helper rounds an instant down to a quarter hour.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cmath>

#include "internal.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_types/config/installation.hpp"
#include "quenvor_worker/forecast_provider.hpp"

namespace quenvor_worker {

quenvor_base::time::UtcTime forecast_selection_context(quenvor_base::time::UtcTime now) {
  using std::chrono::seconds;
  const auto slot = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  // The doubled modulo keeps the remainder between 0 and 899 for times before the epoch as well.
  // For -1 it is 899, giving -900, whereas a plain remainder would round up to 0.
  const std::int64_t floored = slot - (((slot % 900) + 900) % 900);
  return quenvor_base::time::UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(floored)));
}

}  // namespace quenvor_worker

namespace quenvor_worker::forecast_provider {

namespace json = quenvor_base::json;

ForecastIdentityError ForecastIdentityError::missing() { return {Kind::Missing, {}}; }
ForecastIdentityError ForecastIdentityError::corrupt(std::string detail) { return {Kind::Corrupt, std::move(detail)}; }
ForecastIdentityError ForecastIdentityError::database(std::string detail) {
  return {Kind::Database, std::move(detail)};
}

std::string ForecastIdentityError::to_string() const {
  switch (kind) {
    case Kind::Missing: return "installation identity is missing";
    case Kind::Corrupt: return fmt::format("installation identity is corrupt: {}", detail);
    case Kind::Database: return fmt::format("installation identity database failed: {}", detail);
  }
  return {};
}

std::string ForecastResolveError::to_string() const { return kind == Kind::Identity ? identity.to_string() : horizon; }

std::expected<ForecastIdentity, ForecastIdentityError> parse_forecast_identity(std::string_view config_json) {
  auto value = json::parse(config_json);
  if (!value) return std::unexpected(ForecastIdentityError::corrupt(value.error().to_string()));
  ForecastIdentity identity;
  // Applies only when the key is absent. A site_id that is present but empty, null or otherwise
  // not a string is reported as corrupt and does not get this default.
  identity.site_id = "local-site";
  if (const json::Value* site = value->find("site_id")) {
    if (!site->is_string() || site->as_string().empty()) {
      return std::unexpected(ForecastIdentityError::corrupt("site_id must be a non-empty string"));
    }
    identity.site_id = site->as_string();
  }
  // Decodes the already parsed value a second time as the typed configuration, so well-formed JSON
  // can still be rejected as corrupt here.
  auto config = json::from_value<quenvor_types::config::installation::InstallationConfig>(*value);
  if (!config) return std::unexpected(ForecastIdentityError::corrupt(config.error().to_string()));
  identity.latitude = config->latitude;
  identity.longitude = config->longitude;
  const double kwp = config->total_kwp();
  // A zero, negative or non-finite capacity leaves pv_kwp at its default.
  if (std::isfinite(kwp) && kwp > 0.0) identity.pv_kwp = kwp;
  // The stored bytes as they are: a re-formatted text is another configuration.
  identity.profile_sha256 = sha256_hex(config_json);
  return identity;
}

namespace detail {

// The function-level try also covers preparing the statement, so exceptions thrown by SQLiteCpp
// come back as an error result.
DbResult<std::optional<std::string>> read_config_json(SQLite::Database& db) try {
  SQLite::Statement q(db, "SELECT config_json FROM installation_config WHERE singleton = 1");
  // No row and a NULL column are treated alike; both end up as the Missing error.
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
} catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }

std::expected<ForecastIdentity, ForecastIdentityError> identity_from_read(
    const DbResult<std::optional<std::string>>& read, bool through_connection_thread) {
  if (!read) {
    const std::string text = read.error().to_string();
    // The debug format quotes and escapes the text, so a message of disk full becomes Error("disk
    // full") on the connection-thread route and stays plain on the direct one.
    return std::unexpected(
        ForecastIdentityError::database(through_connection_thread ? fmt::format("Error({:?})", text) : text));
  }
  if (!*read) return std::unexpected(ForecastIdentityError::missing());
  return parse_forecast_identity(**read);
}

}  // namespace detail

std::expected<ForecastIdentity, ForecastIdentityError> load_forecast_identity_conn(SQLite::Database& db) {
  return detail::identity_from_read(detail::read_config_json(db), false);
}

}  // namespace quenvor_worker::forecast_provider
