// One photovoltaic array of an installation.
//
// A plain value (owns its name); not synchronised, share between threads only as const.
#pragma once

#include <string>

#include "quenvor_base/json.hpp"

namespace quenvor_types::config::solar {

// All four keys are required; no range checks are applied on reading.
struct PvArray {
  std::string name;
  double declination_deg = 0.0;
  double azimuth_deg = 0.0;
  double kwp = 0.0;  // installed peak power

  bool operator==(const PvArray&) const = default;
};

// JSON declaration (see quenvor_base/json.hpp).
const quenvor_base::json::RecordSpec<PvArray>& json_spec(quenvor_base::json::Tag<PvArray>);

}  // namespace quenvor_types::config::solar
