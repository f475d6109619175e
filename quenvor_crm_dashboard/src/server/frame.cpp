// The frame every server function shares: its registry entry, argument extraction with the
// HTTP framework's refusals, the forwarded cookie, and the answer of a loader.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "functions.hpp"
#include "pages.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_dashboard/config.hpp"
#include "quenvor_crm_dashboard/server.hpp"
#include "quenvor_crm_dashboard/text.hpp"
#include "quenvor_crm_shared/server_args.hpp"

namespace quenvor_crm_dashboard::server {

namespace json = quenvor_base::json;
namespace args = quenvor_crm_shared::server_args;

namespace {

// Maps each method and path to a handler factory, and wraps the server functions so that HTTP
// concerns stay out of them: a request is checked, its arguments are decoded, its cookie is
// filtered, the function is awaited and the outcome becomes a response. Loaders answer JSON, while
// form and path functions build their own response after a cross-site check. At start,
// run_dashboard builds the router from registry(), with page rendering as the fallback, and serves
// it from several threads that share one io_context. Handlers may therefore run on different
// threads at once and should share no mutable state.
http::Response too_large() {
  return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

http::Response json_answer(int status, std::string body) {
  return http::Response::with_body(status, "application/json", std::move(body));
}

// A loader's failed gateway call answers 500. The fleet-record loaders answer the server error
// alone ({"message", "code", "data"}); the overview, user, audit and profile functions and
// logout put the error text under "error" first, where their callers read it, and keep the rest.
enum class Failure { ServerError, ErrorText };

// The status and both "code" members are fixed at 500, whatever status the gateway error carries:
// a 409 from deployment_contract_error would still go out as 500. With ErrorText the members come
// in the order error, message, code, data; with ServerError the first is left out and the rest are
// identical.
http::Response server_error(const DashboardGatewayError& e, Failure kind) {
  std::string message = e.to_string();
  std::string body;
  // The writer fills body through a reference, so body is declared first and may be moved out only
  // after the last end_object. The three begin_object calls are closed by the three end_object
  // calls at the end.
  json::Writer w(body);
  w.begin_object();
  if (kind == Failure::ErrorText) {
    w.key("error");
    w.string(message);
  }
  w.key("message");
  w.string(server_error_display(e));
  w.key("code");
  w.u64(500);
  w.key("data");
  w.begin_object();
  w.key("ServerError");
  w.begin_object();
  w.key("message");
  w.string(message);
  w.key("code");
  w.u64(500);
  w.end_object();
  w.end_object();
  w.end_object();
  return json_answer(500, std::move(body));
}

// Arguments that do not decode: 500 with {"error": text}.
http::Response argument_error(const std::string& text) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return json_answer(500, std::move(body));
}

// The result is borrowed. Callers pass the temporary of their co_await directly, which lives until
// the whole co_return expression is done, long enough for the JSON text to be built from it.
template <class T>
http::Response loader_answer(const Result<T>& r, Failure kind) {
  if (!r) return server_error(r.error(), kind);
  return json_answer(200, json::to_string(*r));
}

// Form posts carry no token of their own: one whose Origin is another site (or that the
// browser marks cross-site) is refused before anything else happens. The dashboard's own
// origin is the Host it was asked for, or the host a front server forwarded (a browser cannot
// add that header to a cross-site form post).
bool cross_site(const http::Request& req) {
  // This header alone is enough to refuse. Its other values, such as "same-site", decide nothing
  // and fall through to the Origin comparison.
  if (const auto* site = req.header("Sec-Fetch-Site"); site && *site == "cross-site") return true;
  const auto* origin = req.header("Origin");
  // Without an Origin header there is nothing to compare, so a client that sends neither header
  // passes.
  if (!origin) return false;
  for (const char* name : {"Host", "X-Forwarded-Host"}) {
    const auto* host = req.header(name);
    // The whole origin text is compared, port included: with a Host of "box:8080" either scheme in
    // front of exactly that text matches, but "box" without the port does not. An Origin of "null"
    // matches no host and is refused. An empty host header is skipped.
    if (host && !host->empty() && (*origin == "http://" + *host || *origin == "https://" + *host)) return false;
  }
  return true;
}

http::Response refused_cross_site() { return http::Response::text(403, "Cross-site form posts are refused"); }

bool is_form_content(const http::Request& req) {
  const auto* ct = req.header("Content-Type");
  if (!ct) return false;
  std::string_view v = *ct;
  // Drops parameters such as "; charset=UTF-8". Without a semicolon find returns npos and substr
  // keeps the whole value.
  v = v.substr(0, v.find(';'));
  v = text::trim(v);
  // 33 is the length of "application/x-www-form-urlencoded", so other types are turned away before
  // a lower-cased copy is made. The number must change together with the literal below.
  if (v.size() != 33) return false;
  return quenvor_base::text::ascii_lower(v) == "application/x-www-form-urlencoded";
}

// Each handler here, the page fallback included, takes its cookie through this call, so the
// functions behind them are not given the raw header.
Cookie cookie_of(const http::Request& req) { return gateway::admissible_cookie(req.header("Cookie")); }

// A loader without arguments.
template <class T, asio::awaitable<Result<T>> (*Fn)(const Cookie&), Failure kind = Failure::ServerError>
http::Handler loader() {
  // Fn and kind are template arguments, so the lambda captures nothing. That matters for a
  // coroutine: captures would live in the closure object, not in the coroutine frame, and could be
  // gone after a suspension.
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.body_too_large) co_return too_large();
    // Fn takes the cookie by reference, and this local keeps it alive in the coroutine frame while
    // Fn is suspended.
    auto cookie = cookie_of(req);
    co_return loader_answer(co_await Fn(cookie), kind);
  };
}

// A loader whose one integer argument comes from the JSON body.
template <class Args, std::int64_t Args::*Member, class T,
          asio::awaitable<Result<T>> (*Fn)(std::int64_t, const Cookie&), Failure kind = Failure::ServerError>
http::Handler loader_with_id() {
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.body_too_large) co_return too_large();
    // The argument is read from the body even though these routes are registered as GET; the query
    // string is not looked at. An empty body is decoded as "{}", which leaves it to the decoder of
    // Args to accept or reject the missing field.
    auto parsed = json::from_str<Args>(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!parsed) co_return argument_error(parsed.error().to_string());
    auto cookie = cookie_of(req);
    co_return loader_answer(co_await Fn((*parsed).*Member, cookie), kind);
  };
}

// A loader whose arguments are a JSON body record (an empty body reads as "{}").
template <class Args, class T, asio::awaitable<Result<T>> (*Fn)(const Args&, const Cookie&), Failure kind>
http::Handler loader_with_args() {
  // Unlike the other two loader templates, this one has no default for kind, so each route has to
  // name its failure format. The decoded record stays in this frame because Fn receives it by
  // reference.
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.body_too_large) co_return too_large();
    auto parsed = json::from_str<Args>(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!parsed) co_return argument_error(parsed.error().to_string());
    auto cookie = cookie_of(req);
    co_return loader_answer(co_await Fn(*parsed, cookie), kind);
  };
}

// A form function: same-site posts only, the URL-encoded content type, a form that decodes.
template <class Form, asio::awaitable<http::Response> (*Fn)(Form, Cookie)>
http::Handler form_function() {
  // The order of the checks decides the answer when several fail: 403 for a cross-site post, then
  // 413 for size, 415 for content type and 422 for a form that does not decode. An oversized post
  // from another site thus gets 403.
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (cross_site(req)) co_return refused_cross_site();
    if (req.body_too_large) co_return too_large();
    if (!is_form_content(req)) {
      co_return http::Response::text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    }
    auto form = model::decode_form<Form>(req.body);
    if (!form) co_return http::Response::text(422, form.error().to_string());
    // Form and cookie are handed over by value, so the form coroutine owns both across its own
    // suspensions.
    co_return co_await Fn(std::move(*form), cookie_of(req));
  };
}

// A form function whose input is its integer path parameter(s); the body is not read.
template <asio::awaitable<http::Response> (*Fn)(std::int64_t, Cookie)>
http::Handler path_function() {
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (cross_site(req)) co_return refused_cross_site();
    // The name "id" must match the placeholder in the route's path, as in
    // "/api/sites/delete/{id:i64}".
    co_return co_await Fn(req.param_i64("id"), cookie_of(req));
  };
}

// Needs its own handler because path_function passes a single id. The second parameter, site_id,
// only serves to build the page the browser returns to.
http::Handler delete_device_handler() {
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (cross_site(req)) co_return refused_cross_site();
    co_return co_await delete_device(req.param_i64("id"), req.param_i64("site_id"), cookie_of(req));
  };
}

// logout yields a Result holding a response, unlike the form functions, which answer with a
// response in either case. Its error is therefore turned into JSON here.
http::Handler logout_handler() {
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (cross_site(req)) co_return refused_cross_site();
    auto answer = co_await logout(cookie_of(req));
    if (!answer) co_return server_error(answer.error(), Failure::ErrorText);
    co_return std::move(*answer);
  };
}

http::Handler cancel_deployment_handler() {
  return [](http::Request& req) -> asio::awaitable<http::Response> {
    if (cross_site(req)) co_return refused_cross_site();
    // The intent id is put into a string of its own, since the coroutine takes it by value and can
    // then keep it across suspensions.
    co_return co_await cancel_profile_deployment(req.param_i64("site_id"), std::string(req.param_text("intent_id")),
                                                 cookie_of(req));
  };
}

}  // namespace

const std::vector<EndpointRecord>& registry() {
  using A = args::IdArgs;
  using C = args::CustomerIdArgs;
  using S = args::SiteIdArgs;
  using read_models::ManagedProfileSiteData;
  // A constant expression, as it is used as a template argument. Loader routes that do not name it
  // fall back to Failure::ServerError.
  constexpr Failure kText = Failure::ErrorText;
  // Built on the first call, with initialisation that C++ guarantees to be thread-safe, and then
  // shared by reference. Each entry holds a factory, not a handler; build_router calls it.
  static const std::vector<EndpointRecord> records = {
      {"GET", "/api/customers/get", &loader<std::vector<models::Customer>, get_customers>},
      {"GET", "/api/customers/detail", &loader_with_id<A, &A::id, models::Customer, get_customer>},
      {"GET", "/api/customers/sites",
       &loader_with_id<C, &C::customer_id, std::vector<models::Site>, get_customer_sites>},
      {"GET", "/api/sites/get", &loader<SitesData, get_sites>},
      {"GET", "/api/sites/detail", &loader_with_id<A, &A::id, models::Site, get_site>},
      {"GET", "/api/sites/detail-data", &loader_with_id<A, &A::id, SiteDetailData, get_site_detail>},
      {"GET", "/api/sites/devices", &loader_with_id<S, &S::site_id, std::vector<models::Device>, get_site_devices>},
      {"GET", "/api/sites/monitors", &loader_with_id<S, &S::site_id, std::vector<models::Monitor>, get_site_monitors>},
      {"GET", "/api/sites/table/get", &loader<std::vector<read_models::SiteTableRow>, get_sites_table>},
      {"GET", "/api/devices/get", &loader<std::vector<models::Device>, get_devices>},
      {"GET", "/api/devices/detail", &loader_with_id<A, &A::id, models::Device, get_device>},
      {"GET", "/api/monitors/get", &loader<std::vector<models::Monitor>, get_monitors>},
      {"GET", "/api/monitors/detail", &loader_with_id<A, &A::id, models::Monitor, get_monitor>},
      {"GET", "/api/me/get", &loader<model::MeResponse, get_me, kText>},
      {"GET", "/api/overview/get", &loader<model::OverviewSummary, get_overview, kText>},
      {"GET", "/api/users/get", &loader<std::vector<models::User>, get_users, kText>},
      {"GET", "/api/audit/get",
       &loader_with_args<args::AuditLogArgs, std::vector<model::AuditLogRow>, get_audit_logs, kText>},
      {"GET", "/api/sites/profile-revision",
       &loader_with_args<args::ProfileRevisionDetailArgs, deployments::ProfileRevisionDetail,
                         get_profile_revision_detail, kText>},
      {"GET", "/api/sites/profile-diff",
       &loader_with_args<args::ProfileRevisionDiffArgs, deployments::ProfileRevisionDiff, get_profile_revision_diff,
                         kText>},
      {"GET", "/api/sites/managed-profile",
       &loader_with_id<S, &S::site_id, ManagedProfileSiteData, get_managed_profile_site, kText>},
      {"POST", "/api/auth/logout", &logout_handler},
      {"POST", "/api/users/add", &form_function<model::NewUserForm, add_user>},
      {"POST", "/api/users/role", &form_function<model::UpdateRoleForm, update_user_role>},
      {"POST", "/api/users/deactivate", &form_function<model::DeactivateUserForm, deactivate_user>},
      {"POST", "/api/sites/profile-deployment", &form_function<model::ProfileDeploymentForm, issue_profile_deployment>},
      {"POST", "/api/sites/{site_id:i64}/profile-deployment/{intent_id}/cancel", &cancel_deployment_handler},
      {"POST", "/api/customers/add", &form_function<model::CustomerForm, add_customer>},
      {"POST", "/api/customers/update", &form_function<model::CustomerEditForm, update_customer>},
      {"POST", "/api/customers/delete/{id:i64}", &path_function<delete_customer>},
      {"POST", "/api/sites/add", &form_function<model::SiteForm, add_site>},
      {"POST", "/api/sites/update", &form_function<model::SiteEditForm, update_site>},
      {"POST", "/api/sites/delete/{id:i64}", &path_function<delete_site>},
      {"POST", "/api/devices/add", &form_function<model::DeviceForm, add_device>},
      {"POST", "/api/devices/update", &form_function<model::DeviceEditForm, update_device>},
      {"POST", "/api/devices/delete/{id:i64}/{site_id:i64}", &delete_device_handler},
      {"POST", "/api/monitors/add", &form_function<model::AddMonitorForm, add_monitor>},
      {"POST", "/api/monitors/enable/{id:i64}", &path_function<enable_monitor>},
      {"POST", "/api/monitors/disable/{id:i64}", &path_function<disable_monitor>},
      {"POST", "/api/monitors/rotate/{id:i64}", &path_function<rotate_monitor_key>},
  };
  return records;
}

http::Router build_router() {
  http::Router router;
  for (const auto& rec : registry()) router.route(rec.method, rec.path, rec.route_factory());
  router.fallback([](http::Request& req) -> asio::awaitable<http::Response> {
    // Whatever reaches the fallback is treated as a page request, so a POST that ends up here gets
    // 405 with the allowed methods.
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = http::Response::empty(405);
      r.set_header("allow", "GET,HEAD");
      co_return r;
    }
    co_return co_await render_page(req.target, cookie_of(req));
  });
  return router;
}

void tune_allocator() {
  // Pages of a large fleet are megabytes: keep freed blocks in the heap instead of returning
  // them to the system and faulting fresh pages in on every request.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  // Free space at the top of the heap goes back to the system only once it passes 256 MiB.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

int run_dashboard() {
  tune_allocator();
  auto bind = model::dashboard_bind_config();
  if (!bind) {
    std::fprintf(stderr, "%s\n", bind.error().to_string().c_str());
    // _Exit need not flush open streams, so the message is pushed out before it.
    std::fflush(stderr);
    std::_Exit(101);
  }
  // Set before the worker threads exist, because changing the environment while other threads read
  // it is a data race. The final 1 replaces a PORT that is already set.
  setenv("PORT", bind->port.c_str(), 1);
  http::ServerOptions options;
  options.address = bind->host;
  options.port = static_cast<std::uint16_t>(std::stoul(bind->port));
  auto server = http::Server::bind(options, build_router());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  asio::io_context io;
  // The accept loop has to be queued before io.run() is called: an io_context without work returns
  // from run() at once.
  asio::co_spawn(io, (*server)->run(), asio::detached);
  // Keeps the thread count between 2 and 8: 16 cores give 8, and an unknown count, reported as 0,
  // gives 2.
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread also runs io; n = 8 starts seven extra
  // threads.
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  // The threads use io by reference, so they are joined before it is destroyed. Destroying a
  // joinable std::thread would also terminate the process.
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace quenvor_crm_dashboard::server
