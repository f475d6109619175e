#include "quenvor_sim/error.hpp"

#include <cstring>

namespace quenvor_sim {

std::string Error::report() const {
  std::string out = "Error: " + (chain.empty() ? std::string() : chain.front()) + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += "    ";
      if (numbered) out += std::to_string(i - 1) + ": ";
      out += chain[i] + "\n";
    }
  }
  return out;
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace quenvor_sim
