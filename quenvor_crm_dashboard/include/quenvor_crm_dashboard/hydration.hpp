// The hydration entry of one loader run while a page renders: CBOR {"Ok": value} or
// {"Err": text}, the value written through its JSON declaration (same keys, same order).
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "quenvor_base/cbor.hpp"
#include "quenvor_base/json.hpp"

namespace quenvor_crm_dashboard::hydration {

template <class T>
std::string ok_entry(const T& value) {
  std::string out;
  quenvor_base::cbor::Encoder enc(out);
  enc.begin_map();
  enc.key("Ok");
  quenvor_base::json::Writer w(enc);
  write(w, value);
  enc.end_map();
  return out;
}

// {"Err": display text of the server-function error}.
std::string err_entry(std::string_view display_text);

}  // namespace quenvor_crm_dashboard::hydration
