// Helpers shared by the record tests: decode to a message, rewrite (decode then encode), and a
// builder of expected CBOR bytes from the encoder's primitives.
#pragma once

#include <string>
#include <string_view>

#include "quenvor_base/cbor.hpp"
#include "quenvor_base/json.hpp"

namespace crm_test {

namespace json = quenvor_base::json;
namespace cbor = quenvor_base::cbor;

// "OK" when `text` reads as a T, else the reader's full message (with its position).
template <class T>
std::string decode(std::string_view text) {
  auto r = json::from_str<T>(text);
  return r ? std::string("OK") : r.error().to_string();
}

// The JSON written back from the T read from `text`, or the reader's full message.
template <class T>
std::string rewrite(std::string_view text) {
  auto r = json::from_str<T>(text);
  return r ? json::to_string(*r) : r.error().to_string();
}

template <class T>
std::string cbor_hex(const T& v) {
  return cbor::to_hex(json::to_cbor(v));
}

// Expected CBOR, written item by item.
class Bytes {
 public:
  Bytes& map(std::uint64_t n) {
    cbor::append_head(b_, cbor::Major::Map, n);
    return *this;
  }
  Bytes& array(std::uint64_t n) {
    cbor::append_head(b_, cbor::Major::Array, n);
    return *this;
  }
  Bytes& text(std::string_view s) {
    cbor::append_text(b_, s);
    return *this;
  }
  Bytes& integer(std::int64_t n) {
    cbor::append_int(b_, n);
    return *this;
  }
  Bytes& null() {
    cbor::append_null(b_);
    return *this;
  }
  Bytes& boolean(bool v) {
    cbor::append_bool(b_, v);
    return *this;
  }
  Bytes& raw(std::string_view bytes) {
    b_ += bytes;
    return *this;
  }
  // A key followed by a text value / a null value.
  Bytes& kt(std::string_view k, std::string_view v) { return text(k).text(v); }
  Bytes& kn(std::string_view k) { return text(k).null(); }
  Bytes& ki(std::string_view k, std::int64_t v) { return text(k).integer(v); }
  std::string hex() const { return cbor::to_hex(b_); }

 private:
  std::string b_;
};

}  // namespace crm_test
