// The simulator's engine pieces: block replay, aggregation of history, metrics, the grid, the
// price sources and the closed loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "quenvor_core/pipeline/components.hpp"
#include "quenvor_core/pipeline/schedule.hpp"
#include "quenvor_sim/engine.hpp"
#include "quenvor_sim/metrics.hpp"
#include "quenvor_sim/optimizer.hpp"
#include "quenvor_sim/preprocess.hpp"
#include "quenvor_sim/prices.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace quenvor_sim;
using namespace std::chrono_literals;
using engine::replay_block;

// Pins the simulator's arithmetic with small inputs, so that the expected values can be worked out
// by hand. The first tests check single steps: replaying a block, turning samples into blocks,
// summarising days and reading prices. The later ones join them: a day's blocks and prices go into
// SimulationEngine, which decides a mode for each block, replays it and carries the resulting
// state into the next, and grid_search repeats this for the points of the parameter grid. Recorded
// states of charge are fractions from 0 to 1, while the replay works in percent, so the two must
// be converted where they meet.
const Date kDay = std::chrono::year(2024) / 3 / 1;

// Sets just the two powers, in watts. Time and states keep their defaults, so a test that needs
// them fills them in afterwards.
SimBlock block(float pv_w, float load_w) {
  SimBlock b;
  b.pv_power_w = pv_w;
  b.house_load_w = load_w;
  return b;
}

// One row holds the inputs of replay_block and then what it must return. States are percentages,
// capacity is in kWh, and grid is the block's net energy in kWh, positive for import and negative
// for export.
struct ReplayCase {
  const char* name;
  SimBlock blk;
  OperationMode mode;
  float soc, capacity;
  float grid, soc_end;
};

TEST(ReplayBlockTest, ModesMoveEnergyAsTheTableSays) {
  // A block lasts a quarter of an hour, so 1000 W of surplus is 0.25 kWh, or 2.5 points of a 10
  // kWh battery: 50 becomes 52.5. Force charge from 90 has 1 kWh of headroom, less than the 1.25
  // kWh that 5 kW allows; the PV surplus gives 0.5 kWh and the grid the other 0.5. Force discharge
  // from 50 delivers the full 1.25 kWh, of which 0.25 serves the load and 1.0 is exported, leaving
  // 37.5.
  const ReplayCase cases[] = {
      {"self-use charges the surplus", block(2000, 1000), OperationMode::self_use(), 50, 10, 0.0f, 52.5f},
      {"self-use when full exports the surplus", block(2000, 1000), OperationMode::self_use(), 100, 10, -0.25f, 100},
      {"self-use when empty imports the deficit", block(0, 1000), OperationMode::self_use(), 0, 10, 0.25f, 0},
      {"force charge to the headroom", block(3000, 1000), OperationMode::force_charge(100), 90, 10, 0.5f, 100},
      {"force discharge at its floor balances PV and load", block(2000, 1000), OperationMode::force_discharge(20), 20,
       10, -0.25f, 20},
      {"force discharge serves the load and exports", block(0, 1000), OperationMode::force_discharge(20), 50, 10, -1.0f,
       37.5f},
      {"grid powered drops the PV surplus", block(3000, 1000), OperationMode::grid_powered(), 50, 10, 0.0f, 50},
      {"feed-in exports the surplus", block(3000, 1000), OperationMode::feed_in_priority(), 50, 10, -0.5f, 50},
      {"backup covers the load from PV and battery", block(400, 1000), OperationMode::backup_mode(10), 50, 10, 0.0f,
       48.5f},
      {"backup imports past its floor", block(0, 1000), OperationMode::backup_mode(10), 11, 10, 0.15f, 10},
      {"no capacity keeps the state", block(2000, 0), OperationMode::self_use(), 40, 0, -0.5f, 40},
      {"a recorded state above 100 is limited", block(0, 0), OperationMode::self_use(), 120, 10, 0.0f, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = replay_block(c.blk, c.mode, c.soc, c.capacity, 5.0f, 5.0f);
    EXPECT_FLOAT_EQ(r.grid_kwh, c.grid);
    EXPECT_FLOAT_EQ(r.soc_end, c.soc_end);
    // The start state comes back as it was given, even the recorded 120, while the end state is
    // limited to 100.
    EXPECT_EQ(r.soc_start, c.soc);
  }
}

TEST(PreprocessTest, BucketsAveragesAndFills) {
  const std::int64_t t0 = quenvor_sim::testing::march(1);
  // The offset is in seconds from midnight, so at / 900 is the block index.
  auto snap = [&](std::int64_t at, float soc, float pv) { return HistoricalSnapshot{t0 + at, soc, pv, 0, 0, pv * 2}; };
  // Block 0: one sample at 00:14:59; block 1 at 00:15:00; block 3: three samples; block 6: two; block 95.
  const std::vector<HistoricalSnapshot> snaps{snap(3 * 900 + 600, 0.4f, 30),
                                              snap(899, 0.1f, 10),
                                              snap(900, 0.2f, 20),
                                              snap(3 * 900, 0.3f, 30),
                                              snap(3 * 900 + 300, 0.35f, 60),
                                              snap(6 * 900, 0.6f, 120),
                                              snap(6 * 900 + 1, 0.65f, 0),
                                              snap(86399, 0.9f, 5),
                                              HistoricalSnapshot{-100, 0.0f, 7, 0, 0, 0}};
  // The list is out of time order and ends with a sample from 100 s before midnight, which must be
  // left out. Integer division would truncate -100 / 900 to block 0, where its state would turn
  // the expected soc_start of 0.1 into 0.0.
  const auto b = preprocess::DataPreprocessor::aggregate_day(kDay, snaps);
  ASSERT_EQ(b.size(), 96u);
  // One or two samples make a block Sparse, three make it Measured.
  EXPECT_EQ(b[0].quality, DataQuality::Sparse);
  EXPECT_EQ(b[0].soc_start, 0.1f);
  EXPECT_EQ(b[1].pv_power_w, 20.0f);
  EXPECT_EQ(b[3].quality, DataQuality::Measured);
  // (30 + 60 + 30) / 3 = 40.
  EXPECT_EQ(b[3].pv_power_w, 40.0f);
  // First and last go by timestamp, not by place in the list: the 0.4 sample is listed first but
  // was taken 600 s into the block, so it gives the end state.
  EXPECT_EQ(b[3].soc_start, 0.3f);
  EXPECT_EQ(b[3].soc_end, 0.4f);
  EXPECT_EQ(b[6].pv_power_w, 60.0f);
  EXPECT_EQ(b[6].quality, DataQuality::Sparse);
  // Block 4 lies a third of the way from block 3 to block 6 and holds block 3's last state.
  EXPECT_EQ(b[4].quality, DataQuality::Interpolated);
  EXPECT_FLOAT_EQ(b[4].pv_power_w, 40.0f + (60.0f - 40.0f) / 3.0f);
  // States are held, not interpolated like the powers; otherwise this would lie between 0.4 and
  // the 0.6 at which block 6 starts.
  EXPECT_EQ(b[4].soc_start, 0.4f);
  EXPECT_EQ(b[4].soc_end, 0.4f);
  // The sample in the last second of the day, 86399, still belongs to block 95.
  EXPECT_EQ(b[95].soc_end, 0.9f);
  // The gap from block 6 to block 95 spans 89 steps and block 94 is the 88th, so 60 - 55 * 88 / 89
  // gives about 5.62.
  EXPECT_EQ(b[94].pv_power_w, b[6].pv_power_w + (5.0f - b[6].pv_power_w) * (88.0f / 89.0f));
  EXPECT_EQ(b[95].block_start, day_start(kDay) + 95 * 15min);

  // Leading gaps copy the first measured block's powers and its first state; trailing gaps the
  // last block's; no sample at all gives zeros.
  const auto lead =
      preprocess::DataPreprocessor::aggregate_day(kDay, {snap(10 * 900, 0.5f, 8), snap(10 * 900 + 60, 0.7f, 8)});
  EXPECT_EQ(lead[0].pv_power_w, 8.0f);
  EXPECT_EQ(lead[0].soc_start, 0.5f);
  EXPECT_EQ(lead[0].soc_end, 0.5f);
  EXPECT_EQ(lead[50].soc_start, 0.7f);
  const auto empty = preprocess::DataPreprocessor::aggregate_day(kDay, {});
  EXPECT_EQ(empty[40].quality, DataQuality::Interpolated);
  EXPECT_EQ(empty[40].house_load_w, 0.0f);

  auto shuffled = snaps;
  std::reverse(shuffled.begin(), shuffled.end());
  // The order of the samples must not matter, so the reversed list has to give exactly the same
  // powers.
  const auto again = preprocess::DataPreprocessor::aggregate_day(kDay, shuffled);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(again[i].pv_power_w, b[i].pv_power_w);
}

// Puts the cost of the whole day into the first block: at a price of 1, its grid energy of 4 *
// net_cost makes the day cost that many CZK, and the other three blocks add nothing. Callers
// therefore pass a quarter of the cost they want, 1.25 for a day of 5. All four blocks carry the
// same mode, which is what the mode shares count.
DaySimResult day_with(double net_cost, OperationMode mode, float self_sufficiency = 50.0f) {
  DaySimResult d;
  d.metrics.self_sufficiency_pct = self_sufficiency;
  BlockResult b;
  b.decided_mode = mode;
  b.price_czk_kwh = 1.0f;
  b.simulated_grid_kwh = static_cast<float>(net_cost);
  d.blocks.assign(4, b);
  d.blocks[0].simulated_grid_kwh = static_cast<float>(net_cost) * 4.0f;
  for (std::size_t i = 1; i < 4; ++i) d.blocks[i].simulated_grid_kwh = 0.0f;
  return d;
}

TEST(MetricsTest, AggregateDistributionAndShares) {
  // An empty list is valid input and gives a summary of zero days.
  EXPECT_EQ(metrics::aggregate_days({}, 10.0f).day_count, 0u);
  std::vector<DaySimResult> days;
  for (double c : {5.0, 1.0, 4.0, 2.0, 3.0}) days.push_back(day_with(c / 4, OperationMode::self_use()));
  days.push_back(day_with(std::numeric_limits<double>::quiet_NaN(), OperationMode::force_charge(90)));
  days.pop_back();
  auto s = metrics::aggregate_days(days, 10.0f);
  EXPECT_EQ(s.day_count, 5u);
  EXPECT_EQ(s.best_day_net_cost_czk, 1.0);
  EXPECT_EQ(s.worst_day_net_cost_czk, 5.0);
  EXPECT_EQ(s.median_net_cost_czk, 3.0);
  // The percentiles are costs of actual days. Linear interpolation over the sorted costs 1 to 5
  // would give 1.4 here and 4.6 for p90.
  EXPECT_EQ(s.p10_net_cost_czk, 1.0);
  EXPECT_EQ(s.p90_net_cost_czk, 5.0);
  EXPECT_EQ(s.mean_self_sufficiency_pct, 50.0);
  EXPECT_EQ(s.pct_self_use, 100.0);

  // NaN sorts after every number; two self-use days and one charging day share the blocks.
  days = {day_with(0.25, OperationMode::self_use()), day_with(0.25, OperationMode::force_charge(90)),
          day_with(0.5, OperationMode::self_use())};
  // A single NaN price is enough to make the cost of its whole day NaN.
  days[1].blocks[0].price_czk_kwh = std::numeric_limits<float>::quiet_NaN();
  s = metrics::aggregate_days(days, 10.0f);
  EXPECT_EQ(s.best_day_net_cost_czk, 1.0);
  EXPECT_TRUE(std::isnan(s.worst_day_net_cost_czk));
  // Shares are counted in blocks: 8 of the 12 are self-use and 4 charge, with the day of NaN cost
  // included.
  EXPECT_NEAR(s.pct_self_use, 66.67, 0.01);
  EXPECT_NEAR(s.pct_force_charge, 33.33, 0.01);
}

TEST(OptimizerTest, ParameterGrid) {
  const auto g = optimizer::generate_param_grid();
  ASSERT_EQ(g.size(), 540u);
  EXPECT_EQ(g[0], (optimizer::ParamSet{2, 0.4f, 1.2f, 0.3f, 80.0f}));
  EXPECT_EQ(g[1], (optimizer::ParamSet{2, 0.4f, 1.2f, 0.3f, 90.0f}));
  // The order of the grid is fixed: the last field varies fastest and takes three values, so point
  // 3 is where the fourth field first moves on and the last returns to 80.
  EXPECT_EQ(g[3], (optimizer::ParamSet{2, 0.4f, 1.2f, 0.5f, 80.0f}));
  EXPECT_EQ(g[539], (optimizer::ParamSet{6, 1.0f, 1.8f, 0.7f, 95.0f}));
  // A repeated point would be simulated twice and take two ranks, so each pair is compared once.
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = i + 1; j < g.size(); ++j) ASSERT_FALSE(g[i] == g[j]);
}

TEST(PriceSourceTest, CsvRules) {
  quenvor_test::TempDir dir;
  // Writes one row per hour from 0 to last; a smaller last leaves the end of the day without
  // prices.
  auto day_rows = [](const char* date, float price, int last = 23) {
    std::string s;
    for (int h = 0; h <= last; ++h)
      s += std::string(date) + "," + std::to_string(h) + "," + std::to_string(price) + "\n";
    return s;
  };
  const std::string header = "date,hour,price_czk_kwh\n";
  quenvor_sim::testing::write_file(dir / "a.csv", header + day_rows("2024-03-01", 2.0f) + "2024-03-01,5,7.5\n");
  auto p = prices::CsvPrices::from_file(dir / "a.csv").prices_for_day(kDay);
  ASSERT_TRUE(p);
  // Each hourly price fills four quarter hours, so hour 5 covers entries 20 to 23.
  ASSERT_EQ(p->size(), 96u);
  EXPECT_EQ((*p)[20].second, 7.5f);  // the later record of hour 5 wins
  EXPECT_EQ((*p)[0].first, day_start(kDay));
  EXPECT_EQ((*p)[95].first, day_start(kDay) + 23h + 45min);

  // The unreadable row belongs to 2 March, yet the request for 1 March fails as well. The error
  // comes out of prices_for_day, since from_file returns a source and not a result.
  quenvor_sim::testing::write_file(dir / "b.csv", header + day_rows("2024-03-01", 2.0f) + "2024-03-02,x,1\n");
  auto e = prices::CsvPrices::from_file(dir / "b.csv").prices_for_day(kDay);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "parsing CSV row");

  // The file has hours 0 to 22 and an hour 24. That last row neither fills the gap nor raises an
  // error of its own, so the message names just hour 23.
  quenvor_sim::testing::write_file(dir / "c.csv", header + day_rows("2024-03-01", 2.0f, 22) + "2024-03-01,24,1\n");
  e = prices::CsvPrices::from_file(dir / "c.csv").prices_for_day(kDay);
  EXPECT_EQ(e.error().message(), "incomplete CSV data for 2024-03-01: missing hours: [23]");
  // A day without any row gets its own message instead of a list of 24 missing hours.
  e = prices::CsvPrices::from_file(dir / "c.csv").prices_for_day(std::chrono::year(2024) / 3 / 9);
  EXPECT_EQ(e.error().message(), "no price data in CSV for date 2024-03-09");

  auto flat = prices::FlatRatePrices(4.0f, 1.5f).prices_for_day(kDay);
  EXPECT_EQ(flat->size(), 96u);
  EXPECT_EQ(flat->back().second, 4.0f);
}

TEST(PriceSourceTest, MarketOperatorCacheAndUrl) {
  // These are declared before the source because its transport function holds references to them.
  int calls = 0;
  std::string last_url;
  prices::OteHistoricalPrices ote(
      "https://example.invalid//", [&](const std::string& url) -> Result<prices::HttpAnswer> {
        ++calls;
        last_url = url;
        std::string body = "{\"data\": {\"values\": [";
        for (int h = 0; h < 24; ++h)
          body += (h ? "," : "") + std::string("{\"x\": ") + std::to_string(h) + ", \"y\": 1000}";
        return prices::HttpAnswer{200, body + "]}}"};
      });
  auto p = ote.prices_for_day(kDay);
  ASSERT_TRUE(p) << p.error().message();
  // 1000 EUR/MWh is 1 EUR/kWh, and at 25.3 CZK/EUR that is 25.3 CZK/kWh.
  EXPECT_EQ((*p)[0].second, 25.3f);
  // Both trailing slashes of the base are dropped before the path is added.
  EXPECT_EQ(last_url, "https://example.invalid/cs/kratkodobe-trhy/elektrina/denni-trh/@@chart-data?date=2024-03-01");
  ASSERT_TRUE(ote.prices_for_day(kDay));
  // The second request for the same day is answered from the source's cache, without another call.
  EXPECT_EQ(calls, 1);
}

// The engine's per-class reuse of schedules must decide exactly as a fresh schedule per block.
TEST(EngineTest, ClosedLoopMatchesAFreshScheduleForEveryBlock) {
  std::vector<SimBlock> blocks(96);
  for (std::size_t i = 0; i < 96; ++i) {
    const double h = static_cast<double>(i) / 4.0;
    // PV is a half sine from 07:00 to 17:00 with its peak of 4000 W at noon; the load stays
    // between 300 and 900 W.
    blocks[i] = block(h > 7 && h < 17 ? static_cast<float>(4000 * std::sin((h - 7) / 10 * M_PI)) : 0.0f,
                      600.0f + 300.0f * static_cast<float>(std::cos(h)));
    blocks[i].block_start = day_start(kDay) + 15min * static_cast<long>(i);
    // Just the first block's recorded state counts, as 12 %. From there the loop follows its own
    // simulated state, and the 0.12 in later blocks must not pull it back.
    blocks[i].soc_start = 0.12f;
  }
  std::map<Date, DayPrices> table;
  float hourly[24];
  for (int h = 0; h < 24; ++h) hourly[h] = h < 4 ? 0.4f + 0.1f * h : h == 13 ? -0.5f : h > 17 && h < 21 ? 5.0f : 2.5f;
  table[kDay] = prices::quarter_hours(kDay, hourly);
  // make_shared copies the table, so the pop_back further down does not reach this source.
  const prices::CachedPrices cached(std::make_shared<const std::map<Date, DayPrices>>(table));
  for (const auto& params :
       {optimizer::ParamSet{2, 0.6f, 1.5f, 0.3f, 80}, optimizer::ParamSet{6, 1.0f, 1.8f, 0.7f, 95}}) {
    const auto config = optimizer::config_for(params);
    const auto zone = quenvor_base::zone::default_zone();
    const engine::SimulationEngine eng(quenvor_core::components::default_pipeline(config, zone), PriceSourceInfo{},
                                       config, 10.0f, 5.0f, 5.0f, cached);
    const auto r = eng.simulate_day(blocks, kDay);
    ASSERT_TRUE(r);
    const auto pipeline = quenvor_core::components::default_pipeline(config, zone);
    const auto spot = engine::build_spot_prices(table[kDay]);
    const auto forecast = engine::build_solar_forecast(blocks);
    float soc = blocks[0].soc_start * 100.0f;
    std::set<int> kinds;
    for (std::size_t i = 0; i < 96; ++i) {
      // The inputs are rebuilt for each block with the state reached so far, while prices and
      // forecast stay those of the whole day.
      const auto in = engine::block_inputs(spot, forecast, soc, config, 10.0f, 5.0f, 5.0f);
      // The schedule is computed as of block i but is still indexed from the start of the day,
      // hence s.blocks[i] below.
      const auto s = quenvor_core::schedule::compute_schedule(in, pipeline, blocks[i].block_start);
      ASSERT_EQ(r->blocks[i].decided_mode, s.blocks[i].mode) << "block " << i;
      // simulated_soc is the state before the block is replayed, so it is compared before soc
      // moves on. Equality is exact because a small drift could tip a later decision.
      ASSERT_EQ(r->blocks[i].simulated_soc, soc);
      kinds.insert(static_cast<int>(s.blocks[i].mode.kind));
      soc = replay_block(blocks[i], s.blocks[i].mode, soc, 10.0f, 5.0f, 5.0f).soc_end;
    }
    EXPECT_GE(kinds.size(), 2u);  // the day exercises more than one kind of decision
  }
  // A price list of the wrong length fails the day.
  table[kDay].pop_back();
  const prices::CachedPrices short_day(std::make_shared<const std::map<Date, DayPrices>>(table));
  const engine::SimulationEngine eng(quenvor_core::components::default_pipeline({}, quenvor_base::zone::default_zone()),
                                     PriceSourceInfo{}, {}, 10.0f, 5.0f, 5.0f, short_day);
  EXPECT_EQ(eng.simulate_day(blocks, kDay).error().message(),
            "price source returned 95 blocks for 2024-03-01, expected 96");
  // The block count is checked before the prices: this source is still one entry short, yet the
  // message is about the blocks.
  EXPECT_EQ(eng.simulate_day({}, kDay).error().message(), "expected 96 blocks, got 0");
}

TEST(OptimizerTest, SameRankingWhateverTheThreadCount) {
  auto table = std::make_shared<optimizer::DayTable>();
  for (int d = 1; d <= 4; ++d) {
    std::vector<SimBlock> blocks(96);
    const Date day = std::chrono::year(2024) / 3 / d;
    for (std::size_t i = 0; i < 96; ++i) {
      // PV rises from 2600 W on the first day to 2900 W on the fourth, so the days are not
      // interchangeable.
      blocks[i] = block(i > 36 && i < 64 ? 2500.0f + 100.0f * d : 0.0f, 700.0f);
      blocks[i].block_start = day_start(day) + 15min * static_cast<long>(i);
      blocks[i].soc_start = 0.3f;
    }
    (*table)[day] = blocks;
  }
  quenvor_test::TempDir dir;
  std::string csv = "date,hour,price_czk_kwh\n";
  for (int d = 1; d <= 4; ++d)
    for (int h = 0; h < 24; ++h)
      csv += "2024-03-0" + std::to_string(d) + "," + std::to_string(h) + "," +
             std::to_string(h < 5    ? 0.3 + 0.15 * h
                            : h > 17 ? 4.5
                                     : 2.0 + 0.01 * d) +
             "\n";
  quenvor_sim::testing::write_file(dir / "p.csv", csv);
  const auto source = prices::CsvPrices::from_file(dir / "p.csv");
  const PriceSourceInfo info{PriceSourceInfo::Kind::CsvFile, 0, 0, "p.csv"};
  // A limit of 540 keeps the whole grid in the result, so no difference can hide below a cut-off.
  const auto one = optimizer::grid_search(source, info, table, {}, 540, 1);
  const auto three = optimizer::grid_search(source, info, table, {}, 540, 3);
  ASSERT_TRUE(one && three);
  ASSERT_EQ(one->size(), 540u);
  // Comparing the serialized lists covers the figures as well as the order, including the order of
  // points with equal savings.
  EXPECT_EQ(quenvor_base::json::to_string(*one), quenvor_base::json::to_string(*three));
  for (std::size_t i = 1; i < one->size(); ++i) {
    ASSERT_GE((*one)[i - 1].summary.total_savings_czk, (*one)[i].summary.total_savings_czk);
    EXPECT_EQ((*one)[i].rank, i + 1);
  }
}

}  // namespace

namespace {

// A source whose days are one block short, as no real source answers.
class ShortPrices final : public quenvor_sim::prices::PriceHistory {
 public:
  // The answer is a success with 95 entries, so the fault shows up when the engine counts them.
  quenvor_sim::Result<quenvor_sim::DayPrices> prices_for_day(quenvor_sim::Date day) const override {
    auto p = quenvor_sim::prices::FlatRatePrices(2.0f, 1.0f).prices_for_day(day);
    p->pop_back();
    return p;
  }
};

TEST(OptimizerTest, ADayNoGridPointCouldSimulateFailsTheSearch) {
  using namespace quenvor_sim;
  // One sample is enough for 96 blocks, the rest being filled in. The history therefore passes the
  // engine's block count and the price list is what fails.
  auto table = std::make_shared<optimizer::DayTable>();
  (*table)[kDay] = preprocess::DataPreprocessor::aggregate_day(
      kDay, {HistoricalSnapshot{quenvor_sim::testing::march(1), 0.5f, 0, 0, 0, 500}});
  const auto r = optimizer::grid_search(ShortPrices(), PriceSourceInfo{}, table, {}, 10, 2);
  ASSERT_FALSE(r);
  // The chain runs from the outer context, which names the day, to the cause.
  EXPECT_EQ(r.error().chain, (std::vector<std::string>{"simulating 2024-03-01",
                                                       "price source returned 95 blocks for 2024-03-01, expected 96"}));
}

}  // namespace
