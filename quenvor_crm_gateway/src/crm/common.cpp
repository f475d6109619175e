/*
 * Builds the small JSON answers that the customer, site and device handlers send after a write,
 * and reduces optional text so that blank input counts as absent, both in filters and wherever
 * handlers call it.
 */
#include "common.hpp"

#include "quenvor_base/text.hpp"

namespace quenvor_crm_gateway::crm {

http::Response status_answer(int status, std::string_view word) {
  json::Object o;
  o["status"] = std::string(word);
  return app::json_response(json::to_string(json::Value(std::move(o))), status);
}

http::Response body_answer(int status, std::string body) { return app::json_response(std::move(body), status); }

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = quenvor_base::text::trim_ascii_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace quenvor_crm_gateway::crm
