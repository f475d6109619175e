// Thermal description of a heated space and of its heat source, the validators that collect
// findings with stable codes, and the evaluation of a piecewise COP curve.
//
// All records are plain values (copies are deep) with no internal synchronisation: distinct
// objects may be used from distinct threads, one object may be read from many threads.
// Every number is a 32-bit float; temperatures are in degrees Celsius.
//
// JSON form (also the profile's canonical form): objects with the field names as keys in
// declaration order; a ThermalSource is one object whose key "kind" ("constant",
// "piecewise_cop", "carnot") comes first, beside the variant's fields.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/json.hpp"

namespace quenvor_types::thermal {

// One finding of a thermal validator: a stable machine-readable code (lower-case words
// joined by underscores) and a human-readable message. Both texts are owned.
struct ThermalValidationError {
  std::string code;
  std::string message;

  ThermalValidationError() = default;
  // Returns a finding holding copies of `code` and `message`.
  ThermalValidationError(std::string_view code_text, std::string_view message_text)
      : code(code_text), message(message_text) {}

  bool operator==(const ThermalValidationError&) const = default;
};

// The list the validators append to; owned by the caller, empty means valid.
using ThermalFindings = std::vector<ThermalValidationError>;

// Appends "non_finite_value" with "{label} must be finite, got {NaN|inf|-inf}" to `errors`
// when `value` is NaN or infinite; otherwise does nothing.
void require_finite(std::string_view label, ThermalFindings& errors, float value);

// A closed interval; `max` must be greater than `min`.
struct ClosedRange {
  float min = 0.0f;
  float max = 0.0f;

  // Appends the findings for "min", "max" and their order ("invalid_range") to `errors`.
  void validate(ThermalFindings& errors) const;

  bool operator==(const ClosedRange&) const = default;
};

// One point of a COP curve: coefficient of performance at an outdoor temperature.
struct CopPoint {
  float outdoor_celsius = 0.0f;
  float cop = 0.0f;

  bool operator==(const CopPoint&) const = default;
};

// Supply temperature band of a Carnot source.
struct SupplyTemperature {
  float minimum_celsius = 0.0f;
  float maximum_celsius = 0.0f;

  bool operator==(const SupplyTemperature&) const = default;
};

// Comfort limits and simple dynamics of a heated space. The limit lists hold one value for
// every slot or one value per horizon slot.
struct ComfortBand {
  float heating_rate_c_per_hour = 0.0f;         // °C per hour of heating, > 0
  float cooling_coefficient_per_hour_c = 0.0f;  // per hour and °C, >= 0
  float thermal_inertia_hours = 0.0f;           // hours, > 0
  std::vector<float> minimum_celsius;
  std::vector<float> maximum_celsius;

  // Runs every check and appends each failure to `errors`, in a fixed order.
  void validate(ThermalFindings& errors) const;

  bool operator==(const ComfortBand&) const = default;
};

// Variant of a ThermalSource, in declaration order.
enum class ThermalSourceKind { Constant, PiecewiseCop, Carnot };

// How much heat one unit of electrical energy yields. `kind` selects the variant; each
// variant uses only its own members (the others keep their defaults):
//   Constant:     efficiency
//   PiecewiseCop: points (strictly increasing outdoor_celsius), valid_outdoor_celsius
//   Carnot:       efficiency_factor, supply
struct ThermalSource {
  ThermalSourceKind kind = ThermalSourceKind::Constant;
  float efficiency = 0.0f;
  std::vector<CopPoint> points;
  ClosedRange valid_outdoor_celsius;
  float efficiency_factor = 0.0f;
  SupplyTemperature supply;

  static ThermalSource make_constant(float efficiency);
  static ThermalSource make_piecewise_cop(std::vector<CopPoint> points, ClosedRange valid_outdoor_celsius);
  static ThermalSource make_carnot(float efficiency_factor, SupplyTemperature supply);

  // Appends the findings of the active variant to `errors`, in a fixed order.
  void validate(ThermalFindings& errors) const;

  bool operator==(const ThermalSource&) const = default;
};

// Returns the COP of a piecewise source at `outdoor_celsius` (linear between points, no
// clamping or extrapolation). On failure returns one finding: "non_finite_value" for a
// non-finite temperature, "not_piecewise_cop" for another variant, the source's first
// validation finding, or "piecewise_cop_out_of_range".
[[nodiscard]] std::expected<float, ThermalValidationError> piecewise_cop(const ThermalSource& source,
                                                                         float outdoor_celsius);

// JSON declarations.
const quenvor_base::json::RecordSpec<ClosedRange>& json_spec(quenvor_base::json::Tag<ClosedRange>);
const quenvor_base::json::RecordSpec<CopPoint>& json_spec(quenvor_base::json::Tag<CopPoint>);
const quenvor_base::json::RecordSpec<SupplyTemperature>& json_spec(quenvor_base::json::Tag<SupplyTemperature>);
const quenvor_base::json::RecordSpec<ComfortBand>& json_spec(quenvor_base::json::Tag<ComfortBand>);
const quenvor_base::json::TaggedSpec<ThermalSource>& json_spec(quenvor_base::json::Tag<ThermalSource>);

}  // namespace quenvor_types::thermal
