// Reading the node's application state: key-value rows of `app_state` whose values are JSON.
//
// The node's main service writes the rows; the worker only reads them. Nothing is cached: every
// call reads the table again. All functions are stateless and thread-safe; the ones taking a
// `SQLite::Database&` run on the connection thread, the ones taking a `Connection&` submit their
// query to it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quenvor_base/db.hpp"
#include "quenvor_base/error.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"

namespace quenvor_persistence::state_store {

using quenvor_base::db::Connection;

// The outcome of a state read: the value, nothing (no row for the key), or an error sentence.
template <class T>
using StateResult = quenvor_base::Result<std::optional<T>>;

// The log target of this module.
inline constexpr std::string_view kLogTarget = "quenvor_persistence::state_store";

// Returns the raw JSON text stored under `key`, nothing when there is no row, or
// "Failed to read state for key '{key}': {cause}" (a NULL or non-text value, a locked database).
[[nodiscard]] StateResult<std::string> read_state_text(SQLite::Database& db, std::string_view key);

// Decodes the text read for `key` as T. Returns the record (logged at debug level), nothing when
// `text` is nothing, or "Failed to parse state for key '{key}': {json error}" after an
// error-level "CORRUPT state blob" record.
template <class T>
[[nodiscard]] StateResult<T> decode_state(std::string_view key, StateResult<std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>{};
  auto decoded = quenvor_base::json::from_str<T>(**text);
  if (!decoded) {
    auto cause = decoded.error().to_string();
    quenvor_base::log::error(kLogTarget, fmt::format("CORRUPT state blob for key '{}': {}", key, cause));
    return quenvor_base::fail(fmt::format("Failed to parse state for key '{}': {}", key, cause));
  }
  quenvor_base::log::debug(kLogTarget, fmt::format("Loaded state for key '{}' from SQLite", key));
  return std::optional<T>(std::move(*decoded));
}

// Reads and decodes the value under `key` on the calling (connection) thread; see decode_state.
template <class T>
[[nodiscard]] StateResult<T> load_state_on(SQLite::Database& db, std::string_view key) {
  return decode_state<T>(key, read_state_text(db, key));
}

}  // namespace quenvor_persistence::state_store
