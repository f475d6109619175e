/*
 * Keeps an error as a chain of messages, outermost first: context adds at the front, caused_by at
 * the back, and the chain prints as one line or as a report.
 */
#include "quenvor_base/error.hpp"

#include <ostream>

namespace quenvor_base {

Error Error::context(std::string message) && {
  chain.insert(chain.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::caused_by(std::string cause) && {
  chain.push_back(std::move(cause));
  return std::move(*this);
}

// The reference points into the chain, so changing the chain can invalidate it; an empty chain
// gives a static empty string.
const std::string& Error::message() const {
  static const std::string kEmpty;
  return chain.empty() ? kEmpty : chain.front();
}

std::string Error::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    // A single cause is printed bare; two or more are numbered from 0, so the chain a, b, c lists
    // "0: b" and "1: c".
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += "    ";
      if (numbered) out += std::to_string(i - 1) + ": ";
      out += chain[i] + "\n";
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.to_string(); }

}  // namespace quenvor_base
