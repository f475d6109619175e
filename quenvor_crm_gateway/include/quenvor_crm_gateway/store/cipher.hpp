// The field cipher the repositories encrypt customer, site and device texts with.
//
// Implementations must be thread-safe (const calls from any thread). `encrypt` uses a fresh
// random nonce each time, so equal plain texts give different stored texts: no index or
// comparison in the database can match encrypted values. `keyed_digest` is what such an index
// compares instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenvor_crm_gateway::store {

class FieldCipher {
 public:
  virtual ~FieldCipher() = default;
  // Returns the stored form of `plain`.
  [[nodiscard]] virtual std::string encrypt(std::string_view plain) const = 0;
  // Returns the plain text of a stored value, or the stored text itself when it is not a valid
  // encrypted value (rows written before encryption, or under another key). Never fails.
  [[nodiscard]] virtual std::string decrypt_or_fallback(std::string_view stored) const = 0;
  // The plain text of a stored value as `decrypt_or_fallback` gives it, except that a value in
  // the encrypted form that does not decrypt with this key (another key's, or altered) gives
  // none. Logs nothing.
  [[nodiscard]] virtual std::optional<std::string> open(std::string_view stored) const = 0;
  // Returns a digest of `text` under a key derived from the field key for `purpose` (a label
  // that keeps the digests of one column apart from another's): equal texts with equal purposes
  // give equal digests, and nobody without the field key can compute or test one. Never fails.
  [[nodiscard]] virtual std::string keyed_digest(std::string_view purpose, std::string_view text) const = 0;
};

}  // namespace quenvor_crm_gateway::store
