// The seven strategy components, the price facts of a request and the pipeline's order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipeline_fixture.hpp"
#include "quenvor_core/pipeline/charge_blocks.hpp"
#include "quenvor_core/pipeline/components.hpp"
#include "quenvor_core/pipeline/severe_negative.hpp"

namespace {

using namespace quenvor_core::testing;
using namespace quenvor_core::components;
using quenvor_types::config::strategy::RiskProfile;
using quenvor_types::config::strategy::StrategyConfig;
using quenvor_types::pipeline::ComponentOutput;
using quenvor_types::pipeline::ComponentState;
using quenvor_types::pipeline::EvaluationRequest;
using quenvor_types::schedule::TimeSlotOverride;

// Returns a reference to a function-local static, so components can be built from it without
// lifetime concerns. The local-date expectations below need this zone to be one hour ahead of UTC
// on 1 March.
const quenvor_base::zone::Zone& prague() {
  static const auto z = quenvor_base::zone::default_zone();
  return z;
}

// Each call builds the request anew and passes a fresh 96-block state, so nothing carries over
// from one evaluation to the next.
ComponentOutput eval(const quenvor_core::pipeline::StrategyComponent& c, const ScheduleInputs& in) {
  return c.evaluate(EvaluationRequest::from_inputs(in), ComponentState::make(96));
}

// std::get throws when the block holds another kind of intent, so a wrong kind fails the test
// instead of being read as a preference. The reference points into the output, which must outlive
// it.
const Preference& pref(const ComponentOutput& o, std::size_t b) { return std::get<Preference>(o.intents[b]); }
const Constraint& con(const ComponentOutput& o, std::size_t b) { return std::get<Constraint>(o.intents[b]); }
bool none(const ComponentOutput& o, std::size_t b) { return std::holds_alternative<NoOpinion>(o.intents[b]); }

TEST(EvaluationRequestTest, PriceFacts) {
  auto in = inputs_with(prices_of({1.0f, 3.0f, 2.0f}));
  auto r = EvaluationRequest::from_inputs(in);
  EXPECT_EQ(r.price_rank, (std::vector<std::uint8_t>{0, 2, 1}));
  EXPECT_EQ(r.mean_price, 2.0f);
  EXPECT_EQ(r.min_price, 1.0f);
  EXPECT_EQ(r.max_price, 3.0f);
  EXPECT_EQ(r.price_spread, 2.0f);

  // Ties: the lower index ranks first, is cheapest first and dearest last.
  in = inputs_with(prices_of({2.0f, 1.0f, 2.0f}));
  // num_charge_blocks bounds the length of both lists; with 3 prices and a limit of 3, the whole
  // order becomes visible.
  in.strategy.num_charge_blocks = 3;
  r = EvaluationRequest::from_inputs(in);
  EXPECT_EQ(r.price_rank, (std::vector<std::uint8_t>{1, 0, 2}));
  EXPECT_EQ(r.cheapest_blocks, (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(r.most_expensive_blocks, (std::vector<std::size_t>{2, 0, 1}));

  in.strategy.num_charge_blocks = 0;
  r = EvaluationRequest::from_inputs(in);
  EXPECT_TRUE(r.cheapest_blocks.empty());
  EXPECT_TRUE(r.most_expensive_blocks.empty());

  // With no prices the mean is defined as 0, not the NaN that 0 / 0 would give.
  r = EvaluationRequest::from_inputs(inputs_with({}));
  EXPECT_EQ(r.mean_price, 0.0f);
  EXPECT_TRUE(r.price_rank.empty());
}

TEST(EvaluationRequestTest, NotANumberNeitherCrashesNorScramblesTheOrder) {
  std::vector<float> v(96);
  // 37 and 96 share no factor, so this is a permutation of 0 to 95 and the prices are distinct.
  // The NaNs then replace 89 (block 5) and 94 (block 70), leaving the extremes 0 and 95 in place.
  for (std::size_t i = 0; i < 96; ++i) v[i] = static_cast<float>((i * 37) % 96);
  v[5] = std::numeric_limits<float>::quiet_NaN();
  v[70] = std::numeric_limits<float>::quiet_NaN();
  auto in = inputs_with(prices_of(v));
  in.strategy.num_charge_blocks = 96;
  const auto r = EvaluationRequest::from_inputs(in);
  // The mean takes in every price and so becomes NaN, while minimum and maximum pass over the NaN
  // entries.
  EXPECT_TRUE(std::isnan(r.mean_price));
  EXPECT_EQ(r.min_price, 0.0f);
  EXPECT_EQ(r.max_price, 95.0f);
  // Numbers ascend, every block appears once, and the two NaN blocks come last in block order.
  std::vector<bool> seen(96, false);
  // Stops at position 93, the last number; a comparison with NaN is false and would fail here.
  for (std::size_t p = 0; p + 1 < 94; ++p) EXPECT_LE(v[r.cheapest_blocks[p]], v[r.cheapest_blocks[p + 1]]);
  for (auto b : r.cheapest_blocks) seen[b] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 96);
  EXPECT_EQ(r.cheapest_blocks[94], 5u);
  EXPECT_EQ(r.cheapest_blocks[95], 70u);
}

// Components fill in only the blocks they have a view on, so an untouched block must read as no
// opinion with no owner override.
TEST(ComponentOutputTest, NewOutputHas96NoOpinions) {
  const auto o = ComponentOutput::make();
  ASSERT_EQ(o.intents.size(), 96u);
  ASSERT_EQ(o.owner_overrides.size(), 96u);
  for (std::size_t b = 0; b < 96; ++b) EXPECT_TRUE(none(o, b) && !o.owner_overrides[b]);
}

// One row of the block-count table. Coverage is daily_pv_kwh / 30, and expected is the number of
// blocks chosen, not which ones.
struct ChargeCase {
  const char* name;
  float daily_pv_kwh;  // daily load is 1.25 kW x 24 = 30 kWh
  std::uint8_t num_charge_blocks;
  float soc;
  float capacity_kwh;
  std::size_t expected;
};

// Up to a coverage of 0.6 the full count is taken, and from 0.7 none. In between the count is
// scaled and rounded up: 4 x 0.65 = 2.6 gives 3, and a configured 0 still gives one block. In the
// last case coverage is only 0.5, but 15 kWh of PV plus 21 kWh above the reserve (70% of 30 kWh)
// exceeds the 30 kWh load.
TEST(SelectChargeBlocksTest, CountFollowsCoverageAndGates) {
  const ChargeCase cases[] = {
      {"no PV takes num_charge_blocks", 0.0f, 4, 50.0f, 10.0f, 4},
      {"coverage 0.65 takes ceil(2.6)", 19.5f, 4, 50.0f, 10.0f, 3},
      {"coverage exactly 0.6 takes all", 18.0f, 4, 50.0f, 10.0f, 4},
      {"coverage 0.7 takes none", 21.0f, 4, 50.0f, 10.0f, 0},
      {"zero blocks without PV", 0.0f, 0, 50.0f, 10.0f, 0},
      {"zero blocks raised to one at coverage 0.65", 19.5f, 0, 50.0f, 10.0f, 1},
      {"at the target", 0.0f, 4, 95.0f, 10.0f, 0},
      {"PV and usable battery energy cover the load", 15.0f, 4, 80.0f, 30.0f, 0},
  };
  StrategyConfig s;  // target 95, threshold 2.0, reserve 10
  // 5.0 is above the threshold, so only blocks 0 to 7 are candidates. Eight candidates for at most
  // four places mean that the count is set by the rules under test and not by a shortage of cheap
  // blocks.
  std::vector<float> v(96, 5.0f);
  for (std::size_t b = 0; b < 8; ++b) v[b] = 1.0f - 0.01f * static_cast<float>(b);  // cheap night blocks
  const auto prices = prices_of(v);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.num_charge_blocks = c.num_charge_blocks;
    std::vector<float> pv(24, 0.0f);
    // PV is placed in hours 12 to 17, away from the cheap blocks in hours 0 and 1, so the hourly
    // PV limit cannot remove a candidate.
    for (std::size_t h = 12; h < 18; ++h) pv[h] = c.daily_pv_kwh / 6.0f;
    const quenvor_types::schedule::BatteryState battery{c.soc, c.capacity_kwh, 5.0f, 5.0f, {}};
    const auto blocks = quenvor_core::planning::select_charge_blocks(prices, s, battery, pv, 1.25f, true);
    EXPECT_EQ(blocks.size(), c.expected);
    // Prices fall by 0.01 per block, so block 7 at 0.93 is the cheapest and the expected order
    // runs 7, 6, 5, 4.
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], 7 - i);  // cheapest first
  }
}

TEST(SelectChargeBlocksTest, ThresholdPvLimitAndPermission) {
  StrategyConfig s;
  std::vector<float> v(96, 5.0f);
  v[10] = 1.0f;  // hour 2
  v[30] = 1.5f;  // hour 7
  v[50] = 0.5f;  // hour 12, where PV is 4.1 kWh > 0.8 x 5 kW
  std::vector<float> pv(24, 0.0f);
  // 4.1 kWh over the day is a coverage of about 0.14, so the count is not reduced; only the hourly
  // limit of 4.0 kWh comes into play.
  pv[12] = 4.1f;
  const quenvor_types::schedule::BatteryState battery{50.0f, 10.0f, 5.0f, 5.0f, {}};
  using quenvor_core::planning::select_charge_blocks;
  // Block 50 has the lowest price of all and is still left out because of its PV hour; the
  // remaining two come in price order.
  EXPECT_EQ(select_charge_blocks(prices_of(v), s, battery, pv, 1.25f, true), (std::vector<std::size_t>{10, 30}));
  // The last argument is the permission to charge, and without it the result is empty whatever the
  // prices are.
  EXPECT_TRUE(select_charge_blocks(prices_of(v), s, battery, pv, 1.25f, false).empty());
  EXPECT_TRUE(select_charge_blocks({}, s, battery, pv, 1.25f, true).empty());
}

// Ranks in the reason text count from 0: block 3 at 1.2 follows blocks 0 and 1, so it has rank 2.
// Block 2 sits exactly on the 2.0 threshold and is still charged, so that bound is inclusive. The
// confidence is compared exactly as a float, so a changed order of multiplication could break it.
TEST(ChargePlannerTest, ConfidenceByRiskProfileAndReasonText) {
  std::vector<float> v(96, 5.0f);
  v[3] = 1.2f;
  v[0] = 1.0f;
  v[1] = 1.1f;
  v[2] = 2.0f;
  auto in = inputs_with(prices_of(v));
  const std::pair<RiskProfile, float> profiles[] = {
      {RiskProfile::Conservative, 0.56f}, {RiskProfile::Balanced, 0.8f}, {RiskProfile::Aggressive, 1.0f}};
  for (auto [profile, confidence] : profiles) {
    StrategyConfig s;
    s.risk_profile = profile;
    // The strategy goes both into the request and into the component, so the two must be kept the
    // same.
    in.strategy = s;
    const auto out = eval(charge_planner::ChargePlannerComponent(s), in);
    EXPECT_EQ(pref(out, 0).confidence, confidence);
    EXPECT_EQ(pref(out, 0).mode, OperationMode::force_charge(95.0f));
    EXPECT_EQ(pref(out, 3).reason, "charge at 1.2 CZK/kWh (rank 2)");
    EXPECT_EQ(pref(out, 2).reason, "charge at 2 CZK/kWh (rank 3)");
    EXPECT_TRUE(none(out, 4));
  }
}

TEST(SevereNegativeTest, WindowTroughAndCurtailment) {
  StrategyConfig s;
  s.opportunistic_charge_threshold_czk = -1.0f;
  std::vector<float> v(96, 5.0f);
  // Blocks 48 to 51 all lie below -1.0 and form one window. Only the lowest of them, block 50,
  // charges to 100%; the others run on grid power.
  v[48] = -2.0f;
  v[49] = -3.0f;
  v[50] = -3.456f;
  v[51] = -1.5f;
  const auto in = inputs_with(prices_of(v, day0()));
  const auto out = eval(negative_price::NegativePriceComponent(s, prague()), in);
  EXPECT_EQ(pref(out, 50).mode, OperationMode::force_charge(100.0f));
  EXPECT_EQ(pref(out, 50).reason, "severe negative trough charge at raw -3.46 CZK/kWh");
  for (std::size_t b : {48u, 49u, 51u}) EXPECT_EQ(pref(out, b).mode, OperationMode::grid_powered());
  // The fixture leaves the raw spot price empty, so the ordinary price stands in for it and both
  // figures read -2.00.
  EXPECT_EQ(pref(out, 48).reason, "severe negative PV curtailment at raw -2.00 / all-in -2.00 CZK/kWh");
  // Lead-in: every block before the window above the discharge threshold (4.0), back to block 0.
  EXPECT_EQ(pref(out, 0).mode, OperationMode::force_discharge(10.0f));
  EXPECT_EQ(pref(out, 47).reason, "severe negative pre-discharge before 2025-03-01 window");
  // Block 52 costs 5.0 like the lead-in blocks, but discharging is planned only ahead of a window,
  // not after it.
  EXPECT_TRUE(none(out, 52));
}

// Windows are runs of blocks with an exclusive end, and a run is cut where the local date changes.
TEST(SevereNegativeTest, WindowRules) {
  namespace sn = quenvor_core::severe_negative;
  StrategyConfig s;
  s.opportunistic_charge_threshold_czk = -1.0f;
  // Local midnight in Prague in winter is 23:00 UTC: prices from 22:00 to 24:00 UTC negative.
  std::vector<float> v(96, 5.0f);
  for (std::size_t b = 88; b < 96; ++b) v[b] = -5.0f;
  auto in = inputs_with(prices_of(v));
  // The eight blocks are contiguous in UTC, yet local midnight falls at block 92 and gives two
  // windows, 88 to 91 and 92 to 95. The last argument is added to the price: with 5.5 the all-in
  // price is -5.0 + 5.5 = 0.5, above zero.
  auto w = sn::severe_negative_windows(in.prices, s, in, prague(), 0.0f);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].start_block, 88u);
  EXPECT_EQ(w[0].end_block, 92u);
  EXPECT_EQ(w[1].start_block, 92u);
  // All four blocks share the same price, so each belongs to the trough; a trough is not limited
  // to one block.
  EXPECT_EQ(w[1].trough_blocks, (std::vector<std::size_t>{92, 93, 94, 95}));

  // An adder that lifts the all-in price above 0 starts no window.
  EXPECT_TRUE(sn::severe_negative_windows(in.prices, s, in, prague(), 5.5f).empty());

  // Without the opportunistic threshold only the one-time threshold of the same local date counts.
  s.opportunistic_charge_threshold_czk.reset();
  in.one_time_severe_threshold = quenvor_types::schedule::OneTimeSevereThreshold{"2025-03-05", -1.0f};
  EXPECT_TRUE(sn::severe_negative_windows(in.prices, s, in, prague(), 0.0f).empty());
  // 1 March now matches blocks 88 to 91 only. Blocks 92 to 95 are already 2 March locally and get
  // no threshold, so a single window remains.
  in.one_time_severe_threshold->date = "2025-03-01";
  w = sn::severe_negative_windows(in.prices, s, in, prague(), 0.0f);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].end_block, 92u);

  // The lead-in walk stops at the last block of an earlier window.
  s.opportunistic_charge_threshold_czk = -1.0f;
  std::vector<float> u(96, 5.0f);
  // Gives windows 45 to 49 and 60, with ten expensive blocks, 50 to 59, between them.
  for (std::size_t b = 45; b < 50; ++b) u[b] = -2.0f;
  u[60] = -2.0f;
  const auto p = prices_of(u);
  const auto ws = sn::severe_negative_windows(p, s, in, prague(), 0.0f);
  ASSERT_EQ(ws.size(), 2u);
  // The function receives prices, strategy and one window, but no list of windows. The walk back
  // from block 59 ends at block 49 because its price of -2.0 is not above the discharge threshold.
  // The blocks are returned in ascending order.
  const auto lead = sn::phase1_lead_in_blocks(p, s, ws[1]);
  ASSERT_EQ(lead.size(), 10u);
  EXPECT_EQ(lead.front(), 50u);
  EXPECT_EQ(lead.back(), 59u);
  sn::SevereNegativeWindow first;
  // A window that starts at block 0 has nothing before it, so the walk must end at once without
  // stepping below zero.
  first.start_block = 0;
  EXPECT_TRUE(sn::phase1_lead_in_blocks(p, s, first).empty());
}

TEST(ForwardPlanOverlayTest, ModesFromPlanBlocks) {
  namespace fp = quenvor_core::forward_planner::plan_store;
  // The source defaults to Price, so a block has to name another source for the reason text to
  // show a different one.
  auto block = [](std::uint8_t slot, fp::PlanBlockType t, fp::BlockConfidence c, std::optional<float> soc,
                  fp::PlanSource src = fp::PlanSource::Price) {
    fp::ForwardPlanBlock b;
    b.slot = slot;
    b.block_type = t;
    b.confidence = c;
    b.soc_target = soc;
    b.source = src;
    return b;
  };
  using T = fp::PlanBlockType;
  using C = fp::BlockConfidence;
  // Each slot probes one rule. A missing SOC target falls back to a value per type: 10 for
  // GridExport, 90 for Charge and 20 for Discharge. Idle becomes self-use and drops its target of
  // 50. Low confidence yields no opinion, and slot 100 lies past the 96 blocks and must be
  // skipped, not written out of bounds.
  const forward_plan_overlay::ForwardPlanOverlayComponent overlay(
      {block(1, T::GridExport, C::High, std::nullopt), block(2, T::GridExport, C::Medium, 35.0f),
       block(3, T::Idle, C::High, 50.0f), block(4, T::Charge, C::High, std::nullopt, fp::PlanSource::Forecast),
       block(5, T::Discharge, C::Medium, std::nullopt), block(6, T::FeedIn, C::High, std::nullopt),
       block(7, T::Charge, C::Low, std::nullopt), block(100, T::Charge, C::High, std::nullopt)});
  const auto out = eval(overlay, inputs_with(flat_day(1.0f)));
  EXPECT_EQ(pref(out, 1).mode, OperationMode::force_discharge(10.0f));
  EXPECT_EQ(pref(out, 1).reason, "forward plan: GridExport (Price)");
  EXPECT_EQ(pref(out, 1).confidence, 1.0f);
  EXPECT_EQ(pref(out, 2).mode, OperationMode::force_discharge(35.0f));
  // Medium confidence maps to 0.8 and High to 1.0; the resolver weighs these numbers against other
  // components.
  EXPECT_EQ(pref(out, 2).confidence, 0.8f);
  EXPECT_EQ(pref(out, 3).mode, OperationMode::self_use());
  EXPECT_EQ(pref(out, 4).mode, OperationMode::force_charge(90.0f));
  EXPECT_EQ(pref(out, 4).reason, "forward plan: Charge (Forecast)");
  EXPECT_EQ(pref(out, 5).mode, OperationMode::force_discharge(20.0f));
  EXPECT_EQ(pref(out, 6).mode, OperationMode::feed_in_priority());
  EXPECT_TRUE(none(out, 7));
  for (std::size_t b = 8; b < 96; ++b) EXPECT_TRUE(none(out, b));
  const auto empty = eval(forward_plan_overlay::ForwardPlanOverlayComponent{}, inputs_with(flat_day(1.0f)));
  for (std::size_t b = 0; b < 96; ++b) EXPECT_TRUE(none(empty, b));
}

// The reserve floor is inclusive: an SOC equal to the reserve already removes forced discharge. At
// 100% forced charge and backup drop out instead. The constraint covers the whole day, since it
// depends on the current SOC and not on the block. The lists are compared in order.
TEST(SocProtectionTest, ReserveFloorAndFullBattery) {
  const soc_protection::SocProtectionComponent c(10.0f);
  auto out = eval(c, inputs_with(flat_day(1.0f), 10.0f));
  EXPECT_EQ(con(out, 95).allowed_modes,
            (std::vector<OperationMode>{OperationMode::self_use(), OperationMode::force_charge(30.0f),
                                        OperationMode::backup_mode(10.0f), OperationMode::grid_powered(),
                                        OperationMode::feed_in_priority()}));
  EXPECT_EQ(con(out, 0).reason, "SOC 10% at reserve floor (10%)");
  out = eval(c, inputs_with(flat_day(1.0f), 100.0f));
  EXPECT_EQ(con(out, 0).allowed_modes,
            (std::vector<OperationMode>{OperationMode::self_use(), OperationMode::force_discharge(10.0f),
                                        OperationMode::grid_powered(), OperationMode::feed_in_priority()}));
  EXPECT_EQ(con(out, 0).reason, "SOC at 100%, charge forbidden");
  EXPECT_TRUE(none(eval(c, inputs_with(flat_day(1.0f), 50.0f)), 0));
  // A NaN SOC is neither at the floor nor full, because comparisons with NaN are false, so no
  // constraint results.
  EXPECT_TRUE(none(eval(c, inputs_with(flat_day(1.0f), std::numeric_limits<float>::quiet_NaN())), 0));
}

TEST(ExportCapTest, PotentialExportAgainstTheLimit) {
  const export_cap::ExportCapComponent c;
  auto in = inputs_with(flat_day(1.0f));
  // The limit applies to block 0 although the PV falls in hour 12, so the peak hour counts for the
  // whole day: 8000 W PV + 5000 W discharge - 500 W load = 12500 W. With block 0's own PV it would
  // be 4500 W, below the 4750 W threshold.
  in.pv_forecast_kwh[12] = 8.0f;
  in.export_limit_w = 5000;
  auto out = eval(c, in);
  EXPECT_EQ(con(out, 0).reason, "Export cap: potential 12500W exceeds 4750W threshold (95% of 5000W cap)");
  EXPECT_EQ(con(out, 0).allowed_modes,
            (std::vector<OperationMode>{OperationMode::self_use(), OperationMode::force_charge(30.0f),
                                        OperationMode::backup_mode(10.0f), OperationMode::grid_powered()}));
  // A limit of 0 means that no cap is set, not that export is forbidden.
  in.export_limit_w = 0;
  EXPECT_TRUE(none(eval(c, in), 0));
  in.export_limit_w = 5000;
  in.pv_forecast_kwh.clear();
  // With neither PV nor discharge power nothing is left to export, so the cap stays silent.
  in.discharge_power_kw = 0.0f;
  EXPECT_TRUE(none(eval(c, in), 0));
}

TEST(NegativePriceExportTest, RawPriceAtOrBelowTheThreshold) {
  auto prices = prices_of({0.0f, 0.01f, 3.0f, 3.0f});
  // The raw spot price takes precedence when present, so this block is caught at -0.5 in spite of
  // its price of 3.0. Block 0 has no raw price, and its 0.0 meets the inclusive threshold.
  prices[2].raw_spot_czk_kwh = -0.5f;
  prices[3].price_czk_kwh = std::numeric_limits<float>::quiet_NaN();
  auto in = inputs_with(prices);
  const auto out = eval(negative_price_export::NegativePriceExportComponent(0.0f, 10.0f, true), in);
  EXPECT_EQ(con(out, 0).reason, "negative raw spot 0.00 CZK/kWh <= 0.00: inhibit export");
  EXPECT_EQ(con(out, 0).allowed_modes,
            (std::vector<OperationMode>{OperationMode::force_charge(95.0f), OperationMode::backup_mode(10.0f),
                                        OperationMode::grid_powered()}));
  EXPECT_TRUE(none(out, 1));
  EXPECT_EQ(con(out, 2).reason, "negative raw spot -0.50 CZK/kWh <= 0.00: inhibit export");
  EXPECT_TRUE(none(out, 3));
  // The third constructor argument switches the component off, even for prices that met the
  // threshold above.
  EXPECT_TRUE(none(eval(negative_price_export::NegativePriceExportComponent(0.0f, 10.0f, false), in), 0));
}

TEST(UserControlTest, SlotsBansAndOwners) {
  const user_control::UserControlComponent c(prague());
  auto in = inputs_with(flat_day(1.0f));
  // Slot ends are exclusive, so this covers blocks 8 to 11. The manual slot below takes block 10
  // from it, which shows that manual slots win over confirmed ones. The slot of 2 March and the
  // one starting at block 96 must leave no trace.
  in.confirmed_slots = {TimeSlotOverride{"proposal", std::nullopt, OperationMode::force_charge(80.0f), 8, 12}};
  in.manual_slots = {TimeSlotOverride{"mine", std::nullopt, OperationMode::feed_in_priority(), 10, 11},
                     TimeSlotOverride{"other day", std::string("2025-03-02"), OperationMode::self_use(), 0, 4},
                     TimeSlotOverride{"beyond", std::nullopt, OperationMode::self_use(), 96, 120}};
  auto out = eval(c, in);
  for (std::size_t b = 8; b < 12; ++b) EXPECT_FALSE(none(out, b));
  EXPECT_EQ(pref(out, 8).reason, "user override: proposal");
  // The owner is recorded per block because one component speaks for both confirmed proposals and
  // manual overrides, which the resolver ranks by owner.
  EXPECT_EQ(out.owner_overrides[8], DecisionOwner::ConfirmedProposal);
  EXPECT_EQ(pref(out, 10).mode, OperationMode::feed_in_priority());
  EXPECT_EQ(out.owner_overrides[10], DecisionOwner::ManualOverride);
  EXPECT_TRUE(none(out, 0) && none(out, 7) && none(out, 12));

  // A dated slot applies only on its local date (2025-03-01 local starts at 2025-02-28T23:00Z).
  in.manual_slots = {TimeSlotOverride{"today", std::string("2025-03-01"), OperationMode::self_use(), 0, 96}};
  in.confirmed_slots.clear();
  out = eval(c, in);
  EXPECT_FALSE(none(out, 0));
  EXPECT_TRUE(none(out, 92));  // 23:00Z is already 2025-03-02 in Prague

  in.manual_slots.clear();
  // With no slots left, the two bans become a constraint on the blocks, listing the modes that
  // neither force a charge nor a discharge.
  in.disallow_charge = true;
  in.disallow_discharge = true;
  out = eval(c, in);
  EXPECT_EQ(con(out, 5).reason, "user disallowed charge; user disallowed discharge");
  EXPECT_EQ(con(out, 5).allowed_modes,
            (std::vector<OperationMode>{OperationMode::self_use(), OperationMode::backup_mode(10.0f),
                                        OperationMode::grid_powered(), OperationMode::feed_in_priority()}));
  EXPECT_EQ(out.owner_overrides[5], DecisionOwner::ManualOverride);

  in.disallow_charge = false;
  // The slot asks for the very mode the user has banned. A block holds a single intent, so the
  // constraint takes its place and the ban wins over the slot.
  in.manual_slots = {TimeSlotOverride{"x", std::nullopt, OperationMode::force_discharge(20.0f), 0, 96}};
  out = eval(c, in);
  EXPECT_EQ(con(out, 0).reason, "user disallowed discharge");
  EXPECT_EQ(con(out, 0).allowed_modes[1], OperationMode::force_charge(95.0f));
}

TEST(PipelineTest, EvaluationOrderAndDefaultDecisions) {
  const StrategyConfig s;
  const auto p = default_pipeline(s, prague());
  // The views point at the ids of the components, so the pipeline must stay alive while they are
  // compared.
  std::vector<std::string_view> ids;
  for (const auto& c : p.components()) ids.push_back(c->id());
  EXPECT_EQ(ids,
            (std::vector<std::string_view>{"charge_planner", "negative_price", "forward_plan_overlay", "soc_protection",
                                           "export_cap_constraint", "negative_price_export", "user_control"}));
  // Cheap night blocks are charged; at the reserve floor the safety fallback imports.
  std::vector<float> v(96, 5.0f);
  // Block 4 is the only price below the charge threshold; block 5 at 5.0 draws no preference and
  // falls through to self-use.
  v[4] = 1.0f;
  auto in = inputs_with(prices_of(v), 50.0f);
  auto blocks = p.run(EvaluationRequest::from_inputs(in));
  ASSERT_EQ(blocks.size(), 96u);
  EXPECT_EQ(blocks[4].mode, OperationMode::force_charge(95.0f));
  EXPECT_EQ(blocks[4].source_id, "charge_planner");
  EXPECT_EQ(blocks[5].mode, OperationMode::self_use());
  in.battery.soc_pct = 5.0f;
  blocks = p.run(EvaluationRequest::from_inputs(in));
  // The constraint at the floor lists a forced charge to 30%, yet the planner's 95% survives. A
  // preference is therefore matched against the allowed modes by kind and keeps its own
  // percentage.
  EXPECT_EQ(blocks[4].mode, OperationMode::force_charge(95.0f));  // charging passes the floor
  // With no preference for this block, the resolver picks the most conservative mode the
  // constraint allows and credits the component that set it.
  EXPECT_EQ(blocks[5].mode, OperationMode::grid_powered());
  EXPECT_EQ(blocks[5].source_id, "soc_protection");
}

}  // namespace
