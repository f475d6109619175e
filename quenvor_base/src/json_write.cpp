// The JSON writer (compact text or CBOR through the same calls) and the indented layout.
#include <charconv>
#include <cmath>

#include "quenvor_base/float_text.hpp"
#include "quenvor_base/json.hpp"

namespace quenvor_base::json {

// Parses JSON text and replays it through this writer as CBOR. Text that does not parse becomes
// null, so the place it was meant for still gets a value. Needs cbor_ to be set, as the fallback
// uses it directly.
void Writer::raw_cbor(std::string_view json) {
  auto v = parse(json);
  if (v) detail::write_value(*this, *v);
  else cbor_->null();
}

void Writer::u64(std::uint64_t v) {
  if (cbor_) {
    cbor_->uint(v);
    return;
  }
  sep();
  // Enough for any 64-bit integer: the longest, signed or unsigned, takes 20 characters, so
  // to_chars cannot run out of room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::i64(std::int64_t v) {
  if (cbor_) {
    cbor_->integer(v);
    return;
  }
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::f32(float v) {
  if (cbor_) {
    cbor_->float64(static_cast<double>(v));
    return;
  }
  sep();
  // JSON has no form for NaN or infinity, so text gets null; the CBOR branch above passes them on
  // as they are.
  if (!std::isfinite(v)) out_ += "null";
  else float_text::append_json_f32(out_, v);
}
void Writer::f64(double v) {
  if (cbor_) {
    cbor_->float64(v);
    return;
  }
  sep();
  if (!std::isfinite(v)) out_ += "null";
  else float_text::append_json_f64(out_, v);
}
void Writer::string(std::string_view s) {
  if (cbor_) {
    cbor_->text(s);
    return;
  }
  sep();
  append_escaped(out_, s);
}

// Appends s in quotes, copying stretches that need no escape in one go; run marks where the
// current stretch starts. Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact and depends
// on the cast to unsigned char.
void Writer::append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Lays out compact JSON with two spaces per level. Brackets must balance, since depth is cast to
// an unsigned length, and whitespace already outside strings is kept.
std::string indent(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      out.push_back(c);
      // Copies the escaped character together with its backslash, so `\"` does not end the string.
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty container stays on one line as `{}` or `[]`, and depth is untouched because its
        // closer is consumed here.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':': out += ": "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void write(Writer& w, bool v) { w.boolean(v); }
// Widened to 64 bits, so a byte is written as a number and not as a character.
void write(Writer& w, std::uint8_t v) { w.u64(v); }
void write(Writer& w, std::uint16_t v) { w.u64(v); }
void write(Writer& w, std::uint32_t v) { w.u64(v); }
void write(Writer& w, std::uint64_t v) { w.u64(v); }
void write(Writer& w, std::int8_t v) { w.i64(v); }
void write(Writer& w, std::int16_t v) { w.i64(v); }
void write(Writer& w, std::int32_t v) { w.i64(v); }
void write(Writer& w, std::int64_t v) { w.i64(v); }
void write(Writer& w, float v) { w.f32(v); }
void write(Writer& w, double v) { w.f64(v); }
void write(Writer& w, const std::string& v) { w.string(v); }
void write(Writer& w, std::string_view v) { w.string(v); }
void write(Writer& w, const Value& v) { detail::write_value(w, v); }

}  // namespace quenvor_base::json
