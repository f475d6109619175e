/*
 * Supplies the JSON record description of BehaviorModel, tying its members to their keys. The spec
 * is built on the first call and the same object is returned afterwards, so callers may keep the
 * reference until the program ends.
 */
#include "quenvor_types/load_model_artifact.hpp"

namespace quenvor_types::forecast {

namespace json = quenvor_base::json;

const json::RecordSpec<BehaviorModel>& json_spec(json::Tag<BehaviorModel>) {
  static const auto spec = json::record<BehaviorModel>(
      "BehaviorModel", {
                           json::field<&BehaviorModel::kind>("kind"),
                           json::field<&BehaviorModel::slot_duration_seconds>("slot_duration_seconds"),
                           json::field<&BehaviorModel::weekday_slot_watts>("weekday_slot_watts"),
                           json::field<&BehaviorModel::global_slot_watts>("global_slot_watts"),
                           json::field<&BehaviorModel::quality>("quality"),
                       });
  return spec;
}

}  // namespace quenvor_types::forecast
