/*
 * Maps ExecutionMode to and from the JSON words "dry_run" and "live" with one table, built on
 * first use.
 */
#include "quenvor_types/config/app.hpp"

namespace quenvor_types::config::app {

namespace json = quenvor_base::json;

const json::EnumSpec<ExecutionMode>& json_spec(json::Tag<ExecutionMode>) {
  static const auto spec =
      json::enumeration<ExecutionMode>({{"dry_run", ExecutionMode::DryRun}, {"live", ExecutionMode::Live}});
  return spec;
}

}  // namespace quenvor_types::config::app
