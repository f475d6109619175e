/*
 * Checks a day's battery readings against the range 0 to 1 and either clamps the strays in place
 * and returns them in time order, or rejects the day with its earliest offending reading in the
 * message. One pass gathers the evidence, and the snapshots change only once the day is accepted.
 */
#include <algorithm>
#include <cmath>
#include <optional>

#include "quenvor_base/float_text.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::db {

namespace {

std::string reading_text(const HistoricalSnapshot& s) {
  namespace t = quenvor_base::time;
  return "battery_soc is " + quenvor_base::float_text::debug_f32(s.battery_soc) + " at " +
         t::format_rfc3339(t::from_unix_seconds(s.timestamp), t::Offset::Z);
}

}  // namespace

Result<std::vector<SocStray>> clamp_soc_fraction(std::vector<HistoricalSnapshot>& day) {
  std::vector<SocStray> strays;
  std::optional<HistoricalSnapshot> first_far, first_unfinite;
  std::size_t far = 0, far_above = 0;
  // Stays true while the readings lie within -1 to 101, and leads to the percent hint only if
  // far_above is also large enough: 24 readings in a day of 96.
  bool percent = true;
  for (const auto& s : day) {
    const float v = s.battery_soc;
    if (!std::isfinite(v) && (!first_unfinite || s.timestamp < first_unfinite->timestamp)) first_unfinite = s;
    // Written so that a NaN fails the test.
    if (!(v >= -1.0f && v <= 101.0f)) percent = false;
    if (v >= 0.0f && v <= 1.0f) continue;
    strays.push_back({s.timestamp, v});
    // A reading within the margin is reported as a stray but not counted as far, so no number of
    // them can fail the day.
    if (v >= -kSocStrayMargin && v <= 1.0f + kSocStrayMargin) continue;
    ++far;
    if (v > 1.0f) ++far_above;
    if (!first_far || s.timestamp < first_far->timestamp) first_far = s;
  }
  std::ranges::stable_sort(strays, {}, &SocStray::timestamp);
  // This must come before the clamp, which would leave a NaN as it is and turn an infinity into 0
  // or 1.
  if (first_unfinite) {
    return fail(reading_text(*first_unfinite) +
                ", which is not a finite number: expected a fraction of full charge, 0 to 1");
  }
  if (far <= kSocGlitches) {
    for (auto& s : day) s.battery_soc = std::clamp(s.battery_soc, 0.0f, 1.0f);
    return strays;
  }
  std::string msg = reading_text(*first_far) + " (" + std::to_string(far) + " of " + std::to_string(day.size()) +
                    " rows more than " + quenvor_base::float_text::debug_f32(kSocStrayMargin) +
                    " outside 0 to 1): expected a fraction of full charge, 0 to 1";
  // A few glitches of 30.0 are no unit; a quarter of the day above 1 is, as a fraction never does.
  if (percent && far_above * 4 >= day.size()) msg += "; the day looks recorded in percent";
  return fail(std::move(msg));
}

}  // namespace quenvor_sim::db
