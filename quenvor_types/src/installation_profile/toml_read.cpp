/*
 * Turns nodes of the TOML tree into strings, booleans, numbers, float lists and enumeration
 * indices, and words the message for each mismatch. A reader checks the node's kind, then either
 * returns the value or leaves through ReadContext::fail, which throws ReadFailure, so no caller
 * sees a half-read result. The context passed down decides which node an error points at and
 * whether surplus array elements count. read_tagged makes a stricter context and returns it beside
 * the remaining content; the two belong together when that content is read, as read_unit_content
 * does.
 */
#include "installation_profile/toml_read.hpp"

#include <cmath>
#include <limits>

#include "quenvor_base/float_text.hpp"
#include "quenvor_base/json.hpp"

namespace quenvor_types::installation_profile::detail {
namespace {

// Plain decimal digits of a double, never an exponent, ".0" when whole.
std::string plain_float(double v) {
  // NaN and the infinities have no decimal digits, so they return before any digits are requested.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const auto d = quenvor_base::float_text::shortest(v);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // The value is digits times ten to the exponent. Digits "15" with exponent -1 give point 1 and
  // "1.5"; "12" with exponent 3 gives "12000.0"; "5" with exponent -3 gives point -2, so two zeros
  // go in first and the result is "0.005".
  const int point = n + d.exponent;  // digits before the decimal point
  if (d.digits == "0") {
    out += "0.0";
  } else if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent), '0');
    out += ".0";
  } else if (point > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  }
  return out;
}

std::string_view toml_type_name(const TomlNode& n) {
  switch (n.kind) {
    case TomlKind::String: return "string";
    case TomlKind::Integer: return "integer";
    case TomlKind::Float: return "float";
    case TomlKind::Boolean: return "boolean";
    case TomlKind::DateTime: return "datetime";
    case TomlKind::Array: return "array";
    case TomlKind::Table: return "table";
  }
  return "value";
}

// Declared noreturn so that value-returning readers such as read_f32 can end in this call without
// a return statement.
[[noreturn]] void invalid_type(const ReadContext& ctx, const TomlNode& node, std::string_view expected) {
  ctx.fail(node, fmt::format("invalid type: {}, expected {}", found(node), expected));
}

// Returns the index of the first equal name, compared exactly and with case. The callers hand that
// index on as the variant number, so the order of `names` carries meaning.
std::size_t match_name(const ReadContext& ctx, const TomlNode& at, std::string_view text,
                       const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  ctx.fail(at, quenvor_base::json::unknown_variant_message(text, names));
}

}  // namespace

// The anchor, when set, wins over the node at fault, so an error deep in a tagged value is
// reported at the tagged value itself. The failure holds a bare pointer, so the node must still
// exist where it is caught.
void ReadContext::fail(const TomlNode& at, std::string message) const {
  throw ReadFailure{std::move(message), anchor ? anchor : &at};
}

std::string found(const TomlNode& node) {
  switch (node.kind) {
    case TomlKind::String: return "string " + quenvor_base::json::debug_quoted(node.text);
    case TomlKind::Integer: return fmt::format("integer `{}`", node.integer);
    case TomlKind::Float: return fmt::format("floating point `{}`", plain_float(node.floating));
    case TomlKind::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case TomlKind::Array: return "sequence";
    // A datetime is described as a map here, in line with read_tagged, which sends it through the
    // table branch; only toml_type_name tells the two apart.
    case TomlKind::DateTime:
    case TomlKind::Table: return "map";
  }
  return "value";
}

std::string read_string(const ReadContext& ctx, const TomlNode& node) {
  if (node.kind != TomlKind::String) invalid_type(ctx, node, "a string");
  return node.text;
}

bool read_bool(const ReadContext& ctx, const TomlNode& node) {
  if (node.kind != TomlKind::Boolean) invalid_type(ctx, node, "a boolean");
  return node.boolean;
}

std::uint32_t read_u32(const ReadContext& ctx, const TomlNode& node) {
  if (node.kind != TomlKind::Integer) invalid_type(ctx, node, "u32");
  // The range is checked before the cast, which would otherwise wrap: 4294967295 passes, while
  // 4294967296 would become 0.
  if (node.integer < 0 || node.integer > std::numeric_limits<std::uint32_t>::max()) {
    ctx.fail(node, fmt::format("invalid value: integer `{}`, expected u32", node.integer));
  }
  return static_cast<std::uint32_t>(node.integer);
}

std::uint64_t read_u64(const ReadContext& ctx, const TomlNode& node) {
  if (node.kind != TomlKind::Integer) invalid_type(ctx, node, "u64");
  // Only the sign needs a check, because toml++ integers are signed 64-bit and every non-negative
  // one fits.
  if (node.integer < 0) ctx.fail(node, fmt::format("invalid value: integer `{}`, expected u64", node.integer));
  return static_cast<std::uint64_t>(node.integer);
}

// An integer is accepted too, so a whole number may be written as 2 instead of 2.0.
float read_f32(const ReadContext& ctx, const TomlNode& node) {
  // Both conversions round to the nearest f32; out-of-range doubles become infinities.
  if (node.kind == TomlKind::Integer) return static_cast<float>(node.integer);
  if (node.kind == TomlKind::Float) return static_cast<float>(node.floating);
  invalid_type(ctx, node, "f32");
}

// The result refers into `node` and is not a copy, so the node must outlive its use.
const std::vector<TomlNode>& read_sequence(const ReadContext& ctx, const TomlNode& node) {
  if (node.kind != TomlKind::Array) invalid_type(ctx, node, "a sequence");
  return node.values;
}

std::vector<float> read_f32_list(const ReadContext& ctx, const TomlNode& node) {
  std::vector<float> out;
  // The first element that is not a number throws and the partly filled list is dropped. An empty
  // array gives an empty list.
  for (const auto& e : read_sequence(ctx, node)) out.push_back(read_f32(ctx, e));
  return out;
}

std::size_t read_unit_enum(const ReadContext& ctx, const TomlNode& node, const std::vector<std::string_view>& names) {
  switch (node.kind) {
    case TomlKind::String: return match_name(ctx, node, node.text, names);
    case TomlKind::Table: {
      if (node.keys.empty()) ctx.fail(node, "wanted exactly 1 element, found 0 elements");
      if (node.keys.size() > 1) ctx.fail(node, "wanted exactly 1 element, more than 1 element");
      // The name is matched before its value is looked at, so an unknown name is reported even if
      // the value is wrong as well. keys[0] and values[0] belong to the same entry.
      const std::size_t index = match_name(ctx, node, node.keys[0], names);
      const TomlNode& value = node.values[0];
      if (value.kind == TomlKind::Table) {
        if (!value.keys.empty()) ctx.fail(value, "expected empty table");
      } else if (value.kind == TomlKind::Array) {
        if (!value.values.empty()) ctx.fail(value, "expected empty array");
      } else {
        ctx.fail(value, fmt::format("expected table, found {}", toml_type_name(value)));
      }
      return index;
    }
    default: ctx.fail(node, "wanted string or table");
  }
}

namespace record_impl {

// Does nothing unless the context is strict; a lenient reader ignores the extra elements. Strict,
// with 3 values for 2 fields: "invalid length 3, expected 2 elements in sequence".
void check_surplus(const ReadContext& ctx, const TomlNode& node, std::size_t count) {
  if (!ctx.strict_length || node.values.size() <= count) return;
  ctx.fail(node, fmt::format("invalid length {}, expected {} element{} in sequence", node.values.size(), count,
                             count == 1 ? "" : "s"));
}

// `position` is the index of the first required field without an element, which can exceed the
// array's length: with one element, an optional second field and a required third, the message
// says length 2.
void fail_short(const ReadContext& ctx, const TomlNode& node, std::size_t position, std::string_view name,
                std::size_t count) {
  ctx.fail(node, fmt::format("invalid length {}, expected {} with {} element{}", position, name, count,
                             count == 1 ? "" : "s"));
}

}  // namespace record_impl

TaggedContent read_tagged(const ReadContext& ctx, const TomlNode& node, std::string_view tag_key,
                          std::string_view expecting, const std::vector<std::string_view>& tags) {
  TaggedContent out;
  // A nested tagged value keeps the outer anchor, so errors point at the outermost one. Anchoring
  // to the caller's node also matters because `content` holds copies: a ReadFailure pointing into
  // them could dangle once the stack unwinds.
  out.context.anchor = ctx.anchor ? ctx.anchor : &node;
  out.context.strict_length = true;
  const ReadContext& inner = out.context;
  auto read_tag = [&](const TomlNode& tag) {
    if (tag.kind != TomlKind::String) invalid_type(inner, tag, "variant identifier");
    return match_name(inner, tag, tag.text, tags);
  };
  switch (node.kind) {
    case TomlKind::Table:
    case TomlKind::DateTime: {
      // The tag is read when met; everything else waits until the variant is known.
      std::optional<std::size_t> variant;
      out.content.kind = TomlKind::Table;
      out.content.begin = node.begin;
      out.content.end = node.end;
      // The tag may stand anywhere among the keys. Other entries are copied in order, with keys
      // and values pushed together so that their indices keep matching.
      for (std::size_t e = 0; e < node.keys.size(); ++e) {
        if (node.keys[e] == tag_key) {
          if (variant) inner.fail(node.values[e], fmt::format("duplicate field `{}`", tag_key));
          variant = read_tag(node.values[e]);
        } else {
          out.content.keys.push_back(node.keys[e]);
          out.content.values.push_back(node.values[e]);
        }
      }
      // Without a tag the content cannot be given to a variant. A datetime node has no keys from
      // the tree conversion, so it ends here too.
      if (!variant) inner.fail(node, fmt::format("missing field `{}`", tag_key));
      out.variant = *variant;
      return out;
    }
    case TomlKind::Array: {
      if (node.values.empty()) inner.fail(node, fmt::format("missing field `{}`", tag_key));
      out.variant = read_tag(node.values[0]);
      out.content.kind = TomlKind::Array;
      out.content.begin = node.begin;
      out.content.end = node.end;
      // The tag element is dropped so that element i is field i of the variant: ["a", 1, 2] leaves
      // [1, 2].
      out.content.values.assign(node.values.begin() + 1, node.values.end());
      return out;
    }
    default: invalid_type(inner, node, expecting);
  }
}

void read_unit_content(const TaggedContent& tagged) {
  // The context from read_tagged is strict, so any element after the tag fails: ["a", 5] leaves
  // one value where 0 are expected.
  if (tagged.content.kind == TomlKind::Array) record_impl::check_surplus(tagged.context, tagged.content, 0);
}

}  // namespace quenvor_types::installation_profile::detail
