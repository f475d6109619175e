#include "quenvor_worker/planner/thermal_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quenvor_worker::planner::thermal_schedule {

namespace {

double band(const std::vector<float>& v, std::uint64_t k) { return double{v.size() == 1 ? v[0] : v.at(k)}; }

// The step of one slot: T(k+1) = decay × T(k) + drift[k] + (on ? gain[k] : 0).
struct Steps {
  double decay = 1.0;
  std::vector<double> drift;
  std::vector<double> gain;
};

Steps steps_of(const model::SolverData& data, const model::SolverDeviceData& d) {
  const auto& th = *d.thermal;
  const double c = th.cooling_coefficient_per_hour_c;
  const double h = data.slot_hours;
  Steps s;
  s.decay = 1.0 - c * h;
  s.drift.resize(data.slots);
  s.gain.resize(data.slots);
  for (std::uint64_t k = 0; k < data.slots; ++k) {
    s.drift[k] = c * h * data.outdoor_celsius[k];
    // The model's coefficient is per kW of power; an on/off device draws its rated power.
    s.gain[k] = th.heating_rate_c_per_hour * d.source_factor.at(k) * h / d.rated_power_kw * d.rated_power_kw;
  }
  return s;
}

bool allowed(const model::SolverDeviceData& d, std::uint64_t k) {
  return d.allowed_slots.empty() || d.allowed_slots[k];
}

// Slots at the start that must keep the initial state (its minimum time is not yet served).
std::uint64_t held_slots(const model::SolverData& data, const model::SolverDeviceData& d) {
  const std::uint64_t hold = d.initially_on ? d.min_on_slots : d.min_off_slots;
  return d.slots_in_state >= hold ? 0 : std::min<std::uint64_t>(data.slots, hold - d.slots_in_state);
}

// Costs given for every slot of the horizon.
bool covers(const SlotCosts& costs, std::uint64_t n) {
  return costs.per_kw.size() == n && costs.on.size() == n && costs.startup.size() == n && costs.shutdown.size() == n;
}

// The run part of a search state. Slots in the present state count up to the longest that
// still matters: the minimum time of each state, and the maximum run when there is one (runs
// past a cap behave alike; the on cap keeps the exact length the maximum is checked against).
struct Runs {
  std::uint64_t on_cap;
  std::uint64_t off_cap;

  explicit Runs(const model::SolverDeviceData& d)
      : on_cap(std::max<std::uint64_t>({d.min_on_slots, d.max_continuous_on_slots.value_or(0), 1})),
        off_cap(std::max<std::uint64_t>(d.min_off_slots, 1)) {}
  std::size_t count() const { return on_cap + off_cap; }
  // On → run-1, off → on_cap + run-1.
  std::size_t index(bool on, std::uint64_t run) const {
    run = std::max<std::uint64_t>(run, 1);
    return on ? std::min(run, on_cap) - 1 : on_cap + std::min(run, off_cap) - 1;
  }
  bool on(std::size_t r) const { return r < on_cap; }
};

// A slot's move from being `on` for `run` slots to `next`: the run length it leads to and its
// cost. None where the switching rules forbid it; the minimum-time checks count the slots
// before the horizon too, so they hold the initial state as long as the model does.
struct Move {
  std::uint64_t length;
  double cost;
};
std::optional<Move> move(const model::SolverDeviceData& d, const SlotCosts& costs, std::uint64_t n, std::uint64_t k,
                         bool on, std::uint64_t run, bool next) {
  if (next && !allowed(d, k)) return std::nullopt;
  Move m{1, next ? costs.per_kw[k] * d.rated_power_kw + costs.on[k] : 0.0};
  if (next == on) {
    m.length = run + 1;
    if (next && d.max_continuous_on_slots && m.length > *d.max_continuous_on_slots) return std::nullopt;
  } else if (next) {  // a start
    if (run < d.min_off_slots || k + d.min_on_slots > n) return std::nullopt;
    m.cost += costs.startup[k];
  } else {  // a stop
    if (run < d.min_on_slots || k + d.min_off_slots > n) return std::nullopt;
    m.cost += costs.shutdown[k];
  }
  return m;
}

}  // namespace

bool schedulable(const model::SolverDeviceData& d) {
  return d.thermal && d.on_off && d.initial_temperature_celsius && d.rated_power_kw > 0.0;
}

std::optional<OnOff> heat_where_needed(const model::SolverData& data, const model::SolverDeviceData& d) {
  if (!schedulable(d)) return std::nullopt;
  const auto& th = *d.thermal;
  const std::uint64_t n = data.slots;
  const Steps steps = steps_of(data, d);
  const std::uint64_t forced = held_slots(data, d);
  OnOff schedule(n, false);
  bool on = d.initially_on;
  std::uint64_t run = d.slots_in_state;  // slots in the present state
  double temperature = *d.initial_temperature_celsius;
  for (std::uint64_t k = 0; k < n; ++k) {
    const double off_next = steps.decay * temperature + steps.drift[k];
    const double on_next = off_next + steps.gain[k];
    bool next = on;
    if (k >= forced) {
      if (on) {
        const bool must_stop = !allowed(d, k) || (d.max_continuous_on_slots && run >= *d.max_continuous_on_slots);
        const bool may_stop = run >= d.min_on_slots && (d.min_off_slots == 0 || k + d.min_off_slots <= n);
        if (must_stop || (may_stop && on_next > band(th.maximum_celsius, k))) next = false;
        if (must_stop && !may_stop) return std::nullopt;
      } else {
        bool may_start = run >= d.min_off_slots && (d.min_on_slots == 0 || k + d.min_on_slots <= n);
        for (std::uint64_t t = k; may_start && t < std::min(n, k + std::max<std::uint64_t>(d.min_on_slots, 1)); ++t) {
          may_start = allowed(d, t);
        }
        if (may_start && off_next < band(th.minimum_celsius, k)) next = true;
      }
    } else if (on && !allowed(d, k)) {
      return std::nullopt;
    }
    run = next == on ? run + 1 : 1;
    on = next;
    temperature = on ? on_next : off_next;
    schedule[k] = on;
  }
  return schedule;
}

std::optional<OnOff> cheapest_in_band(const model::SolverData& data, const model::SolverDeviceData& d,
                                      const SlotCosts& costs) {
  if (!schedulable(d)) return std::nullopt;
  const std::uint64_t n = data.slots;
  if (!covers(costs, n)) return std::nullopt;
  const auto& th = *d.thermal;
  const Steps steps = steps_of(data, d);

  const Runs runs_of(d);
  const std::size_t runs = runs_of.count();

  // Temperatures outside every slot's band never survive a step, so the steps span the bands.
  double low = *d.initial_temperature_celsius, high = low;
  for (std::uint64_t k = 0; k < n; ++k) {
    low = std::min(low, band(th.minimum_celsius, k));
    high = std::max(high, band(th.maximum_celsius, k));
  }
  if (!std::isfinite(high - low)) return std::nullopt;
  // 0.005 °C steps, coarser where the walk back would need more than about 32 MB.
  constexpr double kStates = 8e6;
  const double step =
      std::max(0.005, (high - low) * static_cast<double>(runs * std::max<std::uint64_t>(n, 1)) / kStates);
  const auto buckets = static_cast<std::size_t>(std::ceil((high - low) / step)) + 1;
  auto bucket_of = [&](double t) {
    return std::min(buckets - 1, static_cast<std::size_t>(std::max(0.0, std::floor((t - low) / step))));
  };
  const std::size_t states = runs * buckets;
  auto index = [&](bool on, std::uint64_t run, std::size_t b) { return runs_of.index(on, run) * buckets + b; };

  constexpr double kNone = std::numeric_limits<double>::infinity();
  std::vector<double> cost(states, kNone), next_cost(states);
  std::vector<double> temp(states), next_temp(states);
  std::vector<std::uint64_t> run_of(states), next_run(states);
  // The state each boundary's cheapest path came from, for the walk back.
  std::vector<std::vector<std::int32_t>> from(n, std::vector<std::int32_t>(states, -1));

  {
    const double t0 = *d.initial_temperature_celsius;
    const std::size_t i = index(d.initially_on, d.slots_in_state, bucket_of(t0));
    cost[i] = 0.0;
    temp[i] = t0;
    run_of[i] = d.slots_in_state;
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    std::fill(next_cost.begin(), next_cost.end(), kNone);
    auto& back = from[k];
    const double lo = band(th.minimum_celsius, k);
    const double hi = band(th.maximum_celsius, k);
    for (std::size_t i = 0; i < states; ++i) {
      if (cost[i] == kNone) continue;
      const bool on = runs_of.on(i / buckets);
      const std::uint64_t run = run_of[i];  // slots in the present state, history included
      for (const bool next : {false, true}) {
        const auto m = move(d, costs, n, k, on, run, next);
        if (!m) continue;
        const double t = steps.decay * temp[i] + steps.drift[k] + (next ? steps.gain[k] : 0.0);
        if (t < lo || t > hi) continue;
        const std::size_t j = index(next, m->length, bucket_of(t));
        const double total = cost[i] + m->cost;
        if (total < next_cost[j]) {
          next_cost[j] = total;
          next_temp[j] = t;
          next_run[j] = m->length;
          back[j] = static_cast<std::int32_t>(i);
        }
      }
    }
    cost.swap(next_cost);
    temp.swap(next_temp);
    run_of.swap(next_run);
  }
  const auto best = std::min_element(cost.begin(), cost.end());
  if (best == cost.end() || *best == kNone) return std::nullopt;
  OnOff schedule(n, false);
  auto i = static_cast<std::size_t>(best - cost.begin());
  for (std::uint64_t k = n; k-- > 0;) {
    schedule[k] = runs_of.on(i / buckets);
    const std::int32_t prev = from[k][i];
    if (prev < 0) return std::nullopt;
    i = static_cast<std::size_t>(prev);
  }
  return schedule;
}

std::optional<double> cheapest_in_band_limit(const model::SolverData& data, const model::SolverDeviceData& d,
                                             const SlotCosts& costs, double tolerance) {
  if (!schedulable(d) || !(tolerance >= 0.0)) return std::nullopt;
  const std::uint64_t n = data.slots;
  if (!covers(costs, n)) return std::nullopt;
  const auto& th = *d.thermal;
  const Steps steps = steps_of(data, d);
  if (!(steps.decay >= 0.0)) return std::nullopt;  // the image of an interval must be the interval of its ends
  const Runs runs_of(d);
  const std::size_t runs = runs_of.count();
  double low = *d.initial_temperature_celsius, high = low;
  for (std::uint64_t k = 0; k < n; ++k) {
    low = std::min(low, band(th.minimum_celsius, k) - tolerance);
    high = std::max(high, band(th.maximum_celsius, k) + tolerance);
  }
  if (!std::isfinite(high - low)) return std::nullopt;
  // A path may gain up to one step per slot over the interval it stands for, so the steps
  // are ten times finer than the schedule search's (no walk back is kept here).
  constexpr double kStates = 2e6;
  const double step = std::max(0.0005, (high - low) * static_cast<double>(runs) / kStates);
  const auto buckets = static_cast<std::size_t>(std::ceil((high - low) / step)) + 1;
  auto bucket_of = [&](double t) {
    return std::min(buckets - 1, static_cast<std::size_t>(std::max(0.0, std::floor((t - low) / step))));
  };
  const std::size_t states = runs * buckets;
  constexpr double kNone = std::numeric_limits<double>::infinity();
  std::vector<double> cost(states, kNone), next_cost(states);
  // The initial state is exact: its interval is the one temperature.
  double first_low = *d.initial_temperature_celsius, first_high = first_low;
  cost[runs_of.index(d.initially_on, d.slots_in_state) * buckets + bucket_of(first_low)] = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::fill(next_cost.begin(), next_cost.end(), kNone);
    const double lo = band(th.minimum_celsius, k) - tolerance;
    const double hi = band(th.maximum_celsius, k) + tolerance;
    for (std::size_t i = 0; i < states; ++i) {
      if (cost[i] == kNone) continue;
      const std::size_t r = i / buckets;
      const std::size_t b = i % buckets;
      const bool on = runs_of.on(r);
      const std::uint64_t run = on ? r + 1 : r - runs_of.on_cap + 1;  // capped
      // The interval this state stands for; the first boundary's is its exact temperature.
      const double from_low = k == 0 ? first_low : low + static_cast<double>(b) * step;
      const double from_high = k == 0 ? first_high : from_low + step;
      for (const bool next : {false, true}) {
        const auto m = move(d, costs, n, k, on, run, next);
        if (!m) continue;
        const double shift = steps.drift[k] + (next ? steps.gain[k] : 0.0);
        const double to_low = std::max(lo, steps.decay * from_low + shift);
        const double to_high = std::min(hi, steps.decay * from_high + shift);
        if (to_low > to_high) continue;
        const std::size_t base = runs_of.index(next, m->length) * buckets;
        const double total = cost[i] + m->cost;
        for (std::size_t nb = bucket_of(to_low); nb <= bucket_of(to_high); ++nb) {
          next_cost[base + nb] = std::min(next_cost[base + nb], total);
        }
      }
    }
    cost.swap(next_cost);
  }
  const double best = *std::min_element(cost.begin(), cost.end());
  if (best == kNone) return std::nullopt;
  return best;
}

namespace {

// The on-slots the required energy needs at rated power, when that is a whole number.
std::optional<std::uint64_t> energy_slots(const model::SolverData& data, const model::SolverDeviceData& d) {
  if (!d.required_energy_kwh || !(d.rated_power_kw > 0.0) || !(data.slot_hours > 0.0)) return std::nullopt;
  const double slots = *d.required_energy_kwh / (d.rated_power_kw * data.slot_hours);
  const double whole = std::round(slots);
  if (!std::isfinite(slots) || std::abs(slots - whole) > 1e-6 || whole < 1.0 ||
      whole > static_cast<double>(data.slots)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(whole);
}

}  // namespace

bool energy_schedulable(const model::SolverData& data, const model::SolverDeviceData& d) {
  return d.on_off && !d.thermal && energy_slots(data, d).has_value();
}

std::optional<OnOff> cheapest_with_energy(const model::SolverData& data, const model::SolverDeviceData& d,
                                          const SlotCosts& costs) {
  if (!energy_schedulable(data, d)) return std::nullopt;
  const std::uint64_t n = data.slots;
  if (!covers(costs, n)) return std::nullopt;
  const std::uint64_t target = *energy_slots(data, d);
  const Runs runs_of(d);
  const std::size_t counts = target + 1;
  const std::size_t states = runs_of.count() * counts;
  auto index = [&](bool on, std::uint64_t run, std::uint64_t count) { return runs_of.index(on, run) * counts + count; };
  constexpr double kNone = std::numeric_limits<double>::infinity();
  std::vector<double> cost(states, kNone), next_cost(states);
  std::vector<std::uint64_t> run_of(states, 0), next_run(states);
  std::vector<std::vector<std::int32_t>> from(n, std::vector<std::int32_t>(states, -1));
  {
    const std::size_t i = index(d.initially_on, d.slots_in_state, 0);
    cost[i] = 0.0;
    run_of[i] = d.slots_in_state;
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    std::fill(next_cost.begin(), next_cost.end(), kNone);
    auto& back = from[k];
    for (std::size_t i = 0; i < states; ++i) {
      if (cost[i] == kNone) continue;
      const bool on = runs_of.on(i / counts);
      const std::uint64_t count = i % counts;
      const std::uint64_t run = run_of[i];
      for (const bool next : {false, true}) {
        if (next && count == target) continue;
        const auto m = move(d, costs, n, k, on, run, next);
        if (!m) continue;
        const std::size_t j = index(next, m->length, count + (next ? 1 : 0));
        const double total = cost[i] + m->cost;
        if (total < next_cost[j]) {
          next_cost[j] = total;
          next_run[j] = m->length;
          back[j] = static_cast<std::int32_t>(i);
        }
      }
    }
    cost.swap(next_cost);
    run_of.swap(next_run);
  }
  // The cheapest end state with every needed slot on.
  std::size_t best = states;
  for (std::size_t i = 0; i < states; ++i) {
    if (i % counts == target && cost[i] != kNone && (best == states || cost[i] < cost[best])) best = i;
  }
  if (best == states) return std::nullopt;
  OnOff schedule(n, false);
  std::size_t i = best;
  for (std::uint64_t k = n; k-- > 0;) {
    schedule[k] = runs_of.on(i / counts);
    const std::int32_t prev = from[k][i];
    if (prev < 0) return std::nullopt;
    i = static_cast<std::size_t>(prev);
  }
  return schedule;
}

}  // namespace quenvor_worker::planner::thermal_schedule
