#include "quenvor_crm_dashboard/html.hpp"

namespace quenvor_crm_dashboard::html {

void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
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
