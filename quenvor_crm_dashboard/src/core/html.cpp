/*
 * Builds HTML by appending to one output string, with attribute values escaped as they are
 * written. The writer checks no nesting, so callers must close what they open, in reverse order.
 */
#include "quenvor_crm_dashboard/html.hpp"

namespace quenvor_crm_dashboard::html {

// For "a&b" the first pass copies "a" and appends the entity for '&', and the second copies "b".
void append_escaped(std::string& out, std::string_view s) {
  while (!s.empty()) {
    // Copy the run without special characters at once.
    std::size_t run = s.find_first_of("&<>\"'");
    out.append(s.substr(0, run));
    // With no special character left, the append above has already copied the whole rest.
    if (run == std::string_view::npos) return;
    char c = s[run];
    s.remove_prefix(run + 1);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

// Tag and attribute names are written as they are; only values are escaped.
void Writer::open(Markup tag, std::initializer_list<Attr> attrs) {
  out_ += '<';
  out_ += tag.text;
  for (const auto& a : attrs) {
    out_ += ' ';
    out_ += a.name.text;
    out_ += "=\"";
    append_escaped(out_, a.value);
    out_ += '"';
  }
  out_ += '>';
}

void Writer::close(Markup tag) {
  out_ += "</";
  out_ += tag.text;
  out_ += '>';
}

void Writer::element(Markup tag, std::initializer_list<Attr> attrs, std::string_view s) {
  open(tag, attrs);
  text(s);
  close(tag);
}

}  // namespace quenvor_crm_dashboard::html
