// Header-name and header-value rules shared by the client and the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quenvor_base/http_client.hpp"  // Header

namespace quenvor_base::http::detail {

// ASCII lower case of `c` (header names are ASCII; no locale is consulted).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality, as header names compare.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Byte classes of header text: a name is a token (visible ASCII without separators); a value
// holds no control character but tab (so no CR or LF can split a header).
inline constexpr std::array<std::uint8_t, 256> kHeaderBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 0x20 || c == '\t') && c != 0x7f) t[static_cast<std::size_t>(c)] |= 2;  // value
    if (c > 0x20 && c < 0x7f) t[static_cast<std::size_t>(c)] |= 1;                   // name
  }
  for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[c] &= static_cast<std::uint8_t>(~1u);
  return t;
}();

inline bool all_of_class(std::string_view text, std::uint8_t bit) {
  std::uint8_t all = bit;
  for (char c : text) all &= kHeaderBytes[static_cast<unsigned char>(c)];
  return all != 0;
}

inline bool valid_header_name(std::string_view name) { return !name.empty() && all_of_class(name, 1); }

// Eight bytes at a time: a word without a byte below 0x20 and without 0x7f is valid as it is
// (a tab, the one allowed control character, takes the byte-wise path).
inline bool valid_header_value(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, sizeof w);
    const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHighs;
    const std::uint64_t del = w ^ (0x7f * kOnes);
    const std::uint64_t has_del = (del - kOnes) & ~del & kHighs;
    if ((below_space | has_del) != 0 && !all_of_class(value.substr(i, 8), 2)) return false;
  }
  return all_of_class(value.substr(i), 2);
}

inline bool valid_header(const Header& h) { return valid_header_name(h.name) && valid_header_value(h.value); }

}  // namespace quenvor_base::http::detail
