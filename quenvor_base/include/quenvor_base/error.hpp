// The error of a call that can fail for reasons the caller only reports: a message and the
// chain of its causes, outermost first.
//
// `Result<T>` is `std::expected<T, Error>`. Build an error with `fail("...")`, give it context
// on the way out with `context()`, and render it where it is shown: `to_string()` for a log line
// or an answer ("outer: cause: innermost"), `report()` for a program's last words on standard
// error. A plain value; not synchronised.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace quenvor_base {

struct Error {
  // Outermost message first, then each cause: Error{{"reading /a", "No such file"}}.
  std::vector<std::string> chain;

  // Returns an error with only `message`.
  [[nodiscard]] static Error msg(std::string message) { return Error{{std::move(message)}}; }

  // Returns this error with `message` put in front as the new outermost message.
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;
  // Returns this error with `cause` appended as the innermost cause.
  [[nodiscard]] Error caused_by(std::string cause) &&;

  // Returns the outermost message (empty for a default-constructed error).
  [[nodiscard]] const std::string& message() const;
  // Returns the chain as one text, "outer: cause: innermost".
  [[nodiscard]] std::string to_string() const;
  // Returns a process's report: "Error: outer\n" and, with causes, a blank line, "Caused by:"
  // and each cause indented by four spaces (numbered "0: ", "1: " ... when there are two or more).
  [[nodiscard]] std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Writes to_string() (what a test failure shows).
std::ostream& operator<<(std::ostream& out, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

// Returns an unexpected Error with only `message`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::msg(std::move(message)));
}

}  // namespace quenvor_base
