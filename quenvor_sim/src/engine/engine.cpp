/*
 * Replays a day of 96 quarter-hour blocks through a battery model and prices the grid energy that
 * results. simulate_day gets the modes from the pipeline, runs each block through replay_block and
 * carries the state of charge into the next block. A second run, in self-use from the same
 * starting level, gives the baseline for the savings. replay_block returns import as positive and
 * export as negative grid energy, and Valuation splits cost from earnings by that sign.
 */
#include "quenvor_sim/engine.hpp"

#include <cmath>

#include "quenvor_types/pipeline/records.hpp"

namespace quenvor_sim::engine {

using quenvor_types::pipeline::fmax_nan;
using quenvor_types::pipeline::fmin_nan;
using Kind = OperationMode::Kind;

// Works in kWh per block, so power in kW is multiplied by a quarter of an hour. Inside, b is the
// energy into the battery, negative when it discharges, and g the energy from the grid, negative
// when exported. The state of charge is in percent here, while SimBlock holds a fraction.
BlockReplay replay_block(const SimBlock& block, const OperationMode& mode, float soc, float capacity_kwh,
                         float max_charge_kw, float max_discharge_kw) {
  const float pv = block.pv_power_w / 1000.0f;
  const float load = block.house_load_w / 1000.0f;
  const float e_pv = pv * 0.25f;
  const float e_load = load * 0.25f;
  const float c_max = max_charge_kw * 0.25f;
  const float d_max = max_discharge_kw * 0.25f;
  const float s = soc;
  const float k = capacity_kwh;
  // Energy in kWh between the present charge and a given level; negative when the charge is below
  // it.
  auto above = [&](float level) { return (s - level) / 100.0f * k; };
  float b = 0.0f, g = 0.0f;
  switch (mode.kind) {
    case Kind::SelfUse:
      if (pv - load > 0.0f) {
        const float u = (pv - load) * 0.25f;
        // The surplus charges the battery up to its power limit and free room, and the rest is
        // exported. With 3 kW of PV, 1 kW of load, a 10 kWh battery at 98 percent and a 5 kW
        // limit, u is 0.5, b is 0.2 and g is -0.3.
        b = fmin_nan(fmin_nan(u, c_max), fmax_nan(0.0f, (100.0f - s) / 100.0f * k));
        g = -(u - b);
      } else {
        const float f = (load - pv) * 0.25f;
        // Self-use keeps no reserve: the battery may be drained to 0 percent, and the grid covers
        // what remains of the shortfall.
        const float d = fmin_nan(fmin_nan(f, s / 100.0f * k), d_max);
        b = -d;
        g = f - d;
      }
      break;
    case Kind::ForceCharge:
      // A target at or below the present charge gives zero, so the mode then holds the battery
      // instead of discharging it.
      b = fmin_nan(c_max, fmax_nan(0.0f, (mode.soc - s) / 100.0f * k));
      g = e_load + fmax_nan(0.0f, b - e_pv);
      break;
    case Kind::ForceDischarge: {
      const float d = fmax_nan(0.0f, fmin_nan(above(mode.soc), d_max));
      b = -d;
      const float u = fmin_nan(e_load, d);
      const float r = e_load - u;
      // The terms add up to load minus PV minus discharge. With e_load 0.25, e_pv 0.1 and d 1.0, u
      // is 0.25 and r is 0, so g is 0 - 0.75 - 0.1 = -0.85.
      g = fmax_nan(0.0f, r - e_pv) - (d - u) - fmax_nan(0.0f, e_pv - r);
      break;
    }
    case Kind::BackupMode: {
      const float a = above(mode.soc);
      if (a + e_pv >= e_load) {
        const float p = fmin_nan(e_pv, e_load);
        const float c = fmin_nan(e_pv - p, c_max);
        const float d = fmin_nan(e_load - p, fmax_nan(0.0f, a));
        b = c - d;
        g = 0.0f;
      } else {
        // Below the reserve a is negative and the discharge becomes zero. Above it the usable
        // energy is spent in full: with a 0.1, e_pv 0.2 and e_load 0.5 the battery gives 0.1 and
        // the grid 0.2.
        b = -fmax_nan(0.0f, a);
        g = fmax_nan(0.0f, e_load - e_pv - fmax_nan(0.0f, a));
      }
      break;
    }
    case Kind::GridPowered: g = fmax_nan(0.0f, e_load - e_pv); break;
    case Kind::FeedInPriority: g = fmax_nan(0.0f, e_load - e_pv) - fmax_nan(0.0f, e_pv - e_load); break;
  }
  // Without a positive capacity the charge stays as it was, which avoids a division by zero.
  // Otherwise 0.5 kWh moves a 10 kWh battery by 5 points.
  float next = k > 0.0f ? s + b / k * 100.0f : s;
  if (next < 0.0f) next = 0.0f;
  if (next > 100.0f) next = 100.0f;
  return BlockReplay{mode, s, next, g};
}

// Each block starts at the level where the one before ended, so the blocks must be in time order.
std::vector<BlockReplay> run_baseline(const std::vector<SimBlock>& blocks, float initial_soc, float capacity_kwh,
                                      float max_charge_kw, float max_discharge_kw) {
  std::vector<BlockReplay> out;
  out.reserve(blocks.size());
  float soc = initial_soc;
  for (const auto& b : blocks) {
    out.push_back(replay_block(b, OperationMode::self_use(), soc, capacity_kwh, max_charge_kw, max_discharge_kw));
    soc = out.back().soc_end;
  }
  return out;
}

namespace {
// Sums import and export apart, since they are priced differently: 2 kWh exported at 3.0 earn 4.2,
// while the same import costs 6.0. Zero grid energy adds nothing.
struct Valuation {
  float import_kwh = 0.0f, export_kwh = 0.0f, cost = 0.0f, earnings = 0.0f;
  void add(float g, float price) {
    if (g > 0.0f) {
      import_kwh += g;
      cost += g * price;
    } else if (g < 0.0f) {
      export_kwh += -g;
      earnings += -g * price * 0.7f;
    }
  }
};
}  // namespace

BaselineMetrics calculate_baseline_metrics(const std::vector<BlockReplay>& replays, const std::vector<float>& prices) {
  Valuation v;
  // The shorter list sets the end, so a replay without a price is left out.
  const std::size_t n = std::min(replays.size(), prices.size());
  for (std::size_t i = 0; i < n; ++i) v.add(replays[i].grid_kwh, prices[i]);
  return BaselineMetrics{v.import_kwh, v.export_kwh, v.cost, v.earnings, v.cost - v.earnings};
}

std::vector<SpotPrice> build_spot_prices(const DayPrices& prices) {
  std::vector<SpotPrice> out;
  out.reserve(prices.size());
  for (const auto& [t, p] : prices) out.push_back(SpotPrice{t, p, std::nullopt, std::nullopt});
  return out;
}

std::vector<float> build_solar_forecast(const std::vector<SimBlock>& blocks) {
  std::vector<float> hours(24, 0.0f);
  // Four blocks make an hour, and each adds a quarter of its average power: four blocks at 2000 W
  // give 2.0 kWh. Blocks past the 96th are ignored.
  for (std::size_t k = 0; k < blocks.size() && k < 96; ++k) hours[k / 4] += blocks[k].pv_power_w * 0.25f / 1000.0f;
  return hours;
}

SimDayMetrics calculate_metrics(const std::vector<BlockResult>& results, const std::vector<SimBlock>& blocks,
                                const BaselineMetrics& baseline) {
  Valuation v;
  for (const auto& r : results) v.add(r.simulated_grid_kwh, r.price_czk_kwh);
  SimDayMetrics m;
  m.grid_import_kwh = v.import_kwh;
  m.grid_export_kwh = v.export_kwh;
  m.grid_cost_czk = v.cost;
  m.grid_earnings_czk = v.earnings;
  m.net_cost_czk = v.cost - v.earnings;
  m.baseline_net_cost_czk = baseline.net_cost_czk;
  m.savings_vs_baseline_czk = baseline.net_cost_czk - m.net_cost_czk;
  float path = 0.0f;
  for (std::size_t i = 1; i < results.size(); ++i) {
    path += std::fabs(results[i].simulated_soc - results[i - 1].simulated_soc) / 100.0f;
  }
  // A full discharge and recharge covers a path of 2.0, hence the half to count it as one cycle.
  m.battery_charge_cycles = 0.5f * path;
  float load = 0.0f;
  for (const auto& b : blocks) load += b.house_load_w * 0.25f / 1000.0f;
  if (load > 0.0f) {
    // Charging from the grid can import more than the house used, which would give a negative
    // share, so the result is held within 0 to 100. A load of 10 kWh with 4 kWh imported gives 60.
    float ss = (load - v.import_kwh) / load * 100.0f;
    if (ss < 0.0f) ss = 0.0f;
    if (ss > 100.0f) ss = 100.0f;
    m.self_sufficiency_pct = ss;
  } else {
    m.self_sufficiency_pct = 100.0f;
  }
  return m;
}

float calculate_soc_rmse(const std::vector<BlockResult>& results) {
  // No results means no deviation, and the mean below would divide by zero.
  if (results.empty()) return 0.0f;
  float sum = 0.0f;
  for (const auto& r : results) {
    const float d = r.simulated_soc - r.actual_soc;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<float>(results.size()));
}

// Average load, price adder and charging permission are fixed here, so two requests can differ
// only through the arguments.
quenvor_types::schedule::ScheduleInputs block_inputs(const std::vector<SpotPrice>& spot,
                                                     const std::vector<float>& forecast, float soc,
                                                     const StrategyConfig& strategy, float capacity_kwh,
                                                     float max_charge_kw, float max_discharge_kw) {
  quenvor_types::schedule::ScheduleInputs in;
  in.prices = spot;
  in.pv_forecast_kwh = forecast;
  in.pv_forecast_aux = 1.0f;
  in.battery = {soc, capacity_kwh, max_charge_kw, max_discharge_kw, std::nullopt};
  in.strategy = strategy;
  in.avg_load_kw = 0.5f;
  in.discharge_power_kw = max_discharge_kw;
  in.price_adder_czk = 0.0f;
  in.charging_allowed = true;
  return in;
}

Result<DaySimResult> SimulationEngine::simulate_day(const std::vector<SimBlock>& blocks, Date day) const {
  // Both lengths are checked before any work, because the loop below indexes blocks and prices up
  // to 95 without further tests.
  if (blocks.size() != 96) return fail("expected 96 blocks, got " + std::to_string(blocks.size()));
  auto day_prices = prices_->prices_for_day(day);
  if (!day_prices) return std::unexpected(std::move(day_prices.error()));
  if (day_prices->size() != 96) {
    return fail("price source returned " + std::to_string(day_prices->size()) + " blocks for " + date_text(day) +
                ", expected 96");
  }
  std::vector<float> prices;
  prices.reserve(96);
  for (const auto& [t, p] : *day_prices) prices.push_back(p);
  const auto spot = build_spot_prices(*day_prices);
  const auto forecast = build_solar_forecast(blocks);
  const float initial = blocks.front().soc_start * 100.0f;

  // The request differs between blocks only in the state of charge, and the pipeline's decisions
  // depend on it only through its components' soc classes: a day is resolved once per class.
  auto request = quenvor_types::pipeline::EvaluationRequest::from_inputs(
      block_inputs(spot, forecast, initial, strategy_, capacity_, max_charge_, max_discharge_));
  struct Memo {
    std::vector<std::uint32_t> key;
    std::vector<OperationMode> modes;
  };
  std::vector<Memo> memo;
  std::vector<std::uint32_t> key;

  DaySimResult r;
  r.date = day;
  r.strategy_config = strategy_;
  r.price_source = price_source_;
  r.blocks.reserve(96);
  float soc = initial;
  for (std::size_t i = 0; i < 96; ++i) {
    const SimBlock& blk = blocks[i];
    request.inputs.battery.soc_pct = soc;
    // The key is taken after the new state of charge is set; in the other order a block would get
    // the modes of the level before it.
    pipeline_.soc_key(request, key);
    const Memo* hit = nullptr;
    for (const auto& m : memo)
      if (m.key == key) {
        hit = &m;
        break;
      }
    if (!hit) {
      memo.push_back(Memo{key, pipeline_.run_modes(request)});
      // push_back may move the stored entries, so the pointer is taken afterwards and used for
      // this block only.
      hit = &memo.back();
    }
    // Each run yields modes for the whole day, of which only this block's is used. A list that
    // ends early falls back to self-use.
    const OperationMode mode = i < hit->modes.size() ? hit->modes[i] : OperationMode::self_use();
    const BlockReplay rep = replay_block(blk, mode, soc, capacity_, max_charge_, max_discharge_);
    // Recorded and simulated charge are both taken at the start of the block, before soc moves on,
    // so the RMSE compares the same moments.
    r.blocks.push_back(BlockResult{blk.block_start, blk.soc_start * 100.0f, soc, std::nullopt, mode,
                                   blk.grid_power_w / 1000.0f * 0.25f, rep.grid_kwh, prices[i]});
    soc = rep.soc_end;
  }
  const auto baseline = run_baseline(blocks, initial, capacity_, max_charge_, max_discharge_);
  const auto base_metrics = calculate_baseline_metrics(baseline, prices);
  r.metrics = calculate_metrics(r.blocks, blocks, base_metrics);
  r.soc_rmse = calculate_soc_rmse(r.blocks);
  return r;
}

}  // namespace quenvor_sim::engine
