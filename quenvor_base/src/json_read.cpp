// The typed readers: records, variants, enumerations, free values and primitives read
// through a cursor, and the entry points that run them over text or a value.
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "json_parse.hpp"

namespace quenvor_base::json {

using detail::is_ws;
using detail::kDepthLimit;
using detail::make_error;

namespace detail {

// Never returns. A negative pos means the place is not known yet, and a container further out may
// fill it in through fix_after_child.
void fail(std::string message, std::int64_t pos) { throw ReadError{std::move(message), pos}; }

// Gives a child's error a place if it has none, counted from just after the child: whitespace is
// skipped, then the container's own closer if it comes next. With after = 4 in `[300 ]`, the scan
// passes the space at 4, takes the `]` at 5 and stores 6. An error that already has a position is
// left alone, so the innermost container that can place it wins. Outside Text mode there is no
// text to scan and nothing changes.
void fix_after_child(ReadError& e, const Cursor& container, std::uint32_t after) {
  if (e.pos >= 0 || container.mode() != Mode::Text) return;
  const auto text = container.doc().text;
  std::size_t p = after;
  while (p < text.size() && is_ws(text[p])) ++p;
  const char closer = container.kind() == NodeKind::Object ? '}' : ']';
  if (p < text.size() && text[p] == closer) ++p;
  e.pos = static_cast<std::int64_t>(p);
}

namespace {
std::string elements(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }
}  // namespace

// Fills the record behind out through the callbacks in ops. Object members are matched by key;
// arrays are read by position, and only if ops.positional is set. first_item is the number of
// leading array elements that belong to someone else, such as the tag read_tagged has already
// taken. Fields are read straight into out, so a throw can leave it partly filled.
void read_record(const RecordOps& ops, const Cursor& c, void* out, std::uint32_t first_item) {
  const Document& doc = c.doc();
  const Node& n = c.node();
  const bool text = c.mode() == Mode::Text;
  auto flattened = [&](std::size_t i) { return ops.has_flatten && ops.is_flatten(ops.spec, i); };
  // Flattened fields read the members of this same object, so an array is refused here even when
  // the record is positional.
  if (ops.has_flatten && n.kind != NodeKind::Object) c.fail_invalid_type(*ops.expecting);
  if (n.kind == NodeKind::Object) {
    const Cursor inner = c.enter();
    // One bit per field covers records of up to 64 fields without allocating; a shift by 64 or
    // more would be undefined, so larger records use the vector.
    std::uint64_t seen_small = 0;
    std::vector<char> seen_big;
    if (ops.count > 64) seen_big.assign(ops.count, 0);
    auto is_seen = [&](std::size_t i) { return ops.count > 64 ? seen_big[i] != 0 : ((seen_small >> i) & 1) != 0; };
    auto mark = [&](std::size_t i) {
      if (ops.count > 64) seen_big[i] = 1;
      else seen_small |= (std::uint64_t{1} << i);
    };
    for (std::uint32_t k = 0; k < n.c.count; ++k) {
      const Member& m = doc.members[n.c.first + k];
      const std::string_view key = doc.key(m);
      std::size_t i = 0;
      // The first field whose matcher accepts the key wins; i stays at ops.count when none does.
      for (; i < ops.count; ++i) {
        if (ops.matches(ops.spec, i, key)) break;
      }
      if (i == ops.count) {
        if (ops.strict) {
          std::vector<std::string_view> names;
          for (std::size_t j = 0; j < ops.count; ++j) names.push_back(ops.name(ops.spec, j));
          std::string msg = names.empty() ? fmt::format("unknown field `{}`, there are no fields", key)
                                          : fmt::format("unknown field `{}`, expected {}", key, one_of(names));
          fail(std::move(msg), text ? static_cast<std::int64_t>(m.key_end) : -1);
        }
        if (ops.has_flatten && text) {
          // Kept for the flattened record: read whole, so its nesting counts against the limit.
          try {
            // The result is thrown away. Only the errors matter here, such as a number out of
            // range, because flattened fields read the nodes again further down.
            Value kept;
            read_value(inner.at(m.value), kept);
          } catch (ReadError& e) {
            fix_after_child(e, c, doc.nodes[m.value].end);
            throw;
          }
        }
        continue;
      }
      // Tracked by field index and not by spelling, so two different keys that match the same
      // field also count as a duplicate.
      if (is_seen(i)) {
        ReadError e{fmt::format("duplicate field `{}`", ops.name(ops.spec, i)), -1};
        fix_after_child(e, c, m.key_end);
        throw e;
      }
      mark(i);
      try {
        ops.read_field(ops.spec, i, inner.at(m.value), out);
      } catch (ReadError& e) {
        fix_after_child(e, c, doc.nodes[m.value].end);
        throw;
      }
    }
    // Runs after the members, when it is known which fields never appeared. fill_absent returns
    // false for a field that cannot do without a value; flattened ones are left to the step below.
    for (std::size_t i = 0; i < ops.count; ++i) {
      if (is_seen(i) || flattened(i)) continue;
      if (!ops.fill_absent(ops.spec, i, out, true)) {
        fail(fmt::format("missing field `{}`", ops.name(ops.spec, i)), text ? static_cast<std::int64_t>(n.end) : -1);
      }
    }
    if (ops.has_flatten) {
      // Flattened records read the same members, without positions (reported after the object).
      const Cursor content(doc, static_cast<std::uint32_t>(&n - doc.nodes.data()), text ? Mode::Content : c.mode(),
                           c.depth_left());
      for (std::size_t i = 0; i < ops.count; ++i) {
        if (!flattened(i)) continue;
        try {
          ops.read_field(ops.spec, i, content, out);
        } catch (ReadError& e) {
          // fix_after_child does nothing for a Content cursor, so errors from inside still lack a
          // position and get the object's end.
          if (e.pos < 0 && text) e.pos = n.end;
          throw;
        }
      }
    }
    return;
  }
  if (n.kind == NodeKind::Array && ops.positional) {
    const Cursor inner = c.enter();
    // Stops at zero, since an empty array with first_item 1 would otherwise wrap around to a huge
    // unsigned count.
    const std::uint32_t have = n.c.count > first_item ? n.c.count - first_item : 0;
    for (std::size_t i = 0; i < ops.count; ++i) {
      if (i < have) {
        const std::uint32_t item = doc.items[n.c.first + first_item + i];
        try {
          ops.read_field(ops.spec, i, inner.at(item), out);
        } catch (ReadError& e) {
          fix_after_child(e, c, doc.nodes[item].end);
          throw;
        }
      } else if (!ops.fill_absent(ops.spec, i, out, false)) {
        fail(fmt::format("invalid length {}, expected {} with {}", i, *ops.expecting, elements(ops.count)),
             text ? static_cast<std::int64_t>(n.end) : -1);
      }
    }
    if (have > ops.count) {
      // No case needs a break because fail throws. The wording depends on the mode, and have
      // leaves out the skipped leading elements.
      switch (c.mode()) {
        case Mode::Text:
          // Points one past the first character of the first surplus element: for `[1,2,3]` read
          // into two fields, the 3 starts at 5 and the position is 6.
          fail("trailing characters", doc.nodes[doc.items[n.c.first + first_item + ops.count]].start + 1);
        case Mode::Content:
          fail(fmt::format("invalid length {}, expected {} in sequence", have, elements(ops.count)), -1);
        case Mode::Value: fail(fmt::format("invalid length {}, expected fewer elements in array", have), -1);
      }
    }
    return;
  }
  c.fail_invalid_type(*ops.expecting);
}

// Returns the index of the matching tag, compared exactly. Errors may leave without a position;
// read_tagged adds one from the enclosing container.
int read_variant_identifier(const Cursor& c, const std::vector<std::string_view>& tags) {
  const Node& n = c.node();
  if (n.kind == NodeKind::String) {
    const auto s = c.str();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == s) return static_cast<int>(i);
    }
    c.fail_unknown_variant(s, tags);
  }
  // A numeric index is accepted only in Content mode; in the other modes a number falls through to
  // the type error. With three tags, 2 is the last valid index.
  if (n.kind == NodeKind::UInt && c.mode() == Mode::Content) {
    if (n.u < tags.size()) return static_cast<int>(n.u);
    c.fail_invalid_value(fmt::format("variant index 0 <= i < {}", tags.size()));
  }
  c.fail_invalid_type("variant identifier");
}

// Returns the index of a name given either as a plain string or as an object whose single key is
// the name and whose value is null.
int read_enum_name(const Cursor& c, const std::vector<std::string_view>& names) {
  const Node& n = c.node();
  const Document& doc = c.doc();
  auto lookup = [&](std::string_view s, std::int64_t pos) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return static_cast<int>(i);
    }
    fail(unknown_variant_message(s, names), pos);
  };
  auto check_unit = [&](std::uint32_t value_node) {
    const Cursor v = c.at(value_node);
    if (v.kind() != NodeKind::Null) v.fail_invalid_type("unit");
  };
  const bool text = c.mode() == Mode::Text;
  if (n.kind == NodeKind::String) return lookup(c.str(), c.value_pos());
  if (n.kind == NodeKind::Object) {
    // In text the first member is checked before the count, so an unknown name or a payload other
    // than null is reported ahead of a second member. The branch for the other modes checks the
    // count first.
    if (text) {
      if (n.c.count == 0) fail("expected value", n.end);
      const Member& m = doc.members[n.c.first];
      const int idx = lookup(doc.key(m), m.key_end);
      check_unit(m.value);
      if (n.c.count > 1) {
        // Lands on the first character after the value that is not whitespace, which is the comma
        // before the second member.
        std::size_t p = doc.nodes[m.value].end;
        while (p < doc.text.size() && is_ws(doc.text[p])) ++p;
        fail("expected value", static_cast<std::int64_t>(p));
      }
      return idx;
    }
    if (n.c.count != 1) c.fail_invalid_value("map with a single key");
    const Member& m = doc.members[n.c.first];
    // No position is known here; if the content came from text, the flatten step in read_record
    // supplies one.
    const int idx = lookup(doc.key(m), -1);
    check_unit(m.value);
    return idx;
  }
  if (text) fail("expected value", n.start + 1);
  c.fail_invalid_type("string or map");
}

// Finds the tag first, then hands the whole container to body along with the variant's index and
// the number of leading elements to skip: 0 for an object, 1 for an array. The tag may stand
// anywhere in an object but must come first in an array. The tag member is still visible to body.
void read_tagged(const Cursor& c, const std::string& expecting, std::string_view tag_key,
                 const std::vector<std::string_view>& tags,
                 const std::function<void(int, const Cursor&, std::uint32_t)>& body) {
  const Node& n = c.node();
  const Document& doc = c.doc();
  const bool text = c.mode() == Mode::Text;
  // Body reads text as Content, so its errors can arrive without a position for an outer reader to
  // fill in.
  const Mode content_mode = text ? Mode::Content : c.mode();
  if (n.kind == NodeKind::Object) {
    const Cursor inner = c.enter();
    int variant = -1;
    for (std::uint32_t k = 0; k < n.c.count; ++k) {
      const Member& m = doc.members[n.c.first + k];
      // The loop goes on after the tag is found so that a second one is caught.
      if (doc.key(m) != tag_key) continue;
      if (variant >= 0) {
        ReadError e{fmt::format("duplicate field `{}`", tag_key), -1};
        fix_after_child(e, c, m.key_end);
        throw e;
      }
      try {
        variant = read_variant_identifier(inner.at(m.value), tags);
      } catch (ReadError& e) {
        fix_after_child(e, c, doc.nodes[m.value].end);
        throw;
      }
    }
    if (variant < 0) fail(fmt::format("missing field `{}`", tag_key), text ? static_cast<std::int64_t>(n.end) : -1);
    // Body starts at the container and enters it itself, so it gets c's depth; inner's would
    // charge this level twice.
    body(variant, Cursor(doc, static_cast<std::uint32_t>(&n - doc.nodes.data()), content_mode, c.depth_left()), 0);
    return;
  }
  if (n.kind == NodeKind::Array) {
    const Cursor inner = c.enter();
    // Must come before the first item is looked up, as an empty array has none.
    if (n.c.count == 0) fail(fmt::format("missing field `{}`", tag_key), text ? static_cast<std::int64_t>(n.end) : -1);
    const std::uint32_t first = doc.items[n.c.first];
    int variant;
    try {
      variant = read_variant_identifier(inner.at(first), tags);
    } catch (ReadError& e) {
      fix_after_child(e, c, doc.nodes[first].end);
      throw;
    }
    body(variant, Cursor(doc, static_cast<std::uint32_t>(&n - doc.nodes.data()), content_mode, c.depth_left()), 1);
    return;
  }
  c.fail_invalid_type(expecting);
}

// Builds a free value recursively, entering each container so that nesting uses up depth. Arrays
// and objects are assembled in locals and moved into out last, so a failing child leaves out as it
// was.
void read_value(const Cursor& c, Value& out) {
  const Node& n = c.node();
  const Document& doc = c.doc();
  switch (n.kind) {
    case NodeKind::Null: out = Value(); return;
    case NodeKind::Bool: out = Value(n.flag); return;
    case NodeKind::UInt: out = Value(n.u); return;
    case NodeKind::Int: out = Value(n.i); return;
    case NodeKind::Float: out = Value(n.f); return;
    // An out-of-range number has its own node kind and raises an error only when read, so a member
    // skipped unread can hold one.
    case NodeKind::BadNumber: fail("number out of range", c.end_pos());
    case NodeKind::String: out = Value(std::string(c.str())); return;
    case NodeKind::Array: {
      const Cursor inner = c.enter();
      Array a;
      a.reserve(n.c.count);
      for (std::uint32_t k = 0; k < n.c.count; ++k) {
        Value v;
        read_value(inner.at(doc.items[n.c.first + k]), v);
        a.push_back(std::move(v));
      }
      out = Value(std::move(a));
      return;
    }
    case NodeKind::Object: {
      const Cursor inner = c.enter();
      Object o;
      for (std::uint32_t k = 0; k < n.c.count; ++k) {
        const Member& m = doc.members[n.c.first + k];
        Value v;
        read_value(inner.at(m.value), v);
        // The last of several equal keys wins: `{"a":1,"a":2}` yields 2, where read_record would
        // reject a repeated field.
        o.insert_or_assign(std::string(doc.key(m)), std::move(v));
      }
      out = Value(std::move(o));
      return;
    }
  }
}

// The reverse of read_value, using only Writer calls so that the same walk serves both text and
// CBOR.
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(v.as_bool()); return;
    case Value::Kind::UInt: w.u64(v.as_uint()); return;
    case Value::Kind::Int: w.i64(v.as_int()); return;
    case Value::Kind::Float: w.f64(v.as_float()); return;
    case Value::Kind::String: w.string(v.as_string()); return;
    case Value::Kind::Array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_value(w, e);
      w.end_array();
      return;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      return;
  }
}

// Parses the text, runs body on the root at node 0 and turns a ReadError into an Error; other
// exceptions pass through. Cursors refer to the local document, so body must not keep them.
std::expected<void, Error> run_text(std::string_view text, const std::function<void(const Cursor&)>& body) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  try {
    body(Cursor(*doc, 0, Mode::Text, kDepthLimit));
  } catch (ReadError& e) { return std::unexpected(make_error(text, std::move(e.message), e.pos)); }
  // Checked after body, so a type error in the value is reported ahead of leftover text. A
  // negative trailing means there is none.
  if (doc->trailing >= 0) return std::unexpected(make_error(text, "trailing characters", doc->trailing + 1));
  return {};
}

// Runs the same readers over a value by first laying it out as a document. There is no text to
// point into, so both location numbers are zero.
std::expected<void, Error> run_value(const Value& v, const std::function<void(const Cursor&)>& body) {
  Document doc = document_from_value(v);
  try {
    body(Cursor(doc, 0, Mode::Value, kDepthLimit));
  } catch (ReadError& e) { return std::unexpected(Error{std::move(e.message), 0, 0}); }
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Primitive readers

namespace {
// Called before the kind checks so that such a number is reported as out of range and not as the
// wrong type.
void check_number(const Cursor& c) {
  if (c.kind() == NodeKind::BadNumber) detail::fail("number out of range", c.end_pos());
}

// An Int node is refused whatever its number, so a non-negative integer has to arrive as UInt to
// be read. For u8, 255 passes and 256 is an invalid value; a Float such as 1.0 is a type error.
template <class U>
void read_unsigned(const Cursor& c, U& out, std::string_view name) {
  const Node& n = c.node();
  check_number(c);
  if (n.kind == NodeKind::UInt) {
    if (n.u > std::numeric_limits<U>::max()) c.fail_invalid_value(name);
    out = static_cast<U>(n.u);
    return;
  }
  if (n.kind == NodeKind::Int) c.fail_invalid_value(name);
  c.fail_invalid_type(name);
}

template <class S>
void read_signed(const Cursor& c, S& out, std::string_view name) {
  const Node& n = c.node();
  check_number(c);
  if (n.kind == NodeKind::UInt) {
    // The limit is cast to unsigned so both sides compare as 64-bit unsigned: for i8, 127 passes
    // and 128 fails. Int nodes need the lower bound as well.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) c.fail_invalid_value(name);
    out = static_cast<S>(n.u);
    return;
  }
  if (n.kind == NodeKind::Int) {
    if (n.i < std::numeric_limits<S>::min() || n.i > std::numeric_limits<S>::max()) c.fail_invalid_value(name);
    out = static_cast<S>(n.i);
    return;
  }
  c.fail_invalid_type(name);
}

// Integers are accepted and may round: 16777217 read as f32 becomes 16777216.
template <class F>
void read_float(const Cursor& c, F& out, std::string_view name) {
  const Node& n = c.node();
  check_number(c);
  switch (n.kind) {
    case NodeKind::UInt: out = static_cast<F>(n.u); return;
    case NodeKind::Int: out = static_cast<F>(n.i); return;
    case NodeKind::Float:
      out = static_cast<F>(n.f);
      // A finite double beyond the narrower type's range would read as infinity.
      if (std::isinf(out)) detail::fail("number out of range", c.end_pos());
      return;
    default: c.fail_invalid_type(name);
  }
}
}  // namespace

void read(const Cursor& c, bool& out) {
  if (c.kind() != NodeKind::Bool) c.fail_invalid_type("a boolean");
  out = c.node().flag;
}
void read(const Cursor& c, std::uint8_t& out) { read_unsigned(c, out, "u8"); }
void read(const Cursor& c, std::uint16_t& out) { read_unsigned(c, out, "u16"); }
void read(const Cursor& c, std::uint32_t& out) { read_unsigned(c, out, "u32"); }
void read(const Cursor& c, std::uint64_t& out) { read_unsigned(c, out, "u64"); }
void read(const Cursor& c, std::int8_t& out) { read_signed(c, out, "i8"); }
void read(const Cursor& c, std::int16_t& out) { read_signed(c, out, "i16"); }
void read(const Cursor& c, std::int32_t& out) { read_signed(c, out, "i32"); }
void read(const Cursor& c, std::int64_t& out) { read_signed(c, out, "i64"); }
void read(const Cursor& c, float& out) { read_float(c, out, "f32"); }
void read(const Cursor& c, double& out) { read_float(c, out, "f64"); }
void read(const Cursor& c, std::string& out) {
  if (c.kind() != NodeKind::String) c.fail_invalid_type("a string");
  out.assign(c.str());
}
void read(const Cursor& c, Value& out) { detail::read_value(c, out); }

// Calls element once per item in order, and not at all for an empty array.
void read_sequence(const Cursor& c, const std::function<void(const Cursor&)>& element) {
  const Node& n = c.node();
  if (n.kind != NodeKind::Array) c.fail_invalid_type("a sequence");
  const Cursor inner = c.enter();
  const Document& doc = c.doc();
  for (std::uint32_t k = 0; k < n.c.count; ++k) {
    const std::uint32_t item = doc.items[n.c.first + k];
    try {
      element(inner.at(item));
    } catch (ReadError& e) {
      detail::fix_after_child(e, c, doc.nodes[item].end);
      throw;
    }
  }
}

// Passes members on in document order, repeated keys included, so entry decides what a duplicate
// means. The key is a view; an entry that keeps it must copy it.
void read_map(const Cursor& c, const std::function<void(std::string_view, const Cursor&)>& entry) {
  const Node& n = c.node();
  if (n.kind != NodeKind::Object) c.fail_invalid_type("a map");
  const Cursor inner = c.enter();
  const Document& doc = c.doc();
  for (std::uint32_t k = 0; k < n.c.count; ++k) {
    const Member& m = doc.members[n.c.first + k];
    try {
      entry(doc.key(m), inner.at(m.value));
    } catch (ReadError& e) {
      detail::fix_after_child(e, c, doc.nodes[m.value].end);
      throw;
    }
  }
}

// The value is filled through the captured reference and returned only if the whole text was
// accepted.
std::expected<Value, Error> parse(std::string_view text) {
  Value out;
  auto r = detail::run_text(text, [&](const Cursor& c) { detail::read_value(c, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quenvor_base::json
