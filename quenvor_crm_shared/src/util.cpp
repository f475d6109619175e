#include "quenvor_crm_shared/util.hpp"

namespace quenvor_crm_shared::util {

namespace {
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view trim_setting(std::string_view s) {
  auto strip_front = [](std::string_view& v) {
    while (!v.empty()) {
      if (is_space(static_cast<unsigned char>(v.front()))) { v.remove_prefix(1); continue; }
      if (v.starts_with("\xC2\xA0") || v.starts_with("\xC2\x85")) { v.remove_prefix(2); continue; }
      if (v.starts_with("\xE2\x80") && v.size() >= 3) {
        auto c = static_cast<unsigned char>(v[2]);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) { v.remove_prefix(3); continue; }
      }
      if (v.starts_with("\xE3\x80\x80") || v.starts_with("\xE2\x81\x9F") || v.starts_with("\xE1\x9A\x80")) {
        v.remove_prefix(3);
        continue;
      }
      break;
    }
  };
  auto strip_back = [](std::string_view& v) {
    while (!v.empty()) {
      if (is_space(static_cast<unsigned char>(v.back()))) { v.remove_suffix(1); continue; }
      if (v.ends_with("\xC2\xA0") || v.ends_with("\xC2\x85")) { v.remove_suffix(2); continue; }
      if (v.size() >= 3 && v[v.size() - 3] == '\xE2' && v[v.size() - 2] == '\x80') {
        auto c = static_cast<unsigned char>(v.back());
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) { v.remove_suffix(3); continue; }
      }
      if (v.ends_with("\xE3\x80\x80") || v.ends_with("\xE2\x81\x9F") || v.ends_with("\xE1\x9A\x80")) {
        v.remove_suffix(3);
        continue;
      }
      break;
    }
  };
  strip_front(s);
  strip_back(s);
  return s;
}

std::string default_timezone() { return "Europe/Prague"; }
std::string default_lifecycle_status() { return "active"; }
std::string default_active_status() { return "active"; }

bool parse_bool_env(std::string_view value) {
  std::string v(trim_setting(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string normalize_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace quenvor_crm_shared::util
