// The development seed: two administrators, a development customer with one site, its
// controller device and a monitor keyed with the developer's monitor key. Idempotent.
#pragma once

#include <optional>
#include <string>

#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::store {

struct DevkitSeedConfig {
  std::string customer_name = "QuenVOR Devkit";
  std::string site_name = "QuenVOR RPi5 Devkit";
  std::string device_name = "QuenVOR Devkit Controller";
  // Lower-case hex SHA-256 of the trimmed monitor key; the key itself is not kept.
  std::string monitor_key_hash;
  std::optional<std::string> node_url;

  // Reads QUENVOR_CRM_DEV_MODE, QUENVOR_CRM_DEVKIT_MONITOR_KEY and QUENVOR_CRM_DEVKIT_NODE_URL.
  // Returns the settings, or none when the seed is off (no development mode or no key).
  [[nodiscard]] static std::optional<DevkitSeedConfig> from_env();
};

// The fixed addresses of the seed.
inline constexpr const char* kDevkitAdminEmails[2] = {"admin@devkit.quenvor.test", "operator@devkit.quenvor.test"};
inline constexpr const char* kDevkitCustomerEmail = "devkit@quenvor.test";
inline constexpr const char* kDevkitCompany = "QuenVOR Devkit Lab";

// Writes the seed rows, statement by statement; the caller holds the transaction around it.
// The configured key ends on the seeded site's monitor: another monitor holding it gets an
// unknown key. Returns nothing or the first failure.
[[nodiscard]] DbResult<void> seed_devkit(Sql& sql, const FieldCipher& cipher, const DevkitSeedConfig& config);

}  // namespace quenvor_crm_gateway::store
