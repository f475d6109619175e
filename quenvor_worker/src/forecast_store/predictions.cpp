/*
 * Writes forecast predictions to SQLite, reads them back with their models and scores them against
 * measured plant data once their horizon has passed. Functions that take a SQLite::Database do the
 * SQL, and those that take a Connection run the same work through call_sync and reduce the outcome
 * to one error type. A prediction is inserted without evaluated_at; evaluation picks up rows where
 * that column is NULL and fills it only when every slot has a measurement. The scheduling function
 * at the end touches no database and derives its jobs from the times it is given.
 */
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "internal.hpp"
#include "quenvor_base/log.hpp"

namespace quenvor_worker::forecast_store {

namespace time = quenvor_base::time;
namespace json = quenvor_base::json;
namespace log = quenvor_base::log;

namespace {

// A column name cannot be a bound parameter, so this text goes straight into the SQL of
// load_observations_conn. Any kind other than Pv gets the load column.
std::string_view series_column(ForecastSeriesKind kind) {
  return kind == ForecastSeriesKind::Pv ? "pv_power_w" : "house_load_w";
}

struct DueRow {
  std::string id;
  std::string series_kind;
  std::string envelope_json;
};

}  // namespace

// Scores pending predictions whose horizon has ended and returns how many rows were marked. Rows
// that are unreadable, invalid, not yet due or short of measurements keep evaluated_at NULL, so
// the next call looks at them again. No transaction is opened here: after a database error, the
// caller's transaction decides whether earlier marks survive.
std::expected<std::uint64_t, LifecycleError> evaluate_due_predictions_tx(SQLite::Database& db, UtcTime at) {
  try {
    // The pending rows are copied out first, so the SELECT is closed before the loop updates the
    // table it reads from.
    std::vector<DueRow> rows;
    {
      SQLite::Statement q(db,
                          "SELECT id, series_kind, envelope_json FROM forecast_predictions "
                          "WHERE evaluated_at IS NULL ORDER BY horizon_start, id");
      while (q.executeStep()) {
        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
      }
    }
    const std::int64_t t_eval = time::unix_seconds(at);
    // The two lookups and the update are prepared once and reused for all rows. SQLite refuses to
    // bind a statement that has been stepped and not reset, hence the reset before each round of
    // binds.
    SQLite::Statement load_q(db, "SELECT house_load_w FROM historical_plant_data WHERE timestamp = ?1");
    SQLite::Statement pv_q(db, "SELECT pv_power_w FROM historical_plant_data WHERE timestamp = ?1");
    SQLite::Statement mark(db,
                           "UPDATE forecast_predictions SET realized_mae_watts = ?1, realized_rmse_watts = ?2, "
                           "evaluated_at = ?3 WHERE id = ?4 AND evaluated_at IS NULL");
    std::uint64_t marked = 0;
    for (const auto& row : rows) {
      // One unreadable row must not block the back-test of every other prediction for good:
      // it is left unevaluated and reported.
      auto env = json::from_str<ForecastEnvelope>(row.envelope_json);
      if (!env) {
        log::warn(detail::kTarget, "Skipping unreadable forecast prediction in evaluation",
                  {log::field("prediction_id", row.id), log::field("error", env.error().to_string())});
        continue;
      }
      if (auto v = env->validate(); !v) {
        log::warn(detail::kTarget, "Skipping invalid forecast prediction in evaluation",
                  {log::field("prediction_id", row.id), log::field("error", v.error().to_string())});
        continue;
      }
      // Both factors are widened before the multiplication so that a large product does not wrap
      // in a narrower type. For example, 96 slots of 900 seconds put the end 86400 seconds after
      // the start.
      const UtcTime end =
          env->horizon_start + std::chrono::seconds(static_cast<std::int64_t>(env->horizon_slots) *
                                                    static_cast<std::int64_t>(env->slot_duration_seconds));
      // A prediction is due from the second its horizon ends, so at == end is already scored.
      if (at < end) continue;
      SQLite::Statement& measure = row.series_kind == "load" ? load_q : pv_q;
      const std::int64_t start = time::unix_seconds(env->horizon_start);
      double abs_sum = 0.0, sq_sum = 0.0;
      bool complete = true;
      // Slot i is matched to the measurement stamped exactly start + i * slot length: with start
      // 1000 and 900-second slots, slot 2 reads timestamp 2800. There is no tolerance, and one
      // missing timestamp stops the scoring, so errors over part of a horizon are never stored.
      for (std::size_t i = 0; i < env->values_watts.size(); ++i) {
        measure.reset();
        measure.bind(1, static_cast<int64_t>(start + static_cast<std::int64_t>(i) * env->slot_duration_seconds));
        if (!measure.executeStep()) {
          complete = false;
          break;
        }
        const double err = env->values_watts[i] - measure.getColumn(0).getDouble();
        abs_sum += std::abs(err);
        sq_sum += err * err;
      }
      // Ends the read that the last lookup left open, after a full pass as well as after the
      // break.
      measure.reset();
      if (!complete) continue;
      const double n = static_cast<double>(env->values_watts.size());
      mark.reset();
      // Errors of 3 and -4 W give abs_sum 7 and sq_sum 25, so the mean absolute error is 3.5 and
      // the root mean square error is sqrt(12.5), about 3.54.
      mark.bind(1, abs_sum / n);
      mark.bind(2, std::sqrt(sq_sum / n));
      mark.bind(3, static_cast<int64_t>(t_eval));
      mark.bind(4, row.id);
      // exec returns the number of changed rows, so a row that got its evaluated_at in the
      // meantime adds 0.
      marked += static_cast<std::uint64_t>(mark.exec());
    }
    return marked;
  } catch (...) { return std::unexpected(detail::current_database_error()); }
}

// Stores the record as given: envelope_json is not parsed here, and its validity is checked only
// when the prediction is evaluated. The horizon fields are also kept as columns, which lets
// load_latest_prediction_candidate_conn match them in SQL without reading the JSON.
DbResult<void> insert_prediction(SQLite::Database& db, const PredictionRecord& r) {
  try {
    SQLite::Statement q(db,
                        "INSERT INTO forecast_predictions (id, site_id, series_kind, model_id, envelope_json, "
                        "horizon_start, horizon_slots, slot_duration_seconds, created_at, fresh_until) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    q.bind(1, r.id);
    q.bind(2, r.site_id);
    q.bind(3, std::string(kind_text(r.series_kind)));
    q.bind(4, r.model_id);
    q.bind(5, r.envelope_json);
    q.bind(6, static_cast<int64_t>(r.horizon_start));
    q.bind(7, static_cast<int64_t>(r.horizon_slots));
    q.bind(8, static_cast<int64_t>(r.slot_duration_seconds));
    q.bind(9, static_cast<int64_t>(r.created_at));
    q.bind(10, static_cast<int64_t>(r.fresh_until));
    q.exec();
    return {};
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

// Returns the newest prediction that matches site, kind and the exact horizon shape, together with
// its model, or an empty optional when there is none. The inner join leaves out predictions
// without a model row. Neither fresh_until nor the model's status is part of the filter, so a
// caller that cares about them has to check for itself.
std::expected<std::optional<PredictionCandidate>, LifecycleError> load_latest_prediction_candidate_conn(
    SQLite::Database& db, std::string_view site_id, ForecastSeriesKind kind, std::int64_t horizon_start,
    std::uint32_t horizon_slots, std::uint32_t slot_duration_seconds) {
  using namespace detail;
  try {
    // The column order is a contract with the index-based reads below: prediction columns take 0
    // to 9 and model columns 10 to 26. Inserting a column in the first group shifts the offset
    // given to row_to_model_at. When created_at ties, the higher rowid wins.
    SQLite::Statement q(
        db,
        "SELECT p.id, p.site_id, p.series_kind, p.model_id, p.envelope_json, p.horizon_start, p.horizon_slots, "
        "p.slot_duration_seconds, p.created_at, p.fresh_until, "
        "m.id, m.site_id, m.series_kind, m.format_version, m.model_schema_hash, m.profile_sha256, m.model_json, "
        "m.model_sha256, m.training_start, m.training_end, m.sample_count, m.mae_watts, m.rmse_watts, "
        "m.baseline_mae_watts, m.status, m.created_at, m.promoted_at "
        "FROM forecast_predictions p JOIN forecast_models m ON m.id = p.model_id "
        "WHERE p.site_id = ?1 AND p.series_kind = ?2 AND p.horizon_start = ?3 AND p.horizon_slots = ?4 "
        "AND p.slot_duration_seconds = ?5 ORDER BY p.created_at DESC, p.rowid DESC LIMIT 1");
    q.bind(1, std::string(site_id));
    q.bind(2, std::string(kind_text(kind)));
    q.bind(3, static_cast<int64_t>(horizon_start));
    q.bind(4, static_cast<int64_t>(horizon_slots));
    q.bind(5, static_cast<int64_t>(slot_duration_seconds));
    if (!q.executeStep()) return std::optional<PredictionCandidate>{};
    PredictionCandidate c;
    auto model = row_to_model_at(q, 10);
    if (!model) return std::unexpected(conversion_failure(std::move(model.error()), 10));
    c.model = std::move(*model);
    auto kind_s = text_column(q, 2);
    if (!kind_s) return std::unexpected(kind_s.error());
    auto pkind = parse_kind(*kind_s);
    if (!pkind) return std::unexpected(conversion_failure(std::move(pkind.error()), 2));
    auto& p = c.prediction;
    p.series_kind = *pkind;
// Declares var as the result of expr and leaves the enclosing function with its error on failure,
// so the values are read as *var afterwards. The #undef keeps the macro local to this block.
#define QV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))
    QV_TRY(id, text_column(q, 0));
    QV_TRY(site, text_column(q, 1));
    QV_TRY(model_id, text_column(q, 3));
    QV_TRY(env, text_column(q, 4));
    QV_TRY(start, int_column(q, 5));
    QV_TRY(slots, int_column(q, 6));
    QV_TRY(slot_len, int_column(q, 7));
    QV_TRY(created, int_column(q, 8));
    QV_TRY(fresh, int_column(q, 9));
#undef QV_TRY
    // The range is tested before the casts below because a cast would silently wrap: 4294967296
    // would become 0 and -1 would become 4294967295.
    auto u32 = [](std::int64_t v) { return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX); };
    if (!u32(*slots)) return std::unexpected(LifecycleError::database("Integral value out of range at index: 6"));
    if (!u32(*slot_len)) return std::unexpected(LifecycleError::database("Integral value out of range at index: 7"));
    p.id = std::move(*id);
    p.site_id = std::move(*site);
    p.model_id = std::move(*model_id);
    p.envelope_json = std::move(*env);
    p.horizon_start = *start;
    p.horizon_slots = static_cast<std::uint32_t>(*slots);
    p.slot_duration_seconds = static_cast<std::uint32_t>(*slot_len);
    p.created_at = *created;
    p.fresh_until = *fresh;
    return std::optional<PredictionCandidate>{std::move(c)};
  } catch (...) { return std::unexpected(current_database_error()); }
}

// The call can fail in call_sync itself or inside the query, and flatten folds both layers into
// one LifecycleError. The lambda borrows the arguments by reference, so it must have finished
// before this function returns.
std::expected<std::optional<PredictionCandidate>, LifecycleError> load_latest_prediction_candidate(
    Connection& conn, std::string site_id, ForecastSeriesKind kind, std::int64_t horizon_start,
    std::uint32_t horizon_slots, std::uint32_t slot_duration_seconds) {
  return flatten(conn.call_sync([&](SQLite::Database& db) {
    return load_latest_prediction_candidate_conn(db, site_id, kind, horizon_start, horizon_slots,
                                                 slot_duration_seconds);
  }));
}

// The window is half open: with start 0 and end 3600 a row at 3600 belongs to the next window, so
// adjacent windows neither overlap nor leave a gap. A window with start >= end gives an empty
// vector.
DbResult<std::vector<std::pair<std::int64_t, double>>> load_external_pv_rows_conn(SQLite::Database& db,
                                                                                  std::int64_t start,
                                                                                  std::int64_t end) {
  try {
    SQLite::Statement q(db,
                        "SELECT timestamp, power_w FROM solar_forecast WHERE timestamp >= ?1 AND timestamp < ?2 "
                        "ORDER BY timestamp");
    q.bind(1, static_cast<int64_t>(start));
    q.bind(2, static_cast<int64_t>(end));
    std::vector<std::pair<std::int64_t, double>> rows;
    while (q.executeStep()) rows.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getDouble());
    return rows;
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
}

std::expected<std::vector<std::pair<std::int64_t, double>>, LifecycleError> load_external_pv_rows(Connection& conn,
                                                                                                  std::int64_t start,
                                                                                                  std::int64_t end) {
  auto r = conn.call_sync([&](SQLite::Database& db) { return load_external_pv_rows_conn(db, start, end); });
  // The query reports a DbError here, unlike the other loaders, so it is wrapped by hand instead
  // of passing through flatten.
  if (!r) return std::unexpected(LifecycleError::database(r.error()));
  return std::move(*r);
}

// Reads one measured series in time order from a window that excludes lower and includes upper,
// the reverse of load_external_pv_rows_conn. With lower 900 and upper 2700, rows at 900, 1800 and
// 2700 yield the last two, so passing the last timestamp already read continues without repeating
// it.
std::expected<std::vector<Observation>, LifecycleError> load_observations_conn(SQLite::Database& db,
                                                                               std::optional<std::int64_t> lower,
                                                                               std::int64_t upper,
                                                                               ForecastSeriesKind kind) {
  try {
    // The column is one of two fixed names, never outside input.
    SQLite::Statement q(db, fmt::format("SELECT timestamp, {} FROM historical_plant_data WHERE timestamp <= ?1 "
                                        "AND (?2 IS NULL OR timestamp > ?2) ORDER BY timestamp",
                                        series_column(kind)));
    q.bind(1, static_cast<int64_t>(upper));
    if (lower) {
      q.bind(2, static_cast<int64_t>(*lower));
    } else {
      // A NULL here makes the "?2 IS NULL" branch true, which removes the lower bound while the
      // SQL text stays the same.
      q.bind(2);
    }
    std::vector<Observation> out;
    while (q.executeStep()) {
      auto t = detail::instant_from_seconds(q.getColumn(0).getInt64());
      // One timestamp that does not fit UtcTime fails the whole load; observations collected so
      // far are dropped rather than returned as a partial series.
      if (!t) return std::unexpected(LifecycleError::database("Integral value out of range at index: 0"));
      out.push_back({*t, q.getColumn(1).getDouble()});
    }
    return out;
  } catch (...) { return std::unexpected(detail::current_database_error()); }
}

std::expected<std::vector<Observation>, LifecycleError> load_observations(Connection& conn,
                                                                          std::optional<std::int64_t> lower,
                                                                          std::int64_t upper, ForecastSeriesKind kind) {
  return flatten(conn.call_sync([&](SQLite::Database& db) { return load_observations_conn(db, lower, upper, kind); }));
}

// Builds the jobs for one day: fit and predict for each series, plus tune between them on Mondays,
// so four or six payloads. Apart from horizon_start, times come from the UTC day of now and not
// its time of day. Calls with the same other arguments on the same day therefore give equal
// payloads, which the queue can recognize by their dedupe key.
std::vector<JobPayload> forecast_schedule_decision_for_horizon(UtcTime now, std::string_view site_id,
                                                               std::string_view profile_sha256,
                                                               std::uint32_t slot_duration_seconds,
                                                               UtcTime horizon_start) {
  std::vector<JobPayload> out;
  // Also keeps the division for horizon_slots from dividing by zero.
  if (slot_duration_seconds == 0) return out;
  const std::int64_t day = forecast::utc_day(now);
  const UtcTime midnight = time::from_unix_seconds(day * 86400);
  // History stops one slot before midnight: with 900-second slots that is 23:45 of the previous
  // day, so no slot of the current day is included.
  const UtcTime history_end = midnight - std::chrono::seconds(slot_duration_seconds);
  const UtcTime generated_at = midnight;
  const UtcTime fresh_until = horizon_start + std::chrono::seconds(86400);
  // 900-second slots give 96. The division truncates, so the slots fill the whole day only when
  // the slot length divides 86400, which payload validation demands of fit jobs.
  const std::uint32_t horizon_slots = 86400 / slot_duration_seconds;
  const bool monday = forecast::utc_weekday(now) == 0;
  for (ForecastSeriesKind kind : {ForecastSeriesKind::Load, ForecastSeriesKind::Pv}) {
    out.push_back(JobPayload::forecast_fit(std::string(site_id), kind, std::string(profile_sha256), history_end,
                                           slot_duration_seconds, kMinimumRelativeImprovement));
    if (monday) {
      out.push_back(JobPayload::forecast_tune(std::string(site_id), kind, std::string(profile_sha256), history_end,
                                              {std::begin(kTuneHistoryDays), std::end(kTuneHistoryDays)},
                                              kMinimumRelativeImprovement));
    }
    out.push_back(JobPayload::forecast_predict(std::string(site_id), kind, std::string(profile_sha256), horizon_start,
                                               horizon_slots, generated_at, fresh_until));
  }
  return out;
}

}  // namespace quenvor_worker::forecast_store
