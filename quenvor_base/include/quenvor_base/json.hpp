// The JSON reader and writer that every record of the system uses.
//
// A record declares its fields once (name, aliases, default, optional) in a `json_spec`
// function found by argument-dependent lookup, and gets its reader and writer from that
// declaration:
//
//   // header, in the record's namespace:
//   const quenvor_base::json::RecordSpec<GoalProfile>& json_spec(quenvor_base::json::Tag<GoalProfile>);
//   // .cpp:
//   const json::RecordSpec<GoalProfile>& json_spec(json::Tag<GoalProfile>) {
//     static const auto spec = json::record<GoalProfile>("GoalProfile", {
//         json::field<&GoalProfile::name>("name"),
//         json::field<&GoalProfile::cloudy_threshold_kwh>("cloudy_threshold_kwh").def(10.0f)});
//     return spec;
//   }
//
// Reading rules: keys in any order; undeclared keys skipped (or refused by a strict record);
// a key twice fails with "duplicate field `k`"; the first absent required key in declared
// order fails with "missing field `k`"; an optional member treats null as absent; a record
// also reads from the positional form (an array of the values in declared order). Messages
// read from text end in " at line L column C" where the reader's position is known.
// Writing: declared key order, tagged enumerations with their tag first, floats as the
// shortest text that reads back at the field's width, non-finite floats as null, compact.
// `to_cbor` writes the same declarations as CBOR (definite-length maps in declared key
// order, floats in their shortest exact width). `flatten<&T::m>()` embeds the keys of a
// nested record in the enclosing object.
//
// Specs are immutable after their first use and may be used from any thread; reading and
// writing are pure functions of their input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenvor_base/cbor.hpp"
#include "quenvor_base/json_value.hpp"

namespace quenvor_base::json {

// A failed read: the message and, when known, the position in the text (line 1-based,
// column = bytes consumed on that line; 0 when unknown).
struct Error {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // The message, followed by " at line L column C" when the position is known.
  std::string to_string() const;
};

// The position in a parsed document that readers walk, and the writer of JSON text or CBOR;
// custom field readers and writers receive them (declared in "quenvor_base/json_internal.hpp").
class Cursor;
class Writer;

// ---------------------------------------------------------------------------------------
// Declarations.

template <class T>
struct Tag {};

template <class T>
struct RecordSpec;
template <class T>
struct EnumSpec;
template <class T>
struct TaggedSpec;

template <class T>
concept HasSpec = requires {
  json_spec(Tag<T>{});
};

// One declared field of record (or tagged variant) `Owner`.
template <class Owner>
struct FieldSpec {
  std::string_view name;
  std::vector<std::string_view> aliases;
  void (*read)(const Cursor&, Owner&) = nullptr;
  void (*write)(Writer&, const Owner&) = nullptr;
  bool (*is_none)(const Owner&) = nullptr;  // for skip-when-none writing
  std::function<void(Owner&)> set_default;  // absent in both forms
  void (*set_absent)(Owner&) = nullptr;     // absent in the object form only (optional members)
  bool skip_none = false;                   // omit the key when the value is none
  bool skip_write = false;                  // never written
  bool flatten = false;                     // a nested record whose keys stand in this object

  FieldSpec&& alias(std::string_view a) && {
    aliases.push_back(a);
    return std::move(*this);
  }
  FieldSpec&& def_fn(std::function<void(Owner&)> f) && {
    set_default = std::move(f);
    return std::move(*this);
  }
  FieldSpec&& skip_if_none() && {
    skip_none = true;
    return std::move(*this);
  }
  FieldSpec&& read_with(void (*f)(const Cursor&, Owner&)) && {
    read = f;
    return std::move(*this);
  }
  FieldSpec&& write_with(void (*f)(Writer&, const Owner&)) && {
    write = f;
    return std::move(*this);
  }
  FieldSpec&& never_write() && {
    skip_write = true;
    return std::move(*this);
  }
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Declares the member `M` under `name`. A std::optional member is absent (none) when its key
// is missing from the object form; every other member is required unless given a default.
template <auto M>
FieldSpec<typename detail::member_traits<decltype(M)>::owner> field(std::string_view name) {
  using Owner = typename detail::member_traits<decltype(M)>::owner;
  using T = typename detail::member_traits<decltype(M)>::type;
  FieldSpec<Owner> f;
  f.name = name;
  // Unqualified: found by argument-dependent lookup on Cursor/Writer at instantiation.
  f.read = [](const Cursor& c, Owner& o) { read(c, o.*M); };
  f.write = [](Writer& w, const Owner& o) { write(w, o.*M); };
  if constexpr (detail::is_optional<T>::value) {
    f.set_absent = [](Owner& o) { (o.*M).reset(); };
    f.is_none = [](const Owner& o) { return !(o.*M).has_value(); };
  }
  return f;
}

// Declares `M` with a default taken when the key is missing in either form.
template <auto M, class V>
FieldSpec<typename detail::member_traits<decltype(M)>::owner> field(std::string_view name, V default_value) {
  auto f = field<M>(name);
  using T = typename detail::member_traits<decltype(M)>::type;
  T d = T(std::move(default_value));
  f.set_default = [d](typename detail::member_traits<decltype(M)>::owner& o) { o.*M = d; };
  return f;
}

template <class T>
struct RecordSpec {
  std::string expecting;  // "struct X" or "struct variant X::Y"
  std::vector<FieldSpec<T>> fields;
  bool strict = false;     // refuse undeclared keys
  bool positional = true;  // accept the array form
};

template <class T>
RecordSpec<T> record(std::string_view type_name, std::vector<FieldSpec<T>> fields) {
  RecordSpec<T> r;
  r.expecting = "struct " + std::string(type_name);
  r.fields = std::move(fields);
  return r;
}
template <class T>
RecordSpec<T> strict_record(std::string_view type_name, std::vector<FieldSpec<T>> fields) {
  auto r = record<T>(type_name, std::move(fields));
  r.strict = true;
  return r;
}

// A closed enumeration written as a plain string (the one-key object with null is read too).
template <class T>
struct EnumSpec {
  std::vector<std::string_view> names;
  std::vector<T> values;
  int index_of(T v) const {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == v) return static_cast<int>(i);
    return -1;
  }
};
template <class T>
EnumSpec<T> enumeration(std::initializer_list<std::pair<std::string_view, T>> items) {
  EnumSpec<T> e;
  for (auto& [n, v] : items) {
    e.names.push_back(n);
    e.values.push_back(v);
  }
  return e;
}

// An enumeration tagged by a key ("type") in the same object as the variant's own fields.
// In memory: the record T with a kind member; each variant uses some of T's members.
template <class T>
struct TaggedSpec {
  struct Variant {
    std::string_view tag;
    std::string expecting;  // "struct variant X::Y"
    bool unit = true;
    std::vector<FieldSpec<T>> fields;
  };
  std::string expecting;  // "internally tagged enum X"
  std::string_view tag_key = "type";
  std::vector<Variant> variants;
  int (*get_variant)(const T&) = nullptr;
  void (*set_variant)(T&, int) = nullptr;
  std::vector<std::string_view> tags() const {
    std::vector<std::string_view> t;
    for (auto& v : variants) t.push_back(v.tag);
    return t;
  }
};

// Declares a tagged enumeration whose member `K` (an enum class with values 0..n-1 in
// variant order) selects the variant.
template <auto K, class T = typename detail::member_traits<decltype(K)>::owner>
TaggedSpec<T> tagged(std::string_view type_name, std::string_view tag_key,
                     std::vector<typename TaggedSpec<T>::Variant> variants) {
  using E = typename detail::member_traits<decltype(K)>::type;
  TaggedSpec<T> s;
  s.expecting = "internally tagged enum " + std::string(type_name);
  s.tag_key = tag_key;
  s.variants = std::move(variants);
  s.get_variant = [](const T& t) { return static_cast<int>(t.*K); };
  s.set_variant = [](T& t, int i) { t.*K = static_cast<E>(i); };
  return s;
}
template <class T>
typename TaggedSpec<T>::Variant unit_variant(std::string_view tag) {
  typename TaggedSpec<T>::Variant v;
  v.tag = tag;
  v.unit = true;
  return v;
}
template <class T>
typename TaggedSpec<T>::Variant struct_variant(std::string_view tag, std::string_view enum_name,
                                               std::string_view variant_name, std::vector<FieldSpec<T>> fields) {
  typename TaggedSpec<T>::Variant v;
  v.tag = tag;
  v.expecting = "struct variant " + std::string(enum_name) + "::" + std::string(variant_name);
  v.unit = false;
  v.fields = std::move(fields);
  return v;
}

// Declares the record member `M` whose keys stand in the enclosing object.
// The enclosing record then reads only from the object form: its own keys first, then, once
// the object has closed, `M` from the same members (positions of its errors: after the
// object; its keys must not be keys of the enclosing record). Members that are neither are
// still read whole as JSON values, so their depth counts. Written inline, its keys first
// where it is declared; in CBOR the object becomes an indefinite-length map.
template <auto M>
FieldSpec<typename detail::member_traits<decltype(M)>::owner> flatten();

// ---------------------------------------------------------------------------------------
// Entry points.

// Reads one T from complete JSON text (white space around it allowed, nothing else).
template <class T>
[[nodiscard]] std::expected<T, Error> from_str(std::string_view text);
// Reads one T from an already parsed value (messages carry no position).
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& v);
// Parses free-form JSON text (nesting limited to 127 levels).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

// Compact JSON text of a value.
template <class T>
std::string to_string(const T& v);
// Compact JSON text laid out with two-space indentation: one member or element per line,
// ": " after keys, empty containers as "{}" / "[]", no final newline. `compact` must be compact
// JSON (what `to_string` writes); strings are copied byte for byte.
std::string indent(std::string_view compact);
// Indented JSON text of a value: `indent(to_string(v))`.
template <class T>
std::string to_indented_string(const T& v) {
  return indent(to_string(v));
}
// CBOR bytes of a value (RFC 8949 preferred serialization), written through its declaration.
template <class T>
std::string to_cbor(const T& v);
// Canonical JSON of a value: object keys sorted by bytes, compact.
inline std::string to_canonical_string(const Value& v);
// Converts a record to a Value (through its JSON text).
template <class T>
Value to_value(const T& v);

}  // namespace quenvor_base::json

// The machinery the declarations above are built from: the parsed document, the reading
// cursor and the writer that custom field readers and writers receive, the type-erased record
// readers, and the definitions of the templates.
#include "quenvor_base/json_internal.hpp"
