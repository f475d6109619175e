// Cryptographically secure random values from the operating system's generator (via OpenSSL).
//
// All functions are thread-safe. They abort the process if the generator fails, which does not
// happen on a working system; callers never see weak randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quenvor_base::random {

// Fills `out` with random bytes.
void fill(std::span<std::uint8_t> out);

// Returns `n` random bytes.
std::string random_bytes(std::size_t n);

// Returns a uniformly random 64-bit value.
std::uint64_t random_u64();

// Fills `out` from a pool of the calling thread, refilled from the generator 4 KiB at a time:
// for many small values where a call each costs too much (request ids). Never for keys or
// tokens: the pooled bytes wait in memory until they are handed out. A forked child drops the
// pool it inherited.
void fill_pooled(std::span<std::uint8_t> out);

}  // namespace quenvor_base::random
