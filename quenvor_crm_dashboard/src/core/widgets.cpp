// The form widgets: inputs, selects, options and the page around a create or edit form.
#include <charconv>

#include "component_parts.hpp"
#include "quenvor_crm_dashboard/banner.hpp"
#include "quenvor_crm_dashboard/components.hpp"

namespace quenvor_crm_dashboard::components {

namespace {

using parts::link;

}  // namespace

// Without a precision argument, to_chars writes the shortest digits that read back to the same
// float, so 0.1f gives "0.1" and not a longer expansion. Fixed notation avoids exponents, and 128
// bytes hold even the longest finite float. A missing value becomes "0".
std::string float_text(std::optional<float> v) {
  if (!v) return "0";
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ---- Form widgets -----------------------------------------------------------------------

void form_input(Writer& w, const FormInputProps& p) {
  w.open("div", {{"class", "form-group"}});
  w.element("label", {{"for", p.name}}, p.label);
  // The tag is written piece by piece because required has no value and step must be absent when
  // empty. The name doubles as the id, which is what the label's for attribute points at, so names
  // must be unique within a page.
  w.markup("<input");
  w.markup(" id=\"");
  w.text(p.name);
  w.markup("\" type=\"");
  w.text(p.input_type);
  w.markup("\" name=\"");
  w.text(p.name);
  w.markup("\" class=\"form-control\"");
  if (p.required) w.markup(" required");
  w.markup(" value=\"");
  w.text(p.value);
  w.markup("\" placeholder=\"");
  w.text(p.placeholder);
  w.markup("\"");
  if (!p.step.empty()) {
    w.markup(" step=\"");
    w.text(p.step);
    w.markup("\"");
  }
  w.markup(">");
  w.close("div");
}

void form_select(Writer& w, std::string_view label, std::string_view name, const Children& children) {
  w.open("div", {{"class", "form-group"}});
  w.element("label", {{"for", name}}, label);
  w.open("select", {{"id", name}, {"name", name}, {"class", "form-control"}});
  children(w);
  w.close("select");
  w.close("div");
}

void form_textarea(Writer& w, std::string_view label, std::string_view name, std::string_view value) {
  w.open("div", {{"class", "form-group"}});
  w.element("label", {{"for", name}}, label);
  w.element("textarea", {{"id", name}, {"name", name}, {"class", "form-control"}}, value);
  w.close("div");
}

void option(Writer& w, std::string_view value, std::string_view text, bool selected) {
  w.markup("<option value=\"");
  w.text(value);
  if (selected) w.markup("\" selected>");
  else w.markup("\">");
  w.text(text);
  w.close("option");
}

void fixed_options(Writer& w, const std::vector<std::string_view>& values, std::string_view current) {
  // If current matches none of the values, no option is marked, and a browser then preselects the
  // first one in a plain drop-down list.
  for (auto v : values) option(w, v, v, v == current);
}

void hidden_input(Writer& w, std::string_view name, std::string_view value) {
  w.open("input", {{"type", "hidden"}, {"name", name}, {"value", value}});
}

void crud_form_page(Writer& w, const CrudFormPageProps& p, const Children& children) {
  w.open("div", {{"class", "page-container"}});
  w.open("div", {{"class", "page-header"}});
  w.element("h1", {{"class", "page-title"}}, p.title);
  link(w, p.back_route, "btn btn-secondary", "Back");
  w.close("div");
  w.open("div", {{"class", "form-container"}});
  client::error_banner(w, p.error);
  w.open("form", {{"method", "POST"}, {"action", p.form_action}});
  // The children run between the form's opening tag and the submit button, so the inputs they
  // write are sent with the POST. They must close whatever they open, or the closing tags below
  // would no longer pair up.
  children(w);
  w.element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, p.submit_text);
  w.close("form");
  w.close("div");
  w.close("div");
}

}  // namespace quenvor_crm_dashboard::components
