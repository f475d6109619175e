/*
 * Supplies default setting values and tidies environment flags and base URLs.
 */
#include "quenvor_crm_shared/util.hpp"

#include "quenvor_base/text.hpp"

namespace quenvor_crm_shared::util {

std::string default_timezone() { return "Europe/Prague"; }
std::string default_lifecycle_status() { return "active"; }
std::string default_active_status() { return "active"; }

// Unrecognised or empty text counts as false; " YES " is trimmed and lowered, giving true.
bool parse_bool_env(std::string_view value) {
  const std::string v = quenvor_base::text::ascii_lower(quenvor_base::text::trim_unicode_space(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Strips the whole run of trailing slashes: "a//" becomes "a", and "///" becomes empty.
std::string normalize_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace quenvor_crm_shared::util
