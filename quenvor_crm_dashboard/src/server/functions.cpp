// What each server function does between its arguments and its answer.
#include "functions.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/builders.hpp"
#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::server {

namespace json = quenvor_base::json;
namespace responses = quenvor_crm_shared::responses;
using gateway::GatewayClient;
using gateway::path_id;
using namespace boost::asio::experimental::awaitable_operators;

// Turns each dashboard action into gateway calls made with the caller's cookie. Loaders return the
// data or the gateway's error as a Result, and those that combine several reads stop at the first
// error that matters; form functions always return a finished response, either a 303 or the page
// with a monitor key. The entry points create their own gateway client, except
// get_sites_with_gateway, which borrows one from its caller. The two combined loaders are written
// as JSON arrays without names, so the order of the write calls is what the reader relies on.
void write(json::Writer& w, const SitesData& v) {
  w.begin_array();
  write(w, v.sites);
  write(w, v.monitors);
  write(w, v.summaries);
  w.end_array();
}

// Members are found by position: site at 0, devices at 1, monitors at 2 and summary at 3. The
// summary is written even when it is absent, so the array keeps its length.
void write(json::Writer& w, const SiteDetailData& v) {
  w.begin_array();
  write(w, v.site);
  write(w, v.devices);
  write(w, v.monitors);
  write(w, v.summary);
  w.end_array();
}

// server_error in frame.cpp puts this wrapped text under the outer "message" and the bare error
// text inside "data".
std::string server_error_display(const DashboardGatewayError& e) {
  return "error running server function: " + e.to_string() + " (details: none)";
}

std::string form_redirect(std::string_view path, std::string_view value) {
  std::string out(path);
  // The separator depends on whether the path already has a query: "/customers" continues with
  // "?error=", while "/sites/new?customer_id=7" continues with "&error=". Encoding the value keeps
  // it from adding parameters of its own; "not_found" becomes "not%5Ffound".
  out += path.find('?') == std::string_view::npos ? '?' : '&';
  out += "error=";
  out += text::percent_encode_strict(value);
  return out;
}

// A 303 makes the browser fetch the target with GET, so reloading the page it lands on does not
// send the form again. On failure only the error's code goes into the URL, not its message.
http::Response redirect_for_result(std::string_view success, std::string_view failure, const Result<void>& outcome) {
  auto r = http::Response::empty(303);
  r.set_header("Location", outcome ? std::string(success) : form_redirect(failure, outcome.error().code));
  return r;
}

// ---- Loaders ---------------------------------------------------------------------------

namespace {

// Every item of one gateway list, through a client of this call's own.
template <class ListResponse>
asio::awaitable<Result<decltype(ListResponse::items)>> read_all(std::string path, const Cookie& cookie) {
  // The path is taken by value, so this coroutine owns text that its caller built as a temporary.
  // The cookie is a reference and has to outlive the await. The client is a local and stays alive
  // in the frame until the request is finished.
  auto gw = GatewayClient::for_call();
  co_return co_await gw.request_all_pages<ListResponse>(path, cookie);
}

// One gateway record, through a client of this call's own.
template <class T>
asio::awaitable<Result<T>> read_one(std::string path, const Cookie& cookie) {
  // Held in the frame for the whole request, as in read_all.
  auto gw = GatewayClient::for_call();
  co_return co_await gw.request<T>("GET", path, cookie);
}

}  // namespace

asio::awaitable<Result<std::vector<models::Customer>>> get_customers(const Cookie& cookie) {
  co_return co_await read_all<responses::CustomerListResponse>("customers", cookie);
}

asio::awaitable<Result<models::Customer>> get_customer(std::int64_t id, const Cookie& cookie) {
  co_return co_await read_one<models::Customer>("customers/" + path_id(id), cookie);
}

asio::awaitable<Result<std::vector<models::Site>>> get_customer_sites(std::int64_t customer_id, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  co_return co_await gw.get_customer_sites(customer_id, cookie);
}

namespace {

// All monitors the operator may see. An operator bound to a customer is refused the fleet-wide
// list (not_found); the monitors of each of the sites it can see are read instead.
asio::awaitable<Result<std::vector<models::Monitor>>> monitors_of(const GatewayClient& gw,
                                                                  const std::vector<models::Site>& sites,
                                                                  Result<std::vector<models::Monitor>> all,
                                                                  const Cookie& cookie) {
  // A list that was read, and any error other than not_found, passes through untouched. Only
  // not_found starts the reading by site.
  if (all || all.error().code != "not_found") co_return all;
  std::vector<models::Monitor> out;
  for (const auto& site : sites) {
    // One request at a time, so 40 sites mean 40 gateway calls in a row. The result follows the
    // order of sites, and an empty site list gives an empty monitor list, not an error.
    auto some = co_await gw.get_site_monitors(site.id, cookie);
    // One failed site fails the whole list; monitors already gathered are dropped, so a partial
    // list is not mistaken for a full one.
    if (!some) co_return std::unexpected(std::move(some.error()));
    for (auto& m : *some) out.push_back(std::move(m));
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<SitesData>> get_sites_with_gateway(const GatewayClient& gw, const Cookie& cookie) {
  // Both reads run concurrently and the tuple is ready when both have ended. A gateway error comes
  // back as a value, not an exception, so a refused monitor list does not cancel the read of the
  // sites.
  auto both = co_await (gw.get_sites(cookie) && gw.get_monitors(cookie));
  auto& sites = std::get<0>(both);
  auto& monitors = std::get<1>(both);
  // Checked before the monitors, because monitors_of dereferences the site list. If both reads
  // failed, the error of the sites is the one returned.
  if (!sites) co_return std::unexpected(std::move(sites.error()));
  auto all_monitors = co_await monitors_of(gw, *sites, std::move(monitors), cookie);
  if (!all_monitors) co_return std::unexpected(std::move(all_monitors.error()));
  SitesData data;
  // Has to come before the sites are moved out below, since it reads them. It yields a plain
  // vector, so there is no error to test here.
  data.summaries = co_await gw.fetch_latest_site_telemetry_for_sites(*sites, cookie);
  data.sites = std::move(*sites);
  data.monitors = std::move(*all_monitors);
  co_return data;
}

asio::awaitable<Result<SitesData>> get_sites(const Cookie& cookie) {
  // get_sites_with_gateway only borrows the client, so it is kept in this frame until the call has
  // ended.
  auto gw = GatewayClient::for_call();
  co_return co_await get_sites_with_gateway(gw, cookie);
}

asio::awaitable<Result<models::Site>> get_site(std::int64_t id, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  co_return co_await gw.get_site(id, cookie);
}

asio::awaitable<Result<SiteDetailData>> get_site_detail(std::int64_t id, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  // Three concurrent reads end up in one flat tuple, in the order they are written here; the
  // indexes below depend on that order.
  auto all = co_await (gw.get_site(id, cookie) && gw.get_site_devices(id, cookie) && gw.get_site_monitors(id, cookie));
  auto& site = std::get<0>(all);
  auto& devices = std::get<1>(all);
  auto& monitors = std::get<2>(all);
  // With several failures the first in this order is reported: site, then devices, then monitors.
  // All three reads have ended by then.
  if (!site) co_return std::unexpected(std::move(site.error()));
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  if (!monitors) co_return std::unexpected(std::move(monitors.error()));
  SiteDetailData data;
  // The telemetry call takes a list, so the site is copied into a list of one. The original stays
  // whole and is moved into the answer below.
  std::vector<models::Site> one{*site};
  auto summaries = co_await gw.fetch_latest_site_telemetry_for_sites(one, cookie);
  // No summary for the site is not a failure: the optional stays empty and is written as null.
  if (!summaries.empty()) data.summary = std::move(summaries.front());
  data.site = std::move(*site);
  data.devices = std::move(*devices);
  data.monitors = std::move(*monitors);
  co_return data;
}

asio::awaitable<Result<std::vector<models::Device>>> get_site_devices(std::int64_t site_id, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  co_return co_await gw.get_site_devices(site_id, cookie);
}

asio::awaitable<Result<std::vector<models::Monitor>>> get_site_monitors(std::int64_t site_id, const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  co_return co_await gw.get_site_monitors(site_id, cookie);
}

// The table takes each site's status from the site itself, so it reads no monitor list: the
// fleet-wide list is refused to an operator bound to a customer, and the table must work for
// them.
asio::awaitable<Result<std::vector<read_models::SiteTableRow>>> get_sites_table(const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  auto sites = co_await gw.get_sites(cookie);
  if (!sites) co_return std::unexpected(std::move(sites.error()));
  // Needs the site list as its input, so unlike the two reads in get_sites_with_gateway these run
  // one after the other.
  auto summaries = co_await gw.fetch_latest_site_telemetry_for_sites(*sites, cookie);
  co_return read_models::site_table_rows(*sites, summaries);
}

asio::awaitable<Result<std::vector<models::Device>>> get_devices(const Cookie& cookie) {
  co_return co_await read_all<responses::DeviceListResponse>("devices", cookie);
}

asio::awaitable<Result<models::Device>> get_device(std::int64_t id, const Cookie& cookie) {
  co_return co_await read_one<models::Device>("devices/" + path_id(id), cookie);
}

asio::awaitable<Result<std::vector<models::Monitor>>> get_monitors(const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  // Hands back the gateway's answer as it is, not_found included; reading by site through
  // monitors_of happens only in get_sites_with_gateway.
  co_return co_await gw.get_monitors(cookie);
}

asio::awaitable<Result<models::Monitor>> get_monitor(std::int64_t id, const Cookie& cookie) {
  co_return co_await read_one<models::Monitor>("monitors/" + path_id(id), cookie);
}

// Never fails because of the gateway: a visitor it does not know is the empty user.
asio::awaitable<Result<model::MeResponse>> get_me(const Cookie& cookie) {
  auto gw = GatewayClient::for_call();
  auto me = co_await gw.get_me(cookie);
  // Any error, whatever its code, becomes a default MeResponse, so the route answers 200 and
  // callers tell an unknown visitor by the empty content.
  if (!me) co_return model::MeResponse{};
  co_return me;
}

// ---- Form functions --------------------------------------------------------------------

asio::awaitable<http::Response> add_customer(model::CustomerForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto body = json::to_string(gateway::build_add_customer_request(form));
  // request_unit is used where only success or failure matters and no record from the answer is
  // needed.
  auto outcome = co_await gw.request_unit("POST", "customers", cookie, std::move(body));
  co_return redirect_for_result("/customers", "/customers/new", outcome);
}

asio::awaitable<http::Response> update_customer(model::CustomerEditForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto body = json::to_string(gateway::build_update_customer_request(form));
  auto outcome = co_await gw.request_unit("PUT", "customers/" + path_id(form.id), cookie, std::move(body));
  // A failed save returns to the edit page of the same customer: for id 12 that is
  // "/customers/12/edit" with the error code added. Success goes to the list.
  co_return redirect_for_result("/customers", "/customers/" + path_id(form.id) + "/edit", outcome);
}

asio::awaitable<http::Response> delete_customer(std::int64_t id, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto outcome = co_await gw.request_unit("DELETE", "customers/" + path_id(id), cookie);
  // There is no form to go back to, so both outcomes lead to the list, and only the error
  // parameter tells them apart.
  co_return redirect_for_result("/customers", "/customers", outcome);
}

asio::awaitable<http::Response> add_site(model::SiteForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto body = json::to_string(gateway::build_add_site_request(form));
  auto outcome = co_await gw.request_unit("POST", "sites", cookie, std::move(body));
  // Both targets keep the customer, so the browser returns to that customer's sites or to a
  // new-site form for the same customer.
  co_return redirect_for_result("/sites?customer_id=" + path_id(form.customer_id),
                                "/sites/new?customer_id=" + path_id(form.customer_id), outcome);
}

// The gateway replaces every field of a site, and the edit form holds no coordinates or notes:
// the stored site is read first and those are carried over, so a save loses nothing.
asio::awaitable<http::Response> update_site(model::SiteEditForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto body = gateway::build_update_site_request(form);
  const std::string success = "/sites?customer_id=" + path_id(form.customer_id);
  const std::string failure = "/sites/" + path_id(form.id) + "/edit";
  auto stored = co_await gw.get_site(form.id, cookie);
  // When the stored site cannot be read, no update is sent, since it would go out without the
  // carried-over fields. The error is rewrapped to fit the Result<void> that the redirect takes.
  if (!stored) co_return redirect_for_result(success, failure, std::unexpected(std::move(stored.error())));
  // These assignments must stand between building the request and sending it. A further site field
  // that the edit form does not hold would need a line here too.
  body.latitude = stored->latitude;
  body.longitude = stored->longitude;
  body.notes = stored->notes;
  auto outcome = co_await gw.update_site(form.id, body, cookie);
  co_return redirect_for_result(success, failure, outcome);
}

asio::awaitable<http::Response> delete_site(std::int64_t id, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto outcome = co_await gw.delete_site(id, cookie);
  co_return redirect_for_result("/sites", "/sites", outcome);
}

asio::awaitable<http::Response> add_device(model::DeviceForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto body = json::to_string(gateway::build_add_device_request(form));
  auto outcome = co_await gw.request_unit("POST", "devices", cookie, std::move(body));
  // The base for both targets: site 4 gives "/sites/4/devices" on success and
  // "/sites/4/devices/new" plus the error code on failure.
  const std::string list = "/sites/" + path_id(form.site_id) + "/devices";
  co_return redirect_for_result(list, list + "/new", outcome);
}

asio::awaitable<http::Response> update_device(model::DeviceEditForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto body = json::to_string(gateway::build_update_device_request(form));
  auto outcome = co_await gw.request_unit("PUT", "devices/" + path_id(form.id), cookie, std::move(body));
  const std::string list = "/sites/" + path_id(form.site_id) + "/devices";
  // For site 4 and device 9 a failed save returns to "/sites/4/devices/9/edit".
  co_return redirect_for_result(list, list + "/" + path_id(form.id) + "/edit", outcome);
}

asio::awaitable<http::Response> delete_device(std::int64_t id, std::int64_t site_id, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto outcome = co_await gw.request_unit("DELETE", "devices/" + path_id(id), cookie);
  // The gateway call names the device alone; site_id is used only for this return path.
  const std::string list = "/sites/" + path_id(site_id) + "/devices";
  co_return redirect_for_result(list, list, outcome);
}

namespace {

// The one-time key page: never stored by a cache, the key goes nowhere else.
http::Response key_page_or_redirect(std::string_view title, Result<responses::MonitorEnrollmentResponse> answer) {
  // Both callers share this failure target: the browser goes to the site list with the error code.
  // redirect_for_result does not fit, as the answer here carries a value.
  if (!answer) {
    auto r = http::Response::empty(303);
    r.set_header("Location", form_redirect("/sites", answer.error().code));
    return r;
  }
  // The key is shown directly in the answer to the POST. A redirect, as the other form functions
  // use, would have to pass it on in the URL or store it somewhere.
  auto r = http::Response::with_body(200, "text/html; charset=utf-8", model::monitor_key_page(title, *answer));
  r.set_header("Cache-Control", "no-store");
  return r;
}

}  // namespace

asio::awaitable<http::Response> add_monitor(model::AddMonitorForm form, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto body = json::to_string(gateway::build_add_monitor_request(form));
  // The typed request is needed because the enrollment record in the answer is what the key page
  // is made from.
  auto answer = co_await gw.request<responses::MonitorEnrollmentResponse>("POST", "monitors", cookie, std::move(body));
  co_return key_page_or_redirect("Monitor enrolled", std::move(answer));
}

asio::awaitable<http::Response> enable_monitor(std::int64_t id, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  // The action is part of the path and no body is sent.
  auto outcome = co_await gw.request_unit("POST", "monitors/" + path_id(id) + "/enable", cookie);
  co_return redirect_for_result("/sites", "/sites", outcome);
}

asio::awaitable<http::Response> disable_monitor(std::int64_t id, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  auto outcome = co_await gw.request_unit("POST", "monitors/" + path_id(id) + "/disable", cookie);
  co_return redirect_for_result("/sites", "/sites", outcome);
}

asio::awaitable<http::Response> rotate_monitor_key(std::int64_t id, Cookie cookie) {
  auto gw = GatewayClient::for_call();
  // Goes through the same page builder as add_monitor, so a rotated key is shown under the same
  // no-store rule.
  auto answer = co_await gw.request<responses::MonitorEnrollmentResponse>(
      "POST", "monitors/" + path_id(id) + "/rotate-key", cookie);
  co_return key_page_or_redirect("Monitor key rotated", std::move(answer));
}

}  // namespace quenvor_crm_dashboard::server
