#include "quenvor_base/float_text.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::db {

Result<void> check_soc_fraction(const std::vector<HistoricalSnapshot>& day) {
  constexpr float lo = -kSocFractionTolerance, hi = 1.0f + kSocFractionTolerance;
  constexpr float percent_hi = 100.0f * hi;
  const HistoricalSnapshot* first = nullptr;
  std::size_t outside = 0;
  bool percent = true;
  for (const auto& s : day) {
    // Written so that a NaN fails both tests.
    if (!(s.battery_soc >= lo && s.battery_soc <= percent_hi)) percent = false;
    if (s.battery_soc >= lo && s.battery_soc <= hi) continue;
    if (!first || s.timestamp < first->timestamp) first = &s;
    ++outside;
  }
  if (!first) return {};
  namespace t = quenvor_base::time;
  std::string msg = "battery_soc is " + quenvor_base::float_text::debug_f32(first->battery_soc) + " at " +
                    t::format_rfc3339(t::from_unix_seconds(first->timestamp), t::Offset::Z) + " (" +
                    std::to_string(outside) + " of " + std::to_string(day.size()) +
                    " rows outside 0 to 1): expected a fraction of full charge, 0 to 1";
  // One stray reading above full is a glitch, not a unit.
  if (percent && outside * 2 > day.size()) msg += "; the day looks recorded in percent";
  return fail(std::move(msg));
}

}  // namespace quenvor_sim::db
