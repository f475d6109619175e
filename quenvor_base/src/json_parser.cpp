// The JSON parser: text to the flat document the cursors walk, with the messages and
// positions of syntax errors.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json_parse.hpp"

namespace quenvor_base::json {

using detail::is_ws;
using detail::kDepthLimit;
using detail::make_error;

namespace {

// The message is a plain pointer without ownership, which works because the parser passes string
// literals. The position is a byte offset into the text.
struct SyntaxError {
  const char* message;
  std::size_t pos;
};

// Parses in a single pass with an explicit stack of open containers, so deep nesting uses heap
// memory and not the call stack. The nesting limit is not applied here but by Cursor::enter when
// the document is read. An instance serves for one run, as its position and scratch lists are
// never reset.
class Parser {
 public:
  Parser(std::string_view text, Document& doc) : t_(text), d_(doc) {}

  // Returns false with err_ set on a syntax error.
  bool run() {
    // An open container. `tmp_start` is where its children begin in the shared scratch list, and
    // `pending` holds the key of the member whose value is being parsed.
    struct Frame {
      std::uint32_t node;
      bool object;
      std::size_t tmp_start;
      Member pending;
    };
    std::vector<Frame> stack;
    // Only an estimate to save reallocations; the vector still grows for dense input such as
    // [1,2,3].
    d_.nodes.reserve(t_.size() / 6 + 4);

    for (;;) {
      // Parse one value (or open a container).
      skip_ws();
      // Also reached after a comma at the end of the text, so "[1," reports a missing value and
      // not an unfinished list.
      if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
      const char c = t_[i_];
      bool opened = false;
      if (c == '[' || c == '{') {
        const std::uint32_t idx = push_node(c == '[' ? NodeKind::Array : NodeKind::Object);
        ++i_;
        // The current scratch size is remembered so that this container's children stack above
        // those of the containers around it.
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
            // The first key is read before the frame is pushed, so the main loop can go straight
            // on to its value.
            if (!parse_key(f.pending)) return false;
            stack.push_back(f);
            opened = true;
          }
        }
        // A container with content needs its first child parsed next. An empty one is already
        // closed and falls through to be attached like a scalar.
        if (opened) continue;
      } else if (!parse_scalar()) {
        return false;
      }

      // A value is complete: attach it and continue with the enclosing container.
      for (;;) {
        if (stack.empty()) {
          skip_ws();
          // Text after the root value is no error here; the offset of its first byte that is not
          // white space is recorded in the document and the run still succeeds.
          if (i_ < t_.size()) d_.trailing = static_cast<std::int64_t>(i_);
          return true;
        }
        Frame& top = stack.back();
        // After a nested container has been closed, this is the container itself and not its last
        // child, because close() sets it back.
        const auto child = static_cast<std::uint32_t>(last_value_);
        skip_ws();
        if (!top.object) {
          tmp_items_.push_back(child);
          if (i_ >= t_.size()) return fail("EOF while parsing a list", t_.size());
          if (t_[i_] == ',') {
            ++i_;
            skip_ws();
            // Checked here because the next round would otherwise report the bracket as a bad
            // value. Positions are one past the offending byte, which makes the column count from
            // 1: "[1,]" gives column 4.
            if (i_ < t_.size() && t_[i_] == ']') return fail("trailing comma", i_ + 1);
            break;  // next element
          }
          if (t_[i_] == ']') {
            ++i_;
            close(top.node, false, top.tmp_start);
            stack.pop_back();
            continue;
          }
          return fail("expected `,` or `]`", i_ + 1);
        }
        // The member is stored only now that its value's index is known. Repeated keys are all
        // kept, in source order.
        top.pending.value = child;
        tmp_members_.push_back(top.pending);
        if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
        if (t_[i_] == ',') {
          ++i_;
          skip_ws();
          if (i_ < t_.size() && t_[i_] == '}') return fail("trailing comma", i_ + 1);
          // `pending` can be reused for the next key because the finished member was copied into
          // the scratch list above.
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

  SyntaxError err_{nullptr, 0};

 private:
  // Returns false so that callers can record the error and leave in one statement. The position is
  // capped at the text size.
  bool fail(const char* msg, std::size_t pos) {
    err_ = {msg, std::min(pos, t_.size())};
    return false;
  }
  void skip_ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
  }
  // Records the current position as the node's start, so it must be called before the value's
  // first byte is consumed. It returns an index because later pushes may move the nodes.
  std::uint32_t push_node(NodeKind k) {
    Node n;
    n.kind = k;
    // The narrowing is lossless, as parse_document refuses texts whose offsets would not fit in 32
    // bits.
    n.start = static_cast<std::uint32_t>(i_);
    d_.nodes.push_back(n);
    last_value_ = d_.nodes.size() - 1;
    return static_cast<std::uint32_t>(last_value_);
  }
  // Moves the container's children from the scratch list to one contiguous run in the document.
  // The caller has already stepped over the closing bracket, so `end` is exclusive. For [1,[2,3]]
  // the scratch list holds 1,3,4 when the inner array closes: 3,4 move to items, the list shrinks
  // to 1, then the inner array's index 2 joins it and the outer run becomes 1,2.
  void close(std::uint32_t idx, bool object, std::size_t tmp_start) {
    Node& n = d_.nodes[idx];
    n.end = static_cast<std::uint32_t>(i_);
    if (object) {
      n.c.first = static_cast<std::uint32_t>(d_.members.size());
      n.c.count = static_cast<std::uint32_t>(tmp_members_.size() - tmp_start);
      d_.members.insert(d_.members.end(), tmp_members_.begin() + static_cast<std::ptrdiff_t>(tmp_start),
                        tmp_members_.end());
      tmp_members_.resize(tmp_start);
    } else {
      n.c.first = static_cast<std::uint32_t>(d_.items.size());
      n.c.count = static_cast<std::uint32_t>(tmp_items_.size() - tmp_start);
      d_.items.insert(d_.items.end(), tmp_items_.begin() + static_cast<std::ptrdiff_t>(tmp_start), tmp_items_.end());
      tmp_items_.resize(tmp_start);
    }
    // Parsing the children moved last_value_ on; setting it back lets the enclosing container
    // attach this one.
    last_value_ = idx;
  }

  // Reads the key and its colon, leaving the position just after the colon. `value` is left for
  // run() to fill in once the value has been parsed.
  bool parse_key(Member& m) {
    skip_ws();
    if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
    if (t_[i_] != '"') return fail("key must be a string", i_ + 1);
    std::uint32_t off, len;
    bool pooled;
    if (!parse_string_body(off, len, pooled)) return false;
    m.key_off = off;
    m.key_len = len;
    m.key_in_pool = pooled;
    m.key_end = static_cast<std::uint32_t>(i_);
    skip_ws();
    if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
    if (t_[i_] != ':') return fail("expected `:`", i_ + 1);
    ++i_;
    return true;
  }

  // Compares byte by byte from the word's first letter, so the error points at the first byte that
  // differs: "nux" fails at column 3, while "nu" at the end of the text reports EOF.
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
        // For strings the flag tells whether offset and length refer to the pool or to the source
        // text.
        n.flag = pooled;
        n.end = static_cast<std::uint32_t>(i_);
        return true;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return fail("expected value", i_ + 1);
    }
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits and moves past them, so the result is at most 0xFFFF. A bad digit is
  // consumed before failing, which puts the error on that digit.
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

  // Encodes one code point in one to four bytes. U+20AC, for example, takes the three-byte branch
  // and gives E2 82 AC. Surrogates are not checked here; the caller combines or rejects them
  // first.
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
    // The ranges leave out stray continuation bytes, C0 and C1, which could only start overlong
    // forms, and F5 and above, which lie beyond U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else return fail("invalid unicode code point", i_ + 1);
    // Must come before the loop, which reads the continuation bytes without a bounds check.
    if (i_ + static_cast<std::size_t>(len) > t_.size()) return fail("EOF while parsing a string", t_.size());
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(t_[i_ + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return fail("invalid unicode code point", i_ + static_cast<std::size_t>(k) + 1);
      cp = (cp << 6) | (b & 0x3F);
    }
    // Some sequences have well-formed bytes but a forbidden value: E0 80 80 is an overlong zero,
    // ED A0 80 is the surrogate U+D800, and F4 90 80 80 exceeds U+10FFFF.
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
        // A string without escapes is not copied; its offset and length describe the bytes between
        // the quotes in the source text.
        off = static_cast<std::uint32_t>(start);
        len = static_cast<std::uint32_t>(i_ - start);
        pooled = false;
        ++i_;
        return true;
      }
      if (ch == '\\') break;
      if (ch < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      if (ch >= 0x80) {
        if (!skip_utf8()) return false;
        continue;
      }
      ++i_;
    }
    if (i_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
    // Slow path: unescape into the pool.
    pooled = true;
    off = static_cast<std::uint32_t>(d_.pool.size());
    // The part before the first backslash was already checked by the fast path, so it is copied
    // whole and scanning continues at the backslash.
    d_.pool.append(t_.substr(start, i_ - start));
    while (i_ < t_.size()) {
      const auto ch = static_cast<unsigned char>(t_[i_]);
      if (ch == '"') {
        // Nothing else is added to the pool while a string is being read, so its growth since
        // `off` is the unescaped length.
        len = static_cast<std::uint32_t>(d_.pool.size() - off);
        ++i_;
        return true;
      }
      if (ch < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      if (ch >= 0x80) {
        // The start is kept because skip_utf8 only validates and advances; the bytes are then
        // copied unchanged.
        const std::size_t s = i_;
        if (!skip_utf8()) return false;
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
        default: return fail("invalid escape", i_);
      }
    }
    return fail("EOF while parsing a string", t_.size());
  }

  // True when the well-formed number [first, last) is at least 1 in magnitude, decided from
  // its digits and exponent without converting (the exponent saturates, so any length works).
  static bool decimal_magnitude_above_one(const char* first, const char* last) {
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
    // With n digits from the first non-zero one, the leading digit stands for 10^(n-1): 1234 has
    // order 3.
    if (found) order = int_digits - 1;
    if (p < last && *p == '.') {
      ++p;
      std::int64_t position = 0;
      for (; p < last && *p >= '0' && *p <= '9'; ++p) {
        ++position;
        if (!found && *p != '0') {
          found = true;
          // The first non-zero digit after the point at place k stands for 10^-k, so 0.00123 has
          // order -3.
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
      constexpr std::int64_t kCap = std::int64_t{1} << 40;
      // Saturating on every step keeps the multiplication by ten far from overflow, however many
      // exponent digits there are.
      for (; p < last && *p >= '0' && *p <= '9'; ++p) exponent = std::min(kCap, exponent * 10 + (*p - '0'));
      if (minus) exponent = -exponent;
    }
    // For 0.00123e2 the sum is -3 + 2 = -1, below one; for 1e400 it is 400, above.
    return order + exponent >= 0;
  }

  // Checks the JSON grammar by hand first and converts afterwards, since from_chars alone would
  // accept forms JSON forbids, such as 01. Integers become UInt or Int when they fit in 64 bits,
  // and everything else is read as a double.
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
    // The position is put back for a moment so that push_node records the number's start and not
    // its end.
    i_ = start;
    auto idx = push_node(NodeKind::Float);
    i_ = saved;
    Node& n = d_.nodes[idx];
    n.end = static_cast<std::uint32_t>(i_);
    if (!is_float) {
      if (!negative) {
        std::uint64_t u;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          n.kind = NodeKind::UInt;
          n.u = u;
          return true;
        }
      } else {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        // "-0" is passed on to the floating point path, because an integer cannot keep the sign.
        // Integers too large for 64 bits go the same way and may lose precision.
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
        // Parsing succeeds with a marker node, so the range error appears only if the number is
        // actually read.
        n.kind = NodeKind::BadNumber;
        return true;
      }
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
  // Index of the value pushed or closed last; run() attaches it to the innermost open container.
  std::size_t last_value_ = 0;
  // Children of all open containers, innermost last. They wait here because nested containers
  // write their own runs to the document first.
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

// The debug text of a string in messages: quotes, with \t \r \n \\ \" \0 and \u{..} escapes.
// Quoted input is bounded, so that a hostile value cannot blow up a message, a log line or a
// stored error text; the cut falls on a character boundary and the full size is told.
constexpr std::size_t kQuotedLimit = 200;

std::string debug_string(std::string_view s) {
  std::string_view shown = s;
  if (s.size() > kQuotedLimit) {
    std::size_t cut = kQuotedLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    shown = s.substr(0, cut);
  }
  std::string out = "\"";
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are not mistaken for control
  // characters and pass through unchanged.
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
  // The note stands outside the closing quote, so it cannot be mistaken for part of the value.
  if (shown.size() < s.size()) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

}  // namespace

// A negative position skips the line and column lookup, so the error carries only its message.
Error detail::make_error(std::string_view text, std::string message, std::int64_t pos) {
  Error e;
  e.message = std::move(message);
  if (pos >= 0) {
    auto [l, c] = line_column(text, static_cast<std::size_t>(pos));
    e.line = l;
    e.column = c;
  }
  return e;
}

std::string debug_quoted(std::string_view s) { return debug_string(s); }

std::expected<Document, Error> parse_document(std::string_view text) {
  Document doc;
  doc.text = text;
  // Nodes and members store 32-bit offsets, so the size is checked before any parsing.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error{"input too large", 0, 0});
  }
  Parser p(text, doc);
  // The parser only notes a byte offset; line and column are worked out here, once, after a
  // failure. The partly filled document is dropped.
  if (!p.run()) return std::unexpected(make_error(text, p.err_.message, static_cast<std::int64_t>(p.err_.pos)));
  return doc;
}

}  // namespace quenvor_base::json
