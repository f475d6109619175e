// The JSON layer's machinery: what the declarations of "quenvor_base/json.hpp" are built from.
//
// Included at the end of json.hpp; include json.hpp, not this file. Custom field readers use
// the Cursor (kind(), node(), str() and the fail_* functions) and custom writers the Writer;
// everything else here serves the templates of json.hpp.
#pragma once

#include "quenvor_base/json.hpp"

// Outside quenvor_base::json so that its values do not shadow json::Array and json::Object.
namespace quenvor_base::json_parse {
enum class NodeKind : std::uint8_t { Null, Bool, UInt, Int, Float, BadNumber, String, Array, Object };
}  // namespace quenvor_base::json_parse

namespace quenvor_base::json {

// ---------------------------------------------------------------------------------------
// Parsed document (the representation the readers walk). Built without recursion, so
// arbitrarily deep input cannot overflow the stack.

using json_parse::NodeKind;

struct Node {
  NodeKind kind = NodeKind::Null;
  bool flag = false;        // Bool: the value; String: text lives in the pool
  std::uint32_t start = 0;  // offset of the value's first byte in the text
  std::uint32_t end = 0;    // offset one past its last byte
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    struct {
      std::uint32_t first, count;
    } c;  // Array: items; Object: members
    struct {
      std::uint32_t off, len;
    } s;
  };
  Node() : u(0) {}
};

struct Member {
  std::uint32_t key_off = 0, key_len = 0;
  std::uint32_t key_end = 0;  // offset one past the key's closing quote
  bool key_in_pool = false;
  std::uint32_t value = 0;  // node index
};

// Where the value being read came from; decides positions and a few identifier rules.
enum class Mode : std::uint8_t {
  Text,     // straight from JSON text
  Content,  // buffered inside a tagged enumeration: no positions, integer identifiers
  Value,    // from a parsed Value: no positions, sorted unique keys
};

class Document {
 public:
  std::string_view text;  // the source (empty for documents built from a Value)
  std::vector<Node> nodes;
  std::vector<std::uint32_t> items;
  std::vector<Member> members;
  std::string pool;
  std::int64_t trailing = -1;  // offset of non-white-space after the root, if any

  std::string_view str(const Node& n) const {
    return n.flag ? std::string_view(pool).substr(n.s.off, n.s.len) : text.substr(n.s.off, n.s.len);
  }
  std::string_view key(const Member& m) const {
    return m.key_in_pool ? std::string_view(pool).substr(m.key_off, m.key_len) : text.substr(m.key_off, m.key_len);
  }
};

// Parses JSON text into a document; syntax errors carry their position.
[[nodiscard]] std::expected<Document, Error> parse_document(std::string_view text);
// Builds a document from a Value (for reads in Value mode).
Document document_from_value(const Value& v);

// Internal failure raised while reading; `pos` is a text offset or -1 when not yet known.
struct ReadError {
  std::string message;
  std::int64_t pos = -1;
};

// A position in a document being read. Custom field readers receive one.
class Cursor {
 public:
  Cursor(const Document& doc, std::uint32_t node, Mode mode, int depth_left)
      : doc_(&doc), node_(node), mode_(mode), depth_left_(depth_left) {}

  const Document& doc() const { return *doc_; }
  const Node& node() const { return doc_->nodes[node_]; }
  NodeKind kind() const { return node().kind; }
  Mode mode() const { return mode_; }
  int depth_left() const { return depth_left_; }
  std::string_view str() const { return doc_->str(node()); }
  Cursor child(std::uint32_t node_index, Mode mode) const { return Cursor(*doc_, node_index, mode, depth_left_); }
  Cursor at(std::uint32_t node_index) const { return Cursor(*doc_, node_index, mode_, depth_left_); }
  // Enters this array or object: fails with "recursion limit exceeded" past the limit.
  Cursor enter() const;

  // Text of the value for messages: "string \"x\"", "integer `5`", "map", "null", ...
  std::string unexpected() const;
  // The position the reading rules report for this value: after a scalar, at the opening
  // bracket of a container; -1 outside text mode.
  std::int64_t value_pos() const;
  std::int64_t end_pos() const { return mode_ == Mode::Text ? node().end : -1; }

  [[noreturn]] void fail_invalid_type(std::string_view expected) const;
  [[noreturn]] void fail_invalid_value(std::string_view expected) const;
  [[noreturn]] void fail_unknown_variant(std::string_view name, const std::vector<std::string_view>& names) const;
  [[noreturn]] void fail_at_value(std::string message) const;

 private:
  const Document* doc_;
  std::uint32_t node_;
  Mode mode_;
  int depth_left_;
};

// "one of `a`, `b`", "`a` or `b`", "`a`" (the accepted-names list of the messages).
std::string one_of(const std::vector<std::string_view>& names);
std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& names);
// Debug text of a string, as messages quote it: in double quotes, with \t \r \n \\ \" \0 and
// \u{..} escapes. Past 200 bytes only the start is quoted, followed by "... (N bytes)".
std::string debug_quoted(std::string_view s);

// ---------------------------------------------------------------------------------------
// Writer: compact JSON text, or CBOR when built on a cbor::Encoder (the same record
// declarations then give the binary form: keys in declared order, non-finite floats as floats).

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  explicit Writer(cbor::Encoder& enc) : out_(enc.out()), cbor_(&enc) {}
  bool is_cbor() const { return cbor_ != nullptr; }
  void null() {
    if (cbor_) {
      cbor_->null();
      return;
    }
    sep();
    out_ += "null";
  }
  void boolean(bool b) {
    if (cbor_) {
      cbor_->boolean(b);
      return;
    }
    sep();
    out_ += b ? "true" : "false";
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);   // non-finite as null
  void f64(double v);  // non-finite as null
  void string(std::string_view s);
  // JSON text as is (CBOR: the parsed value, null when it does not parse).
  void raw(std::string_view json) {
    if (cbor_) {
      raw_cbor(json);
      return;
    }
    sep();
    out_ += json;
  }
  void begin_object() {
    if (cbor_) {
      cbor_->begin_map();
      return;
    }
    sep();
    out_.push_back('{');
    first_ = true;
  }
  void key(std::string_view k) {
    if (cbor_) {
      cbor_->key(k);
      return;
    }
    sep();
    append_string(k);
    out_.push_back(':');
    first_ = true;
    after_key_ = true;
  }
  void end_object() {
    if (cbor_) {
      cbor_->end_map();
      return;
    }
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    if (cbor_) {
      cbor_->begin_array();
      return;
    }
    sep();
    out_.push_back('[');
    first_ = true;
  }
  void end_array() {
    if (cbor_) {
      cbor_->end_array();
      return;
    }
    out_.push_back(']');
    first_ = false;
  }
  // The object being written embeds another record's keys (CBOR: an indefinite-length map).
  void mark_flattened() {
    if (cbor_) cbor_->mark_indefinite();
  }
  std::string& out() { return out_; }

  static void append_escaped(std::string& out, std::string_view s);

 private:
  void sep() {
    if (after_key_) {
      after_key_ = false;
      first_ = false;
      return;
    }
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void append_string(std::string_view s) { append_escaped(out_, s); }
  void raw_cbor(std::string_view json);
  std::string& out_;
  cbor::Encoder* cbor_ = nullptr;
  bool first_ = true;
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------
// Generic readers (in json.cpp via type-erased helpers).

namespace detail {
struct ErasedField {
  std::string_view name;
  const std::vector<std::string_view>* aliases;
  bool has_default;
  bool has_absent;
};
// Reads an object or array into a record through callbacks; `fields` describes the fields.
struct RecordOps {
  const std::string* expecting;
  std::size_t count;
  bool strict;
  bool positional;
  bool has_flatten = false;  // object form only; flattened fields read after the object closes
  bool (*is_flatten)(const void* spec, std::size_t i) = nullptr;
  const void* spec;
  std::string_view (*name)(const void* spec, std::size_t i);
  bool (*matches)(const void* spec, std::size_t i, std::string_view key);
  void (*read_field)(const void* spec, std::size_t i, const Cursor& c, void* out);
  bool (*fill_absent)(const void* spec, std::size_t i, void* out, bool object_form);
};
// Arrays are read from item `first_item` on (a tagged variant's values follow its tag).
void read_record(const RecordOps& ops, const Cursor& c, void* out, std::uint32_t first_item = 0);
// Reads the tag of a tagged enumeration in the current mode; returns the variant index.
int read_variant_identifier(const Cursor& c, const std::vector<std::string_view>& tags);
int read_enum_name(const Cursor& c, const std::vector<std::string_view>& names);
// Fixes the position of an unpositioned error that left a container's child ending at `after`.
void fix_after_child(ReadError& e, const Cursor& container, std::uint32_t after);
void read_value(const Cursor& c, Value& out);
void write_value(Writer& w, const Value& v);
[[noreturn]] void fail(std::string message, std::int64_t pos);

template <class T>
RecordOps record_ops(const std::string& expecting, const std::vector<FieldSpec<T>>& fields, bool strict,
                     bool positional) {
  RecordOps ops;
  ops.expecting = &expecting;
  ops.count = fields.size();
  ops.strict = strict;
  ops.positional = positional;
  ops.spec = &fields;
  for (const auto& f : fields) ops.has_flatten = ops.has_flatten || f.flatten;
  ops.is_flatten = [](const void* s, std::size_t i) {
    return (*static_cast<const std::vector<FieldSpec<T>>*>(s))[i].flatten;
  };
  ops.name = [](const void* s, std::size_t i) { return (*static_cast<const std::vector<FieldSpec<T>>*>(s))[i].name; };
  ops.matches = [](const void* s, std::size_t i, std::string_view key) {
    const auto& f = (*static_cast<const std::vector<FieldSpec<T>>*>(s))[i];
    if (f.flatten) return false;
    if (f.name == key) return true;
    for (auto a : f.aliases)
      if (a == key) return true;
    return false;
  };
  ops.read_field = [](const void* s, std::size_t i, const Cursor& c, void* out) {
    (*static_cast<const std::vector<FieldSpec<T>>*>(s))[i].read(c, *static_cast<T*>(out));
  };
  ops.fill_absent = [](const void* s, std::size_t i, void* out, bool object_form) {
    const auto& f = (*static_cast<const std::vector<FieldSpec<T>>*>(s))[i];
    if (f.set_default) {
      f.set_default(*static_cast<T*>(out));
      return true;
    }
    if (object_form && f.set_absent) {
      f.set_absent(*static_cast<T*>(out));
      return true;
    }
    return false;
  };
  return ops;
}

// Reads the variant's fields from the tagged object (without its tag) or the rest of the array.
void read_tagged(const Cursor& c, const std::string& expecting, std::string_view tag_key,
                 const std::vector<std::string_view>& tags,
                 const std::function<void(int variant, const Cursor& content, std::uint32_t first_item)>& body);

template <class T>
void write_fields(Writer& w, const std::vector<FieldSpec<T>>& fields, const T& v) {
  for (const auto& f : fields) {
    if (f.skip_write) continue;
    if (f.skip_none && f.is_none && f.is_none(v)) continue;
    if (f.flatten) {
      f.write(w, v);
      continue;
    }
    w.key(f.name);
    f.write(w, v);
  }
}
}  // namespace detail

// Primitive readers.
void read(const Cursor& c, bool& out);
void read(const Cursor& c, std::uint8_t& out);
void read(const Cursor& c, std::uint16_t& out);
void read(const Cursor& c, std::uint32_t& out);
void read(const Cursor& c, std::uint64_t& out);
void read(const Cursor& c, std::int8_t& out);
void read(const Cursor& c, std::int16_t& out);
void read(const Cursor& c, std::int32_t& out);
void read(const Cursor& c, std::int64_t& out);
void read(const Cursor& c, float& out);
void read(const Cursor& c, double& out);
void read(const Cursor& c, std::string& out);
void read(const Cursor& c, Value& out);

void write(Writer& w, bool v);
void write(Writer& w, std::uint8_t v);
void write(Writer& w, std::uint16_t v);
void write(Writer& w, std::uint32_t v);
void write(Writer& w, std::uint64_t v);
void write(Writer& w, std::int8_t v);
void write(Writer& w, std::int16_t v);
void write(Writer& w, std::int32_t v);
void write(Writer& w, std::int64_t v);
void write(Writer& w, float v);
void write(Writer& w, double v);
void write(Writer& w, const std::string& v);
void write(Writer& w, std::string_view v);
void write(Writer& w, const Value& v);

// Sequences: "a sequence".
void read_sequence(const Cursor& c, const std::function<void(const Cursor&)>& element);
// Maps: "a map".
void read_map(const Cursor& c, const std::function<void(std::string_view key, const Cursor&)>& entry);

template <class T>
void read(const Cursor& c, std::optional<T>& out) {
  if (c.kind() == NodeKind::Null) {
    out.reset();
    return;
  }
  T v{};
  read(c, v);
  out = std::move(v);
}
template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) write(w, *v);
  else w.null();
}

template <class T>
void read(const Cursor& c, std::vector<T>& out) {
  out.clear();
  read_sequence(c, [&](const Cursor& e) {
    T v{};
    read(e, v);
    out.push_back(std::move(v));
  });
}
template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write(w, e);
  w.end_array();
}

// Map keys: strings, or types with `from_json_key(std::string_view, K&)` found by ADL (which
// raises a read error through `fail_key`).
template <class K>
void read_key(const Cursor& c, std::string_view key, K& out) {
  if constexpr (std::is_same_v<K, std::string>) {
    (void)c;
    out = std::string(key);
  } else from_json_key(c, key, out);
}
template <class K>
std::string_view key_text(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) return k;
  else return to_json_key(k);
}

template <class K, class V, class Cmp>
void read(const Cursor& c, std::map<K, V, Cmp>& out) {
  out.clear();
  read_map(c, [&](std::string_view key, const Cursor& vc) {
    K k{};
    read_key(vc, key, k);
    V v{};
    read(vc, v);
    out.insert_or_assign(std::move(k), std::move(v));
  });
}
template <class K, class V, class Cmp>
void write(Writer& w, const std::map<K, V, Cmp>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(key_text(k));
    write(w, v);
  }
  w.end_object();
}

// Spec-declared types.
template <class T>
void read_spec(const Cursor& c, T& out, const RecordSpec<T>& spec) {
  auto ops = detail::record_ops(spec.expecting, spec.fields, spec.strict, spec.positional);
  detail::read_record(ops, c, &out);
}
template <class T>
void read_spec(const Cursor& c, T& out, const EnumSpec<T>& spec) {
  out = spec.values[static_cast<std::size_t>(detail::read_enum_name(c, spec.names))];
}
template <class T>
void read_spec(const Cursor& c, T& out, const TaggedSpec<T>& spec) {
  detail::read_tagged(c, spec.expecting, spec.tag_key, spec.tags(),
                      [&](int vi, const Cursor& content, std::uint32_t first_item) {
                        const auto& var = spec.variants[static_cast<std::size_t>(vi)];
                        spec.set_variant(out, vi);
                        if (var.unit) {
                          // Extra keys are ignored; a positional form must hold nothing more.
                          if (content.kind() == NodeKind::Array && content.node().c.count > first_item) {
                            detail::fail("invalid length " + std::to_string(content.node().c.count - first_item) +
                                             ", expected 0 elements in sequence",
                                         -1);
                          }
                          return;
                        }
                        auto ops = detail::record_ops(var.expecting, var.fields, false, true);
                        detail::read_record(ops, content, &out, first_item);
                      });
}
template <class T>
void write_spec(Writer& w, const T& v, const RecordSpec<T>& spec) {
  w.begin_object();
  detail::write_fields(w, spec.fields, v);
  w.end_object();
}
template <class T>
void write_spec(Writer& w, const T& v, const EnumSpec<T>& spec) {
  int i = spec.index_of(v);
  w.string(i >= 0 ? spec.names[static_cast<std::size_t>(i)] : std::string_view("?"));
}
template <class T>
void write_spec(Writer& w, const T& v, const TaggedSpec<T>& spec) {
  const auto& var = spec.variants[static_cast<std::size_t>(spec.get_variant(v))];
  w.begin_object();
  w.key(spec.tag_key);
  w.string(var.tag);
  detail::write_fields(w, var.fields, v);
  w.end_object();
}

template <class T>
requires HasSpec<T>
void read(const Cursor& c, T& out) { read_spec(c, out, json_spec(Tag<T>{})); }
template <class T>
requires HasSpec<T>
void write(Writer& w, const T& v) { write_spec(w, v, json_spec(Tag<T>{})); }

template <auto M>
FieldSpec<typename detail::member_traits<decltype(M)>::owner> flatten() {
  using Owner = typename detail::member_traits<decltype(M)>::owner;
  using Inner = typename detail::member_traits<decltype(M)>::type;
  FieldSpec<Owner> f;
  f.flatten = true;
  f.read = [](const Cursor& c, Owner& o) { read(c, o.*M); };
  f.write = [](Writer& w, const Owner& o) {
    w.mark_flattened();
    detail::write_fields(w, json_spec(Tag<Inner>{}).fields, o.*M);
  };
  return f;
}

// ---------------------------------------------------------------------------------------
// Entry points (declared in json.hpp).

namespace detail {
[[nodiscard]] std::expected<void, Error> run_text(std::string_view text,
                                                  const std::function<void(const Cursor&)>& body);
[[nodiscard]] std::expected<void, Error> run_value(const Value& v, const std::function<void(const Cursor&)>& body);
}  // namespace detail

// Reads one T from complete JSON text (white space around it allowed, nothing else).
template <class T>
[[nodiscard]] std::expected<T, Error> from_str(std::string_view text) {
  T out{};
  auto r = detail::run_text(text, [&](const Cursor& c) { read(c, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}
// Reads one T from an already parsed value (messages carry no position).
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& v) {
  T out{};
  auto r = detail::run_value(v, [&](const Cursor& c) { read(c, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}
// Compact JSON text of a value.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}
// CBOR bytes of a value (RFC 8949 preferred serialization), written through its declaration.
template <class T>
std::string to_cbor(const T& v) {
  std::string out;
  cbor::Encoder enc(out);
  Writer w(enc);
  write(w, v);
  return out;
}
// Canonical JSON of a value: object keys sorted by bytes, compact.
inline std::string to_canonical_string(const Value& v) { return to_string(v); }
// Converts a record to a Value (through its JSON text).
template <class T>
Value to_value(const T& v) {
  return *parse(to_string(v));
}

}  // namespace quenvor_base::json
