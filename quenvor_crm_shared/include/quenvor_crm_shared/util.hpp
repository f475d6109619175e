// Default values of the fleet records' defaulted keys. Pure functions, thread-safe.
#pragma once

#include <string>

namespace quenvor_crm_shared::util {

// Returns a new text "Europe/Prague": the default `timezone` of a site.
std::string default_timezone();
// Returns a new text "active": the default `lifecycle_status` of a site.
std::string default_lifecycle_status();
// Returns a new text "active": the default `status` of a customer.
std::string default_active_status();

}  // namespace quenvor_crm_shared::util
