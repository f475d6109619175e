// A parsed TOML document as plain nodes whose table entries stand in document order (the
// TOML library keeps them sorted by key). Private to the profile reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/error.hpp"

namespace quenvor_types::installation_profile::detail {

enum class TomlKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

struct TomlPosition {
  std::uint32_t line = 0;    // 1-based; 0 when unknown
  std::uint32_t column = 0;  // 1-based, in characters
};

struct TomlNode {
  TomlKind kind = TomlKind::Table;
  TomlPosition begin;
  TomlPosition end;
  std::string text;               // String
  std::int64_t integer = 0;       // Integer
  double floating = 0.0;          // Float
  bool boolean = false;           // Boolean
  std::vector<std::string> keys;  // Table: keys, in document order
  std::vector<TomlNode> values;   // Table: the values of `keys`; Array: the elements
};

// Parses `text`; a syntax error (or a key given twice) comes back as the full error text.
[[nodiscard]] quenvor_base::Result<TomlNode> parse_toml_tree(std::string_view text);

// The reader's error text: "TOML parse error at line L, column C", an excerpt of that line
// with a marker under the range, then `message` (just `message` when `begin` is unknown).
std::string format_toml_error(std::string_view text, TomlPosition begin, TomlPosition end, std::string_view message);

}  // namespace quenvor_types::installation_profile::detail
