#include "quenvor_crm_shared/util.hpp"

namespace quenvor_crm_shared::util {

std::string default_timezone() { return "Europe/Prague"; }
std::string default_lifecycle_status() { return "active"; }
std::string default_active_status() { return "active"; }

}  // namespace quenvor_crm_shared::util
