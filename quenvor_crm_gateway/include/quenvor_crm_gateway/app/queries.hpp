// The query records of the list, delete and profile-diff routes, declared once with
// `query_spec` and read by `api_query` (app/extract.hpp). Every key is optional unless noted;
// `limit` and `offset` stay texts for `ListPagination::parse`; filter texts reach the handler
// unchanged, an empty text included.
//
// Plain value types; distinct objects may be used from distinct threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_crm_gateway/app/extract.hpp"

namespace quenvor_crm_gateway::routes {

namespace json = quenvor_base::json;

// GET /customers.
struct CustomerListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
  std::optional<std::string> status;
  std::optional<std::string> q;
};

// GET /sites, GET /customers/{id}/sites.
struct SiteListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> status;
  std::optional<std::string> install_kind;
  std::optional<std::string> monitor_status;
  std::optional<std::string> q;
};

// GET /devices, GET /sites/{site_id}/devices.
struct DeviceListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
  std::optional<std::int64_t> site_id;
  std::optional<std::string> type;
  std::optional<std::string> q;
};

// GET /monitors, GET /sites/{id}/monitors.
struct MonitorListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
  std::optional<std::int64_t> site_id;
};

// GET /alerts.
struct AlertListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
  std::optional<std::int64_t> site_id;
  std::optional<std::int64_t> monitor_id;
  std::optional<std::string> status;
  std::optional<std::string> type;
};

// GET /audit-logs; `resource_id` is text.
struct AuditLogQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
  std::optional<std::int64_t> actor_user_id;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
  std::optional<std::int64_t> customer_id;
  std::optional<std::int64_t> site_id;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

// GET /users, GET /users/{email}/api-keys.
struct UserListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
};

// The telemetry and heartbeat lists.
struct TelemetryListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
};

// The archive-or-delete routes; `hard` is false unless given as "true".
struct DeleteQuery {
  bool hard = false;
};

const app::QuerySpec<CustomerListQuery>& query_spec(json::Tag<CustomerListQuery>);
const app::QuerySpec<SiteListQuery>& query_spec(json::Tag<SiteListQuery>);
const app::QuerySpec<DeviceListQuery>& query_spec(json::Tag<DeviceListQuery>);
const app::QuerySpec<MonitorListQuery>& query_spec(json::Tag<MonitorListQuery>);
const app::QuerySpec<AlertListQuery>& query_spec(json::Tag<AlertListQuery>);
const app::QuerySpec<AuditLogQuery>& query_spec(json::Tag<AuditLogQuery>);
const app::QuerySpec<UserListQuery>& query_spec(json::Tag<UserListQuery>);
const app::QuerySpec<TelemetryListQuery>& query_spec(json::Tag<TelemetryListQuery>);
const app::QuerySpec<DeleteQuery>& query_spec(json::Tag<DeleteQuery>);

}  // namespace quenvor_crm_gateway::routes

namespace quenvor_crm_gateway::routes::profiles {

// GET /sites/{id}/profile-diff: both revision ids required.
struct RevisionDiffQuery {
  std::string from;
  std::string to;
};

const app::QuerySpec<RevisionDiffQuery>& query_spec(json::Tag<RevisionDiffQuery>);

}  // namespace quenvor_crm_gateway::routes::profiles
