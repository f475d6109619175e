// Default values of the fleet records' defaulted keys and the readings of settings shared by
// the fleet programs. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quenvor_crm_shared::util {

// Returns a new text "Europe/Prague": the default `timezone` of a site.
[[nodiscard]] std::string default_timezone();
// Returns a new text "active": the default `lifecycle_status` of a site.
[[nodiscard]] std::string default_lifecycle_status();
// Returns a new text "active": the default `status` of a customer.
[[nodiscard]] std::string default_active_status();

// Returns true exactly for "1", "on", "yes" and "true" after trimming Unicode white space and
// lower-casing; false for everything else, the empty text included.
[[nodiscard]] bool parse_bool_env(std::string_view value);

// Returns `url` without any of its trailing '/' (a text of slashes only becomes empty).
[[nodiscard]] std::string normalize_base_url(std::string_view url);

}  // namespace quenvor_crm_shared::util
