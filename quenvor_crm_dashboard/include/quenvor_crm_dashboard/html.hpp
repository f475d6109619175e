// The one HTML writer of the dashboard's pages.
//
// Markup can only come from compile-time constants (`Markup` has a consteval constructor);
// every text and attribute value goes through `escape`. So no value from the gateway, the
// query string or an error can ever become markup. A Writer is a single-threaded object bound
// to its output text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quenvor_crm_dashboard::html {

// Returns `s` with "&", "<", ">", '"' and "'" replaced by "&amp;", "&lt;", "&gt;", "&quot;" and
// "&#39;" (the ampersand first).
std::string escape(std::string_view s);
void append_escaped(std::string& out, std::string_view s);

// A piece of markup written in the program's source.
struct Markup {
  consteval Markup(const char* s) : text(s) {}
  std::string_view text;
};

struct Attr {
  Markup name;
  std::string_view value;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void markup(Markup m) { out_ += m.text; }
  void text(std::string_view s) { append_escaped(out_, s); }
  // "<tag a="v" ...>", the values escaped.
  void open(Markup tag, std::initializer_list<Attr> attrs = {});
  void close(Markup tag);
  // open, text, close.
  void element(Markup tag, std::initializer_list<Attr> attrs, std::string_view text);
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

}  // namespace quenvor_crm_dashboard::html
