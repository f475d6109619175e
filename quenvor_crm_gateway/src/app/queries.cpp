/*
 * Lists, for each query struct, which URL parameters exist and which member each one fills. The
 * overloads of query_spec are told apart by their json::Tag argument, so generic code can pick the
 * table from the query type alone. Each table is a function-local static: it is built once on the
 * first call, even if threads race, and the returned reference stays valid afterwards.
 */
#include "quenvor_crm_gateway/app/queries.hpp"

namespace quenvor_crm_gateway::routes {

using app::query_field;

// The member pointer is a template argument, so renaming a member without changing this table
// fails to compile, while the quoted name is the parameter name and can differ from the member's.
const app::QuerySpec<CustomerListQuery>& query_spec(json::Tag<CustomerListQuery>) {
  using Q = CustomerListQuery;
  static const app::QuerySpec<Q> spec = {
      query_field<&Q::limit>("limit"),
      query_field<&Q::offset>("offset"),
      query_field<&Q::status>("status"),
      query_field<&Q::q>("q"),
  };
  return spec;
}

const app::QuerySpec<SiteListQuery>& query_spec(json::Tag<SiteListQuery>) {
  using Q = SiteListQuery;
  static const app::QuerySpec<Q> spec = {
      query_field<&Q::limit>("limit"),
      query_field<&Q::offset>("offset"),
      query_field<&Q::customer_id>("customer_id"),
      query_field<&Q::status>("status"),
      query_field<&Q::install_kind>("install_kind"),
      query_field<&Q::monitor_status>("monitor_status"),
      query_field<&Q::q>("q"),
  };
  return spec;
}

const app::QuerySpec<DeviceListQuery>& query_spec(json::Tag<DeviceListQuery>) {
  using Q = DeviceListQuery;
  static const app::QuerySpec<Q> spec = {
      query_field<&Q::limit>("limit"), query_field<&Q::offset>("offset"), query_field<&Q::site_id>("site_id"),
      query_field<&Q::type>("type"),   query_field<&Q::q>("q"),
  };
  return spec;
}

const app::QuerySpec<MonitorListQuery>& query_spec(json::Tag<MonitorListQuery>) {
  using Q = MonitorListQuery;
  static const app::QuerySpec<Q> spec = {
      query_field<&Q::limit>("limit"),
      query_field<&Q::offset>("offset"),
      query_field<&Q::site_id>("site_id"),
  };
  return spec;
}

const app::QuerySpec<AlertListQuery>& query_spec(json::Tag<AlertListQuery>) {
  using Q = AlertListQuery;
  static const app::QuerySpec<Q> spec = {
      query_field<&Q::limit>("limit"),           query_field<&Q::offset>("offset"), query_field<&Q::site_id>("site_id"),
      query_field<&Q::monitor_id>("monitor_id"), query_field<&Q::status>("status"), query_field<&Q::type>("type"),
  };
  return spec;
}

// list_audit_logs copies these filters by position into its own struct and adds the tenant from
// the signed-in user. The tenant is no parameter here, so a client cannot choose it; customer_id
// is an ordinary filter beside it.
const app::QuerySpec<AuditLogQuery>& query_spec(json::Tag<AuditLogQuery>) {
  using Q = AuditLogQuery;
  static const app::QuerySpec<Q> spec = {
      query_field<&Q::limit>("limit"),
      query_field<&Q::offset>("offset"),
      query_field<&Q::actor_user_id>("actor_user_id"),
      query_field<&Q::resource_type>("resource_type"),
      query_field<&Q::resource_id>("resource_id"),
      query_field<&Q::customer_id>("customer_id"),
      query_field<&Q::site_id>("site_id"),
      query_field<&Q::from>("from"),
      query_field<&Q::to>("to"),
  };
  return spec;
}

// Paging only: the table has no filter entries.
const app::QuerySpec<UserListQuery>& query_spec(json::Tag<UserListQuery>) {
  using Q = UserListQuery;
  static const app::QuerySpec<Q> spec = {query_field<&Q::limit>("limit"), query_field<&Q::offset>("offset")};
  return spec;
}

const app::QuerySpec<TelemetryListQuery>& query_spec(json::Tag<TelemetryListQuery>) {
  using Q = TelemetryListQuery;
  static const app::QuerySpec<Q> spec = {query_field<&Q::limit>("limit"), query_field<&Q::offset>("offset")};
  return spec;
}

const app::QuerySpec<DeleteQuery>& query_spec(json::Tag<DeleteQuery>) {
  static const app::QuerySpec<DeleteQuery> spec = {query_field<&DeleteQuery::hard>("hard")};
  return spec;
}

}  // namespace quenvor_crm_gateway::routes

namespace quenvor_crm_gateway::routes::profiles {

// Declared in the nested namespace, where it hides the outer query_spec overloads from ordinary
// unqualified lookup.
const app::QuerySpec<RevisionDiffQuery>& query_spec(json::Tag<RevisionDiffQuery>) {
  using Q = RevisionDiffQuery;
  static const app::QuerySpec<Q> spec = {app::query_field<&Q::from>("from"), app::query_field<&Q::to>("to")};
  return spec;
}

}  // namespace quenvor_crm_gateway::routes::profiles
