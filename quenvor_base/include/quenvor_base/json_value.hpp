// A free-form JSON value: what a record holds for "any JSON value" and what fingerprints are
// computed over.
//
// Objects are maps ordered by the bytes of their member names (a member repeated in the text
// keeps its last value), so writing a Value gives canonical JSON: keys sorted, compact.
// Numbers keep their kind: an integer written without fraction or exponent that fits is held
// as unsigned (non-negative) or signed (negative) 64-bit, anything else as a double.
// A Value is a plain value type; distinct objects may be used from distinct threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenvor_base::json {

// The kind of a Value (declared ahead of Array and Object, whose names its values reuse).
enum class ValueKind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Kind = ValueKind;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i);
    else v_ = i;
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::UInt || k == Kind::Int || k == Kind::Float;
  }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as a double.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_{nullptr};
};

}  // namespace quenvor_base::json
