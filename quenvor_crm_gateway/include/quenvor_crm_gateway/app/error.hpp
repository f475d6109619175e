// The JSON error answer every failure of the gateway ends as.
//
// The answer body is {"error":{"code":..,"message":..,"request_id":..}} (compact, keys in this
// order); `request_id` is the id the request-id layer gave the request, null outside a request.
// All functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/http_server.hpp"
#include "quenvor_crm_gateway/store/error.hpp"

namespace quenvor_crm_gateway::app {

namespace http = quenvor_base::http;

// The id of the request being handled, kept in the request's context by the request-id layer.
struct RequestId {
  std::string value;
};

// Returns the request's id, or nullopt when the request-id layer did not run for it.
std::optional<std::string> current_request_id(const http::Request& request);

// Returns an answer with `status`, content type application/json and the error body, whose
// `request_id` is `request_id` (null when absent).
http::Response api_error(int status, std::string_view code, std::string_view message,
                         const std::optional<std::string>& request_id);
// As above, with the id of `request` (null when it has none).
http::Response api_error(const http::Request& request, int status, std::string_view code, std::string_view message);
// The 401 "unauthorized" answer ("Authentication required") of an authenticated route whose
// caller the authentication layer did not store.
http::Response unauthorized(const http::Request& request);

// The JSON error answer of `error` (status, code and client message of its kind). An Internal
// error is first logged at ERROR as "gateway internal invariant failed" with its detail.
http::Response error_response(const store::GatewayError& error, const std::optional<std::string>& request_id);
// As above; a database failure of a POST, PUT, PATCH or DELETE is logged by log_refused_write too.
http::Response error_response(const http::Request& request, const store::GatewayError& error);

// Logs a write of `request` that the database failed to take, answered 503 `answer_code`: one
// WARN "write refused: the database failed" with the method, the path and `cause` (the
// database's words), never a header, the query or the body. The log's throttle writes a few such
// lines per window, whatever the route, and then their count.
void log_refused_write(const http::Request& request, std::string_view answer_code, std::string_view cause);

// Log target of the gateway's own events.
inline constexpr std::string_view kLogTarget = "quenvor_crm_gateway";

}  // namespace quenvor_crm_gateway::app
