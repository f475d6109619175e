// The active goal profile: the one active, not deleted row of `profiles`, with its `goal`
// column decoded as a GoalProfile, or from the older two-key form by a fixed table.
//
// Records are plain values. Stateless and thread-safe; the function taking a
// `SQLite::Database&` runs on the database-connection thread, the awaitable form submits it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/db.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_types/goal_profile.hpp"

namespace quenvor_core::profile_store {

using quenvor_base::db::Connection;
using quenvor_base::db::DbResult;
using quenvor_types::goal_profile::GoalProfile;

// The active row, fields in query order.
struct ProfileRow {
  std::int64_t id = 0;
  std::string name;
  bool is_preset = false;
  bool active = false;
  GoalProfile goal;
  std::optional<std::string> components;
  std::string source;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;  // Unix seconds

  bool operator==(const ProfileRow&) const = default;
};

// The goal form of earlier main-service versions and of the seeded presets:
// {"primary": text, "secondary": optional text} (or the array of the two).
struct LegacyGoalProfile {
  std::string primary;
  std::optional<std::string> secondary;
};
const quenvor_base::json::RecordSpec<LegacyGoalProfile>& json_spec(quenvor_base::json::Tag<LegacyGoalProfile>);

// Returns the legacy goal mapped onto a full profile (named after `primary`, cloudy threshold 10).
GoalProfile from_legacy(const LegacyGoalProfile& legacy);

// Returns the profile of a `goal` text, as a GoalProfile or else as the legacy form; fails with
// the GoalProfile decoding error when neither reads.
[[nodiscard]] std::expected<GoalProfile, quenvor_base::json::Error> deserialize_goal_profile(std::string_view text);

// Returns the active, not deleted profile, nothing when there is none, or the database error
// (a `goal` that does not decode among them) behind the context "load_active_profile query failed".
[[nodiscard]] DbResult<std::optional<ProfileRow>> load_active_profile(SQLite::Database& db);

}  // namespace quenvor_core::profile_store
