/*
 * Loads the active profile row from SQLite and decodes its goal, which may be stored in the
 * current JSON form or the older primary/secondary one. query_active() reads the columns through
 * RowReader, which remembers the first type error, and only then hands the goal text to
 * deserialize_goal_profile(). Failures of the query or the decoding come back as DbError values.
 * The awaitable overload of load_active_profile() passes the synchronous one to the connection, so
 * both share one implementation.
 */
#include "quenvor_core/profile_store.hpp"
#include "quenvor_base/sqlite.hpp"
#include "quenvor_core/profile_store_async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "quenvor_base/db_async.hpp"
#include "quenvor_persistence/migrations.hpp"

namespace quenvor_core::profile_store {

namespace json = quenvor_base::json;
using quenvor_types::goal_profile::ExportPolicy;
using quenvor_types::goal_profile::GoalPriority;

const json::RecordSpec<LegacyGoalProfile>& json_spec(json::Tag<LegacyGoalProfile>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto spec = json::record<LegacyGoalProfile>(
      "LegacyGoalProfile",
      {json::field<&LegacyGoalProfile::primary>("primary"), json::field<&LegacyGoalProfile::secondary>("secondary")});
  return spec;
}

// Expands a legacy primary goal into a full set of numbers. An unknown primary isn't an error: it
// gets the same settings as balanced_savings without a secondary, and its text is still kept as
// the name.
GoalProfile from_legacy(const LegacyGoalProfile& legacy) {
  GoalProfile p;
  p.name = legacy.primary;
  p.cloudy_threshold_kwh = 10.0f;
  auto set = [&p](std::uint8_t aggressiveness, GoalPriority priority, ExportPolicy policy, float min_soc,
                  float min_price) {
    p.aggressiveness = aggressiveness;
    p.priority = priority;
    p.export_policy = policy;
    p.force_discharge_min_soc = min_soc;
    p.force_discharge_min_price_czk = min_price;
  };
  const std::string& primary = legacy.primary;
  if (primary == "export_blocking") {
    set(3, GoalPriority::MaxSelfConsumption, ExportPolicy::block(), 0.2f, 4.0f);
  } else if (primary == "backup_readiness") {
    set(1, GoalPriority::MaxBackupReserve, ExportPolicy::block(), 0.5f, 999.0f);
  } else if (primary == "balanced_savings") {
    // The secondary goal has an effect only here; the other branches ignore it.
    const bool self_use = legacy.secondary && *legacy.secondary == "maximize_self_consumption";
    set(3, self_use ? GoalPriority::MaxSelfConsumption : GoalPriority::MaxSavings, ExportPolicy::allow(), 0.2f, 4.0f);
  } else if (primary == "maximize_arbitrage") {
    set(5, GoalPriority::MaxSavings, ExportPolicy::allow(), 0.1f, 3.0f);
  } else if (primary == "minimize_grid_import") {
    set(1, GoalPriority::MaxSelfConsumption, ExportPolicy::allow(), 0.3f, 999.0f);
  } else {
    set(3, GoalPriority::MaxSavings, ExportPolicy::allow(), 0.2f, 4.0f);
  }
  return p;
}

// The current form is tried first and the legacy form only when that fails. If both fail, the
// caller sees the current form's error, since the legacy one would mislead about a new profile.
std::expected<GoalProfile, json::Error> deserialize_goal_profile(std::string_view text) {
  auto current = json::from_str<GoalProfile>(text);
  if (current) return current;
  auto legacy = json::from_str<LegacyGoalProfile>(text);
  if (!legacy) return std::unexpected(std::move(current.error()));
  return from_legacy(*legacy);
}

namespace {

// Column readers that refuse NULL and values of another storage class, as a typed row reader does.
struct RowReader {
  // Held by reference, so the statement must outlive the reader and stay on the same row while it
  // is in use.
  SQLite::Statement& row;
  std::optional<quenvor_base::db::DbError> error;

  // Keeps only the first mismatch. Reading goes on afterwards with placeholder values, so the
  // caller must look at error before using any of them.
  bool check(int i, bool ok) {
    if (!ok && !error) {
      auto c = row.getColumn(i);
      error =
          quenvor_base::db::make_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                   quenvor_base::db::column_type_name(c.getType()), i, c.getName()));
    }
    return ok;
  }
  // NULL is not an integer, so it is recorded as an error; the 0 returned is only a placeholder.
  std::int64_t i64(int i) {
    auto c = row.getColumn(i);
    return check(i, c.isInteger()) ? c.getInt64() : 0;
  }
  std::string text(int i) {
    auto c = row.getColumn(i);
    return check(i, c.isText()) ? c.getString() : std::string();
  }
  // Here NULL is a valid absent value. A wrong type also returns nullopt but sets error, which
  // tells the two apart.
  std::optional<std::string> opt_text(int i) {
    auto c = row.getColumn(i);
    if (c.isNull()) return std::nullopt;
    return check(i, c.isText()) ? std::optional<std::string>(c.getString()) : std::nullopt;
  }
};

// The function-level try turns exceptions thrown while preparing or stepping the statement into an
// error result.
DbResult<std::optional<ProfileRow>> query_active(SQLite::Database& db) try {
  // Databases from before soft deletion have no `deleted_at`; every row there is live.
  const bool has_deleted_at = quenvor_persistence::migrations::has_column(db, "profiles", "deleted_at");
  // Both queries list the same columns in the same order, because the reads below go by index.
  SQLite::Statement query(
      db, has_deleted_at
              ? "SELECT id, name, is_preset, active, goal, components, source, notes, created_at FROM profiles "
                "WHERE active = TRUE AND (deleted_at IS NULL OR deleted_at = 0) LIMIT 1"
              : "SELECT id, name, is_preset, active, goal, components, source, notes, created_at FROM profiles "
                "WHERE active = TRUE LIMIT 1");
  // No active profile is a success with an empty optional, not an error.
  if (!query.executeStep()) return std::optional<ProfileRow>{};
  RowReader r{query, std::nullopt};
  ProfileRow row;
  row.id = r.i64(0);
  row.name = r.text(1);
  row.is_preset = r.i64(2) != 0;
  row.active = r.i64(3) != 0;
  const std::string goal = r.text(4);
  row.components = r.opt_text(5);
  row.source = r.text(6);
  row.notes = r.opt_text(7);
  row.created_at = r.i64(8);
  // Checked before decoding, so that a goal cell of the wrong type is reported as a column error
  // and not as bad JSON from an empty placeholder.
  if (r.error) return std::unexpected(std::move(*r.error));
  auto decoded = deserialize_goal_profile(goal);
  if (!decoded) {
    return std::unexpected(quenvor_base::db::make_error(
        fmt::format("Conversion error from type Text at index: 0, {}", decoded.error().to_string())));
  }
  row.goal = std::move(*decoded);
  return std::optional<ProfileRow>(std::move(row));
} catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }

}  // namespace

// Adds context to a failure and passes a found or empty result through unchanged.
DbResult<std::optional<ProfileRow>> load_active_profile(SQLite::Database& db) {
  auto r = query_active(db);
  if (!r) return std::unexpected(std::move(r.error()).with_context("load_active_profile query failed"));
  return r;
}

boost::asio::awaitable<DbResult<std::optional<ProfileRow>>> load_active_profile(Connection& conn) {
  // The Database argument selects the synchronous overload, so this doesn't call itself.
  co_return co_await quenvor_base::db::call(conn, [](SQLite::Database& db) { return load_active_profile(db); });
}

}  // namespace quenvor_core::profile_store
