/*
 * Formats a system error number, such as "No such file or directory (os error 2)".
 */
#include "quenvor_sim/error.hpp"

#include <cstring>

namespace quenvor_sim {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace quenvor_sim
