// Shared steps of the synchronous and awaitable forms of the forecast selection.
#pragma once

#include <optional>
#include <string>

#include "quenvor_worker/forecast_provider.hpp"

namespace quenvor_worker::forecast_provider::detail {

// Returns `config_json` of the singleton row, nothing for no row or NULL, or the database error.
[[nodiscard]] DbResult<std::optional<std::string>> read_config_json(SQLite::Database& db);

// Turns the read into an identity; a failed read is Database with SQLite's text, or with the
// connection layer's Error("...") form when the read was sent to the connection thread.
[[nodiscard]] std::expected<ForecastIdentity, ForecastIdentityError> identity_from_read(
    const DbResult<std::optional<std::string>>& read, bool through_connection_thread);

// Judges the outcome of a candidate fetch (nothing stored: missing_model).
[[nodiscard]] std::expected<ForecastSelection, ForecastFallbackReason> judge_fetch(
    const std::expected<std::optional<PredictionCandidate>, LifecycleError>& fetched, const ForecastIdentity& identity,
    ForecastSeriesKind kind, UtcTime horizon_start, std::uint32_t slots, std::uint32_t slot_seconds, UtcTime now);

// The load fallback from a history read's outcome (any failure: 500 W everywhere).
ForecastSelection load_fallback_from(const DbResult<std::vector<float>>& history, UtcTime horizon_start,
                                     std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                     ForecastFallbackReason reason);

// The PV fallback from an external-rows read's outcome (a failed read: site geometry with
// missing_input).
template <class Rows>
ForecastSelection pv_fallback_from(const Rows& rows, const ForecastIdentity& identity, UtcTime horizon_start,
                                   std::uint32_t slots, std::uint32_t slot_seconds, UtcTime selected_at,
                                   ForecastFallbackReason reason) {
  if (!rows) {
    return site_pv_fallback(identity, horizon_start, slots, slot_seconds, selected_at, reason,
                            ForecastFallbackReason::MissingInput);
  }
  auto values = exact_external_values(*rows, horizon_start, slots, slot_seconds);
  if (!values) {
    return site_pv_fallback(identity, horizon_start, slots, slot_seconds, selected_at, reason, values.error());
  }
  return fallback_selection(ForecastSeriesKind::Pv, std::move(*values), horizon_start, slots, slot_seconds, selected_at,
                            ForecastProvenance::ExternalProvider, reason);
}

// Start and end (exclusive) of a horizon in Unix seconds.
std::pair<std::int64_t, std::int64_t> horizon_seconds(UtcTime horizon_start, std::uint32_t slots,
                                                      std::uint32_t slot_seconds);

}  // namespace quenvor_worker::forecast_provider::detail
