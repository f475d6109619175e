// Header-name and header-value rules shared by the client and the server.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "quenvor_base/http_client.hpp"  // Header

namespace quenvor_base::http::detail {

// ASCII case-insensitive equality, as header names compare.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A header name is a token: visible ASCII without separators.
inline bool valid_header_name(std::string_view name) {
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[c] = false;
    return t;
  }();
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return kToken[c]; });
}

// A header value holds no control character but tab (so no CR or LF can split a header).
inline bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; });
}

inline bool valid_header(const Header& h) { return valid_header_name(h.name) && valid_header_value(h.value); }

}  // namespace quenvor_base::http::detail
