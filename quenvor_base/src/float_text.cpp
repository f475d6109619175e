#include "quenvor_base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quenvor_base::float_text {
namespace {

template <class F>
Decimal shortest_impl(F value) {
  Decimal d;
  d.negative = std::signbit(value);
  if (value == 0) {
    d.digits = "0";
    return d;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (text.front() == '-') text.remove_prefix(1);
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
  for (char c : mantissa) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // mantissa is d.ddd * 10^exp10 -> digits * 10^(exp10 - (len - 1))
  d.exponent = exp10 - static_cast<int>(d.digits.size() - 1);
  return d;
}

// Decimal notation while the decimal point lies within [lower, upper] positions of the
// digits, scientific otherwise; `kk` is the position of the decimal point.
void layout(std::string& out, const Decimal& d, int upper, int lower) {
  if (d.negative) out.push_back('-');
  if (d.digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  const int kk = length + k;
  if (0 <= k && kk <= upper) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= upper) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (lower < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

}  // namespace

Decimal shortest(float value) { return shortest_impl(value); }
Decimal shortest(double value) { return shortest_impl(value); }

void append_json_f32(std::string& out, float value) { layout(out, shortest(value), 13, -6); }
void append_json_f64(std::string& out, double value) { layout(out, shortest(value), 16, -5); }

std::string json_f32(float value) {
  std::string s;
  append_json_f32(s, value);
  return s;
}
std::string json_f64(double value) {
  std::string s;
  append_json_f64(s, value);
  return s;
}

}  // namespace quenvor_base::float_text
