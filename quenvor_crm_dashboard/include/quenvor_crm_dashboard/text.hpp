// Small text helpers of the dashboard: integer parsing with the router's messages, trimming,
// percent-encoding in the sets the dashboard uses, and URL-encoded form parsing.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_base/error.hpp"

namespace quenvor_crm_dashboard::text {

// Parses an optional '+' or '-' and one or more decimal digits as a signed 64-bit integer.
// Errors: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
[[nodiscard]] quenvor_base::Result<std::int64_t> parse_i64(std::string_view s);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim(std::string_view s);

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// The router's decoding: "%" and two hex digits become that byte, anything else stays; when
// the result is not UTF-8 the input is returned unchanged. '+' stays '+'.
std::string route_percent_decode(std::string_view s);

// The URL Standard's query set (C0, DEL, space, '"', '#', '<', '>', non-ASCII) as "%XX".
std::string percent_encode_query(std::string_view s);
// The query set plus '?', '^', '`', '{', '}'.
std::string percent_encode_path(std::string_view s);
// Every byte but ASCII letters and digits as "%XX" (gateway path and query values, redirects).
std::string percent_encode_strict(std::string_view s);

// Parses an "application/x-www-form-urlencoded" body into pairs in order ('+' is a space,
// "%XX" a byte; ill-formed UTF-8 is replaced with U+FFFD; empty pieces are skipped).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);

}  // namespace quenvor_crm_dashboard::text
