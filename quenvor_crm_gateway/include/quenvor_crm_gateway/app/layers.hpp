// The request layers around the gateway's whole router: security headers (outermost), request
// id, CORS (innermost). Each layer is stateless and may serve requests on any thread.
#pragma once

#include <string>
#include <string_view>

#include "quenvor_base/http_server.hpp"

namespace quenvor_crm_gateway::app {

// Returns "req_" and 32 lowercase hex digits of 16 fresh random bytes.
std::string new_request_id();

// Gives each request a fresh id (a client's own x-request-id is ignored), kept in the request's
// context for `api_error`, and sets it as the answer's `x-request-id`.
quenvor_base::http::Layer request_id_layer();

// Sets x-frame-options, x-content-type-options and strict-transport-security on every answer,
// replacing what the inner stack set.
quenvor_base::http::Layer security_headers_layer();

// Answers every OPTIONS request itself (200, empty) with the allowed methods and headers; adds
// `access-control-allow-origin: <origin>` and the vary header to every answer.
quenvor_base::http::Layer cors_layer(std::string origin);

// True when `text` is a valid header value (visible ASCII, space and tab).
bool is_valid_header_value(std::string_view text);

}  // namespace quenvor_crm_gateway::app
