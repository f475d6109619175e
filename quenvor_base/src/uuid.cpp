/*
 * Makes, reads and prints UUIDs in the 36-character hyphenated form. Both generators start from 16
 * random bytes and then overwrite the bits that carry meaning: version and variant, and in version
 * 7 also the leading time stamp. Parsing takes either letter case, while output is lower case.
 */
#include "quenvor_base/uuid.hpp"

#include "quenvor_base/random.hpp"

#include <chrono>

namespace quenvor_base::uuid {
namespace {

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void set_version_and_variant(Bytes& b, std::uint8_t version) {
  // The version replaces the high half of byte 6, and binary 10 the top two bits of byte 8, so
  // version 7 prints a 7 there and the later digit is 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
}

}  // namespace

std::string new_v4() {
  Bytes b;
  random::fill(b);
  set_version_and_variant(b, 4);
  return format(b);
}

std::string new_v7() {
  const auto now = std::chrono::system_clock::now();
  return new_v7_at(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

std::string new_v7_at(std::int64_t unix_millis) {
  Bytes b;
  random::fill(b);
  const auto ms = static_cast<std::uint64_t>(unix_millis);
  // Stores the low 48 bits with the highest byte first, so ids from later milliseconds sort after
  // earlier ones. Within one millisecond the order is random.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  set_version_and_variant(b, 7);
  return format(b);
}

std::optional<Bytes> parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    // Reading i + 1 stays in bounds: each group between hyphens has an even number of digits, so a
    // pair neither straddles a hyphen nor runs past the end.
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return out;
}

std::string format(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// Stricter than parse, which also takes upper case. The version and variant digits are not
// checked.
bool is_canonical_lowercase(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_hyphen_position(i)) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quenvor_base::uuid
