// The closed-loop day simulation: for every quarter-hour block the decision pipeline chooses a
// mode given the simulated battery state, and the block's recorded PV and load are replayed
// under it; the day is valued at the price source's prices and compared with a self-use replay.
//
// An engine is immutable once built; simulate_day may run on several threads at once (the only
// shared mutable state it touches is the price source's, which is thread-safe).
#pragma once

#include <vector>

#include "quenvor_core/pipeline/pipeline.hpp"
#include "quenvor_sim/error.hpp"
#include "quenvor_sim/prices.hpp"
#include "quenvor_sim/types.hpp"

namespace quenvor_sim::engine {

using quenvor_types::schedule::SpotPrice;

// The outcome of replaying one block.
struct BlockReplay {
  OperationMode mode;
  float soc_start = 0.0f;  // percent
  float soc_end = 0.0f;    // percent, 0..100
  float grid_kwh = 0.0f;   // positive import, negative export
};

struct BaselineMetrics {
  float import_kwh = 0.0f;
  float export_kwh = 0.0f;
  float cost_czk = 0.0f;
  float earnings_czk = 0.0f;
  float net_cost_czk = 0.0f;
};

// Returns the replay of `block` under `mode` from state `soc` (percent). Pure.
BlockReplay replay_block(const SimBlock& block, const OperationMode& mode, float soc, float capacity_kwh,
                         float max_charge_kw, float max_discharge_kw);
// Returns the self-use replay of every block, carrying the state from block to block.
std::vector<BlockReplay> run_baseline(const std::vector<SimBlock>& blocks, float initial_soc, float capacity_kwh,
                                      float max_charge_kw, float max_discharge_kw);
// Returns the valuation of the replays at the prices, over as many blocks as both have.
BaselineMetrics calculate_baseline_metrics(const std::vector<BlockReplay>& replays, const std::vector<float>& prices);
std::vector<SpotPrice> build_spot_prices(const DayPrices& prices);
std::vector<float> build_solar_forecast(const std::vector<SimBlock>& blocks);
SimDayMetrics calculate_metrics(const std::vector<BlockResult>& results, const std::vector<SimBlock>& blocks,
                                const BaselineMetrics& baseline);
float calculate_soc_rmse(const std::vector<BlockResult>& results);

class SimulationEngine {
 public:
  // `prices` must outlive the engine.
  SimulationEngine(quenvor_core::pipeline::ComposedPipeline pipeline, PriceSourceInfo price_source,
                   StrategyConfig strategy, float battery_capacity_kwh, float max_charge_kw, float max_discharge_kw,
                   const prices::PriceHistory& prices)
      : pipeline_(std::move(pipeline)),
        price_source_(std::move(price_source)),
        strategy_(strategy),
        capacity_(battery_capacity_kwh),
        max_charge_(max_charge_kw),
        max_discharge_(max_discharge_kw),
        prices_(&prices) {}

  // Returns the day's result, or "expected 96 blocks, got {}", the price source's error
  // unchanged, or "price source returned {} blocks for {}, expected 96".
  [[nodiscard]] Result<DaySimResult> simulate_day(const std::vector<SimBlock>& blocks, Date day) const;

  const quenvor_core::pipeline::ComposedPipeline& pipeline() const { return pipeline_; }

 private:
  quenvor_core::pipeline::ComposedPipeline pipeline_;
  PriceSourceInfo price_source_;
  StrategyConfig strategy_;
  float capacity_;
  float max_charge_;
  float max_discharge_;
  const prices::PriceHistory* prices_;
};

// The schedule inputs the engine gives the pipeline for one block of a day.
quenvor_types::schedule::ScheduleInputs block_inputs(const std::vector<SpotPrice>& spot,
                                                     const std::vector<float>& forecast, float soc,
                                                     const StrategyConfig& strategy, float capacity_kwh,
                                                     float max_charge_kw, float max_discharge_kw);

}  // namespace quenvor_sim::engine
