#include "quenvor_base/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quenvor_base::random {

void fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      // Continuing would hand out predictable keys and tokens.
      std::fputs("fatal: the secure random generator failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

std::uint64_t random_u64() {
  std::uint8_t buf[8];
  fill(buf);
  std::uint64_t v;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

}  // namespace quenvor_base::random
