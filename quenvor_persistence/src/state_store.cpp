#include "quenvor_persistence/state_store.hpp"
#include "quenvor_base/sqlite.hpp"
#include "quenvor_persistence/state_store_async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "quenvor_base/db_async.hpp"

namespace quenvor_persistence::state_store {

namespace {

// The text of a failed read; "no rows" is the absent-row result, which is no failure.
StateResult<std::string> failed_read(std::string_view key, const std::string& cause) {
  if (cause.find("no rows") != std::string::npos) return std::optional<std::string>{};
  return quenvor_base::fail(fmt::format("Failed to read state for key '{}': {}", key, cause));
}

}  // namespace

StateResult<std::string> read_state_text(SQLite::Database& db, std::string_view key) {
  try {
    SQLite::Statement query(db, "SELECT value FROM app_state WHERE key = ?1");
    query.bind(1, std::string(key));
    if (!query.executeStep()) return std::optional<std::string>{};
    auto column = query.getColumn(0);
    if (!column.isText()) {
      return failed_read(key, fmt::format("Invalid column type {} at index: 0, name: value",
                                          quenvor_base::db::column_type_name(column.getType())));
    }
    return std::optional<std::string>(column.getString());
  } catch (const std::exception& e) { return failed_read(key, e.what()); }
}

boost::asio::awaitable<StateResult<std::string>> read_state_text(Connection& conn, std::string key) {
  // Captured by reference (the awaiting frame outlives the call): g++ 12 destroys a by-value
  // capture that owns memory twice on this path.
  auto answer =
      co_await quenvor_base::db::call(conn, [&key](SQLite::Database& db) { return read_state_text(db, key); });
  if (!answer) co_return failed_read(key, answer.error().to_string());
  co_return std::move(*answer);
}

}  // namespace quenvor_persistence::state_store
