// Awaitable forms of "quenvor_core/profile_store.hpp":
// each runs the function of the same name on the database-connection thread and resumes the
// caller on its own executor.
//
// Includes Asio: include this only in the files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_core/profile_store.hpp"

namespace quenvor_core::profile_store {

[[nodiscard]] boost::asio::awaitable<DbResult<std::optional<ProfileRow>>> load_active_profile(Connection& conn);

}  // namespace quenvor_core::profile_store
