#include "list_counts.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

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
  const std::optional<std::string> pattern = like_pattern(q.q);
  Args filter = args(q.device_type, pattern, q.site_id, q.customer_id);
  const bool filtered = q.device_type || pattern || q.site_id || q.customer_id;
  const std::string conditions =
      " WHERE archived_at IS NULL AND " + when_set(q.device_type.has_value(), "device_type = ?1", "?1") + " AND " +
      when_set(pattern.has_value(), "(LOWER(name) LIKE ?2 OR LOWER(model) LIKE ?2 OR LOWER(vendor) LIKE ?2)", "?2") +
      " AND " + when_set(q.site_id.has_value(), "site_id = ?3", "?3") + " AND " +
      when_set(q.customer_id.has_value(), "site_id IN (SELECT id FROM sites WHERE customer_id = ?4)", "?4");
  // The total from indexes alone: a device type by itself from its own index, whose entries of
  // that type are in id order for the page too; a site's or a customer's devices (few), and
  // every name for a text search, from the index that holds every column the filters test
  // (named, or the database would rather look rows up through a one-column index); without a
  // filter, all devices but the archived ones (few), whose index holds only them.
  const bool by_type = q.device_type && !q.site_id && !q.customer_id;
  const std::string count_index = by_type && !pattern ? "devices_type_list_idx" : "devices_list_idx";
  // A device type alone reads the count kept as the rows are written (list_counts.hpp).
  const std::string count =
      counted_device_total(q, pattern.has_value())
          .value_or(filtered ? "SELECT COUNT(*) FROM devices INDEXED BY " + count_index + conditions
                             : "SELECT (SELECT COUNT(*) FROM devices) - (SELECT COUNT(*) FROM "
                               "devices WHERE archived_at IS NOT NULL)");
  Args page_args = filter;
  page_args.push_back(arg(limit));
  page_args.push_back(arg(offset));
  // The page and its total in one statement (one round trip to a remote server); only a page
  // past the end, which has no row to carry the total, counts on its own.
  auto rows = sql.query("SELECT " + std::string(kDeviceColumns) + ", (" + count + ") FROM devices" +
                            (by_type ? " INDEXED BY devices_type_list_idx" : "") + conditions +
                            " ORDER BY id ASC LIMIT ?5 OFFSET ?6",
                        page_args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto total = page_total(*rows, offset, [&] { return sql.query_row(count, filtered ? filter : Args{}); });
  if (!total) return std::unexpected(std::move(total.error()));
  Page<models::Device> page;
  page.total = *total;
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
