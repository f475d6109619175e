/*
 * Checks and trims text held as UTF-8 or plain bytes. A strict decoder of single sequences
 * underlies validation, sequence lengths and Unicode trimming, while the ASCII trims share one
 * byte-wise helper. The trims return views into the caller's text, so that text must outlive the
 * result.
 */
#include "quenvor_base/text.hpp"

#include <cstdint>
#include <cstring>

namespace quenvor_base::text {
namespace {

// The length of the well-formed UTF-8 sequence at `s[i]` with its code point in `cp`, or 0.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points past
  // 0x10FFFF, so neither is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 AF yields 0x2F, below the minimum 0x800, and ED
  // A0 80 yields 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

template <class Pred>
std::string_view trim_bytes(std::string_view s, Pred is_space) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: most stored text is ASCII.
    std::uint64_t word;
    // ASCII bytes have a clear top bit, so one mask tests all eight whatever the byte order. The
    // memcpy permits a read at an unaligned address.
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Gives 0 for a malformed or cut-off sequence. The index must be below the size, because the lead
// byte is read before any bounds check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  char32_t cp;
  return decode(s, i, cp);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Back to the lead byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t n = decode(s, start, cp);
    // The sequence must reach exactly to the end. For a space followed by a stray 0x80, the walk
    // back lands on the space, but its length 1 differs from 2, so trimming stops.
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view s) {
  return trim_bytes(s, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string_view trim_space_tab(std::string_view s) {
  return trim_bytes(s, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trim_space_tab_cr_lf(std::string_view s) {
  return trim_bytes(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up are left alone, so UTF-8 sequences survive intact, and the result does not
  // depend on the locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quenvor_base::text
