/*
 * Checks thermal settings, describes their JSON form and computes the COP of a piecewise source.
 * The validate methods append to a list owned by the caller and carry on after a finding, so one
 * pass can report several problems. piecewise_cop runs that same validation first and relies on
 * the ordering and coverage it establishes before it interpolates. The json_spec tables describe
 * keys and shape, while the numeric rules live in validate.
 */
#include "quenvor_types/thermal.hpp"

#include <algorithm>
#include <cmath>

namespace quenvor_types::thermal {

namespace json = quenvor_base::json;

namespace {

// Appends without clearing, so findings keep the order in which the checks ran. That order matters
// to piecewise_cop, which returns the first one.
void add(ThermalFindings& errors, std::string_view code, std::string_view message) {
  errors.emplace_back(code, message);
}

// Comparisons below are written so that a NaN never reports: require_finite already did.

}  // namespace

// Reports through the list and returns nothing, so callers go on to their range checks even after
// a bad value. A label "min" with negative infinity yields "min must be finite, got -inf".
void require_finite(std::string_view label, ThermalFindings& errors, float value) {
  if (std::isfinite(value)) return;
  // NaN has to be tested first: NaN > 0 is false, so it would otherwise be labelled "-inf".
  const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  std::string message(label);
  message += " must be finite, got ";
  message += text;
  add(errors, "non_finite_value", message);
}

void ClosedRange::validate(ThermalFindings& errors) const {
  require_finite("min", errors, min);
  require_finite("max", errors, max);
  // Equal bounds are rejected too, so 5 to 5 is invalid. An infinite min with max 3 gives two
  // findings, one for the infinity and one for the order.
  if (min >= max) add(errors, "invalid_range", "closed range min must be smaller than max");
}

// Checks the three rates first, then the shape of the two limit lists, then the limits pair by
// pair. Nothing returns early, so a bad rate does not hide a bad limit.
void ComfortBand::validate(ThermalFindings& errors) const {
  require_finite("heating_rate_c_per_hour", errors, heating_rate_c_per_hour);
  require_finite("cooling_coefficient_per_hour_c", errors, cooling_coefficient_per_hour_c);
  require_finite("thermal_inertia_hours", errors, thermal_inertia_hours);
  if (heating_rate_c_per_hour <= 0.0f) add(errors, "invalid_heating_rate", "heating_rate_c_per_hour must be > 0");
  // Zero is accepted here, unlike the heating rate and the inertia, which must be above zero.
  if (cooling_coefficient_per_hour_c < 0.0f) {
    add(errors, "invalid_cooling_coefficient", "cooling_coefficient_per_hour_c must be >= 0");
  }
  if (thermal_inertia_hours <= 0.0f) add(errors, "invalid_thermal_inertia", "thermal_inertia_hours must be > 0");
  if (minimum_celsius.size() != maximum_celsius.size()) {
    add(errors, "invalid_comfort_band_limits", "minimum_celsius and maximum_celsius must be same length");
  }
  // Testing one list is enough: if just the other one is empty, the length check above has already
  // reported it.
  if (minimum_celsius.empty()) {
    add(errors, "invalid_comfort_band_limits", "comfort bounds must contain at least one value");
  }
  // Lists of unequal length are still compared over their common part, without reading past the
  // shorter one. With 3 minimums and 2 maximums, pairs 0 and 1 are checked and the third minimum
  // is not looked at.
  const std::size_t n = std::min(minimum_celsius.size(), maximum_celsius.size());
  for (std::size_t i = 0; i < n; ++i) {
    require_finite("minimum_celsius", errors, minimum_celsius[i]);
    require_finite("maximum_celsius", errors, maximum_celsius[i]);
    // Adds one finding for each bad pair; the message carries no index.
    if (minimum_celsius[i] >= maximum_celsius[i]) {
      add(errors, "invalid_comfort_band_limits", "minimum_celsius must be lower than maximum_celsius");
    }
  }
}

// The make_ functions set the kind and the members that belong to it, leaving the rest at their
// defaults. They do not validate, so that remains a separate step.
ThermalSource ThermalSource::make_constant(float efficiency) {
  ThermalSource s;
  s.kind = ThermalSourceKind::Constant;
  s.efficiency = efficiency;
  return s;
}

// The points are taken by value and moved in, so a caller can hand over its vector without a copy.
// They are not sorted here; validate reports a wrong order.
ThermalSource ThermalSource::make_piecewise_cop(std::vector<CopPoint> points, ClosedRange valid_outdoor_celsius) {
  ThermalSource s;
  s.kind = ThermalSourceKind::PiecewiseCop;
  s.points = std::move(points);
  s.valid_outdoor_celsius = valid_outdoor_celsius;
  return s;
}

ThermalSource ThermalSource::make_carnot(float efficiency_factor, SupplyTemperature supply) {
  ThermalSource s;
  s.kind = ThermalSourceKind::Carnot;
  s.efficiency_factor = efficiency_factor;
  s.supply = supply;
  return s;
}

// Checks the members that belong to the current kind and ignores the others, so leftover values
// from another kind cause no finding.
void ThermalSource::validate(ThermalFindings& errors) const {
  switch (kind) {
    case ThermalSourceKind::Constant:
      require_finite("efficiency", errors, efficiency);
      if (efficiency <= 0.0f) add(errors, "invalid_thermal_efficiency", "constant efficiency must be > 0");
      return;
    case ThermalSourceKind::Carnot:
      require_finite("efficiency_factor", errors, efficiency_factor);
      require_finite("supply.minimum_celsius", errors, supply.minimum_celsius);
      require_finite("supply.maximum_celsius", errors, supply.maximum_celsius);
      if (efficiency_factor <= 0.0f) add(errors, "invalid_carnot_efficiency", "carnot efficiency_factor must be > 0");
      if (supply.minimum_celsius >= supply.maximum_celsius) {
        add(errors, "invalid_supply_range", "supply minimum_celsius must be less than maximum_celsius");
      }
      return;
    case ThermalSourceKind::PiecewiseCop: {
      valid_outdoor_celsius.validate(errors);
      if (points.size() < 2) add(errors, "invalid_piecewise_cop_points", "piecewise COP needs at least 2 points");
      // front() and back() below need at least one point. A single point is reported above but
      // still goes through the remaining checks.
      if (points.empty()) return;
      for (std::size_t i = 0; i < points.size(); ++i) {
        const CopPoint& p = points[i];
        require_finite("point.outdoor_celsius", errors, p.outdoor_celsius);
        require_finite("point.cop", errors, p.cop);
        if (p.cop <= 0.0f) add(errors, "invalid_piecewise_cop_value", "piecewise COP values must be > 0");
        // Equal temperatures are rejected along with decreasing ones, which keeps the divisor in
        // piecewise_cop above zero.
        if (i > 0 && points[i - 1].outdoor_celsius >= p.outdoor_celsius) {
          add(errors, "invalid_piecewise_cop_points",
              "piecewise COP points must be strictly increasing in outdoor temperature");
        }
      }
      // The points may reach beyond the valid range but must not fall short of it. Points from -10
      // to 10 with a valid range of -15 to 5 are reported, because -10 > -15.
      if (points.front().outdoor_celsius > valid_outdoor_celsius.min ||
          valid_outdoor_celsius.max > points.back().outdoor_celsius) {
        add(errors, "invalid_piecewise_cop_range", "piecewise COP points must cover valid_outdoor_celsius bounds");
      }
      return;
    }
  }
}

// Returns the interpolated COP or a single error, testing the temperature, then the kind, then the
// whole source. Validation runs on each call, so the cost grows with the number of points even
// when the first segment matches.
std::expected<float, ThermalValidationError> piecewise_cop(const ThermalSource& source, float outdoor_celsius) {
  const float x = outdoor_celsius;
  // NaN makes the range comparison below false and would slip past it, ending in a misleading
  // out-of-range error.
  if (!std::isfinite(x)) {
    return std::unexpected(ThermalValidationError("non_finite_value", "outdoor_celsius must be finite"));
  }
  if (source.kind != ThermalSourceKind::PiecewiseCop) {
    return std::unexpected(
        ThermalValidationError("not_piecewise_cop", "piecewise_cop requires a piecewise_cop thermal source"));
  }
  ThermalFindings findings;
  source.validate(findings);
  // The caller gets the first finding; the others are dropped.
  if (!findings.empty()) return std::unexpected(std::move(findings.front()));

  const auto out_of_range = [] {
    return std::unexpected(
        ThermalValidationError("piecewise_cop_out_of_range", "outdoor temperature outside piecewise COP range"));
  };
  // The limit is the declared valid range, not the span of the points, so a temperature the points
  // cover can still be refused.
  if (x < source.valid_outdoor_celsius.min || x > source.valid_outdoor_celsius.max) return out_of_range();
  const auto& pts = source.points;
  // After the checks above this can hold just when x equals the first point, and it returns that
  // COP without arithmetic.
  if (x <= pts.front().outdoor_celsius) return pts.front().cop;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const CopPoint& l = pts[i];
    const CopPoint& r = pts[i + 1];
    if (l.outdoor_celsius <= x && x <= r.outdoor_celsius) {
      // With points (0, 3.0) and (10, 4.0), x = 2.5 gives t = 0.25 and a COP of 3.25. An x on an
      // inner point is handled by the segment to its left, with t = 1.
      const float t = (x - l.outdoor_celsius) / (r.outdoor_celsius - l.outdoor_celsius);
      return (r.cop - l.cop) * t + l.cop;
    }
  }
  // Validated points cover the valid range, so a segment matches before the loop ends; this return
  // closes the remaining path.
  return out_of_range();
}

const json::RecordSpec<ClosedRange>& json_spec(json::Tag<ClosedRange>) {
  static const auto spec = json::record<ClosedRange>("ClosedRange", {
                                                                        json::field<&ClosedRange::min>("min"),
                                                                        json::field<&ClosedRange::max>("max"),
                                                                    });
  return spec;
}

const json::RecordSpec<CopPoint>& json_spec(json::Tag<CopPoint>) {
  static const auto spec =
      json::record<CopPoint>("CopPoint", {
                                             json::field<&CopPoint::outdoor_celsius>("outdoor_celsius"),
                                             json::field<&CopPoint::cop>("cop"),
                                         });
  return spec;
}

const json::RecordSpec<SupplyTemperature>& json_spec(json::Tag<SupplyTemperature>) {
  static const auto spec = json::record<SupplyTemperature>(
      "SupplyTemperature", {
                               json::field<&SupplyTemperature::minimum_celsius>("minimum_celsius"),
                               json::field<&SupplyTemperature::maximum_celsius>("maximum_celsius"),
                           });
  return spec;
}

const json::RecordSpec<ComfortBand>& json_spec(json::Tag<ComfortBand>) {
  static const auto spec = json::record<ComfortBand>(
      "ComfortBand", {
                         json::field<&ComfortBand::heating_rate_c_per_hour>("heating_rate_c_per_hour"),
                         json::field<&ComfortBand::cooling_coefficient_per_hour_c>("cooling_coefficient_per_hour_c"),
                         json::field<&ComfortBand::thermal_inertia_hours>("thermal_inertia_hours"),
                         json::field<&ComfortBand::minimum_celsius>("minimum_celsius"),
                         json::field<&ComfortBand::maximum_celsius>("maximum_celsius"),
                     });
  return spec;
}

// The "kind" key selects the variant, and just the members listed for it are part of its JSON.
// "constant" uses efficiency and "carnot" uses efficiency_factor, two separate members that must
// not be swapped.
const json::TaggedSpec<ThermalSource>& json_spec(json::Tag<ThermalSource>) {
  static const auto spec = json::tagged<&ThermalSource::kind>(
      "ThermalSource", "kind",
      {
          json::struct_variant<ThermalSource>("constant", "ThermalSource", "Constant",
                                              {
                                                  json::field<&ThermalSource::efficiency>("efficiency"),
                                              }),
          json::struct_variant<ThermalSource>(
              "piecewise_cop", "ThermalSource", "PiecewiseCop",
              {
                  json::field<&ThermalSource::points>("points"),
                  json::field<&ThermalSource::valid_outdoor_celsius>("valid_outdoor_celsius"),
              }),
          json::struct_variant<ThermalSource>("carnot", "ThermalSource", "Carnot",
                                              {
                                                  json::field<&ThermalSource::efficiency_factor>("efficiency_factor"),
                                                  json::field<&ThermalSource::supply>("supply"),
                                              }),
      });
  return spec;
}

}  // namespace quenvor_types::thermal
