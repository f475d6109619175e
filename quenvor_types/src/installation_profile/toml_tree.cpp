/*
 * Parses TOML text with toml++ and copies the result into a tree of TomlNode values, so the
 * readers do not depend on the library's types. convert and convert_table call each other down the
 * nesting, restoring document order and recording source positions on the way. A parse error
 * becomes a failed result whose text, built by format_toml_error, shows the offending line with
 * carets under it.
 */
#include "installation_profile/toml_tree.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

// toml++'s internal assertions fire on some malformed inputs (a lone "\xc2\xa1", "[.") for which
// the shipped library returns a clean parse error: never compile them in, whatever the build.
#ifndef NDEBUG
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

namespace quenvor_types::installation_profile::detail {
namespace {

TomlPosition position(const toml::source_position& p) { return {p.line, p.column}; }

// Orders by line, then column. Equal positions compare false both ways, as the sort's comparator
// requires.
bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

TomlNode convert(const toml::node& n);

TomlNode convert_table(const toml::table& t) {
  TomlNode out;
  out.kind = TomlKind::Table;
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.emplace_back(&k, &v);
  // The library iterates by key; the profile rules visit entries as the document gives them.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // A toml++ position tests false when unset; the value's own position then stands in for the
    // key's. Entries that still tie keep the library's order, as the sort is stable.
    const auto& pa = a.first->source().begin ? a.first->source().begin : a.second->source().begin;
    const auto& pb = b.first->source().begin ? b.first->source().begin : b.second->source().begin;
    return before(pa, pb);
  });
  out.keys.reserve(entries.size());
  out.values.reserve(entries.size());
  for (const auto& [k, v] : entries) {
    out.keys.emplace_back(k->str());
    out.values.push_back(convert(*v));
  }
  return out;
}

TomlNode convert(const toml::node& n) {
  TomlNode out;
  switch (n.type()) {
    case toml::node_type::table: out = convert_table(*n.as_table()); break;
    case toml::node_type::array: {
      out.kind = TomlKind::Array;
      const auto& a = *n.as_array();
      out.values.reserve(a.size());
      for (const auto& e : a) out.values.push_back(convert(e));
      break;
    }
    case toml::node_type::string:
      out.kind = TomlKind::String;
      out.text = n.as_string()->get();
      break;
    case toml::node_type::integer:
      out.kind = TomlKind::Integer;
      out.integer = n.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = TomlKind::Float;
      out.floating = n.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = TomlKind::Boolean;
      out.boolean = n.as_boolean()->get();
      break;
    // Dates, times and date-times all land here; only the kind and the positions are kept, not the
    // value.
    default: out.kind = TomlKind::DateTime; break;
  }
  // Positions are set after the switch because the table case replaces the whole of `out`.
  out.begin = position(n.source().begin);
  out.end = position(n.source().end);
  return out;
}

// Lines are split at line feeds; a carriage return before one is not part of the excerpt.
std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto rest = text.substr(start);
  auto line_text = rest.substr(0, rest.find('\n'));
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  return line_text;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// once. toml++ columns use the same unit, so widths and columns can be compared.
std::size_t count_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

quenvor_base::Result<TomlNode> parse_toml_tree(std::string_view text) {
  try {
    const toml::table table = toml::parse(text);
    TomlNode root = convert_table(table);
    root.begin = {1, 1};
    root.end = {1, 1};
    return root;
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return quenvor_base::fail(format_toml_error(text, position(src.begin), position(src.end), e.description()));
  }
}

std::string format_toml_error(std::string_view text, TomlPosition begin, TomlPosition end, std::string_view message) {
  if (begin.line == 0) return fmt::format("{}\n", message);
  const std::string_view content = line_of(text, begin.line);
  const std::size_t column = begin.column > 0 ? begin.column - 1 : 0;
  const std::size_t width = count_chars(content);
  // One caret is the default, also for a range that ends on another line or is empty.
  std::size_t marks = 1;
  if (end.line == begin.line && end.column > begin.column) marks = end.column - begin.column;
  // Carets stop at the end of the line: columns 5 to 9 on a 6-character line give column 4 and 4
  // marks, cut to 2. A position at or past the line's end is not clipped.
  if (column < width) marks = std::min(marks, width - column);
  marks = std::max<std::size_t>(marks, 1);
  const std::string number = std::to_string(begin.line);
  // One space wider than the line number, so that the bars line up. The caret row then adds column
  // + 1 spaces, the extra one matching the space after the bar in the excerpt row.
  const std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", begin.line, begin.column,
                     gutter, number, content, gutter, std::string(column + 1, ' '), std::string(marks, '^'), message);
}

}  // namespace quenvor_types::installation_profile::detail
