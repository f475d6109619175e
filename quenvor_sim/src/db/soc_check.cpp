#include <algorithm>
#include <cmath>

#include "quenvor_base/float_text.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::db {

Result<std::vector<SocStray>> clamp_soc_fraction(std::vector<HistoricalSnapshot>& day) {
  std::vector<SocStray> strays;
  std::size_t far = 0, far_above = 0;
  bool finite = true, percent = true;
  for (const auto& s : day) {
    const float v = s.battery_soc;
    if (!std::isfinite(v)) finite = false;
    // Written so that a NaN fails the test.
    if (!(v >= -1.0f && v <= 101.0f)) percent = false;
    if (v >= 0.0f && v <= 1.0f) continue;
    strays.push_back({s.timestamp, v});
    if (v > 1.0f + kSocStrayReach) ++far_above;
    if (v < -kSocStrayReach || v > 1.0f + kSocStrayReach) ++far;
  }
  std::ranges::stable_sort(strays, {}, &SocStray::timestamp);
  if (finite && far * 2 <= day.size()) {
    for (auto& s : day) s.battery_soc = std::clamp(s.battery_soc, 0.0f, 1.0f);
    return strays;
  }
  const SocStray& first = strays.front();
  namespace t = quenvor_base::time;
  std::string msg = "battery_soc is " + quenvor_base::float_text::debug_f32(first.recorded) + " at " +
                    t::format_rfc3339(t::from_unix_seconds(first.timestamp), t::Offset::Z) + " (" +
                    std::to_string(strays.size()) + " of " + std::to_string(day.size()) +
                    " rows outside 0 to 1): expected a fraction of full charge, 0 to 1";
  if (percent && far_above * 2 > day.size()) msg += "; the day looks recorded in percent";
  return fail(std::move(msg));
}

}  // namespace quenvor_sim::db
