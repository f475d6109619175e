// The simulator's records: recorded history rows, aggregated quarter-hour blocks, and the
// results of a simulated day with their JSON form.
//
// Plain values owning their lists and texts; not synchronised, share only as const.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_base/time.hpp"
#include "quenvor_sim/error.hpp"
#include "quenvor_types/config/strategy.hpp"
#include "quenvor_types/schedule.hpp"

namespace quenvor_sim {

using Date = std::chrono::year_month_day;
using quenvor_base::time::UtcTime;
using quenvor_types::config::strategy::StrategyConfig;
using quenvor_types::schedule::OperationMode;

// One recorded history row.
struct HistoricalSnapshot {
  std::int64_t timestamp = 0;  // unix seconds, UTC
  float battery_soc = 0.0f;    // fraction of full
  float pv_power_w = 0.0f;
  float battery_power_w = 0.0f;
  float grid_power_w = 0.0f;  // positive: import
  float house_load_w = 0.0f;
};

// How a block was obtained: three or more samples, one or two, or none (filled from neighbours).
enum class DataQuality : std::uint8_t { Measured, Sparse, Interpolated };

// One aggregated quarter-hour of history.
struct SimBlock {
  UtcTime block_start{};
  float pv_power_w = 0.0f;
  float house_load_w = 0.0f;
  float battery_power_w = 0.0f;
  float grid_power_w = 0.0f;
  float soc_start = 0.0f;  // fraction, earliest sample
  float soc_end = 0.0f;    // fraction, latest sample
  DataQuality quality = DataQuality::Interpolated;
};

// One day's prices: (block start, CZK per kWh); a well-formed day has 96.
using DayPrices = std::vector<std::pair<UtcTime, float>>;

// Where a day's prices came from.
struct PriceSourceInfo {
  enum class Kind : std::uint8_t { OteHistorical, FlatTariff, CsvFile };
  Kind kind = Kind::OteHistorical;
  float import_czk_kwh = 0.0f;  // FlatTariff
  float export_czk_kwh = 0.0f;  // FlatTariff
  std::string path;             // CsvFile

  bool operator==(const PriceSourceInfo&) const = default;
};

// One simulated block.
struct BlockResult {
  UtcTime block_start{};
  float actual_soc = 0.0f;     // percent
  float simulated_soc = 0.0f;  // percent, at the start of the block
  std::optional<OperationMode> actual_mode;
  OperationMode decided_mode;
  float actual_grid_kwh = 0.0f;
  float simulated_grid_kwh = 0.0f;
  float price_czk_kwh = 0.0f;
};

// A day's metrics.
struct SimDayMetrics {
  float self_sufficiency_pct = 0.0f;
  float grid_import_kwh = 0.0f;
  float grid_export_kwh = 0.0f;
  float grid_cost_czk = 0.0f;
  float grid_earnings_czk = 0.0f;
  float net_cost_czk = 0.0f;
  float baseline_net_cost_czk = 0.0f;
  float savings_vs_baseline_czk = 0.0f;
  float battery_charge_cycles = 0.0f;
};

// One simulated day.
struct DaySimResult {
  Date date{};
  StrategyConfig strategy_config;
  PriceSourceInfo price_source;
  std::vector<BlockResult> blocks;
  SimDayMetrics metrics;
  float soc_rmse = 0.0f;
};

// Returns the date as "YYYY-MM-DD".
std::string date_text(Date d);
// Returns the date of strict "YYYY-MM-DD" text, or nothing when it is no valid calendar date.
std::optional<Date> parse_date(std::string_view text);
// Returns 00:00 UTC of the date.
UtcTime day_start(Date d);

// JSON declarations (see quenvor_base/json.hpp). Numbers of the result records read null back
// as not-a-number, the value the writer turns into null.
const quenvor_base::json::RecordSpec<BlockResult>& json_spec(quenvor_base::json::Tag<BlockResult>);
const quenvor_base::json::RecordSpec<SimDayMetrics>& json_spec(quenvor_base::json::Tag<SimDayMetrics>);
const quenvor_base::json::RecordSpec<DaySimResult>& json_spec(quenvor_base::json::Tag<DaySimResult>);
void read(const quenvor_base::json::Cursor& c, PriceSourceInfo& out);
void write(quenvor_base::json::Writer& w, const PriceSourceInfo& v);

// JSON text of a day result, compact (see report.hpp for the indented documents).
std::string to_json(const DaySimResult& day);
// Reads one day result from complete JSON text; the error names the key and the position.
[[nodiscard]] Result<DaySimResult> day_result_from_json(std::string_view text);

}  // namespace quenvor_sim
