/*
 * Turns floating-point values into the shortest decimal digits that read back as the same value.
 * shortest_digits reduces std::to_chars output to a digit string and a power of ten; layout and
 * debug_float then place the decimal point, each with its own limits for going over to scientific
 * notation. A float stays a float until its digits are made, because widening it first would bring
 * in extra digits. The canonical forms differ from the JSON ones only in the '+' before a
 * non-negative exponent.
 */
#include "quenvor_base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quenvor_base::float_text {
namespace {

// Digits without sign, leading or trailing zeros; value = digits * 10^exponent.
struct Digits {
  char d[32];
  int len = 0;
  int exponent = 0;
  bool negative = false;
  bool zero = false;
};

// Reads text such as "1.25e+02": the digits become 125 and the exponent 2 - (3 - 1) = 0. The value
// must be finite, since the parse relies on finding an 'e'; debug_float sorts out NaN and
// infinities beforehand.
template <class F>
Digits shortest_digits(F value) {
  Digits out;
  out.negative = std::signbit(value);
  if (value == 0) {
    out.zero = true;
    out.d[0] = '0';
    out.len = 1;
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') ++p;
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.len++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  while (out.len > 1 && out.d[out.len - 1] == '0') --out.len;
  out.exponent = exp10 - (out.len - 1);
  return out;
}

// Decimal notation while the decimal point position `kk` lies within (lower, upper],
// scientific otherwise.
void layout(std::string& out, const Digits& d, int upper, int lower, bool signed_exponent = false) {
  if (d.negative) out.push_back('-');
  if (d.zero) {
    out += "0.0";
    return;
  }
  const int length = d.len;
  const int k = d.exponent;
  // The number of digits before the decimal point, zero or negative for values below 1: 12.5 is
  // 125 with k -1, so kk is 2.
  const int kk = length + k;
  const std::string_view digits(d.d, static_cast<std::size_t>(d.len));
  // Whole numbers get their zeros back: 12 with k 2 prints as 1200.0.
  if (0 <= k && kk <= upper) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= upper) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (lower < kk && kk <= 0) {
    // 0.0015 is 15 with k -4, so kk is -2 and two zeros go before the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point here, so the exponent is kk - 1.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    if (signed_exponent && kk - 1 >= 0) out.push_back('+');
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, r.ptr);
  }
}

template <class F>
Decimal to_decimal(F value) {
  const Digits d = shortest_digits(value);
  return Decimal{std::string(d.d, static_cast<std::size_t>(d.len)), d.exponent, d.negative};
}

}  // namespace

Decimal shortest(float value) { return to_decimal(value); }
Decimal shortest(double value) { return to_decimal(value); }

// 1e12 prints in full and 1e13 as 1e13; 1e-6 is 0.000001 and 1e-7 stays 1e-7.
void append_json_f32(std::string& out, float value) { layout(out, shortest_digits(value), 13, -6); }
// 1e15 prints in full and 1e16 as 1e16; 1e-5 is 0.00001 and 1e-6 stays 1e-6.
void append_json_f64(std::string& out, double value) { layout(out, shortest_digits(value), 16, -5); }

void append_canonical_f32(std::string& out, float value) { layout(out, shortest_digits(value), 13, -6, true); }

void append_canonical_f64(std::string& out, double value) { layout(out, shortest_digits(value), 16, -5, true); }

std::string canonical_f32(float value) {
  std::string s;
  append_canonical_f32(s, value);
  return s;
}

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

namespace {
template <class F>
std::string debug_float(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const auto d = shortest(x);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int point = n + d.exponent;  // digits before the decimal point
  const F a = std::fabs(x);
  // The notation is chosen by the value itself: 0.0001 is written out, while 0.00001 becomes 1e-5
  // and 1e16 stays 1e16. Zero is excluded from the lower test, so it prints as 0.0.
  if ((a != F(0) && a < F(1e-4)) || a >= F(1e16)) {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  }
  return out;
}
}  // namespace

std::string debug_f32(float x) { return debug_float(x); }
std::string debug_f64(double x) { return debug_float(x); }

}  // namespace quenvor_base::float_text
