#include "quenvor_crm_gateway/app/layers.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "quenvor_base/random.hpp"
#include "quenvor_crm_gateway/app/error.hpp"

namespace quenvor_crm_gateway::app {

namespace http = quenvor_base::http;

namespace {

constexpr std::size_t kRequestIdSize = 36;

// Writes "req_" and 32 lowercase hex digits of 16 fresh random bytes to `out`.
void write_request_id(std::span<char, kRequestIdSize> out) {
  // The id only ties an answer to its log lines: OS random bytes drawn in bulk suffice, and a
  // call to the generator per request would cost more than the rest of a small request.
  std::array<std::uint8_t, 16> bytes{};
  quenvor_base::random::fill_pooled(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = 'r';
  out[1] = 'e';
  out[2] = 'q';
  out[3] = '_';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[4 + 2 * i] = kHex[bytes[i] >> 4];
    out[5 + 2 * i] = kHex[bytes[i] & 0xF];
  }
}

}  // namespace

std::string new_request_id() {
  std::string id(kRequestIdSize, '\0');
  write_request_id(std::span<char, kRequestIdSize>(id.data(), kRequestIdSize));
  return id;
}

http::Layer request_id_layer() {
  return [](http::Request& request, const http::Next& next) -> boost::asio::awaitable<http::Response> {
    // Kept in the frame: the context's copy is the only string made for the id.
    std::array<char, kRequestIdSize> id;
    write_request_id(id);
    const std::string_view text(id.data(), id.size());
    request.context.set(RequestId{std::string(text)});
    http::Response response = co_await next(request);
    response.set_header("x-request-id", text);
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
