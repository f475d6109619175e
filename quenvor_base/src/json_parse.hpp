// What the JSON readers share with the parser (private to quenvor_base's JSON sources).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quenvor_base/json.hpp"

namespace quenvor_base::json::detail {

// The nesting limit of a document, and the depth a reader starts with.
inline constexpr int kDepthLimit = 128;

// JSON's insignificant white space.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The error of a failed read of `text`: `message`, and the line and column of byte `pos`
// (none when `pos` is negative).
Error make_error(std::string_view text, std::string message, std::int64_t pos);

}  // namespace quenvor_base::json::detail
