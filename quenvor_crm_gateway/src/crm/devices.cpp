// Devices: lists, one device, create, update, archive and hard delete, each globally and under
// a site; a device's telemetry list.
#include "common.hpp"
#include "quenvor_crm_gateway/crm/routes.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_gateway/store/value_digests.hpp"
#include "quenvor_crm_shared/requests.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::crm {

namespace {

using quenvor_crm_shared::requests::CreateDeviceRequest;
using quenvor_crm_shared::requests::UpdateDeviceRequest;
using quenvor_crm_shared::responses::DeviceListResponse;
using quenvor_crm_shared::responses::TelemetryListResponse;
using Awaitable = boost::asio::awaitable<http::Response>;
using store::GatewayError;

using routes::DeviceListQuery;
using routes::TelemetryListQuery;

// The customer of a device's site (archived devices and sites too); none when there is no device.
store::DbResult<std::optional<std::int64_t>> device_customer_id(store::Sql& sql, std::int64_t device_id) {
  // Goes through the site because the check needs a customer id and this query finds it there. No
  // archived_at condition is set, so the owner of archived rows can still be found.
  auto row = sql.query_row(
      "SELECT sites.customer_id FROM devices JOIN sites ON sites.id = devices.site_id WHERE devices.id = ?1",
      store::args(device_id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return (*row)->try_integer(0);
}

// The scope checks before a device is touched by id: under a site route the site must be the
// caller's and hold the device (active); globally the device's site must be the caller's.
store::GwResult<void> check_device_scope(store::Sql& sql, const Caller& c, std::optional<std::int64_t> site_id,
                                         std::int64_t device_id) {
  // The site branch returns on its own and does not fall through to the global check: once the
  // site belongs to the caller and holds the device, the device is in scope too.
  if (site_id) {
    if (c.tenant_customer_id) {
      auto owner = site_customer_id(sql, *site_id);
      if (!owner) return std::unexpected(GatewayError::database(std::move(owner.error())));
      // A missing site and another customer's site give the same not-found error, so a tenant
      // cannot tell them apart.
      if (!*owner || c.outside(**owner)) return std::unexpected(GatewayError::not_found());
    }
    // Asked for every caller, tenant or not, because the path claims that the device is in this
    // site. An archived device fails here with 404, although the global route can still reach it
    // by id.
    auto member = sql.query_row("SELECT 1 FROM devices WHERE id = ?1 AND site_id = ?2 AND archived_at IS NULL",
                                store::args(device_id, *site_id));
    if (!member) return std::unexpected(GatewayError::database(std::move(member.error())));
    if (!*member) return std::unexpected(GatewayError::not_found());
    return {};
  }
  // On the global route only tenants need a lookup. For other callers a missing device passes this
  // check, so the handlers must deal with an absent row themselves, as they do by testing the row
  // or the change count.
  if (c.tenant_customer_id) {
    auto owner = device_customer_id(sql, device_id);
    if (!owner) return std::unexpected(GatewayError::database(std::move(owner.error())));
    if (!*owner || c.outside(**owner)) return std::unexpected(GatewayError::not_found());
  }
  return {};
}

// The after state shared by create and update. It has no site_id, since an update does not move a
// device; create_device adds it to the object.
json::Object device_after(std::int64_t id, const UpdateDeviceRequest& r) {
  json::Object o;
  o["id"] = id;
  o["name"] = r.name;
  o["type"] = r.type;
  o["serial"] = opt_value(r.serial);
  o["model"] = opt_value(r.model);
  o["vendor"] = opt_value(r.vendor);
  o["firmware"] = opt_value(r.firmware);
  o["role"] = opt_value(r.role);
  return o;
}

// Serves both list routes. There is no separate scope check: the tenant's customer id goes into
// the filter and the repository query has to apply it, so do not drop that field when changing the
// filter.
Awaitable list_devices(http::Request& request, app::SharedState state, std::optional<std::int64_t> path_site) {
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto listing = app::list_paging<DeviceListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  auto& [query, page] = *listing;
  // This is the repository's filter type. The unqualified DeviceListQuery above is the route's
  // query type of the same name, so the store:: prefix is needed.
  store::DeviceListQuery filter;
  filter.device_type = trimmed(query.type);
  if (auto q = trimmed(query.q)) filter.q = ascii_lower(*q);
  // The site in the path wins over the query string: /sites/7/devices?site_id=9 lists site 7. On
  // the global route the query's site_id is used, or no site filter when it is absent.
  filter.site_id = path_site ? path_site : query.site_id;
  filter.customer_id = caller->tenant_customer_id;
  auto job = [cipher = state->encryption, filter, limit = page.limit, offset = page.offset](store::Sql& sql) {
    return store::list_devices(sql, *cipher, filter, limit, offset);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, GatewayError::database(std::move(listed.error())));
  DeviceListResponse out;
  out.items = std::move(listed->items);
  out.limit = static_cast<std::uint64_t>(page.limit);
  out.offset = static_cast<std::uint64_t>(page.offset);
  out.total = static_cast<std::uint64_t>(listed->total);
  co_return app::json_response(json::to_string(out));
}

// Does the scope check, the read and the JSON in one closure and returns text: a value is the
// entity, an empty optional means not found, and an error is a real failure.
Awaitable get_device(http::Request& request, app::SharedState state, std::optional<std::int64_t> path_site) {
  const std::int64_t id = request.param_i64("id");
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto job = [cipher = state->encryption, id, path_site,
              c = *caller](store::Sql& sql) -> store::GwResult<std::optional<std::string>> {
    // A not-found scope becomes an empty optional, so that a device out of reach and a device that
    // is missing take the same way to respond_get_entity_result and look alike to the client.
    if (auto scope = check_device_scope(sql, c, path_site, id); !scope) {
      if (scope.error().kind() == GatewayError::Kind::kNotFound) return std::optional<std::string>{};
      return std::unexpected(std::move(scope.error()));
    }
    // The scope check does not prove that the row exists for a caller without a tenant, hence the
    // empty case below. The column list belongs to device_from_row and must change with it.
    auto row =
        sql.query_row("SELECT " + std::string(store::kDeviceColumns) + " FROM devices WHERE id = ?1", store::args(id));
    if (!row) return std::unexpected(GatewayError::database(std::move(row.error())));
    if (!*row) return std::optional<std::string>{};
    auto device = store::device_from_row(**row, *cipher);
    if (!device) return std::optional<std::string>{};
    return std::optional<std::string>(json::to_string(*device));
  };
  auto found = co_await store::read(*state->db, std::move(job));
  if (!found) co_return app::error_response(request, found.error());
  co_return app::respond_get_entity_result(request, *found);
}

// Prepares the serial before going to the database thread, then checks the site's owner, inserts
// and audits in one closure.
Awaitable create_device(http::Request& request, app::SharedState state, std::optional<std::int64_t> path_site) {
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto body = app::api_json<CreateDeviceRequest>(request);
  if (!body) co_return std::move(body.error());
  // The path's site wins over the one in the body. A global request without either is refused with
  // 400, as a device has to belong to a site.
  const std::optional<std::int64_t> site_id = path_site ? path_site : body->site_id;
  if (!site_id) co_return app::api_error(request, 400, "invalid_request", "site_id is required");
  std::optional<std::string> serial_cipher;
  // Must stay ahead of the closure, which moves the body away. Without a serial the cipher text
  // stays empty and the column is stored as null.
  if (body->serial) serial_cipher = state->encryption->encrypt(*body->serial);
  // The unique index on the site and the serial's digest refuses a second active device of the
  // site with the serial.
  auto serial_digest = store::value_digest(*state->encryption, store::kDeviceSerial, body->serial);
  auto job = [req = std::move(*body), site = *site_id, serial_cipher, serial_digest,
              c = *caller](store::Sql& sql) -> store::GwResult<void> {
    // Only a tenant needs the ownership lookup. It runs in the same transaction as the insert, so
    // the site cannot change hands between the two.
    if (c.tenant_customer_id) {
      auto owner = site_customer_id(sql, site);
      if (!owner) return std::unexpected(GatewayError::database(std::move(owner.error())));
      if (!*owner || c.outside(**owner)) return std::unexpected(GatewayError::not_found());
    }
    // Nine arguments fill ten columns, since ?4 is used twice: once as the stored serial and once,
    // cut to its first 16 characters, in serial_digest_for, which ties the digest to that cipher
    // text. A null serial gives null there as well. updated_at is spliced in as SQL and takes no
    // argument.
    auto row = sql.query_row(
        "INSERT INTO devices (site_id, name, device_type, serial, serial_digest, serial_digest_for, model, vendor, "
        "firmware, role, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, substr(?4, 1, 16), ?6, ?7, ?8, ?9, " +
            std::string(kNow) + ") RETURNING id",
        store::args(site, req.name, req.type, serial_cipher, serial_digest, req.model, req.vendor, req.firmware,
                    req.role));
    if (!row) return std::unexpected(store::db_mutation_error(std::move(row.error())));
    // An insert that yields no usable id counts as a failure, because the audit entry is filed
    // under that id.
    auto id = *row ? (*row)->try_integer(0) : std::nullopt;
    if (!id) return std::unexpected(GatewayError::database(store::make_error("insert returned no id")));
    // The request fields are repacked by position to reuse device_after, so their order must
    // follow UpdateDeviceRequest.
    json::Object after = device_after(
        *id, UpdateDeviceRequest{req.name, req.type, req.serial, req.model, req.vendor, req.firmware, req.role});
    after["site_id"] = site;
    // The entry links to the site and leaves the customer link empty. Update, archive and delete
    // below fill neither.
    store::AuditLogInput entry{"device.create",
                               "device",
                               std::to_string(*id),
                               std::nullopt,
                               site,
                               std::nullopt,
                               json::Value(std::move(after))};
    // Returned as the closure's result, so a failed entry also undoes the insert.
    return audit::record_audit_log(sql, c.actor(), entry);
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return status_answer(201, "created");
}

// Replaces the device's fields as a whole: an optional field left out of the request is cleared,
// including the serial. The site stays as it is, even on the site route.
Awaitable update_device(http::Request& request, app::SharedState state, std::optional<std::int64_t> path_site) {
  const std::int64_t id = request.param_i64("id");
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto body = app::api_json<UpdateDeviceRequest>(request);
  if (!body) co_return std::move(body.error());
  std::optional<std::string> serial_cipher;
  // Encrypted and digested from the same plain text before the body is moved into the closure, so
  // the two columns describe one serial.
  if (body->serial) serial_cipher = state->encryption->encrypt(*body->serial);
  auto serial_digest = store::value_digest(*state->encryption, store::kDeviceSerial, body->serial);
  auto job = [req = std::move(*body), id, path_site, serial_cipher, serial_digest,
              c = *caller](store::Sql& sql) -> store::GwResult<void> {
    if (auto scope = check_device_scope(sql, c, path_site, id); !scope) return scope;
    // The serial, its digest and the digest's link to the cipher text change in one statement, and
    // any waiting digest is cleared, so no old digest is left beside a new serial. Here ?3 is the
    // cipher text used twice, and ?9 is the id.
    const store::DbResult<std::int64_t> changed = sql.execute(
        "UPDATE devices SET name = ?1, device_type = ?2, serial = ?3, serial_digest = ?4, serial_digest_for = "
        "substr(?3, 1, 16), serial_digest_waiting = NULL, model = ?5, vendor = ?6, firmware = ?7, role = ?8, "
        "updated_at = " +
            std::string(kNow) + " WHERE id = ?9",
        store::args(req.name, req.type, serial_cipher, serial_digest, req.model, req.vendor, req.firmware, req.role,
                    id));
    if (!changed) return std::unexpected(store::db_mutation_error(changed.error()));
    // Reached when a caller without a tenant names a missing device on the global route, where
    // check_device_scope looks nothing up.
    if (*changed == 0) return std::unexpected(GatewayError::not_found());
    store::AuditLogInput entry{"device.update",
                               "device",
                               std::to_string(id),
                               std::nullopt,
                               std::nullopt,
                               std::nullopt,
                               json::Value(device_after(id, req))};
    return audit::record_audit_log(sql, c.actor(), entry);
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  co_return status_answer(200, "updated");
}

// One handler for archive and hard delete, both behind the same scope check. On the site route
// that check demands an active device, so one that is already archived gives 404 there even for a
// hard delete.
Awaitable delete_device(http::Request& request, app::SharedState state, std::optional<std::int64_t> path_site) {
  const std::int64_t id = request.param_i64("id");
  auto query = app::api_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto job = [id, path_site, hard = query->hard, c = *caller](store::Sql& sql) -> store::GwResult<std::string> {
    if (auto scope = check_device_scope(sql, c, path_site, id); !scope)
      return std::unexpected(std::move(scope.error()));
    if (!hard) {
      json::Object after;
      after["archived"] = true;
      store::AuditLogInput entry{"device.archive", "device",     std::to_string(id),           std::nullopt,
                                 std::nullopt,     std::nullopt, json::Value(std::move(after))};
      // The archived_at condition keeps the time of the first archiving: a repeated archive
      // changes no row.
      auto changed = sql.execute(
          "UPDATE devices SET archived_at = " + std::string(kNow) + " WHERE id = ?1 AND archived_at IS NULL",
          store::args(id));
      // The statement's result is handed over unchecked, so finalize_archive_mutation has to deal
      // with a failure as well as with the change count, and it also gets the entry to record. Do
      // not return early on an error before it.
      return audit::finalize_archive_mutation(sql, c.actor(), entry, std::move(changed), "archived");
    }
    // Unlike the archive entry this one has no after state, since the row no longer exists.
    store::AuditLogInput entry{"device.delete", "device",     std::to_string(id), std::nullopt,
                               std::nullopt,    std::nullopt, std::nullopt};
    auto deleted = sql.execute("DELETE FROM devices WHERE id = ?1", store::args(id));
    return audit::finalize_archive_mutation(sql, c.actor(), entry, std::move(deleted), "deleted");
  };
  auto done = co_await store::call(*state->db, std::move(job));
  if (!done) co_return app::error_response(request, done.error());
  // The closure already returned the JSON text, so it goes out as it is. Passing it to
  // status_answer would wrap it a second time.
  co_return body_answer(200, std::move(*done));
}

// Looks the owner up for every caller, not just tenants, because that lookup also shows whether
// the device exists. An unknown id therefore gives 404 and not an empty page. Archived devices
// pass, so their telemetry stays readable.
Awaitable list_device_telemetry(http::Request& request, app::SharedState state) {
  const std::int64_t id = request.param_i64("id");
  auto caller = caller_of(request);
  if (!caller) co_return unauthorized(request);
  auto listing = app::list_paging<TelemetryListQuery>(request);
  if (!listing) co_return std::move(listing.error());
  const app::ListPagination& page = listing->page;
  auto job = [id, c = *caller, limit = page.limit, offset = page.offset](
                 store::Sql& sql) -> store::GwResult<store::Page<store::responses::TelemetryReading>> {
    auto owner = device_customer_id(sql, id);
    if (!owner) return std::unexpected(GatewayError::database(std::move(owner.error())));
    if (!*owner || c.outside(**owner)) return std::unexpected(GatewayError::not_found());
    auto listed = store::list_device_telemetry(sql, id, limit, offset);
    if (!listed) return std::unexpected(GatewayError::database(std::move(listed.error())));
    return std::move(*listed);
  };
  auto listed = co_await store::read(*state->db, std::move(job));
  if (!listed) co_return app::error_response(request, listed.error());
  TelemetryListResponse out;
  out.items = std::move(listed->items);
  out.limit = static_cast<std::uint64_t>(page.limit);
  out.offset = static_cast<std::uint64_t>(page.offset);
  // The clamp comes before the cast because the total is signed: a value of -1 would otherwise
  // turn into 18446744073709551615.
  out.total = static_cast<std::uint64_t>(std::max<std::int64_t>(listed->total, 0));
  co_return app::json_response(json::to_string(out));
}

}  // namespace

// The same handlers serve both path families: the global routes pass no site, the site routes pass
// the site_id from the path, and that argument alone selects the stricter branch of
// check_device_scope. Telemetry has only the global form. The names site_id and id must match what
// the handlers and lambdas read.
void bind_device_routes(app::RouteTables& tables, const app::SharedState& state) {
  auto& r = tables.authenticated;
  r.get("/devices", [state](http::Request& q) { return list_devices(q, state, std::nullopt); });
  r.post("/devices", [state](http::Request& q) { return create_device(q, state, std::nullopt); });
  r.get("/devices/{id:i64}", [state](http::Request& q) { return get_device(q, state, std::nullopt); });
  r.put("/devices/{id:i64}", [state](http::Request& q) { return update_device(q, state, std::nullopt); });
  r.del("/devices/{id:i64}", [state](http::Request& q) { return delete_device(q, state, std::nullopt); });
  r.get("/devices/{id:i64}/telemetry", [state](http::Request& q) { return list_device_telemetry(q, state); });
  r.get("/sites/{site_id:i64}/devices",
        [state](http::Request& q) { return list_devices(q, state, q.param_i64("site_id")); });
  r.post("/sites/{site_id:i64}/devices",
         [state](http::Request& q) { return create_device(q, state, q.param_i64("site_id")); });
  r.get("/sites/{site_id:i64}/devices/{id:i64}",
        [state](http::Request& q) { return get_device(q, state, q.param_i64("site_id")); });
  r.put("/sites/{site_id:i64}/devices/{id:i64}",
        [state](http::Request& q) { return update_device(q, state, q.param_i64("site_id")); });
  r.del("/sites/{site_id:i64}/devices/{id:i64}",
        [state](http::Request& q) { return delete_device(q, state, q.param_i64("site_id")); });
}

}  // namespace quenvor_crm_gateway::crm
