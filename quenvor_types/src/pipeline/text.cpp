/*
 * Turns numbers and dates into text. Both number formatters let non_finite deal with NaN and
 * infinities first; after that display_f32 places the decimal point itself, while fixed leaves
 * rounding to snprintf.
 */
#include "quenvor_types/pipeline/text.hpp"

#include <cmath>
#include <cstdio>

#include "quenvor_base/float_text.hpp"

namespace quenvor_types::pipeline {

namespace {
bool non_finite(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}
}  // namespace

std::string display_f32(float value) {
  std::string out;
  if (non_finite(value, out)) return out;
  const auto d = quenvor_base::float_text::shortest(value);
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  // The value is digits times ten to the exponent: "12" with 2 gives 1200, "125" with -2 gives
  // 1.25, and "5" with -2 gives 0.05. Zero gets no padding.
  if (d.exponent >= 0) {
    out += d.digits;
    if (d.digits != "0") out.append(static_cast<std::size_t>(d.exponent), '0');
  } else if (len + d.exponent > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(len + d.exponent));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(len + d.exponent));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-(len + d.exponent)), '0');
    out += d.digits;
  }
  return out;
}

std::string fixed(double value, int decimals) {
  std::string out;
  if (non_finite(value, out)) return out;
  // glibc rounds the exact binary value to nearest, ties to even.
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // n is the full length without the terminator, so the second pass needs one more character, cut
  // off again below.
  out.resize(static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string date_text(std::chrono::year_month_day d) {
  char buf[24];
  // Pads with zeros, as in 2024-03-07.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace quenvor_types::pipeline
