// Dashboard pages against a loopback gateway peer: the sites page for 1,000 sites (request
// round trips, which bound the server time from above) and 500 page requests at once.
//
// Both servers run in this process on loopback; the peer answers prepared gateway bodies.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenvor_base/http_client_async.hpp"
#include "quenvor_base/http_server.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/server.hpp"
#include "quenvor_crm_shared/responses.hpp"
#include "quenvor_tools/command_line.hpp"

namespace asio = boost::asio;
namespace http = quenvor_base::http;
namespace json = quenvor_base::json;
namespace models = quenvor_crm_shared::models;
namespace responses = quenvor_crm_shared::responses;
using Clock = std::chrono::steady_clock;

namespace {

// Serialises the peer's answers once, so its handlers do little more than copy a string and the
// times belong mostly to the dashboard and the client. main binds both servers, points the
// dashboard at the peer through an environment variable and runs both on one io_context with four
// threads. It then times requests sent one after another, and last a burst of coroutines on a
// second io_context that the main thread runs alone. The exit status is 0 only when every request
// was answered with 200.
constexpr int kSites = 1000;

// Takes the first "offset=" in the query and reads digits up to the next other character:
// "limit=200&offset=400" gives 400, and a query without it gives 0. A digit must follow the equals
// sign, since stoull throws otherwise.
std::uint64_t offset_of(const std::string& query) {
  auto p = query.find("offset=");
  return p == std::string::npos ? 0 : std::stoull(query.substr(p + 7));
}

http::Router peer_router() {
  std::vector<models::Site> sites;
  for (int i = 1; i <= kSites; ++i) {
    models::Site s;
    s.id = i;
    // Spreads the sites over customers 1 to 20: site 19 goes to customer 20 and site 20 to
    // customer 1.
    s.customer_id = 1 + i % 20;
    s.name = "Site " + std::to_string(i);
    s.address = "Street " + std::to_string(i);
    s.install_kind = "new";
    s.lifecycle_status = "active";
    s.timezone = "Europe/Prague";
    s.max_export_limit_w = 5000;
    s.created_at = "2026-01-01T00:00:00Z";
    // Every fourth site has no monitor status, 250 of the 1,000, so the page has to render both
    // cases.
    s.monitor_status = i % 4 ? std::optional<std::string>("online") : std::nullopt;
    s.last_seen_at = "2026-01-01T00:00:00Z";
    sites.push_back(std::move(s));
  }
  // The handler's copies share this one map. It isn't written after the router is built, so the
  // four server threads can read it without a lock.
  auto pages = std::make_shared<std::map<std::uint64_t, std::string>>();
  // The keys are 0, 200, 400, 600 and 800. The min below only matters if kSites stops being a
  // multiple of 200.
  for (std::uint64_t off = 0; off < sites.size(); off += 200) {
    responses::SiteListResponse page;
    page.items.assign(sites.begin() + static_cast<long>(off),
                      sites.begin() + static_cast<long>(std::min<std::uint64_t>(off + 200, sites.size())));
    page.limit = 200;
    page.offset = off;
    page.total = sites.size();
    (*pages)[off] = json::to_string(page);
  }
  std::string monitors;
  {
    responses::MonitorListResponse page;
    for (int i = 1; i <= 200; ++i) {
      models::Monitor m;
      m.id = i;
      m.site_id = i;
      m.name = "Monitor " + std::to_string(i);
      m.enabled = true;
      m.status = "online";
      m.created_at = "2026-01-01T00:00:00Z";
      page.items.push_back(m);
    }
    // total equals limit, so the first 200 sites' monitors make up the whole list and one page
    // holds it.
    page.limit = 200;
    page.total = 200;
    monitors = json::to_string(page);
  }
  // Written as text, with a comma before each item but the first. Only the outer site_id varies;
  // the inner record is the same for every site, and its 4600 stays under the 5000 limit, in line
  // with export_limit_exceeded being false.
  std::string latest = "{\"items\":[";
  for (int i = 1; i <= kSites; ++i) {
    if (i > 1) latest += ',';
    latest += "{\"site_id\":" + std::to_string(i) +
              ",\"latest\":{\"id\":1,\"site_id\":1,\"observed_at\":\"t\",\"received_at\":\"t\",\"export_limit_w\":4600,"
              "\"raw_json\":{\"health\":{\"scheduler\":{\"state\":\"running\"}}}},\"max_export_limit_w\":5000,"
              "\"export_limit_exceeded\":false}";
  }
  latest += "],\"total\":" + std::to_string(kSites) + "}";

  auto json_answer = [](std::string body) {
    return http::Response::with_body(200, "application/json", std::move(body));
  };
  http::Router r;
  r.get("/api/v1/me", [json_answer](http::Request&) -> asio::awaitable<http::Response> {
    co_return json_answer(
        R"({"email":"admin@example.test","display_name":null,"role":"admin","tenant_customer_id":null})");
  });
  r.get("/api/v1/sites", [pages, json_answer](http::Request& req) -> asio::awaitable<http::Response> {
    // Only offsets on the 200 grid are found. Any other, such as 1000 after the last page, gets an
    // empty list, and a limit in the query is not read.
    auto it = pages->find(offset_of(req.query));
    co_return json_answer(it == pages->end() ? R"({"items":[],"limit":200,"offset":0,"total":0})" : it->second);
  });
  r.get("/api/v1/monitors", [monitors, json_answer](http::Request&) -> asio::awaitable<http::Response> {
    co_return json_answer(monitors);
  });
  r.get("/api/v1/sites/telemetry/latest",
        [latest, json_answer](http::Request&) -> asio::awaitable<http::Response> { co_return json_answer(latest); });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine(
      argc, argv,
      "usage: quenvor_dashboard_bench\n"
      "  the sites page of 1,000 sites and 500 page requests at once, against a loopback gateway peer\n")
      .finish();
  quenvor_crm_dashboard::server::tune_allocator();
  asio::io_context io;
  auto peer = http::Server::bind({}, peer_router());
  auto dash_opts = http::ServerOptions{};
  auto dashboard = http::Server::bind(dash_opts, quenvor_crm_dashboard::server::build_router());
  if (!peer || !dashboard) {
    std::fprintf(stderr, "cannot bind\n");
    return 1;
  }
  // The port is known only after bind. putenv keeps the pointer instead of copying, so gw has to
  // live until main ends, and it is set before the threads start because changing the environment
  // is not thread-safe.
  std::string gw = "CRM_GATEWAY_URL=http://127.0.0.1:" + std::to_string((*peer)->port()) + "/api/v1";
  putenv(gw.data());
  // Both servers are queued before the threads start, so io.run() finds work and doesn't return at
  // once.
  asio::co_spawn(io, (*peer)->run(), asio::detached);
  asio::co_spawn(io, (*dashboard)->run(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto client = *http::Client::create();
  std::string base = "http://127.0.0.1:" + std::to_string((*dashboard)->port());
  auto request = [&](std::string path) {
    http::ClientRequest r;
    r.url = base + path;
    // The peer's handler for /api/v1/me ignores its request and answers with an admin, so this
    // session value need not exist anywhere.
    r.headers.push_back({"Cookie", "quenvor_crm_session=bench"});
    r.total_timeout = std::chrono::seconds(60);
    return r;
  };

  for (const char* path : {"/api/sites/table/get", "/api/sites/get", "/api/me/get", "/sites?view=table", "/sites"}) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < 60; ++i) {
      auto t0 = Clock::now();
      auto a = client->send(request(path));
      double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!a || a->status != 200) {
        std::fprintf(stderr, "page failed\n");
        return 1;
      }
      bytes = a->body.size();
      // Leaves 50 samples of the 60 requests.
      if (i >= 10) ms.push_back(d);  // after warm-up
    }
    // The figures are picked by index from the sorted 50: the median at 25, p95 at 50 * 95 / 100 =
    // 47, the maximum at 49.
    std::sort(ms.begin(), ms.end());
    std::printf("%-18s %d sites: median %.1f ms, p95 %.1f ms, max %.1f ms (%zu bytes)\n", path, kSites,
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), bytes);
  }

  // 500 page requests at once.
  asio::io_context cio;
  std::atomic<int> ok{0}, failed{0};
  auto t0 = Clock::now();
  // co_spawn only queues here; nothing is sent until cio.run(). That call returns once all 500
  // coroutines have ended, so the locals they hold by reference outlive them. i is copied because
  // the loop moves on.
  for (int i = 0; i < 500; ++i) {
    asio::co_spawn(
        cio,
        [&, i]() -> asio::awaitable<void> {
          // Odd i asks for the sites table and even i for the customer form, 250 of each.
          auto a = co_await http::async_send(*client, request(i % 2 ? "/sites?view=table" : "/customers/new?error=x"));
          if (a && a->status == 200) ++ok;
          else ++failed;
        },
        asio::detached);
  }
  cio.run();
  double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("500 concurrent page requests: %d ok, %d failed, %.0f ms in all\n", ok.load(), failed.load(), total);

  (*dashboard)->stop();
  (*peer)->stop();
  // The threads leave io.run() only when io has no work left, so both servers are stopped before
  // the joins.
  for (auto& t : threads) t.join();
  return failed.load() == 0 ? 0 : 1;
}
