// Helpers shared by the forecast store's source files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "quenvor_base/sqlite.hpp"
#include "quenvor_worker/forecast_store.hpp"

namespace quenvor_worker::forecast_store::detail {

inline constexpr std::string_view kTarget = "quenvor_worker";

// The error of the SQLite exception being handled as Database (with its result code).
LifecycleError current_database_error();

// Typed column reads; a missing column or one of another type is Database with the library's
// kind of message.
[[nodiscard]] std::expected<std::string, LifecycleError> text_column(const SQLite::Statement& row, int index);
[[nodiscard]] std::expected<std::int64_t, LifecycleError> int_column(const SQLite::Statement& row, int index);
[[nodiscard]] std::expected<std::optional<std::int64_t>, LifecycleError> optional_int_column(
    const SQLite::Statement& row, int index);
[[nodiscard]] std::expected<double, LifecycleError> real_column(const SQLite::Statement& row, int index);

// A model row's own error as the conversion failure of column `index` (Database errors pass).
LifecycleError conversion_failure(LifecycleError error, int index);

// The unix seconds as an instant, or nothing when outside the representable range.
std::optional<UtcTime> instant_from_seconds(std::int64_t seconds);

// True when the candidate qualifies against `reference` (accepted level, reference above 0 and
// the candidate's error below (1 - improvement) x reference; NaN never qualifies).
bool qualifies(const ModelRecord& candidate, double reference, double minimum_relative_improvement);

// Marks every active model of the site and kind rejected, then the candidate active at `now`.
void promote_row(SQLite::Database& db, ModelRecord& candidate, std::int64_t now);
// Marks the candidate rejected.
void reject_row(SQLite::Database& db, ModelRecord& candidate);

// Runs `body` inside an immediate transaction (see quenvor_base::db::in_transaction), so that
// it waits for another writer's lock; an exception from BEGIN, the body or COMMIT becomes
// Database after the rollback.
template <class T, class F>
[[nodiscard]] std::expected<T, LifecycleError> in_transaction(SQLite::Database& db, F&& body) {
  try {
    return quenvor_base::db::in_transaction(
        db, [&]() -> std::expected<T, LifecycleError> { return body(); }, quenvor_base::db::TransactionMode::Immediate);
  } catch (...) { return std::unexpected(current_database_error()); }
}

}  // namespace quenvor_worker::forecast_store::detail
