/*
 * Turns raw request input into typed values, or into the message a client sees when that fails.
 * For JSON bodies, json_body_text checks type and size and hands out the text, and json_rejection
 * turns a reader error into a message with the field path. Query strings are split and decoded by
 * parse_query_pairs, and ListPagination::parse applies the range rules to limit and offset.
 * Parsing failures travel as values in std::expected; api_error is called only in the response
 * helpers near the end.
 */
#include "quenvor_crm_gateway/app/extract.hpp"

#include "quenvor_base/text.hpp"
#include "text.hpp"

namespace quenvor_crm_gateway::app {

namespace {

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Folds only ASCII A to Z, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True for "application/json" and "application/<x>+json", parameters allowed.
bool is_json_media_type(std::string_view value) {
  // Control bytes other than tab are refused in the whole value first, because the inside of a
  // quoted parameter is not checked byte by byte further down.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  std::string_view rest = quenvor_base::text::trim_space_tab(value);
  auto semi = rest.find(';');
  std::string_view essence = quenvor_base::text::trim_space_tab(rest.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Parameters: name=value (a token or a quoted string), separated by ';'.
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = quenvor_base::text::trim_space_tab(rest.substr(0, semi));
    // Empty parameters are allowed, so "application/json;" passes; semi has already moved on, so
    // the loop still ends.
    if (param.empty()) continue;
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    std::string_view v = param.substr(eq + 1);
    bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (!quoted && !is_token(v)) return false;
  }
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The length test demands something before the suffix: "problem+json" passes, a bare "+json"
  // does not.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

// Offset in `text` of a reader position (1-based line, bytes consumed on that line).
std::size_t offset_of(std::string_view text, std::uint32_t line, std::uint32_t column) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return text.size();
    start = nl + 1;
  }
  return std::min(text.size(), start + column);
}

// The field path of the value being read at `pos`: field names joined by '.', array indices
// as [i] directly after their field. The text before `pos` is always well-formed JSON so far.
std::string path_at(std::string_view text, std::size_t pos) {
  struct Frame {
    bool object;
    std::string key;
    bool in_value = false;  // object: after the ':' of the current member
    std::size_t index = 0;  // array: index of the current element
    bool started = false;   // array: the current element has begun
  };
  // The text up to pos is replayed on a stack of open containers, and the path is then read off
  // the stack. For {"a":[1,x with pos at the x, the object frame holds key a and the array frame
  // has moved on to index 1, giving "a[1]".
  std::vector<Frame> stack;
  auto begin_value = [&] {
    if (!stack.empty() && !stack.back().object) stack.back().started = true;
  };
  std::size_t i = 0;
  while (i < pos) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '"') {
      std::string s;
      ++i;
      // Strings are consumed whole so that braces, commas and colons inside them do not touch the
      // stack; if pos lies inside a string, the scan runs on to its closing quote.
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          char e = text[i + 1];
          s.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e);
          i += 2;
          continue;
        }
        s.push_back(text[i++]);
      }
      ++i;
      // A string in an object before the ':' is a member name; elsewhere it is a value and at most
      // marks an array element as begun.
      if (!stack.empty() && stack.back().object && !stack.back().in_value) {
        stack.back().key = std::move(s);
      } else {
        begin_value();
      }
      continue;
    }
    switch (c) {
      case '{':
        begin_value();
        stack.push_back({true, "", false, 0, false});
        break;
      case '[':
        begin_value();
        stack.push_back({false, "", false, 0, false});
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        break;
      case ':':
        if (!stack.empty()) stack.back().in_value = true;
        break;
      case ',':
        if (!stack.empty()) {
          auto& f = stack.back();
          if (f.object) {
            f.in_value = false;
            f.key.clear();
          } else {
            ++f.index;
            // Set here already, so that an error right after the comma is reported at the new
            // index.
            f.started = true;  // a value must follow
          }
        }
        break;
      default: begin_value(); break;
    }
    ++i;
  }
  std::string path;
  for (const auto& f : stack) {
    if (f.object) {
      // Before the ':' of a member no key applies yet, so the path stops at the enclosing
      // container.
      if (!f.in_value) break;
      if (!path.empty()) path.push_back('.');
      path += f.key;
    } else {
      if (!f.started) break;
      path.push_back('[');
      path += std::to_string(f.index);
      path.push_back(']');
    }
  }
  return path;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
  // Works in two passes, because one character may arrive as several escapes: "%C3%A9" must be
  // joined to two bytes before it can be checked as UTF-8. A '%' without two hex digits after it
  // stays as it is.
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = detail::utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so that a valid character right after the bad byte is kept.
      ++i;
      continue;
    }
    out.append(bytes, i, n);
    i += n;
  }
  return out;
}

}  // namespace

namespace detail {

// The type is checked first, so a request failing both tests gets the content type message. The
// view points into request.body and is valid only while that string is left unchanged.
std::expected<std::string_view, std::string> json_body_text(const http::Request& request) {
  const std::string* type = request.header("content-type");
  if (type == nullptr || !is_json_media_type(*type)) {
    return std::unexpected("Expected request with `Content-Type: application/json`");
  }
  if (request.body_too_large) return std::unexpected("Failed to buffer the request body: length limit exceeded");
  return std::string_view(request.body);
}

std::string json_rejection(std::string_view text, const json::Error& error) {
  // The text is parsed again without a target type: if that fails, the fault is in the JSON
  // itself, otherwise in its fit to the type. The listed messages count as syntax even where the
  // second parse accepts the text.
  bool syntax = !json::parse_document(text).has_value() || error.message == "trailing characters" ||
                error.message == "recursion limit exceeded" || error.message == "number out of range";
  std::string located;
  if (error.line > 0) {
    std::size_t pos = offset_of(text, error.line, error.column);
    // A syntax error's position is just after the offending byte, which must not count.
    if (syntax && pos > 0 && !error.message.starts_with("EOF")) --pos;
    std::string path = path_at(text, pos);
    if (!path.empty()) {
      located = std::move(path);
      located += ": ";
    }
  }
  located += error.to_string();
  return (syntax ? "Failed to parse the request body as JSON: "
                 : "Failed to deserialize the JSON body into the target type: ") +
         located;
}

std::expected<std::int64_t, std::string> parse_query_i64(std::string_view text) {
  auto v = parse_i64(text);
  if (v) return *v;
  switch (v.error()) {
    case IntProblem::kEmpty: return std::unexpected("cannot parse integer from empty string");
    case IntProblem::kInvalidDigit: return std::unexpected("invalid digit found in string");
    case IntProblem::kTooLarge: return std::unexpected("number too large to fit in target type");
    case IntProblem::kTooSmall: return std::unexpected("number too small to fit in target type");
  }
  return std::unexpected("invalid digit found in string");
}

std::expected<bool, std::string> parse_query_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected("provided string was not `true` or `false`");
}

std::string query_rejection(std::string_view path, std::string_view message) {
  std::string out = "Failed to deserialize query string: ";
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  return out;
}

}  // namespace detail

// Splits before decoding, so an escaped '&' or '=' stays part of its name or value. Order and
// duplicates are kept: "a=1&&b&a=x=y" gives (a, 1), (b, empty), (a, x=y).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), "");
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

http::Response ListQueryError::response(const http::Request& request) const {
  return api_error(request, 400, "invalid_query_parameter", parameter + ": " + message);
}

// Limit must be 1 to 200 and offset 0 or more; a missing or blank parameter keeps the default from
// ListPagination. Limit is checked first, so its error wins if both are bad.
std::expected<ListPagination, ListQueryError> ListPagination::parse(const std::optional<std::string>& limit,
                                                                    const std::optional<std::string>& offset) {
  // Has three results: nullopt for missing or blank text, an error for unreadable text, or the
  // number. The bool in the error carries no meaning and is not read. A number too big for 64 bits
  // counts as unreadable, so it gets "must be a whole number".
  auto read = [](const std::optional<std::string>& text) -> std::optional<std::expected<std::int64_t, bool>> {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r'))) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    auto v = detail::parse_query_i64(t);
    if (!v) return std::expected<std::int64_t, bool>(std::unexpected(false));
    return std::expected<std::int64_t, bool>(*v);
  };
  ListPagination p;
  if (auto l = read(limit)) {
    if (!*l) return std::unexpected(ListQueryError{"limit", "must be a whole number"});
    if (**l < 1) return std::unexpected(ListQueryError{"limit", "must be >= 1"});
    if (**l > 200) return std::unexpected(ListQueryError{"limit", "must be <= 200"});
    p.limit = **l;
  }
  if (auto o = read(offset)) {
    if (!*o) return std::unexpected(ListQueryError{"offset", "must be a whole number"});
    if (**o < 0) return std::unexpected(ListQueryError{"offset", "must be >= 0"});
    p.offset = **o;
  }
  return p;
}

http::Response json_response(std::string body, int status) {
  return http::Response::with_body(status, "application/json", std::move(body));
}

http::Response respond_get_entity_result(const http::Request& request, const std::optional<std::string>& entity_json) {
  if (!entity_json) return api_error(request, 404, "not_found", "not found");
  return json_response(*entity_json);
}

}  // namespace quenvor_crm_gateway::app
