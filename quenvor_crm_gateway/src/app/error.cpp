/*
 * Builds the gateway's JSON error answers in one shape: an error object with code, message and
 * request_id. The overloads that take a request look up the id stored in its context and pass it
 * on to those that take an id, ending in the first api_error, which writes the body. Detailed
 * error text goes to the log, while the client gets client_message.
 */
#include "quenvor_crm_gateway/app/error.hpp"

#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"

namespace quenvor_crm_gateway::app {

namespace json = quenvor_base::json;
namespace log = quenvor_base::log;

// Empty when no RequestId was put in the request's context, for instance if the layer that sets it
// did not run; the body then carries a null request_id.
std::optional<std::string> current_request_id(const http::Request& request) {
  if (const auto* id = request.context.get<RequestId>()) return id->value;
  return std::nullopt;
}

http::Response api_error(int status, std::string_view code, std::string_view message,
                         const std::optional<std::string>& request_id) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.key("request_id");
  if (request_id) w.string(*request_id);
  else w.null();
  w.end_object();
  w.end_object();
  return http::Response::with_body(status, "application/json", std::move(body));
}

http::Response api_error(const http::Request& request, int status, std::string_view code, std::string_view message) {
  return api_error(status, code, message, current_request_id(request));
}

http::Response unauthorized(const http::Request& request) {
  return api_error(request, 401, "unauthorized", "Authentication required");
}

http::Response error_response(const store::GatewayError& error, const std::optional<std::string>& request_id) {
  if (error.kind() == store::GatewayError::Kind::kInternal) {
    log::error(kLogTarget, "gateway internal invariant failed", {log::field("error", error.text())});
  }
  return api_error(error.status(), error.code(), error.client_message(), request_id);
}

// Adds a log line for failed writes before handing over: a POST that ends in kDatabase is logged
// with its cause, a GET with the same error is not. The other overload logs only kInternal, so no
// error is logged by both.
http::Response error_response(const http::Request& request, const store::GatewayError& error) {
  using Kind = store::GatewayError::Kind;
  const Kind k = error.kind();
  const bool database = k == Kind::kDatabase || k == Kind::kDatabaseUnavailable || k == Kind::kAuditUnavailable;
  const std::string_view m = request.method;
  if (database && (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE")) {
    log_refused_write(request, error.code(), error.cause());
  }
  return error_response(error, current_request_id(request));
}

void log_refused_write(const http::Request& request, std::string_view answer_code, std::string_view cause) {
  log::warn(kLogTarget, "write refused: the database failed",
            {log::field("method", request.method), log::field("path", request.path), log::field("answer", answer_code),
             log::field("error", cause)});
}

}  // namespace quenvor_crm_gateway::app
