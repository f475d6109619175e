// The start-up steps that stand alone: the listen address, the signing seed and the service user.
#include <boost/asio/ip/address.hpp>

#include <charconv>

#include "quenvor_base/base64.hpp"
#include "quenvor_crm_gateway/app/config.hpp"
#include "quenvor_crm_gateway/server/startup.hpp"

namespace quenvor_crm_gateway::app {

namespace asio = boost::asio;

std::string SocketAddress::to_string() const {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Takes a literal IPv4 address or a bracketed IPv6 address, each with a port; host names are
// refused because nothing is resolved here.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // The length test comes before the read of the character after the bracket. In "[::1]:80" the
    // bracket is at index 4, so the host is the 3 characters from index 1 and the port starts at
    // index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected("invalid socket address syntax");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::unexpected("invalid socket address syntax");
    (void)a;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::unexpected("invalid socket address syntax");
    (void)a;
  }
  std::uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The parse must use up the whole text: "80x" stops early and is refused, and "65536" does not
  // fit 16 bits. Port 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return std::unexpected("invalid socket address syntax");
  }
  return SocketAddress{std::string(host), p};
}

// Returns nothing when the text does not decode or does not give exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> decode_signing_seed(std::string_view seed_text) {
  auto decoded = quenvor_base::base64::decode_url(seed_text);
  if (!decoded) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> seed;
  if (decoded->size() == 32) {
    seed.emplace();
    std::copy(decoded->begin(), decoded->end(), seed->begin());
  }
  // The decoded bytes are wiped whether or not their length was right; the returned array is the
  // caller's to clear.
  wipe_bytes(*decoded);
  return seed;
}

// Only the column side is lowercased, so `email` must be passed in lower case to match an existing
// user.
store::GwResult<std::int64_t> upsert_service_user(store::Sql& sql, std::string_view email,
                                                  std::string_view display_name, std::string_view role) {
  auto existing =
      sql.query_row("SELECT id, role, display_name, active FROM users WHERE LOWER(email) = ?1", store::args(email));
  if (!existing) return std::unexpected(store::GatewayError::database(std::move(existing.error())));
  std::string name(display_name);
  if (*existing) {
    const store::Row& row = **existing;
    auto id = row.integer(0);
    if (!id) return std::unexpected(store::GatewayError::database(std::move(id.error())));
    const std::string stored_role = row.try_text(1).value_or("");
    const std::int64_t active = row.try_integer(3).value_or(1);
    // A user with the right role who is active is left untouched, even when the display name
    // differs. A missing active value reads as 1.
    if (stored_role == role && active == 1) return *id;
    // Restores the role and reactivates the user; an empty display name keeps the stored one.
    auto updated = sql.execute(
        "UPDATE users SET role = ?2, active = 1, "
        "display_name = CASE WHEN ?3 = '' THEN display_name ELSE ?3 END, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE LOWER(email) = ?1",
        store::args(email, role, name));
    if (!updated) return std::unexpected(store::GatewayError::database(std::move(updated.error())));
    return *id;
  }
  auto inserted = sql.query_row(
      "INSERT INTO users (email, display_name, role, active, updated_at) "
      "VALUES (?1, ?2, ?3, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) RETURNING id",
      store::args(email, name, role));
  if (!inserted) return std::unexpected(store::GatewayError::database(std::move(inserted.error())));
  if (!*inserted) return std::unexpected(store::GatewayError::internal("insert of the service user returned no row"));
  auto id = (*inserted)->integer(0);
  if (!id) return std::unexpected(store::GatewayError::database(std::move(id.error())));
  return *id;
}

}  // namespace quenvor_crm_gateway::app
