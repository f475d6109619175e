// Awaitable forms of the forecast store for the worker's Asio coroutines.
//
// Each database step is one closure sent to the connection thread (behind every closure
// submitted before it); the caller resumes on its own executor. Fitting and predicting run on
// the caller's task. Results and errors as in "quenvor_worker/forecast_store.hpp". Includes
// Asio: include it only where the loops and the forecast selection run. `conn` must outlive the
// call; the arguments are copied.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_worker/forecast_store.hpp"

namespace quenvor_worker::forecast_store::async {

boost::asio::awaitable<std::expected<std::optional<PredictionCandidate>, LifecycleError>>
load_latest_prediction_candidate(Connection& conn, std::string site_id, ForecastSeriesKind kind,
                                 std::int64_t horizon_start, std::uint32_t horizon_slots,
                                 std::uint32_t slot_duration_seconds);

boost::asio::awaitable<std::expected<std::vector<std::pair<std::int64_t, double>>, LifecycleError>>
load_external_pv_rows(Connection& conn, std::int64_t start, std::int64_t end);

[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<Observation>, LifecycleError>> load_observations(
    Connection& conn, std::optional<std::int64_t> lower, std::int64_t upper, ForecastSeriesKind kind);

// Runs one claimed forecast job as forecast_store::process_forecast_job does; never fails.
[[nodiscard]] boost::asio::awaitable<void> process_forecast_job(Connection& conn, LeasedJob job);
[[nodiscard]] boost::asio::awaitable<void> process_forecast_job_at(Connection& conn, LeasedJob job, std::int64_t now);

}  // namespace quenvor_worker::forecast_store::async
