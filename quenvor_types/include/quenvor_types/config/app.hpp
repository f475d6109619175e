// How the worker's plans may be carried out.
//
// A plain value; thread-safe to share as const.
#pragma once

#include <cstdint>

#include "quenvor_base/json.hpp"

namespace quenvor_types::config::app {

// Whether a plan only advises (`DryRun`) or is meant to be executed (`Live`, which needs an
// external approval to be activated). JSON: "dry_run" or "live".
enum class ExecutionMode : std::uint8_t { DryRun, Live };

// JSON declaration (see quenvor_base/json.hpp).
const quenvor_base::json::EnumSpec<ExecutionMode>& json_spec(quenvor_base::json::Tag<ExecutionMode>);

}  // namespace quenvor_types::config::app
