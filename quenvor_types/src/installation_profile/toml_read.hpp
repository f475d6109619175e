// Conversions of TOML nodes into profile values, with the reader's messages. Private to the
// profile reader. A failed conversion throws ReadFailure, which parse_toml turns into text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "installation_profile/toml_tree.hpp"

namespace quenvor_types::installation_profile::detail {

struct ReadFailure {
  std::string message;
  const TomlNode* at = nullptr;  // the node the message is about
};

// Where a value is read. Inside a tagged value (heat source, load command) the value is read
// as a buffered whole: errors point at the tagged value, and surplus array elements fail.
struct ReadContext {
  const TomlNode* anchor = nullptr;
  bool strict_length = false;

  [[noreturn]] void fail(const TomlNode& at, std::string message) const;
};

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "map", "sequence".
std::string found(const TomlNode& node);

std::string read_string(const ReadContext& ctx, const TomlNode& node);
bool read_bool(const ReadContext& ctx, const TomlNode& node);
std::uint32_t read_u32(const ReadContext& ctx, const TomlNode& node);
std::uint64_t read_u64(const ReadContext& ctx, const TomlNode& node);
float read_f32(const ReadContext& ctx, const TomlNode& node);
std::vector<float> read_f32_list(const ReadContext& ctx, const TomlNode& node);
// The elements of an array; anything else fails with "expected a sequence".
const std::vector<TomlNode>& read_sequence(const ReadContext& ctx, const TomlNode& node);

// Reads a data-less enumeration: one of `names` as a string, or a one-key table naming it
// whose value is empty. Returns the index into `names`.
std::size_t read_unit_enum(const ReadContext& ctx, const TomlNode& node, const std::vector<std::string_view>& names);

// A declared field of record T.
template <class T>
struct Field {
  std::string_view key;
  bool optional;  // absent keeps the member's default (none, empty list)
  void (*read)(const ReadContext&, const TomlNode&, T&);
};

namespace record_impl {
void check_surplus(const ReadContext& ctx, const TomlNode& node, std::size_t count);
[[noreturn]] void fail_short(const ReadContext& ctx, const TomlNode& node, std::size_t position, std::string_view name,
                             std::size_t count);
}  // namespace record_impl

// Reads record T from a table (keys in document order, unknown keys skipped, the first
// absent required key reported afterwards) or from an array (element i is field i).
// `name` is "struct X" or "struct variant X::Y".
template <class T>
void read_record(const ReadContext& ctx, const TomlNode& node, T& out, std::string_view name,
                 std::span<const Field<T>> fields) {
  switch (node.kind) {
    case TomlKind::Table:
    case TomlKind::DateTime: {
      std::vector<bool> seen(fields.size(), false);
      for (std::size_t e = 0; e < node.keys.size(); ++e) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].key != node.keys[e]) continue;
          if (seen[i]) ctx.fail(node.values[e], fmt::format("duplicate field `{}`", fields[i].key));
          seen[i] = true;
          fields[i].read(ctx, node.values[e], out);
          break;
        }
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && !fields[i].optional) ctx.fail(node, fmt::format("missing field `{}`", fields[i].key));
      }
      return;
    }
    case TomlKind::Array: {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < node.values.size()) {
          fields[i].read(ctx, node.values[i], out);
        } else if (!fields[i].optional) {
          record_impl::fail_short(ctx, node, i, name, fields.size());
        }
      }
      record_impl::check_surplus(ctx, node, fields.size());
      return;
    }
    default: ctx.fail(node, fmt::format("invalid type: {}, expected {}", found(node), name));
  }
}

// An internally tagged value split into its variant and the rest of its content.
struct TaggedContent {
  std::size_t variant = 0;
  TomlNode content;     // a table without the tag, or the array after the tag
  ReadContext context;  // how the content is read
};

// Reads the tag `tag_key` of a table (or the first element of an array) as one of `tags`.
// `expecting` names the whole ("internally tagged enum X").
TaggedContent read_tagged(const ReadContext& ctx, const TomlNode& node, std::string_view tag_key,
                          std::string_view expecting, const std::vector<std::string_view>& tags);

// A unit variant's content: a table (its keys ignored) or an empty array.
void read_unit_content(const TaggedContent& tagged);

}  // namespace quenvor_types::installation_profile::detail
