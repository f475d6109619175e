/*
 * Stores the forecast envelope of one plan and series together with its source ids and an optional
 * failure reason. The envelope is checked first, then serialized and written by a single INSERT,
 * so a refused envelope leaves the database untouched, and an exception from the database comes
 * back as a LifecycleError.
 */
#include "internal.hpp"

namespace quenvor_worker::forecast_store {

namespace json = quenvor_base::json;
namespace time = quenvor_base::time;

std::expected<void, LifecycleError> persist_plan_forecast_input_row(
    SQLite::Database& db, std::string_view plan_id, ForecastSeriesKind kind, const ForecastEnvelope& envelope,
    const std::optional<std::string>& source_prediction_id, const std::optional<std::string>& source_model_id,
    const std::optional<ForecastFallbackReason>& primary_failure, UtcTime selected_at) {
  // Without this check the series_kind column and the kind inside envelope_json could disagree
  // within one row.
  if (envelope.kind != kind) return std::unexpected(LifecycleError::of(LifecycleError::Kind::SeriesKindMismatch));
  if (auto v = envelope.validate(); !v) return std::unexpected(LifecycleError::corrupt(v.error().to_string()));
  const std::string envelope_json = json::to_string(envelope);
  try {
    SQLite::Statement q(db,
                        "INSERT INTO forward_plan_forecast_inputs (plan_id, series_kind, envelope_json, selected_at, "
                        "source_prediction_id, source_model_id, primary_failure) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    q.bind(1, std::string(plan_id));
    q.bind(2, std::string(kind_text(kind)));
    q.bind(3, envelope_json);
    q.bind(4, static_cast<int64_t>(time::unix_seconds(selected_at)));
    // An absent optional is bound as NULL, which keeps it distinct from an empty text.
    if (source_prediction_id) q.bind(5, *source_prediction_id);
    else q.bind(5);
    if (source_model_id) q.bind(6, *source_model_id);
    else q.bind(6);
    if (primary_failure) {
      q.bind(7, json::to_value(*primary_failure).as_string());
    } else {
      q.bind(7);
    }
    q.exec();
    return {};
  } catch (...) { return std::unexpected(detail::current_database_error()); }
}

}  // namespace quenvor_worker::forecast_store
