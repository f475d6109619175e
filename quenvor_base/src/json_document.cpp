// The parsed document and the cursor that walks it: values, their documents and the
// cursor's failure messages.
#include <fmt/format.h>

#include "json_parse.hpp"
#include "quenvor_base/float_text.hpp"

namespace quenvor_base::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Integers are widened to double, so magnitudes above 2^53 may be rounded. A value that is not a
// number gives 0.0 instead of failing, so callers that must tell the two apart have to check
// kind() first.
double Value::as_number() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default: return 0.0;
  }
}

// Gives nullptr both for a missing key and for a value that is not an object. The pointer refers
// into this value's own map, so it lasts no longer than that entry.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

namespace {
// Appends `v` and everything below it to the flat arrays, parent before children. Since the
// recursion also appends to d.nodes and may reallocate it, the node is reached through `idx` each
// time and never through a kept reference.
void build_from_value(Document& d, const Value& v) {
  Node n;
  const auto idx = d.nodes.size();
  d.nodes.push_back(n);
  switch (v.kind()) {
    case Value::Kind::Null: d.nodes[idx].kind = NodeKind::Null; break;
    case Value::Kind::Bool:
      d.nodes[idx].kind = NodeKind::Bool;
      d.nodes[idx].flag = v.as_bool();
      break;
    case Value::Kind::UInt:
      d.nodes[idx].kind = NodeKind::UInt;
      d.nodes[idx].u = v.as_uint();
      break;
    case Value::Kind::Int:
      d.nodes[idx].kind = NodeKind::Int;
      d.nodes[idx].i = v.as_int();
      break;
    case Value::Kind::Float:
      d.nodes[idx].kind = NodeKind::Float;
      d.nodes[idx].f = v.as_float();
      break;
    case Value::Kind::String:
      d.nodes[idx].kind = NodeKind::String;
      // On a string node the flag says that the offset counts into the pool and not into the
      // source text, which a document built from values does not have.
      d.nodes[idx].flag = true;
      d.nodes[idx].s.off = static_cast<std::uint32_t>(d.pool.size());
      d.nodes[idx].s.len = static_cast<std::uint32_t>(v.as_string().size());
      d.pool += v.as_string();
      break;
    case Value::Kind::Array: {
      std::vector<std::uint32_t> kids;
      for (const auto& e : v.as_array()) {
        // The child's index is noted before the recursion, because the child lands at the current
        // end of d.nodes and its descendants follow it.
        kids.push_back(static_cast<std::uint32_t>(d.nodes.size()));
        build_from_value(d, e);
      }
      d.nodes[idx].kind = NodeKind::Array;
      d.nodes[idx].c.first = static_cast<std::uint32_t>(d.items.size());
      d.nodes[idx].c.count = static_cast<std::uint32_t>(kids.size());
      // Child indices are appended only after all children are built, so each container's run in
      // d.items stays contiguous. For [[1],2] the nodes are outer 0, inner 1, 1 at 2 and 2 at 3;
      // items receives 2 for the inner array, then 1 and 3 for the outer, which has first 1 and
      // count 2.
      d.items.insert(d.items.end(), kids.begin(), kids.end());
      break;
    }
    case Value::Kind::Object: {
      std::vector<Member> ms;
      for (const auto& [k, e] : v.as_object()) {
        Member m;
        m.key_in_pool = true;
        // The offset has to be read before the key is appended, and the key appended before the
        // recursion, which may add further strings to the pool.
        m.key_off = static_cast<std::uint32_t>(d.pool.size());
        m.key_len = static_cast<std::uint32_t>(k.size());
        d.pool += k;
        m.value = static_cast<std::uint32_t>(d.nodes.size());
        build_from_value(d, e);
        ms.push_back(m);
      }
      d.nodes[idx].kind = NodeKind::Object;
      d.nodes[idx].c.first = static_cast<std::uint32_t>(d.members.size());
      d.nodes[idx].c.count = static_cast<std::uint32_t>(ms.size());
      d.members.insert(d.members.end(), ms.begin(), ms.end());
      break;
    }
  }
}
}  // namespace

// The root is node 0. No source positions are filled in.
Document document_from_value(const Value& v) {
  Document d;
  build_from_value(d, v);
  return d;
}

// ---------------------------------------------------------------------------------------
// Cursor

Cursor Cursor::enter() const {
  // Only cursors over text count depth; in other modes entering a container costs nothing.
  if (mode_ != Mode::Text) return *this;
  // Fails when one level is left: starting from 128, 127 nested entries succeed and the 128th
  // reports the limit, just past the opening bracket.
  if (depth_left_ - 1 <= 0) detail::fail("recursion limit exceeded", node().start + 1);
  return Cursor(*doc_, node_, mode_, depth_left_ - 1);
}

std::string Cursor::unexpected() const {
  const Node& n = node();
  switch (n.kind) {
    case NodeKind::Null: return "null";
    case NodeKind::Bool: return n.flag ? "boolean `true`" : "boolean `false`";
    case NodeKind::UInt: return fmt::format("integer `{}`", n.u);
    case NodeKind::Int: return fmt::format("integer `{}`", n.i);
    case NodeKind::Float: return "floating point `" + float_text::json_f64(n.f) + "`";
    case NodeKind::BadNumber: return "number";
    case NodeKind::String: return "string " + debug_quoted(str());
    case NodeKind::Array: return "sequence";
    case NodeKind::Object: return "map";
  }
  return "value";
}

// Containers are reported at their opening bracket and scalars just past their last byte. The
// result -1 means no position, which make_error turns into an error without line and column.
std::int64_t Cursor::value_pos() const {
  if (mode_ != Mode::Text) return -1;
  const Node& n = node();
  if (n.kind == NodeKind::Array || n.kind == NodeKind::Object) return n.start;
  return n.end;
}

void Cursor::fail_invalid_type(std::string_view expected) const {
  // An out-of-range number is reported as such whatever type was expected. The order relies on
  // detail::fail not returning.
  if (kind() == NodeKind::BadNumber) detail::fail("number out of range", end_pos());
  detail::fail(fmt::format("invalid type: {}, expected {}", unexpected(), expected), value_pos());
}

void Cursor::fail_invalid_value(std::string_view expected) const {
  detail::fail(fmt::format("invalid value: {}, expected {}", unexpected(), expected), value_pos());
}

void Cursor::fail_unknown_variant(std::string_view name, const std::vector<std::string_view>& names) const {
  detail::fail(unknown_variant_message(name, names), value_pos());
}

void Cursor::fail_at_value(std::string message) const { detail::fail(std::move(message), value_pos()); }

// Expects at least one name; unknown_variant_message deals with the empty list before calling
// this.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

}  // namespace quenvor_base::json
