/*
 * Brings the database to its current schema and, when a devkit seed is given, fills it, all in one
 * closure. The schema comes first because the seed needs its tables, and the first failing step
 * ends the run with an error text.
 */
#include "quenvor_crm_gateway/store/fleet_db.hpp"

#include "quenvor_crm_gateway/store/schema.hpp"

namespace quenvor_crm_gateway::store {

std::expected<void, std::string> init_db(Database& db, const FieldCipher& cipher,
                                         const std::optional<DevkitSeedConfig>& seed) {
  auto work = [&](Sql& sql) -> std::expected<void, std::string> {
    if (auto r = apply_schema_with(sql, versioned_migrations()); !r) {
      return std::unexpected("Failed to create tables: " + r.error().debug());
    }
    // Without a seed, the backfill below is skipped too.
    if (!seed) return {};
    if (auto r = seed_devkit(sql, cipher, *seed); !r) {
      return std::unexpected("Failed to seed devkit CRM data: " + r.error().to_string());
    }
    // The seed's new site and monitor get their managed ids now, not one restart later.
    if (auto r = backfill_managed_identities(sql); !r) {
      return std::unexpected("Failed to seed devkit CRM data: " + r.error().to_string());
    }
    return {};
  };
  // The reference captures stay valid because the result is returned before init_db ends.
  return db.call_alone_sync(std::move(work));
}

}  // namespace quenvor_crm_gateway::store
