// Endpoint forms of the connector kinds. The Home Assistant form follows the WHATWG URL
// parser for the http and https schemes as far as the rule needs it: scheme, credentials,
// host (domain, IPv4, IPv6) and port; the path, query and fragment are never looked at.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_types/installation_profile.hpp"

namespace quenvor_types::installation_profile {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An IPv4 number part: decimal, 0x-hex or 0-octal; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && ascii_hex(c)) d = hex_value(c);
    else if (radix == 10 && ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate; only "too big" matters
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The host ends in a number when its last label (ignoring one trailing empty label) is all
// digits or a 0x-hex number; such a host must then be a valid IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

bool valid_ipv6(std::string_view s) {
  int pieces = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.empty()) return false;
  if (s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return false;
    i = 2;
    compressed = true;
  }
  while (i < s.size()) {
    if (pieces == 8) return false;
    if (s[i] == ':') {
      if (compressed) return false;
      ++i;
      compressed = true;
      continue;
    }
    std::size_t len = 0;
    while (len < 4 && i < s.size() && ascii_hex(s[i])) {
      ++i;
      ++len;
    }
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address takes the last two pieces.
      if (len == 0) return false;
      i -= len;
      if (pieces > 6) return false;
      int seen = 0;
      while (i < s.size()) {
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) ++i;
          else return false;
        }
        if (i >= s.size() || !ascii_digit(s[i])) return false;
        int value = -1;
        while (i < s.size() && ascii_digit(s[i])) {
          if (value == 0) return false;
          value = (value < 0 ? 0 : value * 10) + (s[i] - '0');
          if (value > 255) return false;
          ++i;
        }
        ++seen;
      }
      if (seen != 4) return false;
      pieces += 2;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return false;
    } else if (i < s.size()) {
      return false;
    }
    if (len == 0) return false;
    ++pieces;
  }
  return compressed ? pieces <= 8 : pieces == 8;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%': return true;
    default: return false;
  }
}

// A label of letters, digits and "-" that begins and ends with a letter or digit. Labels of
// an internationalised name stand for their ASCII form, which has that shape.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  bool non_ascii = false;
  for (unsigned char c : label) {
    if (c >= 0x80) {
      non_ascii = true;
      continue;
    }
    if (!ascii_alnum(static_cast<char>(c)) && c != '-') return false;
  }
  if (non_ascii) return true;
  return ascii_alnum(label.front()) && ascii_alnum(label.back());
}

}  // namespace

bool valid_entity_id(std::string_view domain, std::string_view entity_id) {
  if (entity_id.size() <= domain.size() + 1) return false;
  if (entity_id.substr(0, domain.size()) != domain || entity_id[domain.size()] != '.') return false;
  for (char c : entity_id.substr(domain.size() + 1)) {
    if (!((c >= 'a' && c <= 'z') || ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

bool valid_simulated_endpoint(std::string_view endpoint) {
  constexpr std::string_view prefix = "simulated://";
  if (endpoint.size() <= prefix.size() || endpoint.substr(0, prefix.size()) != prefix) return false;
  for (char c : endpoint.substr(prefix.size())) {
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_home_assistant_endpoint(std::string_view endpoint) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere too.
  std::size_t b = 0, e = endpoint.size();
  while (b < e && static_cast<unsigned char>(endpoint[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(endpoint[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : endpoint.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  // Scheme.
  if (input.empty() || !ascii_alpha(input[0])) return false;
  std::size_t i = 0;
  std::string scheme;
  while (i < input.size() && (ascii_alnum(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) {
    scheme.push_back(lower(input[i]));
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return false;
  ++i;
  if (scheme != "http" && scheme != "https") return false;

  // Special schemes skip any run of slashes and backslashes before the authority.
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') {
    ++end;
  }
  std::string_view authority(input.data() + i, end - i);

  // Credentials stand before the last "@"; any user name or password fails the rule.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    const auto user = userinfo.substr(0, colon);
    const auto password = colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
    if (!user.empty() || !password.empty()) return false;
    authority.remove_prefix(at + 1);
  }

  // Host and port: the port follows the last ":" outside brackets.
  std::string_view host = authority;
  std::string_view port;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!ascii_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
  }

  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    return valid_ipv6(host.substr(1, host.size() - 2));
  }
  std::string domain = percent_decode(host);
  for (auto& c : domain) c = lower(c);
  for (unsigned char c : domain) {
    if (forbidden_domain_char(c)) return false;
  }
  if (domain.empty()) return false;
  if (ends_in_number(domain)) return valid_ipv4(domain);
  for (auto label : split_dots(domain)) {
    if (!valid_label(label)) return false;
  }
  return true;
}

}  // namespace quenvor_types::installation_profile
