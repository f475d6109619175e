// JSON form of UTC instants: RFC 3339 text. Include beside json.hpp in a record's .cpp (or
// header) when a record holds a `time::UtcTime`; the overloads are found through the Cursor
// and Writer arguments.
//
// Writing: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z", the fraction only when non-zero and
// with the fewest of 3, 6 or 9 digits that hold it. Reading: any RFC 3339 text (any offset,
// converted to UTC). Pure functions, thread-safe.
#pragma once

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_base::json {

// Reads a string holding RFC 3339 text. Fails with "invalid type: ..., expected an RFC 3339
// formatted date and time string" for other values, or with the parser's message
// ("input contains invalid characters", ...) at the string.
void read(const Cursor& c, time::UtcTime& out);
void write(Writer& w, const time::UtcTime& v);

}  // namespace quenvor_base::json
