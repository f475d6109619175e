// Shortest round-trip text of binary floats, the one float formatter of the system.
//
// Every writer takes the shortest decimal digits that read back to the same value (ties to
// even, as std::to_chars does) and lays them out in its own format. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace quenvor_base::float_text {

// Shortest digits of a finite value: value = digits * 10^exponent,
// `digits` without leading or trailing zeros ("0" for zero). `negative` carries the sign
// (also of -0.0).
struct Decimal {
  std::string digits;
  int exponent = 0;
  bool negative = false;
};

// Requires a finite value.
Decimal shortest(float value);
Decimal shortest(double value);

// JSON number text: "1.0", "0.25", "1e30", "1.5e-7", "-0.0" (decimal notation within a
// width-dependent window, scientific outside it). Requires a finite value.
std::string json_f32(float value);
std::string json_f64(double value);

// Appends the same text to `out`.
void append_json_f32(std::string& out, float value);
void append_json_f64(std::string& out, double value);

// Canonical installation-profile number text: the digits and decimal window of json_f32,
// with a signed exponent ("1e+13", "1.5e-7", "3.4028235e+38"). Requires a finite value.
std::string canonical_f32(float value);
// The same at 64-bit width (the decimal window of json_f64), for canonical job payloads.
void append_canonical_f64(std::string& out, double value);

// Debug text of a float in messages: shortest digits, decimal with at least one fraction digit
// for 1e-4 <= |x| < 1e16 (and zero), scientific otherwise ("1e-5", "1.5e20"); "NaN", "inf",
// "-inf" for the non-finite values.
std::string debug_f32(float value);
// The same for a 64-bit float.
std::string debug_f64(double value);
void append_canonical_f32(std::string& out, float value);

}  // namespace quenvor_base::float_text
