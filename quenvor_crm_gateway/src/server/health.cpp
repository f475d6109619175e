// GET /health: whether the database answers and whether the alert channels are configured.
#include <cstdlib>

#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_crm_gateway/app/config.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/server/routes.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::app {

namespace {

// Reported as the "version" field of every health answer.
inline constexpr std::string_view kGatewayVersion = "0.4.197";

// An unset variable counts as false, and parse_bool_env judges the text of a set one. The
// environment is read anew at each call, so nothing is cached between requests.
bool env_true(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && parse_bool_env(v);
}

// The state is taken by value because the coroutine suspends on the database read and must still
// hold it when it resumes.
boost::asio::awaitable<http::Response> health_handler(SharedState state) {
  auto check = [](store::Sql& sql) -> store::DbResult<void> {
    auto r = sql.query("SELECT 1");
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  auto checked = co_await store::read(*state->db, std::move(check));
  const bool database_ok = checked.has_value();
  std::string_view status = "ok";
  // A failed query settles the status first. After that, a missing channel degrades it unless that
  // channel's own allow variable or the development mode is true. With the database up, Mattermost
  // configured, e-mail not configured and no variable set, the answer has database "ok", email
  // "unconfigured" and status "degraded".
  if (!database_ok) {
    status = "degraded";
  } else if (!state->mattermost_configured && !env_true("QUENVOR_CRM_ALLOW_UNCONFIGURED_MATTERMOST") &&
             !env_true("QUENVOR_CRM_DEV_MODE")) {
    status = "degraded";
  } else if (!state->email_configured && !env_true("QUENVOR_CRM_ALLOW_UNCONFIGURED_EMAIL") &&
             !env_true("QUENVOR_CRM_DEV_MODE")) {
    status = "degraded";
  }
  std::string body;
  body.reserve(256);  // the whole answer, without growing
  json::Writer w(body);
  w.begin_object();
  w.key("database");
  w.string(database_ok ? "ok" : "error");
  w.key("email");
  w.string(state->email_configured ? "configured" : "unconfigured");
  w.key("mattermost");
  w.string(state->mattermost_configured ? "configured" : "unconfigured");
  w.key("status");
  w.string(status);
  w.key("timestamp");
  w.string(quenvor_base::time::format_rfc3339(quenvor_base::time::now_utc(), quenvor_base::time::Offset::PlusZero));
  w.key("version");
  w.string(kGatewayVersion);
  w.end_object();
  co_return json_response(std::move(body));
}

}  // namespace

void bind_health_routes(RouteTables& tables, const SharedState& state) {
  tables.public_routes.get("/health", [state](http::Request&) { return health_handler(state); });
}

}  // namespace quenvor_crm_gateway::app
