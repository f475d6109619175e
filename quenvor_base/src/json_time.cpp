/*
 * Carries UTC times through JSON as RFC 3339 strings, turning a parse failure into a read error.
 */
#include "quenvor_base/json_time.hpp"

namespace quenvor_base::json {

void read(const Cursor& c, time::UtcTime& out) {
  if (c.kind() != NodeKind::String) c.fail_invalid_type("an RFC 3339 formatted date and time string");
  auto t = time::parse_rfc3339(c.str());
  // Has to throw, since the next line dereferences t.
  if (!t) c.fail_at_value(t.error().to_string());
  out = *t;
}

void write(Writer& w, const time::UtcTime& v) {
  w.string(time::format_rfc3339(v, time::Offset::Z, time::Fraction::Auto));
}

}  // namespace quenvor_base::json
