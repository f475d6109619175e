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

store::GwResult<void> ensure_unique_plain(store::Sql& sql, const store::FieldCipher& cipher, std::string_view rows_sql,
                                          const store::Args& rows_args, std::string_view plain,
                                          std::string_view index_name, std::optional<std::int64_t> self) {
  auto rows = sql.query(rows_sql, rows_args);
  if (!rows) return std::unexpected(store::GatewayError::database(std::move(rows.error())));
  const std::string wanted = ascii_lower(plain);
  for (const store::Row& r : *rows) {
    auto id = r.try_integer(0);
    auto stored = r.try_text(1);
    if (!stored || (self && id == self)) continue;
    if (ascii_lower(cipher.decrypt_or_fallback(*stored)) == wanted) {
      return std::unexpected(store::GatewayError::constraint_violation("UNIQUE constraint failed: index '" +
                                                                       std::string(index_name) + "'"));
    }
  }
  return {};
}

}  // namespace quenvor_crm_gateway::crm
