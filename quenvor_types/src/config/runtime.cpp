/*
 * Joins the strategy, control and pricing sections into the RuntimeConfig record, together with a
 * version number.
 */
#include "quenvor_types/config/runtime.hpp"

namespace quenvor_types::config::runtime {

namespace json = quenvor_base::json;

const json::RecordSpec<RuntimeConfig>& json_spec(json::Tag<RuntimeConfig>) {
  // A missing section falls back to its default-constructed struct, and a missing config_version
  // counts as 1.
  static const auto spec = json::record<RuntimeConfig>(
      "RuntimeConfig", {json::field<&RuntimeConfig::strategy>("strategy", strategy::StrategyConfig{}),
                        json::field<&RuntimeConfig::control>("control", control::ControlConfig{}),
                        json::field<&RuntimeConfig::pricing>("pricing", pricing::PricingConfig{}),
                        json::field<&RuntimeConfig::config_version>("config_version", std::uint32_t{1})});
  return spec;
}

}  // namespace quenvor_types::config::runtime
