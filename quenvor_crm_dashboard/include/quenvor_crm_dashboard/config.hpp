// Where the dashboard listens and where its gateway is: read from the environment.
//
// `dashboard_bind_config` runs once at start-up; `crm_gateway_api_base` is read anew by every
// gateway client (nothing is cached). Both read the process environment only; they are safe
// from any thread while nothing writes the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"

namespace quenvor_crm_dashboard {

namespace model {

// The listen address in canonical text ("127.0.0.1:9999", "[::1]:9000") and its port alone.
struct BindConfig {
  std::string address;
  std::string port;
  std::string host;  // the address alone, without brackets ("::1", "fe80::1%2")
};

// Parses a numeric socket address ("a.b.c.d:port" or "[v6%scope]:port", no host names).
// Returns the canonical texts, or the parser's message ("invalid socket address syntax").
[[nodiscard]] quenvor_base::Result<BindConfig> parse_bind_address(std::string_view text);

// Reads CRM_DASHBOARD_BIND_ADDR (trimmed; unset, non-UTF-8 or blank: "127.0.0.1:9999").
// Returns the configuration, or the text to print before exiting with status 101
// ("invalid CRM_DASHBOARD_BIND_ADDR: ...").
[[nodiscard]] quenvor_base::Result<BindConfig> dashboard_bind_config();

}  // namespace model

namespace client {

// The built-in gateway base: plain HTTP to 127.0.0.1:10443, "/api/v1".
inline constexpr std::string_view kDefaultGatewayBase = "http://127.0.0.1:10443/api/v1";

// Returns CRM_GATEWAY_URL trimmed (unset, non-UTF-8 or blank: the default) with every trailing
// '/' removed; "///" gives the empty text.
std::string crm_gateway_api_base();

// Returns base (trailing '/' removed) + "/" + path (leading '/' removed); a query in the path
// is kept as it is.
std::string gateway_api_url_from_base(std::string_view base, std::string_view path);

}  // namespace client

}  // namespace quenvor_crm_dashboard
