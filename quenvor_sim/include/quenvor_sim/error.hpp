// The simulator's errors: the system's error type (quenvor_base/error.hpp), a message and the
// chain of its causes, and the text of an errno value. Plain values; not synchronised.
#pragma once

#include <string>

#include "quenvor_base/error.hpp"

namespace quenvor_sim {

using quenvor_base::Error;
using quenvor_base::fail;
using quenvor_base::Result;

// Returns the system's text of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace quenvor_sim
