// The field cipher the repositories encrypt customer, site and device texts with.
//
// Implementations must be thread-safe (const calls from any thread). `encrypt` uses a fresh
// random nonce each time, so equal plain texts give different stored texts: no index or
// comparison in the database can match encrypted values.
#pragma once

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
};

}  // namespace quenvor_crm_gateway::store
