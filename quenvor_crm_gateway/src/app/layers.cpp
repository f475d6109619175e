#include "quenvor_crm_gateway/app/layers.hpp"

#include <array>
#include <cstdint>

#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/app/error.hpp"

namespace quenvor_crm_gateway::app {

namespace http = quenvor_base::http;

std::string new_request_id() {
  // The id only ties an answer to its log lines: OS random bytes drawn in bulk suffice, and a
  // call to the generator per request would cost more than the rest of a small request.
  std::array<std::uint8_t, 16> bytes{};
  quenvor_base::random::fill_pooled(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '\0');
  id[0] = 'r';
  id[1] = 'e';
  id[2] = 'q';
  id[3] = '_';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id[4 + 2 * i] = kHex[bytes[i] >> 4];
    id[5 + 2 * i] = kHex[bytes[i] & 0xF];
  }
  return id;
}

http::Layer request_id_layer() {
  return [](http::Request& request, const http::Next& next) -> boost::asio::awaitable<http::Response> {
    std::string id = new_request_id();
    request.context.set(RequestId{id});
    http::Response response = co_await next(request);
    response.set_header("x-request-id", id);
    co_return response;
  };
}

http::Layer security_headers_layer() {
  return [](http::Request& request, const http::Next& next) -> boost::asio::awaitable<http::Response> {
    http::Response response = co_await next(request);
    response.set_header("x-frame-options", "DENY");
    response.set_header("x-content-type-options", "nosniff");
    response.set_header("strict-transport-security", "max-age=31536000; includeSubDomains");
    co_return response;
  };
}

http::Layer cors_layer(std::string origin) {
  return [origin = std::move(origin)](http::Request& request,
                                      const http::Next& next) -> boost::asio::awaitable<http::Response> {
    http::Response response;
    if (request.method == "OPTIONS") {
      response = http::Response::empty(200);
      response.set_header("access-control-allow-methods", "GET,POST,PUT,DELETE,OPTIONS");
      response.set_header("access-control-allow-headers", "content-type,authorization,accept");
    } else {
      response = co_await next(request);
    }
    response.set_header("access-control-allow-origin", origin);
    response.set_header("vary", "origin, access-control-request-method, access-control-request-headers");
    co_return response;
  };
}

bool is_valid_header_value(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

}  // namespace quenvor_crm_gateway::app
