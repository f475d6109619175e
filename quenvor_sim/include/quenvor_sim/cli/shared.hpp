// Pieces the commands share: the price source built from the options, and a day's battery_soc
// read as a fraction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/prices.hpp"
#include "quenvor_sim/types.hpp"

namespace quenvor_sim::cli {

struct PriceSetup {
  std::unique_ptr<prices::PriceHistory> source;
  PriceSourceInfo info;
};

// Returns the source and its description; fails with "--csv-price-file is required when
// --price-source=csv". The market operator's site is OTE_BASE_URL when set, else its default.
[[nodiscard]] Result<PriceSetup> build_price_source(PriceSourceArg kind, const std::optional<std::string>& csv_file,
                                                    float flat_import, float flat_export);

// Clamps the day's stray battery_soc readings into 0 to 1 (db::clamp_soc_fraction) and says so
// on standard error ("warning: {day} has {n} battery_soc readings outside 0 to 1, clamped").
// Returns success, or "checking snapshots for {day}" over the refusal of a day no fraction is.
[[nodiscard]] Result<void> take_soc_fraction(std::vector<HistoricalSnapshot>& snaps, const std::string& day);

}  // namespace quenvor_sim::cli
