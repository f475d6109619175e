/*
 * Converts forecast models between ModelRecord and rows of forecast_models, and decides which
 * model is active for a site and series kind. A record is built as a candidate, inserted, and then
 * either promoted or rejected by promote_candidate, which needs the row to exist already because
 * it only issues updates. Reading goes through strict column helpers that report a wrong type as
 * an error instead of letting SQLite convert it. SQLite exceptions are caught at the public
 * functions and returned as error values, while the row update helpers let them through.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "internal.hpp"
#include "quenvor_base/uuid.hpp"

namespace quenvor_worker::forecast_store {

namespace time = quenvor_base::time;
using quenvor_types::forecast::ForecastQualityLevel;

namespace detail {

// Call it only inside a catch block, as it describes the exception being handled.
LifecycleError current_database_error() {
  return LifecycleError::database(quenvor_base::db::detail::current_exception_error());
}

namespace {

// The column, or Database when the index is out of range.
std::expected<SQLite::Column, LifecycleError> column(const SQLite::Statement& row, int index) {
  if (index < 0 || index >= row.getColumnCount()) {
    return std::unexpected(LifecycleError::database(fmt::format("Invalid column index: {}", index)));
  }
  // getColumn can still throw with a valid index, for example when the statement has no current
  // row, so that is turned into an error value too.
  try {
    return row.getColumn(index);
  } catch (...) { return std::unexpected(current_database_error()); }
}

LifecycleError wrong_type(const SQLite::Column& c, int index) {
  return LifecycleError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                              quenvor_base::db::column_type_name(c.getType()), index, c.getName()));
}

}  // namespace

// Checks the storage class first, because getString would turn a number or NULL into text without
// complaint.
std::expected<std::string, LifecycleError> text_column(const SQLite::Statement& row, int index) {
  auto c = column(row, index);
  if (!c) return std::unexpected(c.error());
  if (c->getType() != SQLite::TEXT) return std::unexpected(wrong_type(*c, index));
  return c->getString();
}

std::expected<std::int64_t, LifecycleError> int_column(const SQLite::Statement& row, int index) {
  auto c = column(row, index);
  if (!c) return std::unexpected(c.error());
  if (c->getType() != SQLite::INTEGER) return std::unexpected(wrong_type(*c, index));
  return c->getInt64();
}

std::expected<std::optional<std::int64_t>, LifecycleError> optional_int_column(const SQLite::Statement& row,
                                                                               int index) {
  auto c = column(row, index);
  if (!c) return std::unexpected(c.error());
  // NULL is a valid, empty result here, whereas int_column rejects it as a wrong type.
  if (c->isNull()) return std::optional<std::int64_t>{};
  if (c->getType() != SQLite::INTEGER) return std::unexpected(wrong_type(*c, index));
  return std::optional<std::int64_t>{c->getInt64()};
}

std::expected<double, LifecycleError> real_column(const SQLite::Statement& row, int index) {
  auto c = column(row, index);
  if (!c) return std::unexpected(c.error());
  // INTEGER is accepted as well, since SQLite may hand back a whole number such as 120 with that
  // storage class.
  if (c->getType() != SQLite::FLOAT && c->getType() != SQLite::INTEGER) return std::unexpected(wrong_type(*c, index));
  return c->getDouble();
}

// Database errors pass through unchanged, keeping their code. Other kinds are folded into Database
// with their message: an unknown series kind "wind" ends as "Conversion error from type Text at
// index: 0, corrupt forecast artifact: unknown series kind wind" when the index is 0.
LifecycleError conversion_failure(LifecycleError error, int index) {
  if (error.kind == LifecycleError::Kind::Database) return error;
  return LifecycleError::database(
      fmt::format("Conversion error from type Text at index: {}, {}", index, error.to_string()));
}

std::optional<UtcTime> instant_from_seconds(std::int64_t seconds) {
  // Largest number of whole seconds whose nanosecond count fits in 64 bits: 9223372036 is
  // accepted, 9223372037 gives nullopt, and the same bound holds for negative values.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return time::from_unix_seconds(seconds);
}

// The comparison is strict. With a reference of 200 and a minimum improvement of 0.25 the bar is
// 150, so an error of 149 qualifies and 150 does not. A zero or negative reference never
// qualifies, and neither does a NaN error, because comparisons with NaN are false.
bool qualifies(const ModelRecord& candidate, double reference, double minimum_relative_improvement) {
  return candidate.quality.level == ForecastQualityLevel::Accepted && reference > 0.0 &&
         candidate.quality.mae_watts < (1.0 - minimum_relative_improvement) * reference;
}

// Demotion must run first: it matches every active row of the site and kind, so in the opposite
// order it would reject the candidate just promoted. It ignores the profile, which leaves one
// active model per site and kind. No transaction is opened here, so the caller has to supply one
// if both updates must succeed together.
void promote_row(SQLite::Database& db, ModelRecord& candidate, std::int64_t now) {
  SQLite::Statement demote(db,
                           "UPDATE forecast_models SET status = 'rejected' "
                           "WHERE site_id = ?1 AND series_kind = ?2 AND status = 'active'");
  demote.bind(1, candidate.site_id);
  demote.bind(2, std::string(kind_text(candidate.series_kind)));
  demote.exec();
  SQLite::Statement promote(db, "UPDATE forecast_models SET status = 'active', promoted_at = ?1 WHERE id = ?2");
  promote.bind(1, static_cast<int64_t>(now));
  promote.bind(2, candidate.id);
  promote.exec();
  // The record changes only after both statements ran, so an exception leaves it as it was.
  candidate.status = "active";
  candidate.promoted_at = now;
}

void reject_row(SQLite::Database& db, ModelRecord& candidate) {
  SQLite::Statement reject(db, "UPDATE forecast_models SET status = 'rejected' WHERE id = ?1");
  reject.bind(1, candidate.id);
  reject.exec();
  candidate.status = "rejected";
}

}  // namespace detail

// Every kind other than Pv maps to "load". These texts are stored in the table and must stay in
// step with parse_kind.
std::string_view kind_text(ForecastSeriesKind kind) { return kind == ForecastSeriesKind::Pv ? "pv" : "load"; }

std::expected<ForecastSeriesKind, LifecycleError> parse_kind(std::string_view text) {
  if (text == "load") return ForecastSeriesKind::Load;
  if (text == "pv") return ForecastSeriesKind::Pv;
  return std::unexpected(LifecycleError::corrupt(fmt::format("unknown series kind {}", text)));
}

std::expected<ModelRecord, LifecycleError> make_model_record(std::string site_id, ForecastSeriesKind kind,
                                                             std::string profile_sha256, const BehaviorModelFit& fit,
                                                             std::int64_t created_at) {
  ModelRecord r;
  // Serialized once and kept, so that the checksum below covers exactly the text that gets stored.
  r.model_json = forecast::to_artifact_json(fit.model);
  r.id = "forecast-model-" + quenvor_base::uuid::new_v4();
  r.site_id = std::move(site_id);
  r.series_kind = kind;
  r.format_version = kFormatVersion;
  r.model_schema_hash = std::string(kModelSchemaHash);
  r.profile_sha256 = std::move(profile_sha256);
  r.model_sha256 = sha256_hex(r.model_json);
  r.training_start = fit.training_start;
  r.training_end = fit.training_end;
  r.sample_count = fit.training_sample_count;
  r.quality = fit.model.quality;
  // promoted_at is not set here; promote_row fills it if the candidate wins.
  r.status = "candidate";
  r.created_at = created_at;
  return r;
}

DbResult<void> insert_model(SQLite::Database& db, const ModelRecord& r) {
  try {
    SQLite::Statement q(db,
                        "INSERT INTO forecast_models (id, site_id, series_kind, format_version, model_schema_hash, "
                        "profile_sha256, model_json, model_sha256, training_start, training_end, sample_count, "
                        "mae_watts, rmse_watts, baseline_mae_watts, status, created_at, promoted_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    q.bind(1, r.id);
    q.bind(2, r.site_id);
    q.bind(3, std::string(kind_text(r.series_kind)));
    q.bind(4, static_cast<int64_t>(r.format_version));
    q.bind(5, r.model_schema_hash);
    q.bind(6, r.profile_sha256);
    q.bind(7, r.model_json);
    q.bind(8, r.model_sha256);
    q.bind(9, static_cast<int64_t>(time::unix_seconds(r.training_start)));
    q.bind(10, static_cast<int64_t>(time::unix_seconds(r.training_end)));
    q.bind(11, static_cast<int64_t>(r.sample_count));
    q.bind(12, r.quality.mae_watts);
    q.bind(13, r.quality.rmse_watts);
    q.bind(14, r.quality.baseline_mae_watts);
    q.bind(15, r.status);
    q.bind(16, static_cast<int64_t>(r.created_at));
    if (r.promoted_at) {
      q.bind(17, static_cast<int64_t>(*r.promoted_at));
    } else {
      // Binding with no value stores NULL, which optional_int_column reads back as an empty
      // optional.
      q.bind(17);
    }
    q.exec();
    return {};
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

// b is the index of the first model column, so a query may select other columns ahead of the
// model. The offsets 0 to 16 must follow the order of kModelColumns.
std::expected<ModelRecord, LifecycleError> row_to_model_at(const SQLite::Statement& row, int b) {
  using namespace detail;
  ModelRecord r;
  // The training times are decoded ahead of the other columns, so a row with several bad values
  // reports these first.
  auto start = int_column(row, b + 8);
  if (!start) return std::unexpected(start.error());
  auto start_t = instant_from_seconds(*start);
  if (!start_t) return std::unexpected(LifecycleError::corrupt("invalid training start"));
  auto end = int_column(row, b + 9);
  if (!end) return std::unexpected(end.error());
  auto end_t = instant_from_seconds(*end);
  if (!end_t) return std::unexpected(LifecycleError::corrupt("invalid training end"));
  r.training_start = *start_t;
  r.training_end = *end_t;

// Declares var in the enclosing scope and returns early on error, which is why it is not wrapped
// in a block; later lines use the variable.
#define QV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))
  QV_TRY(id, text_column(row, b));
  QV_TRY(site, text_column(row, b + 1));
  QV_TRY(kind_s, text_column(row, b + 2));
  auto kind = parse_kind(*kind_s);
  if (!kind) return std::unexpected(kind.error());
  QV_TRY(version, int_column(row, b + 3));
  // Checked before the cast to 32 bits, which would otherwise wrap: 4294967297 would become
  // version 1.
  if (*version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LifecycleError::database(fmt::format("Integral value out of range at index: {}", b + 3)));
  }
  QV_TRY(schema, text_column(row, b + 4));
  QV_TRY(profile, text_column(row, b + 5));
  QV_TRY(json, text_column(row, b + 6));
  QV_TRY(sha, text_column(row, b + 7));
  QV_TRY(samples, int_column(row, b + 10));
  // A negative count would turn into a huge unsigned number in the cast below.
  if (*samples < 0) {
    return std::unexpected(LifecycleError::database(fmt::format("Integral value out of range at index: {}", b + 10)));
  }
  QV_TRY(mae, real_column(row, b + 11));
  QV_TRY(rmse, real_column(row, b + 12));
  QV_TRY(base, real_column(row, b + 13));
  QV_TRY(status, text_column(row, b + 14));
  QV_TRY(created, int_column(row, b + 15));
  QV_TRY(promoted, optional_int_column(row, b + 16));
#undef QV_TRY

  r.id = std::move(*id);
  r.site_id = std::move(*site);
  r.series_kind = *kind;
  r.format_version = static_cast<std::uint32_t>(*version);
  r.model_schema_hash = std::move(*schema);
  r.profile_sha256 = std::move(*profile);
  r.model_json = std::move(*json);
  r.model_sha256 = std::move(*sha);
  r.sample_count = static_cast<std::uint64_t>(*samples);
  r.quality.sample_count = r.sample_count;
  r.quality.mae_watts = *mae;
  r.quality.rmse_watts = *rmse;
  r.quality.baseline_mae_watts = *base;
  // The table has no column for the level, so each loaded record gets Accepted, whatever its
  // status.
  r.quality.level = ForecastQualityLevel::Accepted;
  r.status = std::move(*status);
  r.created_at = *created;
  r.promoted_at = *promoted;
  return r;
}

std::expected<ModelRecord, LifecycleError> row_to_model(const SQLite::Statement& row) {
  return row_to_model_at(row, 0);
}

namespace {
// Column order is a contract with row_to_model_at, which reads by position; adding or moving a
// name means changing the offsets there.
constexpr std::string_view kModelColumns =
    "id, site_id, series_kind, format_version, model_schema_hash, profile_sha256, model_json, model_sha256, "
    "training_start, training_end, sample_count, mae_watts, rmse_watts, baseline_mae_watts, status, created_at, "
    "promoted_at";
}

// Selects by site and kind alone, without comparing profile, format version or schema hash, so the
// returned model may not match the caller's. No row is reported as MissingActiveModel, separate
// from a database failure.
std::expected<ModelRecord, LifecycleError> load_active_model(SQLite::Database& db, std::string_view site_id,
                                                             ForecastSeriesKind kind) {
  try {
    SQLite::Statement q(db, fmt::format("SELECT {} FROM forecast_models WHERE site_id = ?1 AND series_kind = ?2 "
                                        "AND status = 'active'",
                                        kModelColumns));
    q.bind(1, std::string(site_id));
    q.bind(2, std::string(kind_text(kind)));
    if (!q.executeStep()) return std::unexpected(LifecycleError::of(LifecycleError::Kind::MissingActiveModel));
    auto r = row_to_model(q);
    if (!r) return std::unexpected(detail::conversion_failure(std::move(r.error()), 0));
    return r;
  } catch (...) { return std::unexpected(detail::current_database_error()); }
}

// Stricter than load_active_model: profile, format version and schema hash must match too, since
// errors of differing models are not compared. An active model that differs in one of these yields
// an empty optional, not an error.
DbResult<std::optional<double>> comparable_active_mae(SQLite::Database& db, const ModelRecord& record) {
  try {
    SQLite::Statement q(db,
                        "SELECT mae_watts FROM forecast_models WHERE site_id = ?1 AND series_kind = ?2 "
                        "AND profile_sha256 = ?3 AND format_version = ?4 AND model_schema_hash = ?5 "
                        "AND status = 'active'");
    q.bind(1, record.site_id);
    q.bind(2, std::string(kind_text(record.series_kind)));
    q.bind(3, record.profile_sha256);
    q.bind(4, static_cast<int64_t>(record.format_version));
    q.bind(5, record.model_schema_hash);
    if (!q.executeStep()) return std::optional<double>{};
    return std::optional<double>{q.getColumn(0).getDouble()};
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

// False means the candidate was rejected, which is a normal result; only database failures come
// back as errors.
DbResult<bool> promote_candidate(SQLite::Database& db, ModelRecord& candidate, std::int64_t now,
                                 double minimum_relative_improvement) {
  auto active = comparable_active_mae(db, candidate);
  if (!active) return std::unexpected(std::move(active.error()));
  // Without a comparable active model the candidate has to beat its own baseline. Take an error of
  // 130 and a minimum improvement of 0.125: against a baseline of 160 the bar is 140 and it is
  // promoted, but against an active model at 140 the bar is 122.5 and it is rejected.
  const double reference = active->value_or(candidate.quality.baseline_mae_watts);
  try {
    if (detail::qualifies(candidate, reference, minimum_relative_improvement)) {
      detail::promote_row(db, candidate, now);
      return true;
    }
    detail::reject_row(db, candidate);
    return false;
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

}  // namespace quenvor_worker::forecast_store
