// The simulator's one error type: a message and the chain of its causes.
//
// A plain value; not synchronised.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quenvor_sim {

struct Error {
  // Outermost message first, then each cause.
  std::vector<std::string> chain;

  // Returns an error with only `message`.
  static Error msg(std::string message) { return Error{{std::move(message)}}; }
  // Returns this error with `message` put in front as the new outermost message.
  Error context(std::string message) && {
    chain.insert(chain.begin(), std::move(message));
    return std::move(*this);
  }
  // Returns this error with `cause` appended as the innermost cause.
  Error caused_by(std::string cause) && {
    chain.push_back(std::move(cause));
    return std::move(*this);
  }
  const std::string& message() const { return chain.front(); }

  // Returns the process's report: "Error: msg" and, with causes, a blank line, "Caused by:" and
  // each cause indented by four spaces (numbered "0: ", "1: " ... when there are two or more).
  std::string report() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Returns the system's text of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Returns an unexpected Error with `message`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::msg(std::move(message))); }

}  // namespace quenvor_sim
