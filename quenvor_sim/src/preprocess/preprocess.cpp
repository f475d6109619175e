/*
 * Turns a day's snapshots into 96 quarter-hour blocks with average powers, a first and last
 * battery level and a quality mark. Powers are summed per block and then divided by the count;
 * only after that are empty blocks filled, because the filling reads the finished averages of
 * their neighbours.
 */
#include "quenvor_sim/preprocess.hpp"

#include <algorithm>

namespace quenvor_sim::preprocess {

using namespace std::chrono_literals;

std::vector<SimBlock> DataPreprocessor::aggregate_day(Date day, const std::vector<HistoricalSnapshot>& snapshots) {
  std::vector<const HistoricalSnapshot*> sorted;
  sorted.reserve(snapshots.size());
  for (const auto& s : snapshots) sorted.push_back(&s);
  // Sorting pointers avoids copying the snapshots. Time order is what makes the first reading in a
  // block its soc_start and the last its soc_end.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->timestamp < b->timestamp; });

  std::vector<SimBlock> blocks(96);
  std::vector<unsigned> count(96, 0);
  for (const auto* s : sorted) {
    // A timestamp before 1970 leaves a negative remainder: it belongs to no block of the day.
    const std::int64_t rem = s->timestamp % 86400;
    if (rem < 0) continue;
    // Only the time of day counts, so the caller must pass snapshots of the given day. 44200
    // seconds after midnight falls into block 49.
    const std::int64_t b = rem / 900;
    SimBlock& blk = blocks[static_cast<std::size_t>(b)];
    if (count[static_cast<std::size_t>(b)]++ == 0) blk.soc_start = s->battery_soc;
    blk.soc_end = s->battery_soc;
    blk.pv_power_w += s->pv_power_w;
    blk.house_load_w += s->house_load_w;
    blk.battery_power_w += s->battery_power_w;
    blk.grid_power_w += s->grid_power_w;
  }
  for (std::size_t i = 0; i < 96; ++i) {
    if (count[i] == 0) continue;
    const float n = static_cast<float>(count[i]);
    blocks[i].pv_power_w /= n;
    blocks[i].house_load_w /= n;
    blocks[i].battery_power_w /= n;
    blocks[i].grid_power_w /= n;
    // One or two readings make a block Sparse, three or more Measured.
    blocks[i].quality = count[i] <= 2 ? DataQuality::Sparse : DataQuality::Measured;
  }
  for (std::size_t i = 0; i < 96; ++i) {
    // The searches below test count, which stays zero for a filled block, so a filled block never
    // serves as a source for another.
    if (count[i] != 0) continue;
    int prev = -1, next = -1;
    for (int j = static_cast<int>(i) - 1; j >= 0; --j)
      if (count[static_cast<std::size_t>(j)]) {
        prev = j;
        break;
      }
    for (std::size_t j = i + 1; j < 96; ++j)
      if (count[j]) {
        next = static_cast<int>(j);
        break;
      }
    SimBlock& b = blocks[i];
    // With no usable snapshot at all, none of the branches below applies and the block keeps its
    // default values under this mark.
    b.quality = DataQuality::Interpolated;
    if (prev >= 0 && next >= 0) {
      const SimBlock& p = blocks[static_cast<std::size_t>(prev)];
      const SimBlock& q = blocks[static_cast<std::size_t>(next)];
      // For a gap between blocks 10 and 14, block 11 gets w = 0.25, so 400 W and 800 W give 500 W.
      const float w = static_cast<float>(static_cast<int>(i) - prev) / static_cast<float>(next - prev);
      b.pv_power_w = p.pv_power_w + w * (q.pv_power_w - p.pv_power_w);
      b.house_load_w = p.house_load_w + w * (q.house_load_w - p.house_load_w);
      b.battery_power_w = p.battery_power_w + w * (q.battery_power_w - p.battery_power_w);
      b.grid_power_w = p.grid_power_w + w * (q.grid_power_w - p.grid_power_w);
      // The charge is held at the last known level rather than interpolated like the powers.
      b.soc_start = b.soc_end = p.soc_end;
    } else if (prev >= 0) {
      const SimBlock& p = blocks[static_cast<std::size_t>(prev)];
      b.pv_power_w = p.pv_power_w;
      b.house_load_w = p.house_load_w;
      b.battery_power_w = p.battery_power_w;
      b.grid_power_w = p.grid_power_w;
      b.soc_start = b.soc_end = p.soc_end;
    } else if (next >= 0) {
      const SimBlock& q = blocks[static_cast<std::size_t>(next)];
      b.pv_power_w = q.pv_power_w;
      b.house_load_w = q.house_load_w;
      b.battery_power_w = q.battery_power_w;
      b.grid_power_w = q.grid_power_w;
      // Before the first reading of the day, the level comes from the start of the next measured
      // block.
      b.soc_start = b.soc_end = q.soc_start;
    }
  }
  const UtcTime start = day_start(day);
  for (std::size_t i = 0; i < 96; ++i) blocks[i].block_start = start + 15min * static_cast<long>(i);
  return blocks;
}

}  // namespace quenvor_sim::preprocess
