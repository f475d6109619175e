// Helpers for table-driven JSON tests: decode text (or a parsed value) into a record and give
// back either the record's written text or "error: " followed by the reader's message.
#pragma once

#include <string>
#include <string_view>

#include "quenvor_base/json.hpp"

namespace quenvor_types::testing {

template <class T>
std::string decode(std::string_view text) {
  auto r = quenvor_base::json::from_str<T>(text);
  if (!r) return "error: " + r.error().to_string();
  return quenvor_base::json::to_string(*r);
}

// Parses `text` into a generic value first, then reads T from that value.
template <class T>
std::string decode_value(std::string_view text) {
  auto v = quenvor_base::json::parse(text);
  if (!v) return "parse error: " + v.error().to_string();
  auto r = quenvor_base::json::from_value<T>(*v);
  if (!r) return "error: " + r.error().to_string();
  return quenvor_base::json::to_string(*r);
}

struct Case {
  const char* input;
  const char* expected;  // written text, or "error: " + message
};

}  // namespace quenvor_types::testing
