// Heartbeat and telemetry intake: the bearer key, the body, then one database closure that
// authenticates, checks and stores.
#include "quenvor_crm_gateway/monitors/routes.hpp"

#include <memory>

#include "answers.hpp"

#include "quenvor_base/log.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/monitors/enrollment.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::monitors {

namespace json = quenvor_base::json;
namespace log = quenvor_base::log;
namespace http = quenvor_base::http;
using app::api_error;

namespace {

constexpr std::string_view kMonitorsTarget = "quenvor_crm_gateway::routes::monitors";
constexpr std::string_view kTelemetryTarget = "quenvor_crm_gateway::routes::telemetry";

// The order matters: heartbeat_handler uses the numeric value as an index into its table of log
// messages, so a new problem needs a new message at the same position.
enum class BearerProblem { kNone, kMissing, kMalformed, kScheme };

// The token after "Bearer " of the first Authorization header (may be empty), or the problem.
std::expected<std::string, BearerProblem> bearer_token(const http::Request& request) {
  // A missing header is told apart from an unusable one, so that the heartbeat log can name the
  // cause; the client gets the same 401 for each.
  const std::string* h = request.header("authorization");
  if (h == nullptr) return std::unexpected(BearerProblem::kMissing);
  // Tab and the bytes 0x20 to 0x7E pass. Reading them as unsigned char keeps bytes from 0x80 up
  // positive, so they fail the upper bound. This runs before the scheme test, so a header with a
  // control byte counts as malformed whatever its scheme.
  for (unsigned char c : *h) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(BearerProblem::kMalformed);
  }
  if (!h->starts_with("Bearer ")) return std::unexpected(BearerProblem::kScheme);
  // Seven is the length of "Bearer " with its space, so "Bearer abc" yields "abc".
  return h->substr(7);
}

// Handlers call this for every outcome, including success; only the three refusals named here
// write a line. Invalid credentials log the site id alone, while the other two also carry the
// monitor id, and a mismatch shows both the site sent and the site configured.
void log_auth_refusal(Refusal r, std::int64_t site_id, std::int64_t monitor_id, std::int64_t configured_site_id) {
  switch (r) {
    case Refusal::kInvalidCredentials:
      log::warn(kMonitorsTarget, "monitor authentication failed: invalid monitor credentials",
                {log::field("site_id", site_id)});
      break;
    case Refusal::kSiteMismatch:
      log::warn(kMonitorsTarget, "monitor authentication failed: site ID mismatch",
                {log::field("site_id", site_id), log::field("monitor_id", monitor_id),
                 log::field("configured_site_id", configured_site_id)});
      break;
    case Refusal::kDisabled:
      log::warn(kMonitorsTarget, "monitor authentication failed: monitor disabled",
                {log::field("site_id", site_id), log::field("monitor_id", monitor_id)});
      break;
    default: break;
  }
}

// Logs an intake write that failed, naming the monitor only when its key was matched before the
// failure: a transaction that never began ran nothing, so no monitor is known.
void log_failed_intake(std::string_view target, std::string_view message, std::int64_t site_id,
                       const std::optional<std::int64_t>& monitor_id, const store::GatewayError& e) {
  // The cause of the error goes to the log only; both callers answer the client with a separate
  // text.
  if (monitor_id) {
    log::error(target, message,
               {log::field("site_id", site_id), log::field("monitor_id", *monitor_id), log::field("error", e.cause())});
  } else {
    log::error(target, message, {log::field("site_id", site_id), log::field("error", e.cause())});
  }
}

// Gives the accepted (200) and the invalid (422) heartbeat the same JSON shape, differing only in
// text and status. The other refusals use api_error.
http::Response heartbeat_body(int status, std::string_view text) {
  return app::json_response(json::to_string(heartbeat_response(text)), status);
}

// The body is parsed before the token is looked at, because the refusal logs need its site_id. A
// request with both a bad body and no token therefore gets the body error.
boost::asio::awaitable<http::Response> heartbeat_handler(app::SharedState state, http::Request& request) {
  auto body = app::api_json<monitoring::HeartbeatRequest>(request);
  if (!body) co_return std::move(body.error());
  auto token = bearer_token(request);
  if (!token) {
    // Indexed by BearerProblem. Slot 0 stands for kNone, which bearer_token never returns as an
    // error, so it stays empty.
    constexpr std::string_view kWhy[] = {"", "monitor heartbeat request rejected: missing authorization header",
                                         "monitor heartbeat request rejected: malformed authorization header",
                                         "monitor heartbeat request rejected: unsupported authorization scheme"};
    log::warn(kMonitorsTarget, kWhy[static_cast<int>(token.error())], {log::field("site_id", body->site_id)});
    co_return api_error(request, 401, "unauthorized", "Authentication required");
  }
  // Copied out before the body is moved into the closure, since the logging after the await still
  // needs it.
  const std::int64_t site_id = body->site_id;
  // Kept apart from the answer, which a failed commit replaces.
  auto monitor_id = std::make_shared<std::optional<std::int64_t>>();
  // The closure shares ownership of monitor_id, so the raw pointer given to process_heartbeat
  // stays valid while it runs. The handler reads the same object afterwards, even when the call
  // returned an error and no outcome.
  auto job = [key = std::move(*token), hb = std::move(*body), monitor_id](store::Sql& sql) {
    return process_heartbeat(sql, key, hb, kLifecycle, quenvor_base::time::now_utc(), monitor_id.get());
  };
  auto outcome = co_await store::call(*state->db, std::move(job));
  // An error here means that the write failed; a refused heartbeat arrives as a successful outcome
  // with its refusal set, handled below.
  if (!outcome) {
    log_failed_intake(kMonitorsTarget, "monitor heartbeat request rejected: failed to persist heartbeat", site_id,
                      *monitor_id, outcome.error());
    co_return api_error(request, 503, "database_unavailable", "failed to store heartbeat");
  }
  log_auth_refusal(outcome->refusal, site_id, outcome->monitor_id, outcome->configured_site_id);
  switch (outcome->refusal) {
    // An unmatched key and a key for another site get the same answer, so the client cannot tell
    // them apart; the log can. Telemetry differs and answers a mismatch with 403.
    case Refusal::kInvalidCredentials:
    case Refusal::kSiteMismatch: co_return api_error(request, 401, "unauthorized", "Invalid monitor credentials");
    case Refusal::kDisabled: co_return api_error(request, 403, "monitor_disabled", "disabled");
    case Refusal::kInvalidBody: co_return heartbeat_body(422, "error: invalid_request");
    // The braces are needed: r is initialised inside this case, and a later label may not be
    // jumped to past it.
    case Refusal::kRateLimited: {
      auto r = api_error(request, 429, "rate_limited", "heartbeat rate limited");
      r.set_header("retry-after", std::to_string(outcome->retry_after_seconds));
      co_return r;
    }
    case Refusal::kNone: break;
  }
  co_return heartbeat_body(200, "ok");
}

// Same order as the heartbeat: body, token, closure, then outcome. It differs in that
// process_telemetry reports failures as a TelemetryFailure, which can carry its own code and
// message.
boost::asio::awaitable<http::Response> telemetry_handler(app::SharedState state, http::Request& request) {
  auto body = app::api_json<monitoring::TelemetryRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::int64_t site_id = body->site_id;
  auto token = bearer_token(request);
  if (!token) {
    log::warn(kTelemetryTarget, "telemetry request rejected: missing authorization header",
              {log::field("site_id", site_id)});
    co_return api_error(request, 401, "unauthorized", "Authentication required");
  }
  // Kept for the conflict log, because the whole reading is moved into the closure below.
  const std::string observed_at = body->observed_at;
  // Kept apart from the answer, which a failed commit replaces.
  auto monitor_id = std::make_shared<std::optional<std::int64_t>>();
  auto job = [key = std::move(*token), reading = std::move(*body), monitor_id](store::Sql& sql) {
    return process_telemetry(sql, key, reading, quenvor_base::time::now_utc(), monitor_id.get());
  };
  auto outcome = co_await store::call(*state->db, std::move(job));
  if (!outcome) {
    const TelemetryFailure& f = outcome.error();
    // A conflict and a failed alert are found after the key matched: the monitor is known.
    const std::int64_t known_monitor = monitor_id->value_or(0);
    // Logged before the code is examined, so a conflict leaves its line whichever return below is
    // taken.
    if (f.error.kind() == store::GatewayError::Kind::kConflict) {
      log::warn(kTelemetryTarget, "telemetry request rejected: conflicting reading",
                {log::field("site_id", site_id), log::field("monitor_id", known_monitor),
                 log::field("observed_at", observed_at), log::field("reason", "conflicting_reading")});
    }
    // An empty code means that the failure has no answer of its own, so the general mapping
    // applies. With a code, the branches below only choose the log line, and the answer is built
    // after them.
    if (f.code.empty()) co_return app::error_response(request, f.error);
    if (f.code == "not_found") {
      log::warn(kTelemetryTarget, "telemetry request rejected: device resolution failed",
                {log::field("site_id", site_id)});
    } else if (f.code == "database_unavailable") {
      log_failed_intake(kTelemetryTarget, "telemetry request rejected: failed to store telemetry", site_id, *monitor_id,
                        f.error);
    } else if (f.message == "failed to queue monitor error alert") {
      log::error(kTelemetryTarget, "telemetry request rejected: failed to queue monitor error alert",
                 {log::field("site_id", site_id), log::field("monitor_id", known_monitor)});
    }
    // The status comes from the wrapped error, while the code and message come from the failure,
    // so the two must be kept consistent where the failure is made.
    co_return api_error(request, f.error.status(), f.code, f.message);
  }
  log_auth_refusal(outcome->refusal, site_id, outcome->monitor_id, outcome->configured_site_id);
  switch (outcome->refusal) {
    case Refusal::kInvalidCredentials:
      // A second line beside the one from log_auth_refusal: that one goes to the monitors target,
      // this one to the telemetry target with a reason field. A disabled monitor is logged twice
      // in the same way, a site mismatch once.
      log::warn(kTelemetryTarget, "telemetry request rejected: invalid monitor credentials",
                {log::field("site_id", site_id), log::field("reason", "invalid_monitor_credentials")});
      co_return api_error(request, 401, "unauthorized", "Invalid monitor credentials");
    case Refusal::kSiteMismatch:
      co_return api_error(request, 403, "monitor_site_mismatch", "monitor not enrolled for site");
    case Refusal::kDisabled:
      log::warn(kTelemetryTarget, "telemetry request rejected: monitor disabled",
                {log::field("site_id", site_id), log::field("reason", "monitor_disabled")});
      co_return api_error(request, 403, "monitor_disabled", "disabled");
    default: break;
  }
  co_return app::json_response(json::to_string(outcome->response), 201);
}

// Reads no bearer token: the closure gets only the parsed body and the time, so the claim itself
// must carry everything that the redemption needs.
boost::asio::awaitable<http::Response> redeem_handler(app::SharedState state, http::Request& request) {
  auto body = app::api_json<monitoring::RedeemEnrollmentClaimRequest>(request);
  if (!body) co_return std::move(body.error());
  auto job = [claim = std::move(*body)](store::Sql& sql) {
    return redeem_enrollment_claim(sql, claim, quenvor_base::time::now_utc());
  };
  auto redeemed = co_await store::call(*state->db, std::move(job));
  if (!redeemed) {
    // An invalid-request error gets its own 400 code here; other errors keep the general mapping.
    if (redeemed.error().kind() == store::GatewayError::Kind::kInvalidRequest) {
      co_return api_error(request, 400, "invalid_claim_code", "claim_code is required");
    }
    co_return app::error_response(request, redeemed.error());
  }
  co_return secret_answer(json::to_string(*redeemed), 201);
}

}  // namespace

// Binds all the monitor routes in one call. The agent routes go into the public table and the
// other two groups into the authenticated one.
void bind_monitor_routes(app::RouteTables& tables, const app::SharedState& state) {
  bind_monitor_agent_routes(tables, state);
  bind_monitor_operator_routes(tables, state);
  bind_telemetry_read_routes(tables, state);
}

// These routes are public because a monitor is not an operator: heartbeat and telemetry check the
// bearer key inside their database closure, and a claim is redeemed from its body.
void bind_monitor_agent_routes(app::RouteTables& tables, const app::SharedState& state) {
  tables.public_routes.post("/heartbeat", [state](http::Request& r) { return heartbeat_handler(state, r); });
  tables.public_routes.post("/telemetry", [state](http::Request& r) { return telemetry_handler(state, r); });
  tables.public_routes.post("/enrollment/claim", [state](http::Request& r) { return redeem_handler(state, r); });
}

}  // namespace quenvor_crm_gateway::monitors
