// The gateway's start-up sequence and its serving loop.
//
//   int main() { return quenvor_crm_gateway::app::run_gateway(); }
//
// run_gateway is called once per process; the step functions below are pure (the service-user
// step runs on the database thread) and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::app {

// Runs start-up from the process environment and serves until the process is terminated.
// Returns the process exit status: 1 for every stop before serving (after writing its message),
// 1 when serving fails.
int run_gateway();

// Parses a numeric socket address "a.b.c.d:port" or "[v6]:port" (no host names). Returns the
// address text and port, or the parse error.
struct SocketAddress {
  std::string address;
  std::uint16_t port = 0;
  std::string to_string() const;
};
[[nodiscard]] std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

// Decodes the deployment signing seed: unpadded URL-safe Base64 of exactly 32 bytes. Returns the
// bytes, or nullopt for anything else (the decoded text is wiped either way).
std::optional<std::array<std::uint8_t, 32>> decode_signing_seed(std::string_view seed_text);

// Creates the service user or sets it back to an active maintainer. Returns its row id.
[[nodiscard]] store::GwResult<std::int64_t> upsert_service_user(store::Sql& sql, std::string_view email,
                                                                std::string_view display_name, std::string_view role);

}  // namespace quenvor_crm_gateway::app
