// Awaitable forms of "quenvor_persistence/state_store.hpp":
// each runs the function of the same name on the database-connection thread and resumes the
// caller on its own executor.
//
// Includes Asio: include this only in the files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_persistence/state_store.hpp"

namespace quenvor_persistence::state_store {

// As read_state_text, run on the connection thread and awaited; a call that cannot be run
// there fails with "Failed to read state for key '{key}': {cause}" too.
[[nodiscard]] boost::asio::awaitable<StateResult<std::string>> read_state_text(Connection& conn, std::string key);

// Reads and decodes the value under `key` on the connection thread and resumes the caller with
// the record, nothing, or the error of read_state_text / decode_state. The worker reads
// "runtime_config" as quenvor_types::config::runtime::RuntimeConfig this way.
template <class T>
[[nodiscard]] boost::asio::awaitable<StateResult<T>> load_state(Connection& conn, std::string key) {
  auto text = co_await read_state_text(conn, key);
  co_return decode_state<T>(key, std::move(text));
}

}  // namespace quenvor_persistence::state_store
