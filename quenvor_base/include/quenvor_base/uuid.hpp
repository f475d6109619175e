// UUIDs of versions 4 (random) and 7 (Unix-millisecond time then random), as RFC 9562 lays out.
//
// All functions are thread-safe. Generated text is canonical: lowercase 8-4-4-4-12 hex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvor_base::uuid {

// The 16 bytes of a UUID in network (big-endian) order.
using Bytes = std::array<std::uint8_t, 16>;

// Returns a new random version-4 UUID as canonical text.
std::string new_v4();

// Returns a new version-7 UUID for the current time as canonical text. Values made in different
// milliseconds sort by time; within one millisecond the order is random.
std::string new_v7();

// Returns a version-7 UUID for `unix_millis` (milliseconds since 1970-01-01T00:00:00Z, taken
// modulo 2^48) with random remaining bits.
std::string new_v7_at(std::int64_t unix_millis);

// Returns the bytes of hyphenated 8-4-4-4-12 hex text (either case), or nullopt for anything else
// (braces, URN prefix, missing hyphens, wrong length or non-hex characters).
std::optional<Bytes> parse(std::string_view text);

// Returns `bytes` as canonical lowercase hyphenated text.
std::string format(const Bytes& bytes);

// Returns true when `text` is hyphenated 8-4-4-4-12 lowercase hex.
bool is_canonical_lowercase(std::string_view text);

}  // namespace quenvor_base::uuid
