// Helpers shared by the forward-plan job's files.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../log_target.hpp"
#include "quenvor_base/db.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_worker::runtime::forward_plan_detail {

// The diagnostic form of a failed database call: its whole report inside "Error(...)".
inline std::string db_call_debug(const quenvor_base::db::DbError& e) { return fmt::format("Error({})", e.to_string()); }

// The outermost message of a database error.
inline std::string outermost(const quenvor_base::db::DbError& e) {
  return e.context.empty() ? e.message : e.context.front();
}

// The instant of a stored selection time in unix seconds; nothing when absent or outside the
// instants this platform represents.
inline std::optional<quenvor_base::time::UtcTime> selection_instant(std::optional<std::int64_t> secs) {
  constexpr std::int64_t kLimit = 9'223'372'035;  // whole seconds of a 64-bit nanosecond count
  if (!secs || *secs > kLimit || *secs < -kLimit) return std::nullopt;
  return quenvor_base::time::from_unix_seconds(*secs);
}

}  // namespace quenvor_worker::runtime::forward_plan_detail
