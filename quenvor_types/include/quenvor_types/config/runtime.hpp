// The node's runtime configuration (the `app_state` row "runtime_config"), as the worker reads
// it: strategy, control and pricing sections and a configuration version.
//
// A plain value; not synchronised, share between threads only as const. Read it with
// quenvor_base::json::from_str<RuntimeConfig>(text); `{}` yields a complete configuration.
#pragma once

#include <cstdint>

#include "quenvor_base/json.hpp"
#include "quenvor_types/config/control.hpp"
#include "quenvor_types/config/pricing.hpp"
#include "quenvor_types/config/strategy.hpp"

namespace quenvor_types::config::runtime {

struct RuntimeConfig {
  strategy::StrategyConfig strategy;
  control::ControlConfig control;
  pricing::PricingConfig pricing;
  std::uint32_t config_version = 1;  // carried, not interpreted

  bool operator==(const RuntimeConfig&) const = default;
};

// JSON declaration (see quenvor_base/json.hpp).
const quenvor_base::json::RecordSpec<RuntimeConfig>& json_spec(quenvor_base::json::Tag<RuntimeConfig>);

}  // namespace quenvor_types::config::runtime
