// Reading and writing representative records with our JSON layer, beside nlohmann::json's
// parse of the same text (parse alone, no conversion into records).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "benchmark_main.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_types/config/runtime.hpp"
#include "quenvor_types/forecast.hpp"

namespace json = quenvor_base::json;
using quenvor_types::config::runtime::RuntimeConfig;
using quenvor_types::forecast::ForecastEnvelope;

namespace {

// A runtime configuration with every section present and non-default values.
const std::string& runtime_text() {
  // Made at the first call and kept for the whole run, so the benchmarks that use it share the
  // same bytes. The line breaks and indentation inside the raw string belong to the text: both
  // readers have to skip them, and they count in the byte rate.
  static const std::string text = R"({
  "strategy": {"risk_profile": "aggressive", "num_charge_blocks": 6, "charge_threshold_czk": 1.85,
    "discharge_threshold_czk": 4.25, "min_spread_czk": 0.9, "target_soc": 92.5,
    "opportunistic_charge_threshold_czk": 0.35, "negative_price_inhibit_export": true,
    "negative_price_inhibit_threshold_czk": -0.1,
    "constraints": {"min_reserve_soc": 15.0, "max_charge_rate_fraction": 0.8},
    "peak_discharge": {"enabled": true, "low_price_threshold_czk": 2.0, "target_soc_at_low_price_start": 20.0,
      "min_recharge_target_soc": 85.0, "min_peak_window_blocks": 4, "min_low_price_window_blocks": 8},
    "battery_planning_enabled": true},
  "control": {"execution_mode": " Simulation ", "min_battery_soc": 12, "max_battery_soc": 98.5,
    "battery_capacity_kwh": 13.5, "max_battery_charge_rate_kw": 5.0, "max_battery_discharge_rate_kw": 5.5,
    "min_mode_change_interval_secs": 600, "min_consecutive_blocks": 3, "max_export_power_w": 8000,
    "export_cap_monitoring_interval_secs": 15, "max_price_age_secs": 7200, "fail_closed_export_price_safety": true,
    "time_zone": "Europe/Prague", "inverter_max_export_w": 10000, "min_soc_floor": 11.5,
    "forward_plan_soc_deviation_threshold_pct": 12.5, "forward_plan_soc_replan_debounce_secs": 3600,
    "ui_theme": "dark", "legacy_flags": [1, 2, {"nested": [true, false, null]}]},
  "pricing": {"spot_price_entity": "sensor.spot_price", "spot_buy_fee_czk": 0.45, "spot_sell_fee_czk": 0.25,
    "price_source": {"type": "ha_sensor", "entity": "sensor.prices_today", "tomorrow_entity": "sensor.prices_tomorrow"},
    "solar_forecast": {"type": "forecast_solar", "api_key": null},
    "cez_tariff": {"tariff_type": "D57d", "vt_rate_czk_per_kwh": 2.1, "nt_rate_czk_per_kwh": 1.3},
    "use_spot_prices_to_buy": true},
  "config_version": 7
})";
  return text;
}

// One day of load forecast: 96 slots of 900 s are 86,400 s, the 24 hours between horizon_start and
// fresh_until. Our own writer makes the text, so a change in what json::to_string emits also
// changes the input and byte count of both envelope readers.
const std::string& envelope_text() {
  static const std::string text = [] {
    ForecastEnvelope e;
    e.kind = quenvor_types::forecast::ForecastSeriesKind::Load;
    // A ramp that restarts every 24 slots, plus a slow drift: slot 0 is 350, slot 23 about
    // 1311.975, slot 24 falls back to 353. The drift keeps the four ramps from repeating the same
    // numbers. The loop bound must agree with horizon_slots below.
    for (int i = 0; i < 96; ++i) e.values_watts.push_back(350.0 + 41.7 * (i % 24) + 0.125 * i);
    e.horizon_slots = 96;
    e.slot_duration_seconds = 900;
    // Midnight UTC, the same instant as artifact_version spells out.
    e.horizon_start = quenvor_base::time::from_unix_seconds(1772323200);
    e.generated_at = e.horizon_start - std::chrono::hours(2);
    e.fresh_until = e.horizon_start + std::chrono::hours(24);
    e.artifact_id = "load-weekday-slot";
    e.artifact_version = "2026-03-01T00:00:00Z";
    e.model_id = "weekday_slot";
    e.model_version = "1";
    e.quality.sample_count = 1344;
    e.quality.mae_watts = 81.25;
    e.quality.rmse_watts = 112.5;
    e.quality.baseline_mae_watts = 140.0;
    return json::to_string(e);
  }();
  return text;
}

void BM_OursReadRuntimeConfig(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::from_str<RuntimeConfig>(runtime_text());
    // Without this check a rejected text would be timed as if it were a fast read; the error ends
    // the benchmark and is shown in its place.
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Iterations times text length gives the bytes per second; the nlohmann twin counts the same
  // way, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * runtime_text().size()));
}
void BM_NlohmannParseRuntimeConfig(benchmark::State& state) {
  for (auto _ : state) {
    // Needs no error check: parse throws on malformed text. Freeing the parsed tree at the end of
    // each iteration is timed too.
    auto r = nlohmann::json::parse(runtime_text());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * runtime_text().size()));
}
void BM_OursWriteRuntimeConfig(benchmark::State& state) {
  // Read once before the loop, so only the writing is timed. The dereference requires a text that
  // RuntimeConfig accepts.
  const auto cfg = *json::from_str<RuntimeConfig>(runtime_text());
  for (auto _ : state) benchmark::DoNotOptimize(json::to_string(cfg));
}
void BM_OursReadEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    // After the first call envelope_text() only returns the stored string, so building the
    // envelope is not part of later iterations.
    auto r = json::from_str<ForecastEnvelope>(envelope_text());
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelope_text().size()));
}
void BM_NlohmannParseEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    auto r = nlohmann::json::parse(envelope_text());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelope_text().size()));
}
void BM_OursWriteEnvelope(benchmark::State& state) {
  // As with the configuration, the record is prepared ahead of the timed loop and must have been
  // read successfully.
  const auto e = *json::from_str<ForecastEnvelope>(envelope_text());
  for (auto _ : state) benchmark::DoNotOptimize(json::to_string(e));
}

// Each reader of ours is registered next to its nlohmann twin, so their rows are adjacent in the
// report.
BENCHMARK(BM_OursReadRuntimeConfig);
BENCHMARK(BM_NlohmannParseRuntimeConfig);
BENCHMARK(BM_OursWriteRuntimeConfig);
BENCHMARK(BM_OursReadEnvelope);
BENCHMARK(BM_NlohmannParseEnvelope);
BENCHMARK(BM_OursWriteEnvelope);

}  // namespace

int main(int argc, char** argv) { return quenvor_bench::benchmark_main(argc, argv); }
