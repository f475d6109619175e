// Pieces the commands share: the price source built from the options.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/prices.hpp"

namespace quenvor_sim::cli {

struct PriceSetup {
  std::unique_ptr<prices::PriceHistory> source;
  PriceSourceInfo info;
};

// Returns the source and its description; fails with "--csv-price-file is required when
// --price-source=csv". The market operator's site is OTE_BASE_URL when set, else its default.
[[nodiscard]] Result<PriceSetup> build_price_source(PriceSourceArg kind, const std::optional<std::string>& csv_file,
                                                    float flat_import, float flat_export);

}  // namespace quenvor_sim::cli
