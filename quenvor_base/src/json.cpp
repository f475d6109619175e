/*
 * Turns JSON text into a flat table of nodes, reads typed data out of it through cursors, and
 * writes data back as JSON text or CBOR. parse_document runs an iterative parser that stores
 * nodes, child lists and unescaped strings in a Document, linked by index. run_text hands a cursor
 * on node 0 to a reader, and a ReadError thrown there becomes an Error with line and column.
 * In-memory values take the same route through document_from_value and run_value, but without
 * positions. The cursor's mode decides whether nesting is limited and whether errors carry a place
 * in the text.
 */
#include "quenvor_base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quenvor_base/float_text.hpp"

namespace quenvor_base::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The three numeric kinds convert to double and other kinds give 0.0, so check kind() first where
// a real zero must differ from a non-number. Large integers round: 9007199254740993 comes back as
// 9007199254740992.
double Value::as_number() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default: return 0.0;
  }
}

// Null means either that this value is not an object or that the key is absent. A non-null result
// points into the object itself, so it is usable only while that entry exists.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------
// Parser

namespace {

// The starting budget for Cursor::enter, which refuses once the budget less one reaches 0: 127
// nested containers can be entered and the 128th fails. The parser does not apply it, so
// containers that a reader skips are not counted.
constexpr int kDepthLimit = 128;

// The message is a string literal, so copies need no ownership. pos counts consumed bytes, often
// the offset of the offending byte plus one, which line_column turns into a column that starts at
// 1.
struct SyntaxError {
  const char* message;
  std::size_t pos;
};

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Open containers live on an explicit stack, so deep nesting costs heap memory and not call
// frames. The text and the Document are held by view and reference and must outlive the parser.
// Indexes and offsets are narrowed to 32 bits, which relies on the size check in parse_document.
class Parser {
 public:
  Parser(std::string_view text, Document& doc) : t_(text), d_(doc) {}

  // Returns false with err_ set on a syntax error.
  bool run() {
    // State of one open container. tmp_start is where its children begin in the shared scratch
    // vector, and pending holds an object's key until its value has been parsed.
    struct Frame {
      std::uint32_t node;
      bool object;
      std::size_t tmp_start;
      Member pending;
    };
    std::vector<Frame> stack;
    // One node per six bytes is only a guess to save reallocations. The vector can still grow and
    // move, so code keeps node indexes across push_node and takes references afterwards.
    d_.nodes.reserve(t_.size() / 6 + 4);

    // Each turn parses one scalar or opens one container; the inner loop then attaches finished
    // values upwards. For [1,[2]] the turns handle the outer bracket, 1, the inner bracket and 2;
    // after 2 the inner loop closes both arrays and returns.
    for (;;) {
      // Parse one value (or open a container).
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
      const char c = t_[i_];
      bool opened = false;
      if (c == '[' || c == '{') {
        const std::uint32_t idx = push_node(c == '[' ? NodeKind::Array : NodeKind::Object);
        ++i_;
        // Arrays and objects use separate scratch vectors, so the start mark must come from the
        // one that matches this container's type.
        Frame f{idx, c == '{', c == '{' ? tmp_members_.size() : tmp_items_.size(), {}};
        skip_ws();
        if (c == '[') {
          if (i_ >= t_.size()) return fail("EOF while parsing a list", t_.size());
          if (t_[i_] == ']') {
            ++i_;
            close(idx, false, f.tmp_start);
          } else {
            stack.push_back(f);
            opened = true;
          }
        } else {
          if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
          if (t_[i_] == '}') {
            ++i_;
            close(idx, true, f.tmp_start);
          } else {
            // The first key is read before the frame is pushed, so the next turn of the outer loop
            // starts right at the member's value, the same state that a comma leaves behind.
            if (!parse_key(f.pending)) return false;
            stack.push_back(f);
            opened = true;
          }
        }
        // A container with content is not finished yet and its first child comes next. An empty
        // one has been closed already and falls through to be attached like a scalar.
        if (opened) continue;
      } else if (!parse_scalar()) {
        return false;
      }

      // A value is complete: attach it and continue with the enclosing container.
      for (;;) {
        if (stack.empty()) {
          // The root value is complete. Further text is not a syntax error here: its offset is
          // recorded in trailing, and run_text reports it only after the reader has succeeded.
          skip_ws();
          if (i_ < t_.size()) d_.trailing = static_cast<std::int64_t>(i_);
          return true;
        }
        Frame& top = stack.back();
        // last_value_ names the value just finished, whether a scalar's node or a container that
        // close() has put back there.
        const auto child = static_cast<std::uint32_t>(last_value_);
        skip_ws();
        if (!top.object) {
          tmp_items_.push_back(child);
          if (i_ >= t_.size()) return fail("EOF while parsing a list", t_.size());
          if (t_[i_] == ',') {
            ++i_;
            skip_ws();
            // Checked here because the outer loop would otherwise report the bracket as a bad
            // value. Leaving the inner loop makes the outer one parse the next element.
            if (i_ < t_.size() && t_[i_] == ']') return fail("trailing comma", i_ + 1);
            break;  // next element
          }
          if (t_[i_] == ']') {
            ++i_;
            // The closed array is now itself a finished value, so the loop goes round again to
            // attach it to its parent. top dangles after pop_back and must not be used past it.
            close(top.node, false, top.tmp_start);
            stack.pop_back();
            continue;
          }
          return fail("expected `,` or `]`", i_ + 1);
        }
        top.pending.value = child;
        // The finished member is copied out first, because parse_key below overwrites pending with
        // the next key.
        tmp_members_.push_back(top.pending);
        if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
        if (t_[i_] == ',') {
          ++i_;
          skip_ws();
          if (i_ < t_.size() && t_[i_] == '}') return fail("trailing comma", i_ + 1);
          if (!parse_key(top.pending)) return false;
          break;  // next member value
        }
        if (t_[i_] == '}') {
          ++i_;
          close(top.node, true, top.tmp_start);
          stack.pop_back();
          continue;
        }
        return fail("expected `,` or `}`", i_ + 1);
      }
    }
  }

  // Read by parse_document after run() has returned false; until then message stays null.
  SyntaxError err_{nullptr, 0};

 private:
  // Returning false lets callers write "return fail(...)". Positions such as i_ + 1 may pass the
  // end of the text and are clamped to its size.
  bool fail(const char* msg, std::size_t pos) {
    err_ = {msg, std::min(pos, t_.size())};
    return false;
  }
  void skip_ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
  }
  // Takes i_ as the start offset, so it must be called before the value's first byte is consumed.
  // It also makes the new node the last value, which is all that a scalar needs in order to be
  // attached.
  std::uint32_t push_node(NodeKind k) {
    Node n;
    n.kind = k;
    n.start = static_cast<std::uint32_t>(i_);
    d_.nodes.push_back(n);
    last_value_ = d_.nodes.size() - 1;
    return static_cast<std::uint32_t>(last_value_);
  }
  // Moves a container's children from scratch to one contiguous run in the Document. For [1,[2,3]]
  // the inner array first stores nodes 3 and 4 as items 0 and 1, and the outer array then stores
  // nodes 1 and 2 as items 2 and 3.
  void close(std::uint32_t idx, bool object, std::size_t tmp_start) {
    Node& n = d_.nodes[idx];
    n.end = static_cast<std::uint32_t>(i_);
    if (object) {
      n.c.first = static_cast<std::uint32_t>(d_.members.size());
      n.c.count = static_cast<std::uint32_t>(tmp_members_.size() - tmp_start);
      d_.members.insert(d_.members.end(), tmp_members_.begin() + static_cast<std::ptrdiff_t>(tmp_start), tmp_members_.end());
      // Cutting back to the mark removes this container's entries and leaves the parent's
      // unfinished list in place below them.
      tmp_members_.resize(tmp_start);
    } else {
      n.c.first = static_cast<std::uint32_t>(d_.items.size());
      n.c.count = static_cast<std::uint32_t>(tmp_items_.size() - tmp_start);
      d_.items.insert(d_.items.end(), tmp_items_.begin() + static_cast<std::ptrdiff_t>(tmp_start), tmp_items_.end());
      tmp_items_.resize(tmp_start);
    }
    // The children have moved last_value_ on, so it is set back to the container before the caller
    // attaches it.
    last_value_ = idx;
  }

  // Reads a key and its colon and leaves i_ just after the colon. key_end is taken right after the
  // closing quote, because errors about the key itself point there.
  bool parse_key(Member& m) {
    skip_ws();
    if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
    if (t_[i_] != '"') return fail("key must be a string", i_ + 1);
    std::uint32_t off, len;
    bool pooled;
    if (!parse_string_body(off, len, pooled)) return false;
    m.key_off = off;
    m.key_len = len;
    // Tells which buffer key_off counts from: the unescape pool when true, the source text when
    // false.
    m.key_in_pool = pooled;
    m.key_end = static_cast<std::uint32_t>(i_);
    skip_ws();
    if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
    if (t_[i_] != ':') return fail("expected `:`", i_ + 1);
    ++i_;
    return true;
  }

  // i_ has already moved past the wrong byte when the error is built, so it serves as the position
  // directly. What follows the word is not checked: in "nullx" the null completes, and the x is
  // then judged by the enclosing loop.
  bool parse_ident(std::string_view word) {
    for (char w : word) {
      if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
      if (t_[i_++] != w) return fail("expected ident", i_);
    }
    return true;
  }

  bool parse_scalar() {
    const char c = t_[i_];
    switch (c) {
      case 'n': {
        // The node is pushed first so that its start is the first letter. On failure it stays half
        // filled, which does no harm because parse_document then discards the Document.
        auto idx = push_node(NodeKind::Null);
        if (!parse_ident("null")) return false;
        d_.nodes[idx].end = static_cast<std::uint32_t>(i_);
        return true;
      }
      case 't':
      case 'f': {
        auto idx = push_node(NodeKind::Bool);
        if (!parse_ident(c == 't' ? "true" : "false")) return false;
        d_.nodes[idx].flag = c == 't';
        d_.nodes[idx].end = static_cast<std::uint32_t>(i_);
        return true;
      }
      case '"': {
        auto idx = push_node(NodeKind::String);
        std::uint32_t off, len;
        bool pooled;
        if (!parse_string_body(off, len, pooled)) return false;
        Node& n = d_.nodes[idx];
        n.s.off = off;
        n.s.len = len;
        n.flag = pooled;
        n.end = static_cast<std::uint32_t>(i_);
        return true;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return fail("expected value", i_ + 1);
    }
  }

  // The -1 for a non-hex character is the failure signal that read_hex4 tests for.
  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= t_.size()) return fail("unexpected end of hex escape", t_.size());
      int h = hexval(t_[i_++]);
      if (h < 0) return fail("invalid escape", i_);
      out = out * 16 + static_cast<unsigned>(h);
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate; the caller has rejected or
  // combined surrogates by then. U+1F600, for example, becomes the bytes F0 9F 98 80.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Validates one UTF-8 sequence starting at i_ (a byte >= 0x80); advances past it.
  bool skip_utf8() {
    const auto b0 = static_cast<unsigned char>(t_[i_]);
    int len;
    unsigned cp;
    // The lead byte fixes the length and gives the top bits. C0 and C1 are left out since they
    // could only start overlong forms, and bytes above F4 would pass the Unicode range.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else return fail("invalid unicode code point", i_ + 1);
    // This must come before the continuation bytes are read, or the loop below would index past
    // the text. i_ moves only once the whole sequence is accepted.
    if (i_ + static_cast<std::size_t>(len) > t_.size()) return fail("EOF while parsing a string", t_.size());
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(t_[i_ + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return fail("invalid unicode code point", i_ + static_cast<std::size_t>(k) + 1);
      cp = (cp << 6) | (b & 0x3F);
    }
    // Some well-shaped sequences are still illegal: overlong forms, encoded surrogates and values
    // above U+10FFFF. E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 decodes to 0x110000, so
    // both are refused.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return fail("invalid unicode code point", i_ + static_cast<std::size_t>(len));
    i_ += static_cast<std::size_t>(len);
    return true;
  }

  // i_ at the opening quote; leaves i_ after the closing quote.
  bool parse_string_body(std::uint32_t& off, std::uint32_t& len, bool& pooled) {
    ++i_;
    const std::size_t start = i_;
    // Fast path: no escapes.
    while (i_ < t_.size()) {
      const auto ch = static_cast<unsigned char>(t_[i_]);
      if (ch == '"') {
        // Without escapes the string is just a slice of the source text, so nothing is copied and
        // off counts from the start of the text.
        off = static_cast<std::uint32_t>(start);
        len = static_cast<std::uint32_t>(i_ - start);
        pooled = false;
        ++i_;
        return true;
      }
      // i_ stays on the backslash, so the slow loop starts with this escape.
      if (ch == '\\') break;
      if (ch < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      if (ch >= 0x80) {
        if (!skip_utf8()) return false;
        continue;
      }
      ++i_;
    }
    // The fast loop ends without returning either at the end of the text, handled here, or on a
    // backslash.
    if (i_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
    // Slow path: unescape into the pool.
    pooled = true;
    // off must be taken before the append. The prefix copied next was already validated by the
    // fast loop and is not checked again.
    off = static_cast<std::uint32_t>(d_.pool.size());
    d_.pool.append(t_.substr(start, i_ - start));
    while (i_ < t_.size()) {
      const auto ch = static_cast<unsigned char>(t_[i_]);
      if (ch == '"') {
        len = static_cast<std::uint32_t>(d_.pool.size() - off);
        ++i_;
        return true;
      }
      if (ch < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      if (ch >= 0x80) {
        const std::size_t s = i_;
        if (!skip_utf8()) return false;
        // The sequence is copied byte for byte once skip_utf8 has accepted it; decoding and
        // re-encoding would give the same bytes.
        d_.pool.append(t_.substr(s, i_ - s));
        continue;
      }
      if (ch != '\\') {
        d_.pool.push_back(static_cast<char>(ch));
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
      const char e = t_[i_++];
      switch (e) {
        case '"': d_.pool.push_back('"'); break;
        case '\\': d_.pool.push_back('\\'); break;
        case '/': d_.pool.push_back('/'); break;
        case 'b': d_.pool.push_back('\b'); break;
        case 'f': d_.pool.push_back('\f'); break;
        case 'n': d_.pool.push_back('\n'); break;
        case 'r': d_.pool.push_back('\r'); break;
        case 't': d_.pool.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(cp)) return false;
          // A low surrogate is meaningful only as the second half of a pair, and that half is
          // consumed below, so one seen here has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
              if (i_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
              return fail("lone leading surrogate in hex escape", i_);
            }
            i_ += 2;
            unsigned lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(d_.pool, cp);
          break;
        }
        default:
          return fail("invalid escape", i_);
      }
    }
    return fail("EOF while parsing a string", t_.size());
  }

  // True when the well-formed number [first, last) is at least 1 in magnitude, decided from
  // its digits and exponent without converting (the exponent saturates, so any length works).
  static bool decimal_magnitude_above_one(const char* first, const char* last) {
    // Finds the power of ten of the leading non-zero digit and adds the written exponent. 123e-400
    // gives 2 - 400, so it is below one, while 0.001e400 gives -3 + 400, so it is above.
    const char* p = first;
    if (p < last && *p == '-') ++p;
    // The power of ten of the first non-zero digit, before the exponent.
    std::int64_t order = 0;
    bool found = false;
    std::int64_t int_digits = 0;
    for (; p < last && *p >= '0' && *p <= '9'; ++p) {
      if (!found && *p != '0') {
        found = true;
        int_digits = 0;
      }
      if (found) ++int_digits;
    }
    // Leading zeros are not counted, so a number with n digits from its first non-zero one starts
    // at power n - 1.
    if (found) order = int_digits - 1;
    if (p < last && *p == '.') {
      ++p;
      std::int64_t position = 0;
      for (; p < last && *p >= '0' && *p <= '9'; ++p) {
        ++position;
        if (!found && *p != '0') {
          found = true;
          // The first decimal place is power -1: 0.05 finds its digit at position 2 and gets order
          // -2.
          order = -position;
        }
      }
    }
    if (!found) return false;  // zero
    std::int64_t exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool minus = p < last && *p == '-';
      if (p < last && (*p == '+' || *p == '-')) ++p;
      // The cap is far above the digit count of an input whose size fits 32 bits, so order cannot
      // outweigh a capped exponent. It is also small enough that multiplying by ten stays within
      // 64 bits.
      constexpr std::int64_t kCap = std::int64_t{1} << 40;
      for (; p < last && *p >= '0' && *p <= '9'; ++p) exponent = std::min(kCap, exponent * 10 + (*p - '0'));
      if (minus) exponent = -exponent;
    }
    return order + exponent >= 0;
  }

  // Checks the JSON grammar by hand first, since from_chars accepts forms that JSON forbids, such
  // as leading zeros. Only then is the text converted, to the narrowest kind that keeps it: UInt,
  // negative Int, otherwise Float.
  bool parse_number() {
    const std::size_t start = i_;
    const bool negative = t_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
    bool is_float = false;
    if (t_[i_] == '0') {
      ++i_;
      if (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') return fail("invalid number", i_ + 1);
    } else if (t_[i_] >= '1' && t_[i_] <= '9') {
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    } else {
      return fail("invalid number", i_ + 1);
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) return fail("invalid number", i_ + 1);
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) return fail("invalid number", i_ + 1);
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + i_;
    std::size_t saved = i_;
    // push_node records i_ as the start, so i_ is moved back to the first character for the call
    // and restored afterwards.
    i_ = start;
    auto idx = push_node(NodeKind::Float);
    i_ = saved;
    Node& n = d_.nodes[idx];
    n.end = static_cast<std::uint32_t>(i_);
    if (!is_float) {
      if (!negative) {
        std::uint64_t u;
        auto r = std::from_chars(first, last, u);
        // A conversion that does not fit 64 bits is no error: 18446744073709551616 falls through
        // and is stored as a Float.
        if (r.ec == std::errc() && r.ptr == last) {
          n.kind = NodeKind::UInt;
          n.u = u;
          return true;
        }
      } else {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        // An integer cannot hold the sign of -0, so that input goes on to the double path and
        // becomes -0.0.
        if (r.ec == std::errc() && r.ptr == last && v != 0) {
          n.kind = NodeKind::Int;
          n.i = v;
          return true;
        }
      }
    }
    double f;
    auto r = std::from_chars(first, last, f);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error when the value is used. Which of the two
      // it is follows from the value's decimal magnitude, not from the exponent's sign.
      if (decimal_magnitude_above_one(first, last)) {
        // The text is still valid JSON, so parsing goes on and the error waits for a reader. A
        // record that ignores this member never raises it.
        n.kind = NodeKind::BadNumber;
        return true;
      }
      // from_chars leaves f unset when it reports a range error, so it has to be assigned here.
      // The sign survives: -1e-400 reads as -0.0.
      f = negative ? -0.0 : 0.0;
    }
    if (!std::isfinite(f)) {
      n.kind = NodeKind::BadNumber;
      return true;
    }
    n.kind = NodeKind::Float;
    n.f = f;
    return true;
  }

  std::string_view t_;
  Document& d_;
  std::size_t i_ = 0;
  std::size_t last_value_ = 0;
  // Scratch stacks shared by all open containers. Each frame owns the part from its tmp_start
  // upwards, which works because the innermost container closes first.
  std::vector<std::uint32_t> tmp_items_;
  std::vector<Member> tmp_members_;
};

std::pair<std::uint32_t, std::uint32_t> line_column(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < pos; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {line, static_cast<std::uint32_t>(pos - line_start)};
}

// A negative position means that the place is unknown; line and column then keep their defaults.
Error make_error(std::string_view text, std::string message, std::int64_t pos) {
  Error e;
  e.message = std::move(message);
  if (pos >= 0) {
    auto [l, c] = line_column(text, static_cast<std::size_t>(pos));
    e.line = l;
    e.column = c;
  }
  return e;
}

// The debug text of a string in messages: quotes, with \t \r \n \\ \" \0 and \u{..} escapes.
// Quoted input is bounded, so that a hostile value cannot blow up a message, a log line or a
// stored error text; the cut falls on a character boundary and the full size is told.
constexpr std::size_t kQuotedLimit = 200;

std::string debug_string(std::string_view s) {
  std::string_view shown = s;
  if (s.size() > kQuotedLimit) {
    // s[cut] is the first byte left out. While it is a continuation byte the cut moves back, so a
    // character on bytes 199 to 201 is dropped whole and 199 bytes are shown.
    std::size_t cut = kQuotedLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    shown = s.substr(0, cut);
  }
  std::string out = "\"";
  // Going through unsigned char keeps bytes of 0x80 and up from turning negative and matching the
  // c < 0x20 test, so UTF-8 text is copied unescaped.
  for (unsigned char c : shown) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  if (shown.size() < s.size()) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view s) { return debug_string(s); }

// Succeeds even when text follows the first value; a caller that minds must look at doc.trailing,
// as run_text does.
std::expected<Document, Error> parse_document(std::string_view text) {
  Document doc;
  doc.text = text;
  // Nodes store offsets as 32-bit numbers, up to and including the text size, so larger inputs are
  // refused before anything is parsed.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error{"input too large", 0, 0});
  }
  Parser p(text, doc);
  if (!p.run()) return std::unexpected(make_error(text, p.err_.message, static_cast<std::int64_t>(p.err_.pos)));
  return doc;
}

namespace {
// Adds v and everything below it, parent before children, so the root is node 0 as it is after
// parsing. Strings and keys go to the pool, since there is no source text to slice.
void build_from_value(Document& d, const Value& v) {
  Node n;
  // The index is kept instead of a reference because the recursive calls append to nodes and may
  // move it.
  const auto idx = d.nodes.size();
  d.nodes.push_back(n);
  switch (v.kind()) {
    case Value::Kind::Null: d.nodes[idx].kind = NodeKind::Null; break;
    case Value::Kind::Bool: d.nodes[idx].kind = NodeKind::Bool; d.nodes[idx].flag = v.as_bool(); break;
    case Value::Kind::UInt: d.nodes[idx].kind = NodeKind::UInt; d.nodes[idx].u = v.as_uint(); break;
    case Value::Kind::Int: d.nodes[idx].kind = NodeKind::Int; d.nodes[idx].i = v.as_int(); break;
    case Value::Kind::Float: d.nodes[idx].kind = NodeKind::Float; d.nodes[idx].f = v.as_float(); break;
    case Value::Kind::String:
      d.nodes[idx].kind = NodeKind::String;
      d.nodes[idx].flag = true;
      d.nodes[idx].s.off = static_cast<std::uint32_t>(d.pool.size());
      d.nodes[idx].s.len = static_cast<std::uint32_t>(v.as_string().size());
      d.pool += v.as_string();
      break;
    case Value::Kind::Array: {
      // Child indexes are gathered locally first. Nested arrays append to d.items during the
      // recursion, and writing directly would mix their entries into this array's run.
      std::vector<std::uint32_t> kids;
      for (const auto& e : v.as_array()) {
        kids.push_back(static_cast<std::uint32_t>(d.nodes.size()));
        build_from_value(d, e);
      }
      d.nodes[idx].kind = NodeKind::Array;
      d.nodes[idx].c.first = static_cast<std::uint32_t>(d.items.size());
      d.nodes[idx].c.count = static_cast<std::uint32_t>(kids.size());
      d.items.insert(d.items.end(), kids.begin(), kids.end());
      break;
    }
    case Value::Kind::Object: {
      std::vector<Member> ms;
      for (const auto& [k, e] : v.as_object()) {
        Member m;
        m.key_in_pool = true;
        // Offset and length are noted before the recursion adds the child's own strings to the
        // pool.
        m.key_off = static_cast<std::uint32_t>(d.pool.size());
        m.key_len = static_cast<std::uint32_t>(k.size());
        d.pool += k;
        m.value = static_cast<std::uint32_t>(d.nodes.size());
        build_from_value(d, e);
        ms.push_back(m);
      }
      d.nodes[idx].kind = NodeKind::Object;
      d.nodes[idx].c.first = static_cast<std::uint32_t>(d.members.size());
      d.nodes[idx].c.count = static_cast<std::uint32_t>(ms.size());
      d.members.insert(d.members.end(), ms.begin(), ms.end());
      break;
    }
  }
}
}  // namespace

Document document_from_value(const Value& v) {
  Document d;
  build_from_value(d, v);
  return d;
}

// ---------------------------------------------------------------------------------------
// Cursor

Cursor Cursor::enter() const {
  // Only text input is held to the nesting limit; the other modes continue with an unchanged
  // cursor.
  if (mode_ != Mode::Text) return *this;
  // The position is just after the opening bracket of the container that goes too deep.
  if (depth_left_ - 1 <= 0) detail::fail("recursion limit exceeded", node().start + 1);
  return Cursor(*doc_, node_, mode_, depth_left_ - 1);
}

// Builds the "found" half of a type or value error. Strings are quoted through debug_string, which
// bounds their length.
std::string Cursor::unexpected() const {
  const Node& n = node();
  switch (n.kind) {
    case NodeKind::Null: return "null";
    case NodeKind::Bool: return n.flag ? "boolean `true`" : "boolean `false`";
    case NodeKind::UInt: return fmt::format("integer `{}`", n.u);
    case NodeKind::Int: return fmt::format("integer `{}`", n.i);
    case NodeKind::Float: return "floating point `" + float_text::json_f64(n.f) + "`";
    case NodeKind::BadNumber: return "number";
    case NodeKind::String: return "string " + debug_string(str());
    case NodeKind::Array: return "sequence";
    case NodeKind::Object: return "map";
  }
  return "value";
}

std::int64_t Cursor::value_pos() const {
  if (mode_ != Mode::Text) return -1;
  const Node& n = node();
  if (n.kind == NodeKind::Array || n.kind == NodeKind::Object) return n.start;
  return n.end;
}

void Cursor::fail_invalid_type(std::string_view expected) const {
  // Tested first so that 1e999 read as a string reports the range problem and not a type mismatch.
  if (kind() == NodeKind::BadNumber) detail::fail("number out of range", end_pos());
  detail::fail(fmt::format("invalid type: {}, expected {}", unexpected(), expected), value_pos());
}

void Cursor::fail_invalid_value(std::string_view expected) const {
  detail::fail(fmt::format("invalid value: {}, expected {}", unexpected(), expected), value_pos());
}

void Cursor::fail_unknown_variant(std::string_view name, const std::vector<std::string_view>& names) const {
  detail::fail(unknown_variant_message(name, names), value_pos());
}

void Cursor::fail_at_value(std::string message) const { detail::fail(std::move(message), value_pos()); }

// Gives "`a`", "`a` or `b`" or "one of `a`, `b`, `c`". An empty list would leave the phrase
// unfinished, so callers in this code handle that case first.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

// ---------------------------------------------------------------------------------------
// Generic readers

namespace detail {

// Always throws. The Cursor::fail_ methods end here too, which is why some int readers finish with
// such a call and have no return. A pos of -1 means unknown.
void fail(std::string message, std::int64_t pos) { throw ReadError{std::move(message), pos}; }

// Gives an error without a position the place reached after the child. For {"a":1 } with after =
// 6, the blank is skipped and the brace consumed, giving 8; before a comma it would stop at the
// comma. A position already set is kept, so the innermost container decides.
void fix_after_child(ReadError& e, const Cursor& container, std::uint32_t after) {
  if (e.pos >= 0 || container.mode() != Mode::Text) return;
  const auto text = container.doc().text;
  std::size_t p = after;
  while (p < text.size() && is_ws(text[p])) ++p;
  const char closer = container.kind() == NodeKind::Object ? '}' : ']';
  if (p < text.size() && text[p] == closer) ++p;
  e.pos = static_cast<std::int64_t>(p);
}

namespace {
std::string elements(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }
}  // namespace

// Fills a record from an object by key or, where allowed, from an array by order. ops supplies the
// field logic as callbacks, so one body serves every record type. first_item is the number of
// leading array elements to skip and has no effect on objects.
void read_record(const RecordOps& ops, const Cursor& c, void* out, std::uint32_t first_item) {
  const Document& doc = c.doc();
  const Node& n = c.node();
  const bool text = c.mode() == Mode::Text;
  auto flattened = [&](std::size_t i) { return ops.has_flatten && ops.is_flatten(ops.spec, i); };
  // Flattened fields are read from the record's own members by key, which an array cannot offer,
  // so the positional form is ruled out for such records.
  if (ops.has_flatten && n.kind != NodeKind::Object) c.fail_invalid_type(*ops.expecting);
  if (n.kind == NodeKind::Object) {
    const Cursor inner = c.enter();
    // One bit per field while they fit. With 64 fields the highest shift is 63; a shift by 64 or
    // more would be undefined, so larger records use a byte each.
    std::uint64_t seen_small = 0;
    std::vector<char> seen_big;
    if (ops.count > 64) seen_big.assign(ops.count, 0);
    auto is_seen = [&](std::size_t i) { return ops.count > 64 ? seen_big[i] != 0 : ((seen_small >> i) & 1) != 0; };
    auto mark = [&](std::size_t i) {
      if (ops.count > 64) seen_big[i] = 1; else seen_small |= (std::uint64_t{1} << i);
    };
    for (std::uint32_t k = 0; k < n.c.count; ++k) {
      const Member& m = doc.members[n.c.first + k];
      const std::string_view key = doc.key(m);
      std::size_t i = 0;
      for (; i < ops.count; ++i) {
        if (ops.matches(ops.spec, i, key)) break;
      }
      if (i == ops.count) {
        // The list of names is built only on this failing path. The error points at the end of the
        // key, not at the value.
        if (ops.strict) {
          std::vector<std::string_view> names;
          for (std::size_t j = 0; j < ops.count; ++j) names.push_back(ops.name(ops.spec, j));
          std::string msg = names.empty() ? fmt::format("unknown field `{}`, there are no fields", key)
                                          : fmt::format("unknown field `{}`, expected {}", key, one_of(names));
          fail(std::move(msg), text ? static_cast<std::int64_t>(m.key_end) : -1);
        }
        if (ops.has_flatten && text) {
          // Kept for the flattened record: read whole, so its nesting counts against the limit.
          try {
            Value kept;
            // The result is thrown away; only its errors matter. The later pass for flattened
            // fields works without positions, so bad numbers and deep nesting have to be caught
            // here.
            read_value(inner.at(m.value), kept);
          } catch (ReadError& e) {
            fix_after_child(e, c, doc.nodes[m.value].end);
            throw;
          }
        }
        // Without strict or flatten, an unknown member is passed over and its value is not looked
        // at.
        continue;
      }
      if (is_seen(i)) {
        // The second occurrence is refused before its value is read, so the first one is not
        // overwritten.
        ReadError e{fmt::format("duplicate field `{}`", ops.name(ops.spec, i)), -1};
        fix_after_child(e, c, m.key_end);
        throw e;
      }
      mark(i);
      try {
        ops.read_field(ops.spec, i, inner.at(m.value), out);
      } catch (ReadError& e) {
        fix_after_child(e, c, doc.nodes[m.value].end);
        throw;
      }
    }
    for (std::size_t i = 0; i < ops.count; ++i) {
      if (is_seen(i) || flattened(i)) continue;
      // fill_absent returns false when the field cannot be left out. The last argument tells it
      // that this is the object form; the array branch passes false. Flattened fields are left to
      // the pass below.
      if (!ops.fill_absent(ops.spec, i, out, true)) {
        fail(fmt::format("missing field `{}`", ops.name(ops.spec, i)), text ? static_cast<std::int64_t>(n.end) : -1);
      }
    }
    if (ops.has_flatten) {
      // Flattened records read the same members, without positions (reported after the object).
      const Cursor content(doc, static_cast<std::uint32_t>(&n - doc.nodes.data()), text ? Mode::Content : c.mode(),
                           c.depth_left());
      for (std::size_t i = 0; i < ops.count; ++i) {
        if (!flattened(i)) continue;
        try {
          ops.read_field(ops.spec, i, content, out);
        } catch (ReadError& e) {
          // Errors from the Content pass arrive without a place, so they get the end of the
          // object.
          if (e.pos < 0 && text) e.pos = n.end;
          throw;
        }
      }
    }
    return;
  }
  if (n.kind == NodeKind::Array && ops.positional) {
    const Cursor inner = c.enter();
    // For ["t",1,2] with first_item 1, have is 2 and field 0 reads item 1. The comparison avoids
    // unsigned wrap when the array is shorter than the skipped part.
    const std::uint32_t have = n.c.count > first_item ? n.c.count - first_item : 0;
    for (std::size_t i = 0; i < ops.count; ++i) {
      if (i < have) {
        const std::uint32_t item = doc.items[n.c.first + first_item + i];
        try {
          ops.read_field(ops.spec, i, inner.at(item), out);
        } catch (ReadError& e) {
          fix_after_child(e, c, doc.nodes[item].end);
          throw;
        }
      } else if (!ops.fill_absent(ops.spec, i, out, false)) {
        fail(fmt::format("invalid length {}, expected {} with {}", i, *ops.expecting, elements(ops.count)),
             text ? static_cast<std::int64_t>(n.end) : -1);
      }
    }
    // Surplus elements are judged only after all fields have been read, so a bad field is reported
    // first. In Text mode the error points just past the first byte of the first surplus element.
    if (have > ops.count) {
      switch (c.mode()) {
        case Mode::Text:
          fail("trailing characters", doc.nodes[doc.items[n.c.first + first_item + ops.count]].start + 1);
        case Mode::Content:
          fail(fmt::format("invalid length {}, expected {} in sequence", have, elements(ops.count)), -1);
        case Mode::Value:
          fail(fmt::format("invalid length {}, expected fewer elements in array", have), -1);
      }
    }
    return;
  }
  c.fail_invalid_type(*ops.expecting);
}

// Returns the index of the matching tag; the other outcomes leave by exception.
int read_variant_identifier(const Cursor& c, const std::vector<std::string_view>& tags) {
  const Node& n = c.node();
  if (n.kind == NodeKind::String) {
    const auto s = c.str();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == s) return static_cast<int>(i);
    }
    c.fail_unknown_variant(s, tags);
  }
  // An index in place of a name is accepted only in Content mode; in other modes a number ends as
  // an invalid type below.
  if (n.kind == NodeKind::UInt && c.mode() == Mode::Content) {
    if (n.u < tags.size()) return static_cast<int>(n.u);
    c.fail_invalid_value(fmt::format("variant index 0 <= i < {}", tags.size()));
  }
  c.fail_invalid_type("variant identifier");
}

// Accepts a name as a string or as an object with that name as its single key and null as the
// value: "A" and {"A":null} give the same index.
int read_enum_name(const Cursor& c, const std::vector<std::string_view>& names) {
  const Node& n = c.node();
  const Document& doc = c.doc();
  auto lookup = [&](std::string_view s, std::int64_t pos) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return static_cast<int>(i);
    }
    fail(unknown_variant_message(s, names), pos);
  };
  auto check_unit = [&](std::uint32_t value_node) {
    const Cursor v = c.at(value_node);
    if (v.kind() != NodeKind::Null) v.fail_invalid_type("unit");
  };
  const bool text = c.mode() == Mode::Text;
  if (n.kind == NodeKind::String) return lookup(c.str(), c.value_pos());
  if (n.kind == NodeKind::Object) {
    // Text mode checks in source order: name, value, then surplus members. If both keys of
    // {"X":null,"Y":null} are unknown, the error is about X. The other modes test the member count
    // first.
    if (text) {
      if (n.c.count == 0) fail("expected value", n.end);
      const Member& m = doc.members[n.c.first];
      const int idx = lookup(doc.key(m), m.key_end);
      check_unit(m.value);
      if (n.c.count > 1) {
        std::size_t p = doc.nodes[m.value].end;
        while (p < doc.text.size() && is_ws(doc.text[p])) ++p;
        fail("expected value", static_cast<std::int64_t>(p));
      }
      return idx;
    }
    if (n.c.count != 1) c.fail_invalid_value("map with a single key");
    const Member& m = doc.members[n.c.first];
    const int idx = lookup(doc.key(m), -1);
    check_unit(m.value);
    return idx;
  }
  if (text) fail("expected value", n.start + 1);
  c.fail_invalid_type("string or map");
}

// Finds the variant first and then lets body read the same container again. Objects may carry the
// tag anywhere; arrays must have it as element 0.
void read_tagged(const Cursor& c, const std::string& expecting, std::string_view tag_key,
                 const std::vector<std::string_view>& tags,
                 const std::function<void(int, const Cursor&, std::uint32_t)>& body) {
  const Node& n = c.node();
  const Document& doc = c.doc();
  const bool text = c.mode() == Mode::Text;
  const Mode content_mode = text ? Mode::Content : c.mode();
  if (n.kind == NodeKind::Object) {
    const Cursor inner = c.enter();
    int variant = -1;
    for (std::uint32_t k = 0; k < n.c.count; ++k) {
      const Member& m = doc.members[n.c.first + k];
      // The scan does not stop at the first match, so that a repeated tag is noticed.
      if (doc.key(m) != tag_key) continue;
      if (variant >= 0) {
        ReadError e{fmt::format("duplicate field `{}`", tag_key), -1};
        fix_after_child(e, c, m.key_end);
        throw e;
      }
      try {
        variant = read_variant_identifier(inner.at(m.value), tags);
      } catch (ReadError& e) {
        fix_after_child(e, c, doc.nodes[m.value].end);
        throw;
      }
    }
    if (variant < 0) fail(fmt::format("missing field `{}`", tag_key), text ? static_cast<std::int64_t>(n.end) : -1);
    // body gets the whole object, tag member included, with nothing to skip. The cursor is in
    // Content mode when the input is text, so errors raised through it have no position until an
    // enclosing reader adds one.
    body(variant, Cursor(doc, static_cast<std::uint32_t>(&n - doc.nodes.data()), content_mode, c.depth_left()), 0);
    return;
  }
  if (n.kind == NodeKind::Array) {
    const Cursor inner = c.enter();
    if (n.c.count == 0) fail(fmt::format("missing field `{}`", tag_key), text ? static_cast<std::int64_t>(n.end) : -1);
    const std::uint32_t first = doc.items[n.c.first];
    int variant;
    try {
      variant = read_variant_identifier(inner.at(first), tags);
    } catch (ReadError& e) {
      fix_after_child(e, c, doc.nodes[first].end);
      throw;
    }
    // The 1 tells body to pass over the tag element, and read_record takes such a number as
    // first_item.
    body(variant, Cursor(doc, static_cast<std::uint32_t>(&n - doc.nodes.data()), content_mode, c.depth_left()), 1);
    return;
  }
  c.fail_invalid_type(expecting);
}

// Copies a subtree into an owning Value, recursing once per level. For text input the depth check
// in enter() keeps that recursion bounded.
void read_value(const Cursor& c, Value& out) {
  const Node& n = c.node();
  const Document& doc = c.doc();
  switch (n.kind) {
    case NodeKind::Null: out = Value(); return;
    case NodeKind::Bool: out = Value(n.flag); return;
    case NodeKind::UInt: out = Value(n.u); return;
    case NodeKind::Int: out = Value(n.i); return;
    case NodeKind::Float: out = Value(n.f); return;
    case NodeKind::BadNumber: fail("number out of range", c.end_pos());
    case NodeKind::String: out = Value(std::string(c.str())); return;
    case NodeKind::Array: {
      const Cursor inner = c.enter();
      Array a;
      a.reserve(n.c.count);
      for (std::uint32_t k = 0; k < n.c.count; ++k) {
        Value v;
        read_value(inner.at(doc.items[n.c.first + k]), v);
        a.push_back(std::move(v));
      }
      out = Value(std::move(a));
      return;
    }
    case NodeKind::Object: {
      const Cursor inner = c.enter();
      Object o;
      for (std::uint32_t k = 0; k < n.c.count; ++k) {
        const Member& m = doc.members[n.c.first + k];
        Value v;
        read_value(inner.at(m.value), v);
        // With repeated keys the last one wins: {"a":1,"a":2} yields 2. read_record, by contrast,
        // rejects duplicates.
        o.insert_or_assign(std::string(doc.key(m)), std::move(v));
      }
      out = Value(std::move(o));
      return;
    }
  }
}

// Goes through the Writer's methods only, so the same walk produces JSON text or CBOR. Each key
// must come directly before its value.
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(v.as_bool()); return;
    case Value::Kind::UInt: w.u64(v.as_uint()); return;
    case Value::Kind::Int: w.i64(v.as_int()); return;
    case Value::Kind::Float: w.f64(v.as_float()); return;
    case Value::Kind::String: w.string(v.as_string()); return;
    case Value::Kind::Array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_value(w, e);
      w.end_array();
      return;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      return;
  }
}

// Errors surface in a fixed order: syntax first, then those of body, then leftover text.
// Exceptions other than ReadError pass through to the caller.
std::expected<void, Error> run_text(std::string_view text, const std::function<void(const Cursor&)>& body) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  try {
    body(Cursor(*doc, 0, Mode::Text, kDepthLimit));
  } catch (ReadError& e) {
    return std::unexpected(make_error(text, std::move(e.message), e.pos));
  }
  // trailing is an offset, so one is added to match the other positions. By now body has already
  // run, and whatever it stored stays stored.
  if (doc->trailing >= 0) return std::unexpected(make_error(text, "trailing characters", doc->trailing + 1));
  return {};
}

// Mode::Value turns off both positions and the depth limit, so the resulting Error carries line
// and column 0.
std::expected<void, Error> run_value(const Value& v, const std::function<void(const Cursor&)>& body) {
  Document doc = document_from_value(v);
  try {
    body(Cursor(doc, 0, Mode::Value, kDepthLimit));
  } catch (ReadError& e) {
    return std::unexpected(Error{std::move(e.message), 0, 0});
  }
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Primitive readers

namespace {
// Called ahead of the kind tests so that an unrepresentable number is not described as a wrong
// type.
void check_number(const Cursor& c) {
  if (c.kind() == NodeKind::BadNumber) detail::fail("number out of range", c.end_pos());
}

template <class U>
void read_unsigned(const Cursor& c, U& out, std::string_view name) {
  const Node& n = c.node();
  check_number(c);
  if (n.kind == NodeKind::UInt) {
    // Both a value that is too large and, below, a negative one count as an invalid value: 256 or
    // -1 for "u8". A Float such as 1.0 is an invalid type instead.
    if (n.u > std::numeric_limits<U>::max()) c.fail_invalid_value(name);
    out = static_cast<U>(n.u);
    return;
  }
  if (n.kind == NodeKind::Int) c.fail_invalid_value(name);
  c.fail_invalid_type(name);
}

template <class S>
void read_signed(const Cursor& c, S& out, std::string_view name) {
  const Node& n = c.node();
  check_number(c);
  if (n.kind == NodeKind::UInt) {
    // The maximum is converted to unsigned so that both sides compare as 64-bit unsigned; it is
    // not negative, so the conversion keeps its value.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) c.fail_invalid_value(name);
    out = static_cast<S>(n.u);
    return;
  }
  if (n.kind == NodeKind::Int) {
    if (n.i < std::numeric_limits<S>::min() || n.i > std::numeric_limits<S>::max()) c.fail_invalid_value(name);
    out = static_cast<S>(n.i);
    return;
  }
  c.fail_invalid_type(name);
}

template <class F>
void read_float(const Cursor& c, F& out, std::string_view name) {
  const Node& n = c.node();
  check_number(c);
  switch (n.kind) {
    // Integers are accepted for float targets and may round when they need more bits than the
    // target's mantissa.
    case NodeKind::UInt: out = static_cast<F>(n.u); return;
    case NodeKind::Int: out = static_cast<F>(n.i); return;
    case NodeKind::Float:
      out = static_cast<F>(n.f);
      // A finite double beyond the narrower type's range would read as infinity.
      if (std::isinf(out)) detail::fail("number out of range", c.end_pos());
      return;
    default: c.fail_invalid_type(name);
  }
}
}  // namespace

void read(const Cursor& c, bool& out) {
  if (c.kind() != NodeKind::Bool) c.fail_invalid_type("a boolean");
  out = c.node().flag;
}
void read(const Cursor& c, std::uint8_t& out) { read_unsigned(c, out, "u8"); }
void read(const Cursor& c, std::uint16_t& out) { read_unsigned(c, out, "u16"); }
void read(const Cursor& c, std::uint32_t& out) { read_unsigned(c, out, "u32"); }
void read(const Cursor& c, std::uint64_t& out) { read_unsigned(c, out, "u64"); }
void read(const Cursor& c, std::int8_t& out) { read_signed(c, out, "i8"); }
void read(const Cursor& c, std::int16_t& out) { read_signed(c, out, "i16"); }
void read(const Cursor& c, std::int32_t& out) { read_signed(c, out, "i32"); }
void read(const Cursor& c, std::int64_t& out) { read_signed(c, out, "i64"); }
void read(const Cursor& c, float& out) { read_float(c, out, "f32"); }
void read(const Cursor& c, double& out) { read_float(c, out, "f64"); }
void read(const Cursor& c, std::string& out) {
  if (c.kind() != NodeKind::String) c.fail_invalid_type("a string");
  out.assign(c.str());
}
void read(const Cursor& c, Value& out) { detail::read_value(c, out); }

// Calls element once per item in order. An error without a position gets the place after the
// failing item.
void read_sequence(const Cursor& c, const std::function<void(const Cursor&)>& element) {
  const Node& n = c.node();
  if (n.kind != NodeKind::Array) c.fail_invalid_type("a sequence");
  const Cursor inner = c.enter();
  const Document& doc = c.doc();
  for (std::uint32_t k = 0; k < n.c.count; ++k) {
    const std::uint32_t item = doc.items[n.c.first + k];
    try {
      element(inner.at(item));
    } catch (ReadError& e) {
      detail::fix_after_child(e, c, doc.nodes[item].end);
      throw;
    }
  }
}

// Entries arrive in document order and repeated keys are not filtered, so entry decides what a
// duplicate means.
void read_map(const Cursor& c, const std::function<void(std::string_view, const Cursor&)>& entry) {
  const Node& n = c.node();
  if (n.kind != NodeKind::Object) c.fail_invalid_type("a map");
  const Cursor inner = c.enter();
  const Document& doc = c.doc();
  for (std::uint32_t k = 0; k < n.c.count; ++k) {
    const Member& m = doc.members[n.c.first + k];
    try {
      entry(doc.key(m), inner.at(m.value));
    } catch (ReadError& e) {
      detail::fix_after_child(e, c, doc.nodes[m.value].end);
      throw;
    }
  }
}

std::expected<Value, Error> parse(std::string_view text) {
  Value out;
  auto r = detail::run_text(text, [&](const Cursor& c) { detail::read_value(c, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::raw_cbor(std::string_view json) {
  // Takes ready-made JSON text, parses it and replays it as values. Text that does not parse
  // becomes null, so the stream still gets one item. cbor_ must be set.
  auto v = parse(json);
  if (v) detail::write_value(*this, *v); else cbor_->null();
}

// With cbor_ set the value goes there, and both sep() and out_ are left alone; they belong to the
// text form. The other scalar writers follow the same pattern.
void Writer::u64(std::uint64_t v) {
  if (cbor_) { cbor_->uint(v); return; }
  sep();
  // The longest 64-bit numbers take 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::i64(std::int64_t v) {
  if (cbor_) { cbor_->integer(v); return; }
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::f32(float v) {
  // CBOR output widens to double, which represents each float exactly. The text form keeps
  // separate f32 formatting.
  if (cbor_) { cbor_->float64(static_cast<double>(v)); return; }
  sep();
  // JSON has no notation for NaN or infinity, so they become null. The CBOR branch above hands
  // them on unchanged.
  if (!std::isfinite(v)) out_ += "null"; else float_text::append_json_f32(out_, v);
}
void Writer::f64(double v) {
  if (cbor_) { cbor_->float64(v); return; }
  sep();
  if (!std::isfinite(v)) out_ += "null"; else float_text::append_json_f64(out_, v);
}
void Writer::string(std::string_view s) {
  if (cbor_) { cbor_->text(s); return; }
  sep();
  append_escaped(out_, s);
}

// Copies unescaped stretches in one go and breaks only at bytes that need an escape. For a,
// newline, b it appends "a", then the escape, then "b". Bytes from 0x80 up pass through, so the
// output is valid UTF-8 only if the input was.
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

// Re-indents compact, well-formed JSON by two spaces per level without parsing it. Blanks already
// present outside strings are copied as they are, and the brackets must balance or depth goes
// wrong.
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
      // The escaped character is copied together with its backslash, so the quote in \" does not
      // end the string.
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
        // Empty containers stay on one line. The look-ahead also consumes the closing bracket, so
        // depth is not changed for them.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // depth drops before the newline, so the closing bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// These overloads let generic code call write() on a field of any supported type. Narrow integers
// widen without loss, so one unsigned and one signed writer are enough.
void write(Writer& w, bool v) { w.boolean(v); }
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
