/*
 * Supplies an HTTP getter that answers every request with an error.
 */
#include "quenvor_sim/prices.hpp"

namespace quenvor_sim::prices {

HttpGet http_get() {
  return [](const std::string&) -> Result<HttpAnswer> { return fail("the HTTP client is not part of this build"); };
}

}  // namespace quenvor_sim::prices
