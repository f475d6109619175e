// Awaitable forms of the forecast selection for the worker's Asio coroutines.
//
// Each database read is one closure sent to the connection thread and awaited; the caller
// resumes on its own executor. Same rules and results as "quenvor_worker/forecast_provider.hpp".
// `conn` must outlive the call; the other arguments are copied. Thread-safe, stateless.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_worker/forecast_provider.hpp"

namespace quenvor_worker::forecast_provider {

using quenvor_base::db::Connection;

// load_forecast_identity_conn on the connection thread; a failed call is Database with the
// connection layer's text, Error("<SQLite's message>").
[[nodiscard]] boost::asio::awaitable<std::expected<ForecastIdentity, ForecastIdentityError>> load_forecast_identity(
    Connection& conn);

// select_behavior_conn with the fetch on the connection thread (a failed call is
// failed_inference).
[[nodiscard]] boost::asio::awaitable<std::expected<ForecastSelection, ForecastFallbackReason>> select_behavior(
    Connection& conn, ForecastIdentity identity, ForecastSeriesKind kind, UtcTime horizon_start, std::uint32_t slots,
    std::uint32_t slot_seconds, UtcTime now);

// load_fallback_conn and pv_fallback_conn with their one read on the connection thread.
[[nodiscard]] boost::asio::awaitable<ForecastSelection> load_fallback(Connection& conn,
                                                                      std::chrono::year_month_day plan_date,
                                                                      UtcTime horizon_start, std::uint32_t slots,
                                                                      std::uint32_t slot_seconds, UtcTime selected_at,
                                                                      ForecastFallbackReason reason);
[[nodiscard]] boost::asio::awaitable<ForecastSelection> pv_fallback(Connection& conn, ForecastIdentity identity,
                                                                    UtcTime horizon_start, std::uint32_t slots,
                                                                    std::uint32_t slot_seconds, UtcTime selected_at,
                                                                    ForecastFallbackReason reason);

// Chooses the plan date's load and PV forecasts: identity, then both stored predictions
// (fresh at `now`), then the fallbacks of the refused ones, built at `selected_at`. Returns the
// identity with two complete 96-slot series, or the identity error, or a Horizon error when the
// plan date has no local midnight in `zone`.
[[nodiscard]] boost::asio::awaitable<std::expected<ResolvedForecasts, ForecastResolveError>>
resolve_planner_forecasts_for_selection_at(Connection& conn, std::chrono::year_month_day plan_date,
                                           quenvor_base::zone::Zone zone, UtcTime selected_at, UtcTime now);

}  // namespace quenvor_worker::forecast_provider
