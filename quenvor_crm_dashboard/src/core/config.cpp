/*
 * Reads the dashboard's bind address and the gateway's base URL from the environment, and joins
 * gateway URLs. A variable that is unset, blank or not valid UTF-8 counts as absent and gives way
 * to a default. A bind address that is present but malformed is an error instead, so a typing
 * mistake does not quietly select the default.
 */
#include "quenvor_crm_dashboard/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "quenvor_base/text.hpp"
#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard {
namespace model {
namespace {

constexpr std::string_view kSyntax = "invalid socket address syntax";

// Accepts one to five digits with no sign. The length limit keeps the sum at 99999 or less, so it
// cannot overflow before the range check; "08080" gives 8080 and "65536" is refused. On failure
// the output may hold a partial value.
bool parse_port(std::string_view s, std::uint32_t& port) {
  if (s.empty() || s.size() > 5) return false;
  port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port <= 65535;
}

}  // namespace

// Takes a numeric IPv4 address with a port, or a bracketed IPv6 address with an optional numeric
// scope; host names are refused. The result is rebuilt from the parsed bytes, so
// "[0:0:0:0:0:0:0:1]:080" yields "[::1]:80", "80" and "::1".
quenvor_base::Result<BindConfig> parse_bind_address(std::string_view text) {
  std::uint32_t port = 0;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed directly by ':'; the size check comes first so that the
    // index stays inside the text.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return quenvor_base::fail(std::string(kSyntax));
    }
    std::string_view inside = text.substr(1, close - 1);
    std::string_view scope;
    // The scope is cut off before inet_pton sees the address, and is added back to the host text
    // below.
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      scope = inside.substr(pct + 1);
      inside = inside.substr(0, pct);
      std::uint32_t s = 0;
      if (scope.empty()) return quenvor_base::fail(std::string(kSyntax));
      for (char c : scope) {
        if (c < '0' || c > '9' || s > 429496729u) return quenvor_base::fail(std::string(kSyntax));
        s = s * 10 + static_cast<std::uint32_t>(c - '0');
      }
      scope = scope.substr(0);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(inside).c_str(), &a6) != 1) return quenvor_base::fail(std::string(kSyntax));
    if (!parse_port(text.substr(close + 2), port)) return quenvor_base::fail(std::string(kSyntax));
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    std::string host(buf);
    if (!scope.empty()) {
      host += '%';
      // Going through a number drops leading zeros: "007" becomes "7".
      host += std::to_string(std::stoul(std::string(scope)));
    }
    std::string addr;
    addr += '[';
    addr += host;
    addr += "]:";
    addr += std::to_string(port);
    return BindConfig{addr, std::to_string(port), host};
  }
  // Unbracketed IPv6 such as "::1:80" splits at its last colon and then fails, because "::1" is
  // not an IPv4 address.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return quenvor_base::fail(std::string(kSyntax));
  in_addr a4{};
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &a4) != 1) {
    return quenvor_base::fail(std::string(kSyntax));
  }
  if (!parse_port(text.substr(colon + 1), port)) return quenvor_base::fail(std::string(kSyntax));
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return BindConfig{std::string(buf) + ":" + std::to_string(port), std::to_string(port), std::string(buf)};
}

quenvor_base::Result<BindConfig> dashboard_bind_config() {
  // The view taken below points into the environment's own storage, so it is parsed before this
  // function returns and is not kept.
  const char* raw = std::getenv("CRM_DASHBOARD_BIND_ADDR");
  std::string_view value = raw && quenvor_base::text::is_valid_utf8(raw) ? text::trim(raw) : std::string_view();
  if (value.empty()) value = "127.0.0.1:9999";
  auto parsed = parse_bind_address(value);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("invalid CRM_DASHBOARD_BIND_ADDR"));
  return parsed;
}

}  // namespace model

namespace client {

// Trailing slashes are removed after the default is chosen, so they are stripped from either
// source.
std::string crm_gateway_api_base() {
  const char* raw = std::getenv("CRM_GATEWAY_URL");
  std::string_view value = raw && quenvor_base::text::is_valid_utf8(raw) ? text::trim(raw) : std::string_view();
  if (value.empty()) value = kDefaultGatewayBase;
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

// Leaves exactly one slash at the join, whatever the two sides bring: "base/" and "//sites" give
// "base/sites". An empty path gives "base/".
std::string gateway_api_url_from_base(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

}  // namespace client
}  // namespace quenvor_crm_dashboard
