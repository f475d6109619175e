/*
 * Compares yesterday's newest forward plan with what the plant measured and stores the outcome.
 * run_nightly_review_at drives the steps: find the plan, load the day's rows, split grid power
 * into import and export, total the energy and its cost, then update the plan, its blocks and its
 * insights. Each database step is awaited before the next starts, and the first error ends the
 * run. Days are UTC days throughout, and reviewed_at on the plan row is what makes a later run
 * skip it.
 */
#include "quenvor_core/forward_planner/review.hpp"
#include "quenvor_core/forward_planner/review_async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "quenvor_base/db_async.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_core/forward_planner/scheduler_async.hpp"

namespace quenvor_core::forward_planner::review {

namespace {

namespace db = quenvor_base::db;
namespace t = quenvor_base::time;

constexpr std::string_view kLogTarget = "quenvor_core::forward_planner::review";

db::DbError current_error() { return db::detail::current_exception_error(); }

// Treats NULL as 0, so a missing reading lowers the totals instead of failing the review.
float real_or_zero(const SQLite::Column& c) { return c.isNull() ? 0.0f : static_cast<float>(c.getDouble()); }

// The plan's stored solar forecast; nothing for no row or NULL.
DbResult<std::optional<float>> solar_forecast(SQLite::Database& db, std::string_view plan_id) try {
  SQLite::Statement q(db, "SELECT solar_kwh_forecast FROM forward_plans WHERE id = ?1");
  q.bind(1, std::string(plan_id));
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::optional<float>{};
  return std::optional<float>(static_cast<float>(q.getColumn(0).getDouble()));
} catch (...) { return std::unexpected(current_error()); }

// Parses "YYYY-MM-DD" into the Unix seconds of that UTC midnight.
std::optional<std::int64_t> day_start_of(std::string_view date) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The fourth conversion is there to fail: exactly three mean nothing follows the day.
  // "2024-01-1x" has the right length but yields four and is rejected. The dash positions force a
  // four-digit year and two-character fields.
  if (date.size() != 10 || std::sscanf(std::string(date).c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3 ||
      date[4] != '-' || date[7] != '-') {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Refuses dates such as 2024-02-30, which the pattern alone lets through.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::sys_days(ymd).time_since_epoch()).count();
}

}  // namespace

std::string_view to_text(InsightSeverity s) {
  switch (s) {
    case InsightSeverity::Info: return "info";
    case InsightSeverity::Warning: return "warning";
    case InsightSeverity::Critical: return "critical";
  }
  return "info";
}

// Goes back a fixed 24 hours, which in UTC is always the previous date: a run at 2024-03-01 00:05
// reviews 2024-02-29.
std::string reviewed_date_for(t::UtcTime started_at) {
  return t::format_utc(started_at - std::chrono::seconds{86'400}, "%Y-%m-%d");
}

// Loads the rows of one UTC date in time order. compute_block_actuals relies on that order to find
// the first and last state of charge in a slot.
DbResult<std::vector<PlantRow>> fetch_actual_data(SQLite::Database& db, std::string_view date) try {
  SQLite::Statement q(db,
                      "SELECT timestamp, pv_power_w, COALESCE(house_load_w, 0.0), COALESCE(battery_soc, 0.0), "
                      "COALESCE(grid_power_w, 0.0) FROM historical_plant_data "
                      "WHERE date(datetime(timestamp, 'unixepoch')) = ?1 ORDER BY timestamp");
  q.bind(1, std::string(date));
  std::vector<PlantRow> rows;
  while (q.executeStep()) {
    rows.push_back({q.getColumn(0).getInt64(), real_or_zero(q.getColumn(1)), real_or_zero(q.getColumn(2)),
                    real_or_zero(q.getColumn(3)), real_or_zero(q.getColumn(4))});
  }
  return rows;
} catch (...) { return std::unexpected(current_error()); }

// Splits signed grid power into two non-negative values, where negative means import: -1200 W
// gives 1200 W import and 0 W export, and 800 W gives the reverse.
std::vector<Sample> to_samples(std::span<const PlantRow> rows) {
  std::vector<Sample> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // std::max(0, NaN) would drop the NaN; it passes through both splits unchanged.
    const float import_w = std::isnan(r.grid_power_w) ? r.grid_power_w : std::max(-r.grid_power_w, 0.0f);
    const float export_w = std::isnan(r.grid_power_w) ? r.grid_power_w : std::max(r.grid_power_w, 0.0f);
    out.push_back({r.timestamp, r.pv_power_w, import_w, export_w, r.battery_soc});
  }
  return out;
}

// Returns the prices of the date and of the following one. The ascending order is a precondition
// of ote_price_at.
DbResult<std::vector<PricePoint>> fetch_ote_prices_for_review(SQLite::Database& db, std::string_view date) try {
  SQLite::Statement q(db,
                      "SELECT timestamp, price_czk_kwh FROM ote_prices "
                      "WHERE date(datetime(timestamp, 'unixepoch')) >= ?1 "
                      "AND date(datetime(timestamp, 'unixepoch')) <= date(?1, '+1 day') ORDER BY timestamp");
  q.bind(1, std::string(date));
  std::vector<PricePoint> prices;
  while (q.executeStep()) prices.push_back({q.getColumn(0).getInt64(), real_or_zero(q.getColumn(1))});
  return prices;
} catch (...) { return std::unexpected(current_error()); }

// A price holds from its timestamp until the next one. The scan keeps the last point at or before
// the given time, so prices must be sorted; a time before the first point, or an empty list, gives
// 0.
float ote_price_at(std::int64_t timestamp, std::span<const PricePoint> prices) {
  float price = 0.0f;
  for (const auto& p : prices) {
    if (p.timestamp <= timestamp) price = p.price_czk_kwh;
  }
  return price;
}

// Works out the measured state of charge and net cost of the plan's blocks without writing
// anything. A slot without samples is left out of the result, so its row keeps whatever actual
// values it had.
DbResult<std::vector<BlockActual>> compute_block_actuals(SQLite::Database& db, std::string_view plan_id,
                                                         std::string_view date, std::span<const Sample> samples) {
  const auto day_start = day_start_of(date);
  if (!day_start) return std::unexpected(db::make_error(fmt::format("invalid reviewed date {}", date)));
  auto prices = fetch_ote_prices_for_review(db, date);
  if (!prices) return std::unexpected(std::move(prices.error()));
  std::vector<std::int64_t> slots;
  try {
    SQLite::Statement q(db, "SELECT slot FROM forward_plan_blocks WHERE plan_id = ?1 ORDER BY slot");
    q.bind(1, std::string(plan_id));
    while (q.executeStep()) slots.push_back(q.getColumn(0).getInt64());
  } catch (...) { return std::unexpected(current_error()); }
  std::vector<BlockActual> actuals;
  for (const std::int64_t slot : slots) {
    // Slots are 900 seconds long and count from UTC midnight: slot 34 starts 30600 seconds in, at
    // 08:30. The end is exclusive, so a sample on a boundary belongs to the later slot.
    const std::int64_t start = *day_start + 900 * slot;
    const std::int64_t end = start + 900;
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    std::size_t n = 0;
    for (const auto& s : samples) {
      if (s.timestamp < start || s.timestamp >= end) continue;
      if (!first) first = &s;
      last = &s;
      ++n;
    }
    if (n == 0) continue;
    // The n samples share the quarter hour equally, so each stands for 0.25 / n hours. Three
    // samples importing 1200 W at 5 CZK per kWh cost 5 * 1.2 * 0.25 / 3 = 0.5 each, or 1.5 CZK for
    // the slot.
    const float w = 0.25f / static_cast<float>(n);
    float net = 0.0f;
    for (const auto& s : samples) {
      if (s.timestamp < start || s.timestamp >= end) continue;
      // Export is subtracted, so a slot that earns money has a negative net cost.
      net += ote_price_at(s.timestamp, *prices) * (s.import_w - s.export_w) / 1000.0f * w;
    }
    actuals.push_back({slot, first->soc, last->soc, net});
  }
  return actuals;
}

// Computes the results for the whole plan before the first update, so a failure while reading
// leaves the blocks unchanged. Rows are addressed by plan and slot together, because slot numbers
// repeat across plans.
DbResult<void> fill_block_actuals(SQLite::Database& db, std::string_view plan_id, std::string_view date,
                                  std::span<const Sample> samples) {
  auto actuals = compute_block_actuals(db, plan_id, date, samples);
  if (!actuals) return std::unexpected(std::move(actuals.error()));
  try {
    SQLite::Statement update(db,
                             "UPDATE forward_plan_blocks SET actual_soc_start = ?1, actual_soc_end = ?2, "
                             "actual_net_cost_czk = ?3 WHERE plan_id = ?4 AND slot = ?5");
    for (const auto& a : *actuals) {
      // The statement is reused, and SQLite takes no new bindings until it has been reset.
      update.reset();
      update.bind(1, static_cast<double>(a.soc_start));
      update.bind(2, static_cast<double>(a.soc_end));
      update.bind(3, static_cast<double>(a.net_cost_czk));
      update.bind(4, std::string(plan_id));
      update.bind(5, static_cast<std::int64_t>(a.slot));
      update.exec();
    }
    return {};
  } catch (...) { return std::unexpected(current_error()); }
}

// Reports a solar forecast that missed by more than 20 percent, measured against the forecast.
// With 20 kWh planned, 15 kWh gives a ratio of 0.75 and a 25% overestimate warning, while 25 kWh
// gives 1.25 and an informational 25% underestimate. Ratios from 0.8 to 1.2 produce nothing.
DbResult<std::vector<ForwardPlanInsight>> generate_insights(SQLite::Database& db, std::string_view plan_id,
                                                            float actual_solar_kwh) {
  auto forecast = solar_forecast(db, plan_id);
  if (!forecast) return std::unexpected(std::move(forecast.error()));
  std::vector<ForwardPlanInsight> out;
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // forecasts; dividing by them would give a meaningless ratio.
  if (!*forecast || !(**forecast > 0.0f)) return out;
  const float f = **forecast;
  const float r = actual_solar_kwh / f;
  if (r < 0.8f) {
    out.push_back({std::string(plan_id), "solar_overestimate",
                   fmt::format("Solar forecast overestimated by {:.0f}%: planned {:.1f} kWh, actual {:.1f} kWh",
                               (1.0f - r) * 100.0f, f, actual_solar_kwh),
                   InsightSeverity::Warning});
  } else if (r > 1.2f) {
    out.push_back({std::string(plan_id), "solar_underestimate",
                   fmt::format("Solar forecast underestimated by {:.0f}%: planned {:.1f} kWh, actual {:.1f} kWh",
                               (r - 1.0f) * 100.0f, f, actual_solar_kwh),
                   InsightSeverity::Info});
  }
  return out;
}

boost::asio::awaitable<DbResult<void>> run_nightly_review(Connection& conn) {
  co_return co_await run_nightly_review_at(conn, t::now_utc());
}

// The date is fixed from started_at once, so a run that is slow to finish keeps reviewing the same
// day.
boost::asio::awaitable<DbResult<void>> run_nightly_review_at(Connection& conn, t::UtcTime started_at) {
  const std::string date = reviewed_date_for(started_at);
  // Every closure captures by reference: this frame outlives each call, and g++ 12 destroys a
  // by-value capture that owns memory twice on the awaitable path.

  struct NewestPlan {
    std::string id;
    bool reviewed = false;
  };
  // A date can have several plans, and the latest created one is reviewed. Plans stored in the
  // same second tie on created_at, so rowid decides between them.
  auto plan = co_await db::call(conn, [&date](SQLite::Database& d) -> std::optional<NewestPlan> {
    SQLite::Statement q(d,
                        "SELECT id, reviewed_at IS NOT NULL FROM forward_plans WHERE plan_date = ?1 "
                        "ORDER BY created_at DESC, rowid DESC LIMIT 1");
    q.bind(1, date);
    if (!q.executeStep()) return std::nullopt;
    return NewestPlan{q.getColumn(0).getString(), q.getColumn(1).getInt() != 0};
  });
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (!*plan) {
    quenvor_base::log::info(kLogTarget, fmt::format("Nightly review: no plan found for {}; skipping", date));
    co_return DbResult<void>{};
  }
  const std::string plan_id = (*plan)->id;
  // The scheduler passes more than once through the midnight window, and a restart may pass
  // again: a plan is reviewed once, so its insights are stored once.
  if ((*plan)->reviewed) {
    quenvor_base::log::info(kLogTarget,
                            fmt::format("Nightly review: plan {} for {} already reviewed; skipping", plan_id, date));
    co_return DbResult<void>{};
  }
  quenvor_base::log::info(kLogTarget, fmt::format("Nightly review: processing plan {} for {}", plan_id, date));

  auto rows = co_await db::call(conn, [&date](SQLite::Database& d) { return fetch_actual_data(d, date); });
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Leaves before reviewed_at is written, so a later run can still review the plan once
  // measurements have arrived.
  if (rows->empty()) {
    quenvor_base::log::warn(kLogTarget,
                            fmt::format("Nightly review: no historical_plant_data for {}; cannot fill actuals", date));
    co_return DbResult<void>{};
  }
  const std::vector<Sample> samples = to_samples(*rows);

  float solar_w = 0.0f, import_w = 0.0f, export_w = 0.0f;
  for (const auto& s : samples) {
    solar_w += s.pv_power_w;
    import_w += s.import_w;
    export_w += s.export_w;
  }
  // Counts each sample as a quarter hour, so the totals presume one row per 15 minutes: four rows
  // at 2000 W give 8 * 0.25 = 2 kWh.
  const float actual_solar_kwh = solar_w / 1000.0f * 0.25f;
  const float import_kwh = import_w / 1000.0f * 0.25f;
  const float export_kwh = export_w / 1000.0f * 0.25f;

  auto prices = co_await db::call(conn, [&date](SQLite::Database& d) { return fetch_ote_prices_for_review(d, date); });
  if (!prices) co_return std::unexpected(std::move(prices.error()));
  float average_price = 0.0f;
  // Guards the division. Without prices the average stays 0, and so do cost and revenue.
  if (!prices->empty()) {
    float sum = 0.0f;
    for (const auto& p : *prices) sum += p.price_czk_kwh;
    average_price = sum / static_cast<float>(prices->size());
  }
  // The day's totals use one unweighted mean price, while blocks are priced sample by sample, so
  // the block costs need not add up to these figures.
  const float import_cost = import_kwh * average_price;
  const float export_revenue = export_kwh * average_price;

  auto forecast = co_await db::call(conn, [&plan_id](SQLite::Database& d) { return solar_forecast(d, plan_id); });
  if (!forecast) co_return std::unexpected(std::move(forecast.error()));
  std::optional<float> accuracy;
  if (*forecast && **forecast > 0.0f) {
    const float f = **forecast;
    // 20 kWh planned and 15 kWh measured give 100 - 25 = 75. There is no lower limit: 50 kWh
    // measured gives -50. Without a positive forecast the value stays empty and is stored as NULL.
    accuracy = 100.0f - std::fabs(actual_solar_kwh - f) / f * 100.0f;
  }

  // Taken once and also used as created_at of the insights, so they carry the same time as the
  // review they belong to.
  const std::int64_t reviewed_at = t::unix_seconds(t::now_utc());
  auto updated = co_await db::call(conn, [&](SQLite::Database& d) {
    SQLite::Statement u(d,
                        "UPDATE forward_plans SET reviewed_at = ?1, actual_solar_kwh = ?2, "
                        "actual_import_cost_czk = ?3, actual_export_rev_czk = ?4, plan_accuracy_pct = ?5 "
                        "WHERE id = ?6");
    u.bind(1, static_cast<std::int64_t>(reviewed_at));
    u.bind(2, static_cast<double>(actual_solar_kwh));
    u.bind(3, static_cast<double>(import_cost));
    u.bind(4, static_cast<double>(export_revenue));
    if (accuracy) {
      u.bind(5, static_cast<double>(*accuracy));
    } else {
      u.bind(5);
    }
    u.bind(6, plan_id);
    u.exec();
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));

  auto filled =
      co_await db::call(conn, [&](SQLite::Database& d) { return fill_block_actuals(d, plan_id, date, samples); });
  if (!filled) co_return std::unexpected(std::move(filled.error()));

  auto insights =
      co_await db::call(conn, [&](SQLite::Database& d) { return generate_insights(d, plan_id, actual_solar_kwh); });
  if (!insights) co_return std::unexpected(std::move(insights.error()));
  // Insights are inserted one call at a time, so rows already written stay if a later insert
  // fails.
  for (const auto& insight : *insights) {
    auto inserted = co_await db::call(conn, [&](SQLite::Database& d) {
      SQLite::Statement ins(d,
                            "INSERT INTO forward_plan_insights (plan_id, insight_type, message, severity, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)");
      ins.bind(1, insight.plan_id);
      ins.bind(2, insight.insight_type);
      ins.bind(3, insight.message);
      ins.bind(4, std::string(to_text(insight.severity)));
      ins.bind(5, static_cast<std::int64_t>(reviewed_at));
      ins.exec();
    });
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  }
  if (!insights->empty()) {
    quenvor_base::log::info(kLogTarget,
                            fmt::format("Nightly review: generated {} insights for {}", insights->size(), date));
  }
  co_return DbResult<void>{};
}

}  // namespace quenvor_core::forward_planner::review
