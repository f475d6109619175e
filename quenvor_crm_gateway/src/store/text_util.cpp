/*
 * Builds the text of list filters and works out a list's total, calling `count` only for an empty
 * page that starts past 0.
 */
#include "text_util.hpp"

#include <algorithm>

#include "quenvor_base/text.hpp"

namespace quenvor_crm_gateway::store {

std::string trim_text(std::string_view s) { return std::string(quenvor_base::text::trim_ascii_space(s)); }

std::optional<std::string> like_pattern(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // ASCII letters only: the database's LIKE folds nothing else either.
  const std::string t = quenvor_base::text::ascii_lower(trim_text(*text));
  // Blank text must not become "%%", which would match every non-NULL value.
  if (t.empty()) return std::nullopt;
  return "%" + t + "%";
}

std::string when_set(bool set, std::string_view condition, std::string_view parameter) {
  if (set) return std::string(condition);
  return std::string(parameter) + " IS NULL";
}

DbResult<std::int64_t> page_total(const Rows& rows, std::int64_t offset,
                                  const std::function<DbResult<std::optional<Row>>()>& count) {
  std::int64_t total = 0;
  if (!rows.empty()) {
    // The total is the same on each row, so the first is enough; no integer there reads as 0.
    total = rows.front().try_integer(rows.front().size() - 1).value_or(0);
  } else if (offset > 0) {
    // With 12 matches and offset 40 the page is empty, yet the total is 12.
    auto counted = count();
    if (!counted) return std::unexpected(std::move(counted.error()));
    total = *counted ? (*counted)->try_integer(0).value_or(0) : 0;
  }
  return std::max<std::int64_t>(total, 0);
}

}  // namespace quenvor_crm_gateway::store
