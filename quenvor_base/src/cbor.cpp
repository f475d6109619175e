/*
 * Writes CBOR into a string, using the shortest head for each number and the shortest float form
 * that keeps the value. The append functions work on a plain string; Encoder adds arrays and maps
 * whose length is not known when they open. It keeps a stack of frames: open records where a
 * container starts, and close inserts the head there once its items are counted. Opens and closes
 * must nest, since close acts on the innermost frame.
 */
#include "quenvor_base/cbor.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace quenvor_base::cbor {

namespace {

void append_be(std::string& out, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// The half-precision bits of `f` when it is exactly representable, else -1.
int exact_half(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exp = static_cast<int>((bits >> 23) & 0xff);
  const std::uint32_t mant = bits & 0x7fffffu;
  if (exp == 0xff) return mant == 0 ? static_cast<int>(sign | 0x7c00u) : -1;  // NaN handled by the caller
  if (exp == 0) return mant == 0 ? static_cast<int>(sign) : -1;               // f32 subnormals are below half range
  const int e = exp - 127;
  // Half keeps 10 of the 23 mantissa bits, so the low 13 must be zero. 1.5f has e 0 and mantissa
  // 0x400000, giving 0x3c00 | 0x200 = 0x3e00.
  if (e >= -14 && e <= 15) {
    if (mant & 0x1fffu) return -1;
    return static_cast<int>(sign | (static_cast<std::uint32_t>(e + 15) << 10) | (mant >> 13));
  }
  // Half subnormals count units of 2^-24, so the implicit leading bit is made explicit and shifted
  // down: 2^-15 shifts by 14 and gives 512.
  if (e >= -24 && e < -14) {
    const std::uint32_t full = mant | 0x800000u;
    const int shift = -1 - e;  // 14 .. 23
    if (full & ((1u << shift) - 1)) return -1;
    return static_cast<int>(sign | (full >> shift));
  }
  return -1;
}

}  // namespace

// The low five bits hold `arg` itself up to 23, otherwise a code for the 1, 2, 4 or 8 bytes that
// follow: 23 takes one byte in all, 24 two and 256 three.
void append_head(std::string& out, Major major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (arg < 24) {
    out.push_back(static_cast<char>(m | arg));
  } else if (arg <= 0xff) {
    out.push_back(static_cast<char>(m | 24));
    append_be(out, arg, 1);
  } else if (arg <= 0xffff) {
    out.push_back(static_cast<char>(m | 25));
    append_be(out, arg, 2);
  } else if (arg <= 0xffffffffull) {
    out.push_back(static_cast<char>(m | 26));
    append_be(out, arg, 4);
  } else {
    out.push_back(static_cast<char>(m | 27));
    append_be(out, arg, 8);
  }
}

// A negative n is stored as -1 - n, so -500 becomes 499; this cannot overflow, even for the
// smallest int64.
void append_int(std::string& out, std::int64_t n) {
  if (n >= 0) append_head(out, Major::UInt, static_cast<std::uint64_t>(n));
  else append_head(out, Major::NegInt, static_cast<std::uint64_t>(-1 - n));
}

void append_uint(std::string& out, std::uint64_t n) { append_head(out, Major::UInt, n); }

void append_text(std::string& out, std::string_view s) {
  append_head(out, Major::Text, s.size());
  out.append(s);
}

void append_bool(std::string& out, bool b) { out.push_back(static_cast<char>(b ? 0xf5 : 0xf4)); }

void append_null(std::string& out) { out.push_back(static_cast<char>(0xf6)); }

void append_float(std::string& out, double v) {
  // NaNs of any sign or payload become the same three bytes, f9 7e 00.
  if (std::isnan(v)) {
    out.push_back(static_cast<char>(0xf9));
    append_be(out, 0x7e00, 2);
    return;
  }
  const auto f = static_cast<float>(v);
  // A float is used only when it converts back to the same double: 1.5 then fits a half, 100000.0
  // needs four bytes and 0.1 all eight.
  if (static_cast<double>(f) == v && std::signbit(f) == std::signbit(v)) {
    const int h = exact_half(f);
    if (h >= 0) {
      out.push_back(static_cast<char>(0xf9));
      append_be(out, static_cast<std::uint64_t>(h), 2);
      return;
    }
    out.push_back(static_cast<char>(0xfa));
    append_be(out, std::bit_cast<std::uint32_t>(f), 4);
    return;
  }
  out.push_back(static_cast<char>(0xfb));
  append_be(out, std::bit_cast<std::uint64_t>(v), 8);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k) out.push_back(' ');
    const auto b = static_cast<unsigned char>(bytes[k]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

void Encoder::open(bool map) {
  // Called before the push, while the enclosing container's frame is still on top.
  item();
  frames_.push_back(Frame{out_.size(), 0, map, false});
}

// Marks the innermost open map, passing over arrays opened inside it; with no map open it does
// nothing.
void Encoder::mark_indefinite() {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->map) {
      it->indefinite = true;
      return;
    }
  }
}

void Encoder::close() {
  if (frames_.empty()) return;
  const Frame f = frames_.back();
  frames_.pop_back();
  std::string head;
  // An indefinite map carries no count: it starts with 0xbf and ends with the break byte 0xff.
  if (f.indefinite) {
    head.push_back(static_cast<char>(0xbf));
    out_.push_back(static_cast<char>(0xff));
  } else {
    append_head(head, f.map ? Major::Map : Major::Array, f.map ? f.items / 2 : f.items);
  }
  // Frames still open start at or before this position, so the insertion leaves their recorded
  // starts right.
  out_.insert(f.start, head);
}

}  // namespace quenvor_base::cbor
