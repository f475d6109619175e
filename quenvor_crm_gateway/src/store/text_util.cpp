#include "text_util.hpp"

#include "quenvor_base/text.hpp"

namespace quenvor_crm_gateway::store {

std::string trim_text(std::string_view s) { return std::string(quenvor_base::text::trim_ascii_space(s)); }

std::optional<std::string> like_pattern(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // ASCII letters only: the database's LIKE folds nothing else either.
  const std::string t = quenvor_base::text::ascii_lower(trim_text(*text));
  if (t.empty()) return std::nullopt;
  return "%" + t + "%";
}

}  // namespace quenvor_crm_gateway::store
