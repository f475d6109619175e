/*
 * Fills a development database with admin users, a customer, a site, a controller device and a
 * monitor that accepts a known key. from_env() decides from the environment whether to seed at all
 * and keeps only the hash of the key; seed_devkit() then writes the rows from parent to child,
 * since each needs the id of the one before. It looks for existing rows first, so it can run at
 * every start. The first failing statement ends it, and it opens no transaction of its own to undo
 * the earlier ones.
 */
#include "quenvor_crm_gateway/store/seed.hpp"

#include <cstdlib>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/random.hpp"
#include "quenvor_base/text.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

namespace {

// Tells an unset variable (none) from one set to an empty string, and copies the value because a
// later change of the environment may overwrite it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Only a failed query is an error here; no row, or a first column that does not read as an
// integer, gives 0.
DbResult<std::int64_t> first_id(DbResult<std::optional<Row>> row) {
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return 0;
  return (*row)->try_integer(0).value_or(0);
}

}  // namespace

std::optional<DevkitSeedConfig> DevkitSeedConfig::from_env() {
  auto mode = env("QUENVOR_CRM_DEV_MODE");
  if (!mode) return std::nullopt;
  const std::string lowered = quenvor_base::text::ascii_lower(*mode);
  // Case does not matter, so "TRUE" and "On" count, but the value is not trimmed; anything else,
  // an empty value included, turns seeding off.
  if (lowered != "1" && lowered != "true" && lowered != "yes" && lowered != "on") return std::nullopt;
  auto key = env("QUENVOR_CRM_DEVKIT_MONITOR_KEY");
  if (!key) return std::nullopt;
  const std::string trimmed_key = trim_text(*key);
  if (trimmed_key.empty()) return std::nullopt;
  DevkitSeedConfig config;
  // Hashed after trimming, so a stray line break at the end of the variable does not change the
  // key.
  config.monitor_key_hash = quenvor_base::digest::sha256_hex(trimmed_key);
  if (auto url = env("QUENVOR_CRM_DEVKIT_NODE_URL")) {
    std::string u = trim_text(*url);
    if (!u.empty()) {
      while (!u.empty() && u.back() == '/') u.pop_back();
      config.node_url = u;
    }
  }
  return config;
}

DbResult<void> seed_devkit(Sql& sql, const FieldCipher& cipher, const DevkitSeedConfig& config) {
  for (const char* email : kDevkitAdminEmails) {
    // An address already present is skipped, so an existing user keeps the role it has.
    auto r = sql.execute("INSERT OR IGNORE INTO users (email, role) VALUES (?1, 'admin')", args(email));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  auto existing = sql.query_row("SELECT id FROM sites WHERE name = ?1", args(config.site_name));
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::int64_t site_id = 0;
  if (*existing) {
    auto id = (*existing)->integer(0);
    if (!id) return std::unexpected(std::move(id.error()));
    site_id = *id;
  } else {
    // The customer is created only together with a new site. Its fields are encrypted, while the
    // site's name is stored as given, because the lookup above compares it as plain text.
    auto customer =
        first_id(sql.query_row("INSERT INTO customers (name, email, company) VALUES (?1, ?2, ?3) RETURNING id",
                               args(cipher.encrypt(config.customer_name), cipher.encrypt(kDevkitCustomerEmail),
                                    cipher.encrypt(kDevkitCompany))));
    if (!customer) return std::unexpected(std::move(customer.error()));
    std::optional<std::string> address;
    if (config.node_url) address = cipher.encrypt("Devkit node " + *config.node_url);
    auto site =
        first_id(sql.query_row("INSERT INTO sites (customer_id, name, address, install_kind, max_export_limit_w) "
                               "VALUES (?1, ?2, ?3, 'new', 0) RETURNING id",
                               args(*customer, config.site_name, address)));
    if (!site) return std::unexpected(std::move(site.error()));
    site_id = *site;
  }
  // The check and the insert are one statement; a second run with the same site and device name
  // adds nothing.
  auto device = sql.execute(
      "INSERT INTO devices (site_id, name, device_type, serial, model, firmware)\n"
      "SELECT ?1, ?2, 'controller', ?3, 'Raspberry Pi 5', NULL\n"
      "WHERE NOT EXISTS (\n"
      "SELECT 1 FROM devices WHERE site_id = ?1 AND name = ?2 AND device_type = 'controller'\n"
      ")",
      args(site_id, config.device_name, cipher.encrypt("RPi5-Devkit")));
  if (!device) return std::unexpected(std::move(device.error()));
  auto monitor = sql.query_row("SELECT id FROM monitors WHERE site_id = ?1", args(site_id));
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  // 0 stands for no monitor yet. Ids the database assigns start at 1, so id != 0 below then covers
  // each monitor holding the key.
  std::int64_t monitor_id = 0;
  if (*monitor) {
    auto id = (*monitor)->integer(0);
    if (!id) return std::unexpected(std::move(id.error()));
    monitor_id = *id;
  }
  // The key belongs to the seeded site's monitor. Another monitor that still holds it (the kit's
  // monitor before its site was renamed) gets a key nobody knows, so the kit's key has one owner.
  auto moved = sql.query(
      "UPDATE monitors SET api_key_hash = ?1, key_rotated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE api_key_hash = ?2 AND id != ?3 RETURNING id",
      args(quenvor_base::digest::sha256_hex(quenvor_base::random::random_bytes(32)), config.monitor_key_hash,
           monitor_id));
  // At most one row comes back, since api_key_hash is unique. For the same reason this has to run
  // before the write below, which would otherwise hit that constraint.
  if (!moved) return std::unexpected(std::move(moved.error()));
  for (const Row& r : *moved) {
    quenvor_base::log::warn("quenvor_crm_gateway::db::seed", "devkit monitor key moved to the seeded site's monitor",
                            {quenvor_base::log::field("previous_monitor_id", r.try_integer(0).value_or(0)),
                             quenvor_base::log::field("site_id", site_id)});
  }
  DbResult<std::int64_t> written = 0;
  if (*monitor) {
    written = sql.execute(
        "UPDATE monitors SET api_key_hash = ?1, key_rotated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
        args(config.monitor_key_hash, monitor_id));
  } else {
    // Columns left out take their defaults, among them the name 'Primary monitor' and enabled = 1.
    written = sql.execute(
        "INSERT INTO monitors (site_id, api_key_hash, key_rotated_at, status, capabilities_json, "
        "consecutive_failures, updated_at) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'unknown', "
        "'[]', 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
        args(site_id, config.monitor_key_hash));
  }
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace quenvor_crm_gateway::store
