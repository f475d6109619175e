// Base64 in two alphabets: standard with '=' padding, and URL-safe without padding.
//
// Decoding is strict: characters outside the alphabet (including whitespace), wrong padding and
// non-zero unused bits are errors, so each byte string has exactly one accepted text.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"

namespace quenvor_base::base64 {

// Returns `data` in the standard alphabet (A-Z a-z 0-9 + /), padded with '=' to a multiple of 4.
std::string encode(std::string_view data);
std::string encode(std::span<const std::uint8_t> data);

// Returns the bytes of padded standard base64 text, or a sentence describing why it is invalid.
[[nodiscard]] Result<std::string> decode(std::string_view text);

// Returns `data` in the URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string encode_url(std::string_view data);
std::string encode_url(std::span<const std::uint8_t> data);

// Returns the bytes of unpadded URL-safe base64 text, or a sentence describing why it is invalid.
// Padding characters are rejected.
[[nodiscard]] Result<std::string> decode_url(std::string_view text);

}  // namespace quenvor_base::base64
