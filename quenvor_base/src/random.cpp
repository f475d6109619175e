/*
 * Supplies random bytes from OpenSSL, either drawn afresh for each request or cut from a 4096-byte
 * pool that each thread keeps for itself. Both ways end in the same direct fill, which returns
 * once the whole span is written and otherwise aborts the process, so callers have no error to
 * check.
 */
#include "quenvor_base/random.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quenvor_base::random {

void fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter of RAND_bytes is an int, so a larger span is filled in several calls.
    // An empty span makes no call.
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

namespace {

// Bumped in a forked child, so that no thread there hands out bytes its parent also had.
std::atomic<std::uint64_t> g_fork_generation = 0;

struct Pool {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = sizeof bytes;  // empty
  std::uint64_t generation = 0;
};

}  // namespace

void fill_pooled(std::span<std::uint8_t> out) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local Pool pool;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  // A forked child inherits a copy of the unread pool. Marking it used up forces a refill before
  // the next byte is copied.
  if (pool.generation != generation) {
    pool.used = pool.bytes.size();
    pool.generation = generation;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    if (pool.used == pool.bytes.size()) {
      fill(pool.bytes);
      pool.used = 0;
    }
    // A request may straddle a refill: with 4000 bytes used and 200 wanted, this pass copies 96
    // and the next one 104.
    const std::size_t n = std::min(out.size() - done, pool.bytes.size() - pool.used);
    std::memcpy(out.data() + done, pool.bytes.data() + pool.used, n);
    // Handed-out bytes do not stay behind in the pool.
    std::memset(pool.bytes.data() + pool.used, 0, n);
    pool.used += n;
    done += n;
  }
}

}  // namespace quenvor_base::random
