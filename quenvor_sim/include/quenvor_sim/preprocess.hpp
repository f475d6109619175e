// Aggregation of one day's irregular history samples into the 96 quarter-hour blocks of the day
// simulation. Pure, thread-safe.
#pragma once

#include <vector>

#include "quenvor_sim/types.hpp"

namespace quenvor_sim::preprocess {

struct DataPreprocessor {
  // Returns exactly 96 blocks: the mean of the samples of each block, and blocks without
  // samples filled from their nearest measured neighbours. Never fails.
  static std::vector<SimBlock> aggregate_day(Date day, const std::vector<HistoricalSnapshot>& snapshots);
};

}  // namespace quenvor_sim::preprocess
