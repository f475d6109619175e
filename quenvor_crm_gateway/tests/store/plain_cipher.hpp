// A field cipher that stores every text as given and digests it in the clear: for tests that
// read stored values back and for the store benchmarks, whose figures leave encryption out.
// Thread-safe (it holds nothing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/store/cipher.hpp"

namespace store_test {

class PlainCipher final : public quenvor_crm_gateway::store::FieldCipher {
 public:
  std::string encrypt(std::string_view plain) const override { return std::string(plain); }
  std::string decrypt_or_fallback(std::string_view stored) const override { return std::string(stored); }
  std::optional<std::string> open(std::string_view stored) const override { return std::string(stored); }
  std::string keyed_digest(std::string_view purpose, std::string_view text) const override {
    return std::string(purpose) + ":" + std::string(text);
  }
};

}  // namespace store_test
