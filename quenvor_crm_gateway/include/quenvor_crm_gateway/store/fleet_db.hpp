// Start-up's entry point to the fleet database.
//
//   auto sql = store::open_connection(location);          // local file, ":memory:" or remote
//   if (!sql) { print sql.error().to_string(); exit 1 }
//   auto db = store::Database::start(std::move(*sql));
//   auto ready = store::init_db(*db, cipher, store::DevkitSeedConfig::from_env());
//   if (!ready) { print ready.error(); exit 1 }        // "Failed to create tables: ..."
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/seed.hpp"

namespace quenvor_crm_gateway::store {

// Migrates and upgrades the database, then seeds it when `seed` is given, then gives the stored
// values without their keyed digest theirs (store/value_digests.hpp). Returns nothing, or
// the message start-up prints before it stops: "Failed to create tables: <SchemaError>" or
// "Failed to seed devkit CRM data: <error>".
[[nodiscard]] std::expected<void, std::string> init_db(Database& db, const FieldCipher& cipher,
                                                       const std::optional<DevkitSeedConfig>& seed);

}  // namespace quenvor_crm_gateway::store
