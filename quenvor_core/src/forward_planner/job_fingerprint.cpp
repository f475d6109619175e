/*
 * Condenses the database inputs behind a forward-plan job into a fingerprint and tells whether a
 * stored job still matches them. forward_plan_job_fingerprint reads the active profile and hashes
 * the day's price rows; to_payload and from_payload carry the result through JSON, and dedupe_key
 * flattens it into text. The two match functions work backwards: they take a stored fingerprint,
 * rebuild one for its date and compare the two keys. Nothing is cached between calls, and the
 * private helpers let SQLite exceptions rise to the catch blocks of the functions that call them.
 */
#include "quenvor_core/forward_planner/job_fingerprint.hpp"
#include "quenvor_base/sqlite.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <bit>
#include <limits>

#include "quenvor_base/json.hpp"
#include "quenvor_core/forward_planner/plan_store.hpp"
#include "quenvor_core/forward_planner/scheduler.hpp"

namespace quenvor_core::forward_planner::job_fingerprint {

namespace json = quenvor_base::json;
using quenvor_base::db::make_error;

namespace {

// The standard 64-bit FNV-1a start value and multiplier. Hashes are written into payloads and
// compared later, so changing either constant makes older payloads with price hashes stop
// matching.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Feeds the value in as eight bytes, lowest first. Shifting instead of reading memory keeps the
// result independent of the machine's byte order. Each byte is XORed in before the multiply, as
// FNV-1a requires, and unsigned overflow just wraps. 0x0102 contributes 0x02, then 0x01, then six
// zero bytes.
void fnv_u64(std::uint64_t& hash, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xffU;
    hash *= kFnvPrime;
  }
}

DbError bad_column(const SQLite::Column& c, int index) {
  return make_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                quenvor_base::db::column_type_name(c.getType()), index, c.getName()));
}

// A returned row is itself the answer, so the selected value is never read. Views do not count,
// because the type must be 'table'.
DbResult<bool> table_exists(SQLite::Database& db, std::string_view table) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  q.bind(1, std::string(table));
  return q.executeStep();
}

struct ActiveProfile {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
};

// Has three outcomes: an error, an empty optional when the table or an active row is absent, or
// the profile. A caller must test the result first and the optional second.
DbResult<std::optional<ActiveProfile>> active_profile(SQLite::Database& db) {
  auto exists = table_exists(db, "profiles");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  // Preparing a statement that names a missing column throws, so the schema is probed before the
  // filter on deleted_at is used. Both NULL and 0 there mean the profile is not deleted.
  auto soft_delete = column_exists(db, "profiles", "deleted_at");
  if (!soft_delete) return std::unexpected(std::move(soft_delete.error()));
  SQLite::Statement q(db, *soft_delete ? "SELECT id, created_at FROM profiles WHERE active = 1 "
                                         "AND (deleted_at IS NULL OR deleted_at = 0) LIMIT 1"
                                       : "SELECT id, created_at FROM profiles WHERE active = 1 LIMIT 1");
  if (!q.executeStep()) return std::nullopt;
  for (int i = 0; i < 2; ++i) {
    // NULL is not an integer either, so a missing id or created_at ends in an error instead of
    // being read as 0.
    if (!q.getColumn(i).isInteger()) return std::unexpected(bad_column(q.getColumn(i), i));
  }
  return ActiveProfile{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

// Reduces the prices in the half-open range from start to end to one number that changes when a
// row is added, removed or repriced. An empty optional means there is nothing to fingerprint: no
// table, or no rows in the range.
DbResult<std::optional<std::int64_t>> price_fingerprint(SQLite::Database& db, std::int64_t start, std::int64_t end) {
  auto exists = table_exists(db, "ote_prices");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  auto has_price = column_exists(db, "ote_prices", "price_czk_kwh");
  if (!has_price) return std::unexpected(std::move(has_price.error()));
  if (!*has_price) {
    // An older table without prices: the day's newest row stands for its contents.
    auto still = table_exists(db, "ote_prices");
    // column_exists also answers false for a missing table, so the table is looked up again in
    // case it vanished between the two checks.
    if (!still) return std::unexpected(std::move(still.error()));
    if (!*still) return std::nullopt;
    SQLite::Statement q(db, "SELECT MAX(timestamp) FROM ote_prices WHERE timestamp >= ?1 AND timestamp < ?2");
    q.bind(1, start);
    q.bind(2, end);
    // MAX over no rows still yields one row, holding NULL, so the NULL test is what detects an
    // empty day.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    if (!q.getColumn(0).isInteger()) return std::unexpected(bad_column(q.getColumn(0), 0));
    return q.getColumn(0).getInt64();
  }
  // The hash depends on order, so rows are sorted by time and then by price. Without that, the
  // same prices inserted in another order could look like a change.
  SQLite::Statement q(db,
                      "SELECT timestamp, price_czk_kwh FROM ote_prices WHERE timestamp >= ?1 AND timestamp < ?2 "
                      "ORDER BY timestamp, price_czk_kwh");
  q.bind(1, start);
  q.bind(2, end);
  std::uint64_t hash = kFnvOffset;
  std::uint64_t rows = 0;
  while (q.executeStep()) {
    auto ts = q.getColumn(0);
    auto price = q.getColumn(1);
    if (!ts.isInteger()) return std::unexpected(bad_column(ts, 0));
    // Integer and real prices are both read as double, so a stored 2 and 2.0 hash alike. A NULL
    // price is an error, not a skipped row.
    if (!price.isInteger() && !price.isFloat()) return std::unexpected(bad_column(price, 1));
    const double value = price.getDouble();
    fnv_u64(hash, static_cast<std::uint64_t>(ts.getInt64()));
    // Both zeros hash alike, so a stored -0.0 does not look like a price change.
    fnv_u64(hash, value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value));
    ++rows;
  }
  if (rows == 0) return std::nullopt;
  fnv_u64(hash, rows);
  // Keeps the 64 bits as they are, so the fingerprint can be negative. It is good for equality
  // tests, not for ordering.
  return std::bit_cast<std::int64_t>(hash);
}

json::Value optional_int_value(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value optional_text_value(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// A missing key and a JSON null both give an empty optional, which is how to_payload writes an
// absent value. Other non-integer kinds are errors.
quenvor_base::Result<std::optional<std::int64_t>> optional_int(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->kind() == json::Value::Kind::Int) return v->as_int();
  // The parsed value may be held as unsigned. It is accepted up to 9223372036854775807; one more
  // would turn negative in the cast, so it falls through to the error.
  if (v->kind() == json::Value::Kind::UInt &&
      v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint());
  }
  return quenvor_base::fail(fmt::format("forward-plan job payload field {} must be an integer", key));
}

// Turns down signs and spaces, which std::stoi would accept, and the empty string, on which it
// would throw.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string option_key(std::optional<std::int64_t> value) { return value ? fmt::format("{}", *value) : "none"; }

// Leaves out requested_by, forecast_update and load_update, so jobs that differ in just those
// share a key. Absent values are spelled "none", which keeps them apart from a real 0: profile 7
// without prices gives "profile=7" and "price=none".
std::string ForwardPlanJobFingerprint::dedupe_key() const {
  return fmt::format(
      "forward_plan:{}:trigger={}:profile={}:profile_version={}:price={}:forecast_version={}:"
      "forecast_selected_at={}:effective_load={}:effective_pv={}",
      date, trigger, option_key(profile_id), option_key(profile_version), option_key(price_update),
      option_key(forecast_fingerprint_version), option_key(forecast_selected_at),
      effective_load_sha256.value_or("none"), effective_pv_sha256.value_or("none"));
}

// The key names must stay in step with from_payload. Absent optionals are written as null, not
// dropped, and read back as absent.
json::Value ForwardPlanJobFingerprint::to_payload() const {
  json::Object o;
  o.emplace("date", date);
  o.emplace("trigger", trigger);
  o.emplace("requested_by", requested_by);
  o.emplace("profile_id", optional_int_value(profile_id));
  o.emplace("profile_version", optional_int_value(profile_version));
  o.emplace("forecast_update", optional_int_value(forecast_update));
  o.emplace("price_update", optional_int_value(price_update));
  o.emplace("load_update", optional_int_value(load_update));
  o.emplace("forecast_fingerprint_version", optional_int_value(forecast_fingerprint_version));
  o.emplace("forecast_selected_at", optional_int_value(forecast_selected_at));
  o.emplace("effective_load_sha256", optional_text_value(effective_load_sha256));
  o.emplace("effective_pv_sha256", optional_text_value(effective_pv_sha256));
  return json::Value(std::move(o));
}

quenvor_base::Result<std::optional<std::string>> optional_string(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->as_string();
  return quenvor_base::fail(fmt::format("forward-plan job payload field {} must be a string", key));
}

// Requires date and trigger as strings, but does not check that the date is valid; that happens in
// parse_plan_date. The first bad field ends the decoding, and no partial result is returned.
quenvor_base::Result<ForwardPlanJobFingerprint> ForwardPlanJobFingerprint::from_payload(const json::Value& payload) {
  ForwardPlanJobFingerprint out;
  const json::Value* date = payload.find("date");
  if (date == nullptr || !date->is_string()) return quenvor_base::fail("forward-plan job payload missing date");
  out.date = date->as_string();
  const json::Value* trigger = payload.find("trigger");
  if (trigger == nullptr || !trigger->is_string())
    return quenvor_base::fail("forward-plan job payload missing trigger");
  out.trigger = trigger->as_string();
  const json::Value* requested_by = payload.find("requested_by");
  // A missing or non-string requester is tolerated, since dedupe_key does not use it.
  out.requested_by = requested_by != nullptr && requested_by->is_string() ? requested_by->as_string() : "unknown";

  // Pairs a JSON key with the member it fills, so one loop decodes the integer fields. A new
  // integer field needs a row here as well as a line in to_payload.
  struct IntField {
    std::string_view key;
    std::optional<std::int64_t> ForwardPlanJobFingerprint::*member;
  };
  static constexpr IntField kIntFields[] = {
      {"profile_id", &ForwardPlanJobFingerprint::profile_id},
      {"profile_version", &ForwardPlanJobFingerprint::profile_version},
      {"forecast_update", &ForwardPlanJobFingerprint::forecast_update},
      {"price_update", &ForwardPlanJobFingerprint::price_update},
      {"load_update", &ForwardPlanJobFingerprint::load_update},
      {"forecast_fingerprint_version", &ForwardPlanJobFingerprint::forecast_fingerprint_version},
      {"forecast_selected_at", &ForwardPlanJobFingerprint::forecast_selected_at},
  };
  for (const auto& field : kIntFields) {
    auto v = optional_int(payload, field.key);
    if (!v) return std::unexpected(std::move(v.error()));
    out.*field.member = *v;
  }
  auto load = optional_string(payload, "effective_load_sha256");
  if (!load) return std::unexpected(std::move(load.error()));
  out.effective_load_sha256 = std::move(*load);
  auto pv = optional_string(payload, "effective_pv_sha256");
  if (!pv) return std::unexpected(std::move(pv.error()));
  out.effective_pv_sha256 = std::move(*pv);
  return out;
}

DbResult<bool> column_exists(SQLite::Database& db, std::string_view table, std::string_view column) try {
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?1)");
  q.bind(1, std::string(table));
  while (q.executeStep()) {
    if (q.getColumn(0).getString() == column) return true;
  }
  return false;
} catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }

// Splits at the first two dashes and accepts one-digit months and days, so "2024-3-5" is valid. In
// "2024-03-05-1" the day part becomes "05-1" and fails the digit check, and a leading dash leaves
// the year empty, which fails too.
quenvor_base::Result<std::chrono::year_month_day> parse_plan_date(std::string_view text) {
  const auto first = text.find('-');
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return quenvor_base::fail("premature end of input");
  const auto y = text.substr(0, first);
  const auto m = text.substr(first + 1, second - first - 1);
  const auto d = text.substr(second + 1);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d))
    return quenvor_base::fail("input contains invalid characters");
  // The length limits also keep std::stoi from overflowing.
  if (y.size() < 4 || y.size() > 6 || m.size() > 2 || d.size() > 2) return quenvor_base::fail("input is out of range");
  const std::chrono::year_month_day date{std::chrono::year(std::stoi(std::string(y))),
                                         std::chrono::month(static_cast<unsigned>(std::stoi(std::string(m)))),
                                         std::chrono::day(static_cast<unsigned>(std::stoi(std::string(d))))};
  // Catches days the calendar lacks, such as 2024-02-30.
  if (!date.ok()) return quenvor_base::fail("input is out of range");
  return date;
}

// Leaves forecast_update, load_update, forecast_selected_at and both SHA-256 fields at their
// defaults, because none of them is read from the database here. A caller that knows them must set
// them afterwards.
DbResult<ForwardPlanJobFingerprint> forward_plan_job_fingerprint(SQLite::Database& db, std::chrono::year_month_day date,
                                                                 std::string_view trigger,
                                                                 std::string_view requested_by,
                                                                 const quenvor_base::zone::Zone& zone) try {
  auto bounds = scheduler::day_bounds_for_date(date, zone);
  if (!bounds) return std::unexpected(make_error(bounds.error().to_string()));
  auto profile = active_profile(db);
  if (!profile) return std::unexpected(std::move(profile.error()));
  ForwardPlanJobFingerprint out;
  out.date = plan_store::format_date(date);
  out.trigger = std::string(trigger);
  out.requested_by = std::string(requested_by);
  if (*profile) {
    out.profile_id = (*profile)->id;
    // The profile's creation time serves as its version.
    out.profile_version = (*profile)->created_at;
  }
  auto price = price_fingerprint(db, bounds->first, bounds->second);
  if (!price) return std::unexpected(std::move(price.error()));
  out.price_update = *price;
  out.forecast_fingerprint_version = kForecastFingerprintVersion;
  return out;
} catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }

DbResult<bool> forward_plan_payload_matches_current_fingerprint(SQLite::Database& db, std::string_view payload,
                                                                const quenvor_base::zone::Zone& zone) {
  auto value = json::parse(payload);
  if (!value) {
    return std::unexpected(make_error(value.error().to_string()).with_context("invalid forward-plan job payload JSON"));
  }
  auto stored = ForwardPlanJobFingerprint::from_payload(*value);
  if (!stored) return std::unexpected(make_error(stored.error().to_string()));
  return forward_plan_fingerprint_matches_current(db, *stored, zone);
}

// Rebuilds the key from the database and compares it as text. The date is reformatted with zero
// padding on the way, so a stored "2024-3-5" is parsed but does not match.
DbResult<bool> forward_plan_fingerprint_matches_current(SQLite::Database& db, const ForwardPlanJobFingerprint& stored,
                                                        const quenvor_base::zone::Zone& zone) {
  auto date = parse_plan_date(stored.date);
  if (!date) {
    return std::unexpected(make_error(date.error().to_string())
                               .with_context(fmt::format("invalid forward-plan job date {:?}", stored.date)));
  }
  auto current = forward_plan_job_fingerprint(db, *date, stored.trigger, stored.requested_by, zone);
  if (!current) return std::unexpected(std::move(current.error()));
  // These three values cannot be recomputed here, so they are copied from the stored job. Without
  // the copies, a job that carries one of them would never match.
  current->effective_load_sha256 = stored.effective_load_sha256;
  current->effective_pv_sha256 = stored.effective_pv_sha256;
  current->forecast_selected_at = stored.forecast_selected_at;
  return current->dedupe_key() == stored.dedupe_key();
}

}  // namespace quenvor_core::forward_planner::job_fingerprint
