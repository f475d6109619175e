// Number and date texts of the decision pipeline's reasons and the simulator's reports.
//
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace quenvor_types::pipeline {

// Returns the shortest decimal digits that read back to the same 32-bit value, never in
// exponent notation and without a decimal point for whole values ("2", "1.2", "0.000001",
// "-0"); "NaN", "inf" and "-inf" for the non-finite values.
std::string display_f32(float value);

// Returns `value` in fixed notation with `decimals` fraction digits, rounded to nearest from the
// exact value with ties to even ("0.12" for 0.125 and two decimals); "NaN", "inf", "-inf" for
// the non-finite values.
std::string fixed(double value, int decimals);

// Returns the date as "YYYY-MM-DD" (four-digit year).
std::string date_text(std::chrono::year_month_day date);

}  // namespace quenvor_types::pipeline
