/*
 * Lists the JSON keys of one PvArray. None of the four has a default, so an array must be
 * described in full.
 */
#include "quenvor_types/config/solar.hpp"

namespace quenvor_types::config::solar {

namespace json = quenvor_base::json;

const json::RecordSpec<PvArray>& json_spec(json::Tag<PvArray>) {
  static const auto spec = json::record<PvArray>(
      "PvArray", {json::field<&PvArray::name>("name"), json::field<&PvArray::declination_deg>("declination_deg"),
                  json::field<&PvArray::azimuth_deg>("azimuth_deg"), json::field<&PvArray::kwp>("kwp")});
  return spec;
}

}  // namespace quenvor_types::config::solar
