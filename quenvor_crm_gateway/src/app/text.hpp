// Text checks the frame shares (private to the gateway's sources).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace quenvor_crm_gateway::app::detail {

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not a valid sequence.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

enum class IntProblem { kEmpty, kInvalidDigit, kTooLarge, kTooSmall };

// Reads a signed 64-bit decimal: an optional '+' or '-', then only digits.
inline std::expected<std::int64_t, IntProblem> parse_i64(std::string_view s) {
  if (s.empty()) return std::unexpected(IntProblem::kEmpty);
  const bool negative = s.front() == '-';
  std::string_view digits = (s.front() == '+' || s.front() == '-') ? s.substr(1) : s;
  if (digits.empty()) return std::unexpected(IntProblem::kInvalidDigit);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(IntProblem::kInvalidDigit);
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (!negative) {
      if (v > (kMax - d) / 10) return std::unexpected(IntProblem::kTooLarge);
      v = v * 10 + d;
    } else {
      if (v < (kMin + d) / 10) return std::unexpected(IntProblem::kTooSmall);
      v = v * 10 - d;
    }
  }
  return v;
}

}  // namespace quenvor_crm_gateway::app::detail
