// Text checks and trims that every program shares: UTF-8 well-formedness, trimming by one
// named rule each, and ASCII case folding.
//
// Pure functions, safe from any thread. The trims return a view into their argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenvor_base::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence at `s[i]` (i < s.size()), or 0 when ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode White_Space; stops at the first ill-formed UTF-8 byte.
std::string_view trim_unicode_space(std::string_view s);
// Removes leading and trailing ASCII white space: space, \t, \n, \v, \f and \r.
std::string_view trim_ascii_space(std::string_view s);
// Removes leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trim_space_tab(std::string_view s);
// Removes leading and trailing spaces, tabs, \r and \n.
std::string_view trim_space_tab_cr_lf(std::string_view s);

// `s` with ASCII A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace quenvor_base::text
