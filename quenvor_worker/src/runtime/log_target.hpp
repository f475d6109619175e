// The log target of every line the runtime writes, so that one filter directive covers them.
#pragma once

#include <string_view>

namespace quenvor_worker::runtime {

inline constexpr std::string_view kTarget = "quenvor_worker";

}  // namespace quenvor_worker::runtime
