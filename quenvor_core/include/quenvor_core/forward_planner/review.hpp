// The nightly review: the newest forward plan of the finished UTC day is compared with what
// happened (`historical_plant_data`) and with the market prices (`ote_prices`); the actual
// figures are written onto the plan and its blocks, and findings about the solar forecast
// are stored as insights.
//
// Stateless; a run recomputes and overwrites the same columns (and adds its insight again).
// Functions taking a `SQLite::Database&` run on the database-connection thread; the review
// itself submits each step to the connection as its own call and awaits it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/db.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_core::forward_planner::review {

using quenvor_base::db::Connection;
using quenvor_base::db::DbResult;

// One plant row as read; the last three are 0 when NULL.
struct PlantRow {
  std::int64_t timestamp = 0;  // Unix seconds
  float pv_power_w = 0.0f;
  float house_load_w = 0.0f;
  float battery_soc = 0.0f;   // percent
  float grid_power_w = 0.0f;  // negative while drawing from the grid
};

// One measurement with the grid split into import and export, W.
struct Sample {
  std::int64_t timestamp = 0;
  float pv_power_w = 0.0f;
  float import_w = 0.0f;
  float export_w = 0.0f;
  float soc = 0.0f;
};

// A market price from `timestamp` (Unix seconds) on, CZK/kWh.
struct PricePoint {
  std::int64_t timestamp = 0;
  float price_czk_kwh = 0.0f;
};

// The measured figures of one slot.
struct BlockActual {
  std::int64_t slot = 0;
  float soc_start = 0.0f;
  float soc_end = 0.0f;
  float net_cost_czk = 0.0f;  // positive a cost, negative a revenue
};

enum class InsightSeverity : std::uint8_t { Info, Warning, Critical };
// "info", "warning", "critical".
std::string_view to_text(InsightSeverity s);

struct ForwardPlanInsight {
  std::string plan_id;
  std::string insight_type;
  std::string message;
  InsightSeverity severity = InsightSeverity::Info;

  bool operator==(const ForwardPlanInsight&) const = default;
};

// Returns the UTC date ("YYYY-MM-DD") that a review started at `started_at` looks at: that of
// the instant 24 hours earlier.
std::string reviewed_date_for(quenvor_base::time::UtcTime started_at);

// Returns the plant rows of the UTC date `date` in time order, or the database error.
[[nodiscard]] DbResult<std::vector<PlantRow>> fetch_actual_data(SQLite::Database& db, std::string_view date);

// Returns the rows in order, each split into import and export.
std::vector<Sample> to_samples(std::span<const PlantRow> rows);

// Returns the prices of `date` and of the UTC date after it, in time order, or the database error.
[[nodiscard]] DbResult<std::vector<PricePoint>> fetch_ote_prices_for_review(SQLite::Database& db,
                                                                            std::string_view date);

// Returns the price of the last entry at or before `timestamp`; 0 when there is none.
float ote_price_at(std::int64_t timestamp, std::span<const PricePoint> prices);

// Returns the measured figures of every slot of the plan that has samples, in slot order,
// or the database error, or an error when `date` does not parse.
[[nodiscard]] DbResult<std::vector<BlockActual>> compute_block_actuals(SQLite::Database& db, std::string_view plan_id,
                                                                       std::string_view date,
                                                                       std::span<const Sample> samples);

// Computes the block actuals and writes them onto the plan's blocks (one UPDATE each, slot
// order). Returns success or the first error; updates before a failure stay.
[[nodiscard]] DbResult<void> fill_block_actuals(SQLite::Database& db, std::string_view plan_id, std::string_view date,
                                                std::span<const Sample> samples);

// Returns zero or one insight comparing the plan's solar forecast with `actual_solar_kwh`
// (beyond 20 % either way), or the error of the forecast query.
[[nodiscard]] DbResult<std::vector<ForwardPlanInsight>> generate_insights(SQLite::Database& db,
                                                                          std::string_view plan_id,
                                                                          float actual_solar_kwh);

}  // namespace quenvor_core::forward_planner::review
