#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

namespace {

constexpr std::string_view kDeviceConditions =
    " WHERE archived_at IS NULL AND (?1 IS NULL OR device_type = ?1) AND "
    "(?2 IS NULL OR LOWER(name) LIKE ?2 OR LOWER(model) LIKE ?2 OR LOWER(vendor) LIKE ?2) AND "
    "(?3 IS NULL OR site_id = ?3)";

}  // namespace

DbResult<models::Device> device_from_row(const Row& row, const FieldCipher& cipher) {
  auto serial = row.opt_text(4);
  auto created = row.opt_text(9);
  auto updated = row.opt_text(10);
  auto id = row.integer(0);
  auto site = row.integer(1);
  auto name = row.text(2);
  auto type = row.text(3);
  auto model = row.opt_text(5);
  auto vendor = row.opt_text(6);
  auto firmware = row.opt_text(7);
  auto role = row.opt_text(8);
  auto archived = row.opt_text(11);
  for (const DbError* e :
       {serial ? nullptr : &serial.error(), created ? nullptr : &created.error(), updated ? nullptr : &updated.error(),
        id ? nullptr : &id.error(), site ? nullptr : &site.error(), name ? nullptr : &name.error(),
        type ? nullptr : &type.error(), model ? nullptr : &model.error(), vendor ? nullptr : &vendor.error(),
        firmware ? nullptr : &firmware.error(), role ? nullptr : &role.error(),
        archived ? nullptr : &archived.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  models::Device d;
  d.id = *id;
  d.site_id = *site;
  d.name = *name;
  d.type = *type;
  if (*serial) d.serial = cipher.decrypt_or_fallback(**serial);
  d.model = *model;
  d.vendor = *vendor;
  d.firmware = *firmware;
  d.role = *role;
  d.created_at = created->value_or("");
  d.updated_at = updated->value_or(d.created_at);
  d.archived_at = *archived;
  return d;
}

DbResult<Page<models::Device>> list_devices(Sql& sql, const FieldCipher& cipher, const DeviceListQuery& q,
                                            std::int64_t limit, std::int64_t offset) {
  Args filter = args(q.device_type, like_pattern(q.q), q.site_id);
  auto count = sql.query_row("SELECT COUNT(*) FROM devices" + std::string(kDeviceConditions), filter);
  if (!count) return std::unexpected(std::move(count.error()));
  Page<models::Device> page;
  page.total = std::max<std::int64_t>(*count ? (*count)->try_integer(0).value_or(0) : 0, 0);
  filter.push_back(arg(limit));
  filter.push_back(arg(offset));
  auto rows = sql.query("SELECT " + std::string(kDeviceColumns) + " FROM devices" + std::string(kDeviceConditions) +
                            " ORDER BY id ASC LIMIT ?4 OFFSET ?5",
                        filter);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& r : *rows) {
    auto d = device_from_row(r, cipher);
    if (!d) return std::unexpected(std::move(d.error()));
    page.items.push_back(std::move(*d));
  }
  return page;
}

DbResult<std::optional<models::Device>> get_device(Sql& sql, const FieldCipher& cipher, std::int64_t id) {
  auto row = sql.query_row("SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE id = ?1", args(id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<models::Device>{};
  auto d = device_from_row(**row, cipher);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::optional(std::move(*d));
}

DbResult<bool> device_exists(Sql& sql, std::int64_t device_id) {
  auto row = sql.query_row("SELECT 1 FROM devices WHERE id = ?1", args(device_id));
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

}  // namespace quenvor_crm_gateway::store
