/*
 * Resolves the load and PV forecasts for one planning day as coroutines over a database
 * connection. The resolver reads the installation identity, derives the horizon start from the
 * day's bounds, tries a stored prediction for each series and builds a fallback for a series whose
 * prediction is turned down. Database reads are awaited here, while the fetched results are
 * interpreted by functions in detail. The identity has to come first, because the prediction
 * lookup and the PV fallback both use it.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "internal.hpp"
#include "quenvor_base/db_async.hpp"
#include "quenvor_core/forward_planner/scheduler.hpp"
#include "quenvor_core/forward_planner/scheduler_async.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/forecast_store_async.hpp"

namespace quenvor_worker::forecast_provider {

namespace time = quenvor_base::time;

boost::asio::awaitable<std::expected<ForecastIdentity, ForecastIdentityError>> load_forecast_identity(
    Connection& conn) {
  // The read result is passed on whole, errors included, so that identity_from_read alone decides
  // between missing, corrupt and database failure. The true flag selects its wrapped form of the
  // database error text.
  auto read = co_await quenvor_base::db::call(conn, [](SQLite::Database& db) { return detail::read_config_json(db); });
  co_return detail::identity_from_read(read, true);
}

// The error type is a fallback reason: a prediction that is turned down does not end the
// resolution but tells the caller why to build a substitute.
boost::asio::awaitable<std::expected<ForecastSelection, ForecastFallbackReason>> select_behavior(
    Connection& conn, ForecastIdentity identity, ForecastSeriesKind kind, UtcTime horizon_start, std::uint32_t slots,
    std::uint32_t slot_seconds, UtcTime now) {
  auto fetched = co_await forecast_store::async::load_latest_prediction_candidate(
      conn, identity.site_id, kind, time::unix_seconds(horizon_start), slots, slot_seconds);
  co_return detail::judge_fetch(fetched, identity, kind, horizon_start, slots, slot_seconds, now);
}

boost::asio::awaitable<ForecastSelection> load_fallback(Connection& conn, std::chrono::year_month_day plan_date,
                                                        UtcTime horizon_start, std::uint32_t slots,
                                                        std::uint32_t slot_seconds, UtcTime selected_at,
                                                        ForecastFallbackReason reason) {
  // The date and instant are captured by value, so the callback holds its own copies and does not
  // refer to the coroutine's variables.
  auto history = co_await quenvor_base::db::call(conn, [plan_date, selected_at](SQLite::Database& db) {
    return compute_load_forecast_before_conn(db, plan_date, selected_at);
  });
  co_return detail::load_fallback_from(history, horizon_start, slots, slot_seconds, selected_at, reason);
}

boost::asio::awaitable<ForecastSelection> pv_fallback(Connection& conn, ForecastIdentity identity,
                                                      UtcTime horizon_start, std::uint32_t slots,
                                                      std::uint32_t slot_seconds, UtcTime selected_at,
                                                      ForecastFallbackReason reason) {
  const auto [start, end] = detail::horizon_seconds(horizon_start, slots, slot_seconds);
  auto rows = co_await forecast_store::async::load_external_pv_rows(conn, start, end);
  co_return detail::pv_fallback_from(rows, identity, horizon_start, slots, slot_seconds, selected_at, reason);
}

// Takes two instants: now is used to judge stored predictions, selected_at goes into the
// fallbacks. Only a failed identity or failed day bounds return an error; a rejected prediction
// does not.
boost::asio::awaitable<std::expected<ResolvedForecasts, ForecastResolveError>>
resolve_planner_forecasts_for_selection_at(Connection& conn, std::chrono::year_month_day plan_date,
                                           quenvor_base::zone::Zone zone, UtcTime selected_at, UtcTime now) {
  auto identity = co_await load_forecast_identity(conn);
  if (!identity) {
    co_return std::unexpected(
        ForecastResolveError{ForecastResolveError::Kind::Identity, std::move(identity.error()), {}});
  }
  auto bounds = quenvor_core::forward_planner::scheduler::day_bounds_for_date(plan_date, zone);
  if (!bounds) {
    std::string why = bounds.error().to_string();
    co_return std::unexpected(ForecastResolveError{ForecastResolveError::Kind::Horizon, {}, std::move(why)});
  }
  // Only the start of the bounds is used. The horizon length is fixed by the two constants below,
  // whatever span the bounds cover.
  const UtcTime start = time::from_unix_seconds(bounds->first);
  constexpr std::uint32_t slots = kPlanHorizonSlots;
  constexpr std::uint32_t slot_seconds = kPlanSlotSeconds;

  // Both predictions are judged before any fallback is built; the series are independent.
  auto load = co_await select_behavior(conn, *identity, ForecastSeriesKind::Load, start, slots, slot_seconds, now);
  auto pv = co_await select_behavior(conn, *identity, ForecastSeriesKind::Pv, start, slots, slot_seconds, now);
  ResolvedForecasts out{*identity, {}};
  if (load) {
    out.forecasts.load = std::move(*load);
  } else {
    // load.error() may be read only in this branch, where load holds no value. The reason is
    // handed to the fallback, and PV is decided separately, so one series can use a prediction
    // while the other does not.
    out.forecasts.load = co_await load_fallback(conn, plan_date, start, slots, slot_seconds, selected_at, load.error());
  }
  if (pv) {
    out.forecasts.pv = std::move(*pv);
  } else {
    out.forecasts.pv = co_await pv_fallback(conn, *identity, start, slots, slot_seconds, selected_at, pv.error());
  }
  co_return out;
}

}  // namespace quenvor_worker::forecast_provider
