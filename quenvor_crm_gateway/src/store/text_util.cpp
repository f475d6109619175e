#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

std::string trim_text(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::optional<std::string> like_pattern(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim_text(*text);
  if (t.empty()) return std::nullopt;
  // ASCII letters only: the database's LIKE folds nothing else either.
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "%" + t + "%";
}

}  // namespace quenvor_crm_gateway::store
