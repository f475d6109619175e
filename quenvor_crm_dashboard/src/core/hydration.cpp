/*
 * Encodes an error text as a CBOR map with the single key "Err" and returns the bytes.
 */
#include "quenvor_crm_dashboard/hydration.hpp"

namespace quenvor_crm_dashboard::hydration {

std::string err_entry(std::string_view display_text) {
  std::string out;
  quenvor_base::cbor::Encoder enc(out);
  enc.begin_map();
  enc.key("Err");
  enc.text(display_text);
  enc.end_map();
  return out;
}

}  // namespace quenvor_crm_dashboard::hydration
