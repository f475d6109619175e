/*
 * Encodes bytes as base64 text and decodes it back, in the standard alphabet with padding and in
 * the URL alphabet without. Both encoders go through encode_with and both decoders through
 * decode_symbols, which looks symbols up in a 256-entry table built at compile time from the
 * encoder's own alphabet string. decode strips the padding first, so decode_symbols treats '=' as
 * an ordinary bad character. Wrong lengths, foreign characters and non-zero leftover bits are
 * errors, so a byte string has one accepted text per alphabet.
 */
#include "quenvor_base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace quenvor_base::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four 6-bit symbols: "Man" (0x4D616E) gives 19, 22, 5,
// 46, or "TWFu". One or two bytes left over give two or three symbols, filled up to four with '='
// only when `pad` is set.
std::string encode_with(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // The cast keeps bytes of 0x80 and above from being sign-extended over the higher bits.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  // 0 is a real symbol value, so -1 marks the bytes outside the alphabet.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

// Decodes unpadded symbols; offsets in errors count from the start of the text. Four symbols at a
// time into a buffer sized once: stored fields are decoded on every read of a list page.
Result<std::string> decode_symbols(std::string_view text, const Table& table) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return fail("invalid base64 length");
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Called only when the group starting at `from` holds a bad symbol; that symbol is what ends the
  // scan inside the text.
  const auto invalid_at = [&](std::size_t from) {
    std::size_t i = from;
    while (table[in[i]] >= 0) ++i;
    return fail(fmt::format("invalid base64 character at offset {}", i));
  };
  std::string out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t full = text.size() - rest;
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // -1 has its sign bit set, so the OR is negative when any of the four is bad.
    if ((a | b | c | d) < 0) return invalid_at(i);
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  if (rest == 0) return out;
  // Two symbols hold 12 bits, 8 of them data: "TQ" is 19 and 16, and 19 << 2 | 16 >> 4 is 77, 'M'.
  // With two symbols c is 0, so it passes the check below.
  const int a = table[in[full]], b = table[in[full + 1]], c = rest == 3 ? table[in[full + 2]] : 0;
  if ((a | b | c) < 0) return invalid_at(full);
  // The bits left over after the last full byte must be zero, or two texts would decode alike.
  if ((rest == 2 ? (b & 0x0F) : (c & 0x03)) != 0) return fail("invalid base64 trailing bits");
  *o++ = static_cast<unsigned char>((a << 2) | (b >> 4));
  if (rest == 3) *o = static_cast<unsigned char>(((b & 0x0F) << 4) | (c >> 2));
  return out;
}

}  // namespace

std::string encode(std::string_view data) { return encode_with(data, kStandard, true); }

std::string encode(std::span<const std::uint8_t> data) {
  return encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string encode_url(std::string_view data) { return encode_with(data, kUrl, false); }

std::string encode_url(std::span<const std::uint8_t> data) {
  return encode_url(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // A third '=' (or one inside the text) shows up here as an invalid character.
  return decode_symbols(body, kStandardTable);
}

// '=' is not in this table, so padded text is refused: "TWE=" reports offset 3.
Result<std::string> decode_url(std::string_view text) { return decode_symbols(text, kUrlTable); }

}  // namespace quenvor_base::base64
