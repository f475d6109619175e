// Small text helpers of the repositories.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenvor_crm_gateway::store {

// A free-text filter as a LIKE pattern: trimmed, lower-cased, between percent signs; none for
// absent or blank text. Percent signs and underscores in the text stay wildcards.
std::optional<std::string> like_pattern(const std::optional<std::string>& text);

// `text` without surrounding white space.
std::string trim_text(std::string_view text);

}  // namespace quenvor_crm_gateway::store
