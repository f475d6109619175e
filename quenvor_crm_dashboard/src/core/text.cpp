/*
 * Converts the text the dashboard reads and writes: signed integers, damaged UTF-8, percent
 * escapes and form bodies. The three encoders share one loop, encode_with, and differ only in the
 * predicate that picks which bytes to escape. The two decoders treat malformed UTF-8 differently:
 * route_percent_decode falls back to its undecoded input, while parse_form repairs each name and
 * value through utf8_lossy. No state is kept between calls.
 */
#include "quenvor_crm_dashboard/text.hpp"

#include <limits>

#include "quenvor_base/text.hpp"

namespace quenvor_crm_dashboard::text {
namespace {

// Returns -1 for a byte that is no hex digit, so the decoders test for >= 0 on both digits before
// combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_pct(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool in_query_set(unsigned char c) {
  // Every byte of a multi-byte UTF-8 character is at or above 0x80 and gets its own escape, so é
  // becomes %C3%A9. A '%' is not in the set, so an escape already present in the input passes
  // through unchanged.
  return c < 0x20 || c == 0x7F || c >= 0x80 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

std::string encode_with(std::string_view s, bool (*in_set)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) append_pct(out, c);
    else out += ch;
  }
  return out;
}

}  // namespace

quenvor_base::Result<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return quenvor_base::fail("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return quenvor_base::fail("invalid digit found in string");
  }
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return quenvor_base::fail("invalid digit found in string");
    int d = c - '0';
    if (negative) {
      // Negative numbers accumulate below zero because the minimum has no positive counterpart.
      // Division truncates toward zero, which makes the bound exact: with v at
      // -922337203685477580, a last digit of 8 is accepted and gives the minimum, while 9 is
      // refused before the multiplication can overflow.
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10)
        return quenvor_base::fail("number too small to fit in target type");
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10)
        return quenvor_base::fail("number too large to fit in target type");
      v = v * 10 + d;
    }
  }
  return v;
}

std::string_view trim(std::string_view s) { return quenvor_base::text::trim_unicode_space(s); }

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = quenvor_base::text::utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal ill-formed prefix: the lead byte and the continuation bytes after it.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string route_percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // One bad escape such as %FF undoes the whole decoding, so valid escapes elsewhere in the
  // segment also stay as written.
  if (!quenvor_base::text::is_valid_utf8(out)) return std::string(s);
  return out;
}

std::string percent_encode_query(std::string_view s) { return encode_with(s, in_query_set); }

std::string percent_encode_path(std::string_view s) {
  return encode_with(
      s, [](unsigned char c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; });
}

std::string percent_encode_strict(std::string_view s) {
  return encode_with(s, [](unsigned char c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return !alnum;
  });
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  auto decode = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Decoded bytes are not scanned again, so %2B yields a real plus sign and not a space.
      if (s[i] == '+') out += ' ';
      else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
        out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
        i += 2;
      } else out += s[i];
    }
    return utf8_lossy(out);
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The bound includes body.size() because a trailing '&' leaves start there, which substr accepts
  // as an empty piece. Empty pieces are dropped: "a=1&&b" gives (a, 1) and (b, empty).
  while (start <= body.size()) {
    auto amp = body.find('&', start);
    std::string_view piece = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode(piece), std::string());
      else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace quenvor_crm_dashboard::text
