// Small helpers of the repositories' queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::store {

// A free-text filter as a LIKE pattern: trimmed, lower-cased, between percent signs; none for
// absent or blank text. Percent signs and underscores in the text stay wildcards.
std::optional<std::string> like_pattern(const std::optional<std::string>& text);

// `text` without surrounding white space.
std::string trim_text(std::string_view text);

// One condition of a list's filter: `condition` when the filter is set, else a test that its
// parameter (bound as NULL) is NULL. Every parameter stays in the text, and the database plans
// with the conditions that apply only, so an index can serve them.
std::string when_set(bool set, std::string_view condition, std::string_view parameter);

// The total of a list whose page `rows` carries it in its last column (a scalar subquery of the
// count). A page past the end has no row to carry it: then `count` (a query of the total alone)
// answers, unless the page starts at 0 (nothing matched). Returns the total, or the failure of
// `count`.
DbResult<std::int64_t> page_total(const Rows& rows, std::int64_t offset,
                                  const std::function<DbResult<std::optional<Row>>()>& count);

}  // namespace quenvor_crm_gateway::store
