#include "quenvor_crm_gateway/store/fleet_db.hpp"

#include "quenvor_crm_gateway/store/schema.hpp"
#include "quenvor_crm_gateway/store/value_digests.hpp"

namespace quenvor_crm_gateway::store {

std::expected<void, std::string> init_db(Database& db, const FieldCipher& cipher,
                                         const std::optional<DevkitSeedConfig>& seed) {
  auto work = [&](Sql& sql) -> std::expected<void, std::string> {
    if (auto r = apply_schema_with(sql, versioned_migrations()); !r) {
      return std::unexpected("Failed to create tables: " + r.error().debug());
    }
    // The values stored without their digest (by an older build, or by the seed below) get it
    // now; digests need the field key, which the upgrade above does not have.
    auto digested = [&]() -> std::expected<void, std::string> {
      if (auto r = fill_value_digests(sql, cipher); !r) {
        return std::unexpected("Failed to create tables: " +
                               SchemaError{SchemaError::Kind::kSql, std::move(r.error()), {}}.debug());
      }
      return {};
    };
    if (!seed) return digested();
    // One transaction: a seed that fails leaves nothing behind for the next start to trip on.
    auto seeded = [&]() -> DbResult<void> {
      if (auto r = sql.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
      auto done = seed_devkit(sql, cipher, *seed);
      // The seed's new site and monitor get their managed ids now, not one restart later.
      if (done) done = assign_managed_identities(sql);
      if (done) {
        if (auto c = sql.execute("COMMIT"); !c) done = std::unexpected(std::move(c.error()));
      }
      if (!done) (void)sql.execute("ROLLBACK");
      return done;
    }();
    if (!seeded) return std::unexpected("Failed to seed devkit CRM data: " + seeded.error().to_string());
    return digested();
  };
  return db.call_alone_sync(std::move(work));
}

}  // namespace quenvor_crm_gateway::store
