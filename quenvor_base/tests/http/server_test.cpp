#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "quenvor_base/http_client.hpp"
#include "quenvor_base/http_server.hpp"
#include "quenvor_test_support.hpp"
#include "served.hpp"

namespace http = quenvor_base::http;
using boost::asio::awaitable;
using quenvor_test::RawConnection;
using quenvor_test::Served;
using namespace std::chrono_literals;

extern char** environ;

namespace {

http::Handler answer(std::string text) {
  return [text](http::Request&) -> awaitable<http::Response> { co_return http::Response::text(200, text); };
}

// Answers with the converted parameters: "name=value;..." (i64 values as numbers).
http::Handler show_params(std::string tag) {
  return [tag](http::Request& r) -> awaitable<http::Response> {
    std::string out = tag;
    for (auto& p : r.params) out += " " + p.name + "=" + (p.number ? std::to_string(*p.number) : p.text);
    co_return http::Response::text(200, out);
  };
}

http::Layer tag_layer(std::string name) {
  return [name](http::Request& r, const http::Next& next) -> awaitable<http::Response> {
    auto* trail = r.context.get<std::string>();
    if (!trail) trail = &r.context.set<std::string>("");
    *trail += name + ">";
    auto res = co_await next(r);
    res.add_header("x-layer", name);
    co_return res;
  };
}

// Refuses requests without an authorization header, like an authentication layer.
http::Layer require_auth() {
  return [](http::Request& r, const http::Next& next) -> awaitable<http::Response> {
    if (!r.header("authorization")) co_return http::Response::text(401, "unauthorized");
    co_return co_await next(r);
  };
}

// The shape of the gateway's table: public and authenticated groups under a prefix, a JSON
// fallback there and the empty 404 elsewhere.
http::Router gateway_like() {
  http::Router pub;
  pub.get("/health", answer("ok"));
  pub.post("/deployments/{intent_id}/events", show_params("events"));
  http::Router authed;
  authed.get("/customers", answer("customer list"));
  authed.post("/customers", answer("created"));
  authed.get("/customers/{id:i64}", show_params("customer"));
  authed.get("/sites/{id:i64}", show_params("site"));
  authed.get("/sites/{id:i64}/telemetry", show_params("site telemetry"));
  authed.get("/sites/telemetry/latest", answer("latest"));
  authed.get("/sites/{site_id:i64}/devices/{id:i64}", show_params("device"));
  authed.post("/sites/{site_id:i64}/profile-revisions/{revision_id}/approve", show_params("approve"));
  authed.get("/users/{email}", show_params("user"));
  authed.post("/users/{email}/api-keys/{key_id:i64}/rotate", show_params("rotate"));
  authed.route_layer(require_auth());
  http::Router api;
  api.merge(std::move(pub)).merge(std::move(authed));
  api.fallback([](http::Request&) -> awaitable<http::Response> {
    co_return http::Response::with_body(404, "application/json", R"({"code":"not_found"})");
  });
  http::Router root;
  root.nest("/api/v1", std::move(api));
  root.layer([](http::Request& r, const http::Next& next) -> awaitable<http::Response> {
    auto res = co_await next(r);
    res.set_header("x-frame-options", "DENY");
    co_return res;
  });
  return root;
}

std::shared_ptr<http::Client> client() { return *http::Client::create(); }

// The TCP state of the client's end: TCP_CLOSE once the server reset the connection,
// TCP_CLOSE_WAIT after its FIN.
int tcp_state(const RawConnection& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

http::ClientRequest request(std::string method, std::string url, bool auth = true) {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (auth) r.headers.push_back({"Authorization", "Bearer t"});
  return r;
}

}  // namespace

TEST(HttpServer, RoutesAndTheRoutersOwnAnswers) {
  Served served(gateway_like());
  auto c = client();
  struct Case {
    const char* method;
    const char* path;
    bool auth;
    int status;
    const char* body;
    const char* allow = nullptr;
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", false, 200, "ok"},
      {"GET", "/api/v1/customers", true, 200, "customer list"},
      {"GET", "/api/v1/customers", false, 401, "unauthorized"},
      {"GET", "/api/v1/customers/12", true, 200, "customer id=12"},
      {"GET", "/api/v1/customers/+12", true, 200, "customer id=12"},
      {"GET", "/api/v1/customers/-3", true, 200, "customer id=-3"},
      {"GET", "/api/v1/customers/%31%32", true, 200, "customer id=12"},
      // Literal beats parameter; a dead end in the literal branch falls back to the parameter.
      {"GET", "/api/v1/sites/telemetry/latest", true, 200, "latest"},
      {"GET", "/api/v1/sites/7/telemetry", true, 200, "site telemetry id=7"},
      {"GET", "/api/v1/sites/telemetry/telemetry", true, 400,
       "Invalid URL: Cannot parse `id` with value `telemetry` to a `i64`"},
      // A parameter that does not convert: refused after the route layers (authentication first).
      {"GET", "/api/v1/sites/telemetry", true, 400, "Invalid URL: Cannot parse `id` with value `telemetry` to a `i64`"},
      {"GET", "/api/v1/sites/telemetry", false, 401, "unauthorized"},
      {"GET", "/api/v1/sites/99999999999999999999", true, 400,
       "Invalid URL: Cannot parse `id` with value `99999999999999999999` to a `i64`"},
      {"GET", "/api/v1/sites/1.5", true, 400, "Invalid URL: Cannot parse `id` with value `1.5` to a `i64`"},
      {"GET", "/api/v1/sites/", true, 404, R"({"code":"not_found"})"},
      // Names differ by route at one position.
      {"GET", "/api/v1/sites/3/devices/9", true, 200, "device site_id=3 id=9"},
      {"POST", "/api/v1/sites/3/profile-revisions/r%2F1/approve", true, 200, "approve site_id=3 revision_id=r/1"},
      {"GET", "/api/v1/users/a%40b.example", true, 200, "user email=a@b.example"},
      {"GET", "/api/v1/users/%C3%A9", true, 200, "user email=\xC3\xA9"},
      {"GET", "/api/v1/users/%FF", true, 400, "Invalid URL: Path parameter `email` is not valid UTF-8"},
      {"POST", "/api/v1/users/a%40b/api-keys/x/rotate", true, 400,
       "Invalid URL: Cannot parse `key_id` with value `x` to a `i64`"},
      {"POST", "/api/v1/deployments/abc%20d/events", false, 200, "events intent_id=abc d"},
      // 405 lists the route's methods, without running its layers.
      {"PATCH", "/api/v1/customers", false, 405, "", "GET,HEAD,POST"},
      {"DELETE", "/api/v1/health", false, 405, "", "GET,HEAD"},
      // Exact paths; the prefix's fallback below it, the empty 404 outside.
      {"GET", "/api/v1/customers/", true, 404, R"({"code":"not_found"})"},
      {"GET", "/api/v1/nothing", true, 404, R"({"code":"not_found"})"},
      {"GET", "/api/v1", true, 404, R"({"code":"not_found"})"},
      {"GET", "/api/v1/", true, 404, R"({"code":"not_found"})"},
      {"GET", "/API/v1/customers", true, 404, ""},
      {"GET", "/api/v1x", true, 404, ""},
      {"GET", "/", true, 404, ""},
      {"GET", "/health", true, 404, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    auto r = c->send(request(k.method, served.url(k.path), k.auth));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    ASSERT_NE(r->header("x-frame-options"), nullptr) << "the root layer wraps every answer";
    if (k.allow) {
      ASSERT_NE(r->header("allow"), nullptr);
      EXPECT_EQ(*r->header("allow"), k.allow);
    }
    if (k.status == 400) { EXPECT_EQ(*r->header("content-type"), "text/plain; charset=utf-8"); }
  }
}

TEST(HttpServer, HeadAnswersFromTheGetRouteWithoutBody) {
  std::string runs;
  http::Router router;
  router.get("/page", [&](http::Request& r) -> awaitable<http::Response> {
    runs += r.method + " ";
    co_return http::Response::text(200, "twelve bytes");
  });
  Served served(std::move(router));
  RawConnection conn(served.port());
  conn.send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = conn.head_next().read_response();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // The connection stays in step: the next answer is the GET's, with its body.
  std::string get = conn.read_response();
  EXPECT_TRUE(get.ends_with("\r\n\r\ntwelve bytes")) << get;
  EXPECT_EQ(runs, "HEAD GET ");
}

TEST(HttpServer, LayersWrapInOrderAndShareTheRequestContext) {
  http::Router inner;
  inner.get("/x", [](http::Request& r) -> awaitable<http::Response> {
    co_return http::Response::text(200, *r.context.get<std::string>() + "handler");
  });
  inner.route_layer(tag_layer("route1")).route_layer(tag_layer("route2"));
  inner.get("/late", [](http::Request& r) -> awaitable<http::Response> {
    co_return http::Response::text(200, *r.context.get<std::string>() + "late");
  });
  inner.layer(tag_layer("nested"));
  http::Router root;
  root.nest("/p", std::move(inner));
  root.layer(tag_layer("root1")).layer(tag_layer("root2"));
  Served served(std::move(root));
  auto c = client();

  auto r = c->send(request("GET", served.url("/p/x")));
  ASSERT_TRUE(r.has_value());
  // The last layer added is the outermost; route layers run after routing, inside prefix layers.
  EXPECT_EQ(r->body, "root2>root1>nested>route2>route1>handler");
  // A route added after route_layer is not wrapped by it.
  r = c->send(request("GET", served.url("/p/late")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "root2>root1>nested>late");
  // Prefix layers also wrap what matches nothing; a nested router's only below its prefix.
  r = c->send(request("GET", served.url("/p/none")));
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(std::count_if(r->headers.begin(), r->headers.end(), [](auto& h) { return h.name == "x-layer"; }), 3);
  r = c->send(request("GET", served.url("/q")));
  EXPECT_EQ(std::count_if(r->headers.begin(), r->headers.end(), [](auto& h) { return h.name == "x-layer"; }), 2);
}

TEST(HttpServer, BodyLimitsPerGroup) {
  auto body_size = [](http::Request& r) -> awaitable<http::Response> {
    if (r.body_too_large) co_return http::Response::text(413, "too large");
    co_return http::Response::text(200, std::to_string(r.body.size()));
  };
  http::Router small;
  small.post("/small", body_size).body_limit(16);
  http::Router root;
  root.post("/default", body_size);
  root.merge(std::move(small));
  Served served(std::move(root));
  auto c = client();

  struct Case {
    const char* path;
    std::size_t size;
    int status;
  };
  const Case cases[] = {{"/small", 16, 200},
                        {"/small", 17, 413},
                        {"/default", http::kDefaultBodyLimit, 200},
                        {"/default", http::kDefaultBodyLimit + 1, 413}};
  for (const auto& k : cases) {
    auto req = request("POST", served.url(k.path));
    req.body.assign(k.size, 'b');
    auto r = c->send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, k.status) << k.path << " " << k.size;
    if (k.status == 200) { EXPECT_EQ(r->body, std::to_string(k.size)); }
    if (k.status == 413) { EXPECT_EQ(*r->header("connection"), "close"); }
  }

  // Chunked bodies are counted as they arrive; "Expect: 100-continue" gets its interim answer.
  RawConnection chunked(served.port());
  chunked.send(
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\n6\r\n012345\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.read_response().ends_with("\r\n\r\n16"));
  chunked.send(
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\n7\r\n0123456\r\n0\r\n\r\n");
  std::string refused = chunked.read_response();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_TRUE(chunked.closed_by_peer());

  RawConnection expecting(served.port());
  expecting.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(expecting.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  expecting.send("abc");
  EXPECT_TRUE(expecting.read_response().ends_with("\r\n\r\n3"));
}

TEST(HttpServer, KeepAlivePipeliningAndMalformedRequests) {
  http::Router router;
  router.get("/who", [](http::Request& r) -> awaitable<http::Response> {
    co_return http::Response::text(
        200, r.remote_address + ":" + std::to_string(r.remote_port) + " " + r.path + " " + r.query + " " + r.target);
  });
  router.get("/fields", [](http::Request& r) -> awaitable<http::Response> {
    std::string out = std::to_string(r.headers.size());
    for (const auto& h : r.headers) out += " " + h.name + "=" + std::to_string(h.value.size()) + h.value.substr(0, 2);
    co_return http::Response::text(200, out);
  });
  Served served(std::move(router));

  auto c = client();
  auto a = c->send(request("GET", served.url("/who?a=1&b")));
  auto b = c->send(request("GET", served.url("/who")));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->body.starts_with("127.0.0.1:"));
  EXPECT_TRUE(a->body.ends_with(" /who a=1&b /who?a=1&b")) << a->body;
  EXPECT_EQ(a->body.substr(0, a->body.find(' ')), b->body.substr(0, b->body.find(' ')))
      << "the connection was not kept alive";

  RawConnection conn(served.port());
  conn.send("GET /who?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /who?2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(conn.read_response().ends_with("/who?1"));
  EXPECT_TRUE(conn.read_response().ends_with("/who?2"));
  // Heads far past a usual size, between small ones on one connection: every field arrives whole.
  std::string big = "GET /fields HTTP/1.1\r\nHost: x\r\n";
  std::string expected = "13 Host=1x";
  for (int i = 0; i < 12; ++i) {
    const char fill = static_cast<char>('a' + i);
    big += "X-F" + std::to_string(i) + ": " + std::string(900, fill) + "\r\n";
    expected += " X-F" + std::to_string(i) + "=900" + std::string(2, fill);
  }
  big += "\r\n";
  conn.send(big + "GET /fields HTTP/1.1\r\nHost: y\r\n\r\n" + big);
  EXPECT_TRUE(conn.read_response().ends_with("\r\n\r\n" + expected));
  EXPECT_TRUE(conn.read_response().ends_with("\r\n\r\n1 Host=1y"));
  EXPECT_TRUE(conn.read_response().ends_with("\r\n\r\n" + expected));
  conn.send("GET /who?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.read_response().ends_with("/who?3"));
  EXPECT_TRUE(conn.closed_by_peer());

  for (std::string bad : std::vector<std::string>{"NOT HTTP AT ALL\r\n\r\n", "GET /who HTTP/1.1\r\nBad Header\r\n\r\n",
                                                  "GET /who HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n"}) {
    RawConnection raw(served.port());
    raw.send(bad);
    std::string res = raw.read_response();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 400") || res.starts_with("HTTP/1.1 431")) << res;
    EXPECT_TRUE(raw.closed_by_peer());
  }
}

TEST(HttpServer, SlowOrSilentClientsAndTheConnectionCap) {
  constexpr std::size_t kBig = 64 * 1024 * 1024;
  http::Router router;
  router.get("/x", answer("x"));
  router.get("/big", answer(std::string(kBig, 'b')));
  Served served(std::move(router),
                {.read_timeout = 300ms, .write_idle_timeout = 300ms, .write_timeout = 600ms, .max_connections = 2});

  RawConnection silent(served.port());
  RawConnection partial(served.port());
  partial.send("GET /x HTTP/1.1\r\nHo");
  // Both hold the two places: a third connection makes room by closing the one that has waited
  // longest for its head, and is served.
  {
    RawConnection third(served.port());
    third.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(third.read_response().ends_with("\r\n\r\nx"));
  }
  // The read time-out frees the other.
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(partial.closed_by_peer());
  std::this_thread::sleep_for(100ms);  // the server forgets them just after closing
  RawConnection again(served.port());
  again.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(again.read_response().ends_with("\r\n\r\nx"));
  // A kept-alive connection that stays idle is closed as well.
  EXPECT_TRUE(again.closed_by_peer());

  // A client that does not read its answer cannot hold the connection either.
  std::this_thread::sleep_for(100ms);
  RawConnection reluctant(served.port());
  reluctant.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1000ms);  // well past the time-out, socket buffers full
  std::size_t received = reluctant.drain();
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, kBig) << "the whole answer went out although nobody read it";
}

TEST(HttpServer, AtTheCapTheConnectionWaitingLongestForItsHeadMakesRoom) {
  constexpr std::size_t kCap = 8;
  std::atomic<int> holding = 0;
  std::atomic<bool> release = false;
  http::Router router;
  router.get("/x", answer("x"));
  router.get("/hold", [&](http::Request&) -> awaitable<http::Response> {
    ++holding;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!release) {
      t.expires_after(5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return http::Response::text(200, "held");
  });
  // The read time-out stays far away: only making room can close a connection here.
  Served served(std::move(router), {.max_connections = kCap});

  // More slow clients than places, each sending a head byte by byte, arriving one after another.
  constexpr std::size_t kSlow = kCap + 5;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(served.port(), 300ms));
    slow.back()->send("G");
    std::this_thread::sleep_for(5ms);
    for (auto& c : slow) c->send("E");
  }
  // A client with a whole request still gets in, and a second one too (the first, kept alive,
  // now waits for its next head, but not for as long as the slow ones).
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int round = 0; round < 2; ++round) {
    clients.push_back(std::make_unique<RawConnection>(served.port()));
    clients.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(clients.back()->read_response().ends_with("\r\n\r\nx")) << "round " << round;
  }
  // The oldest slow clients went, oldest first; the newest still hold their places.
  for (std::size_t i = 0; i < kSlow; ++i) {
    const bool evicted = i < kSlow - kCap + 2;
    EXPECT_EQ(slow[i]->closed_by_peer(), evicted) << "slow client " << i;
    if (!evicted && i + 2 < kSlow) i = kSlow - 2;  // two of the kept ones are enough
  }
  slow.clear();
  clients.clear();
  std::this_thread::sleep_for(100ms);  // the server forgets them just after they close

  // Connections with whole heads in their handlers are not closed for a newcomer: it is
  // refused at once.
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (std::size_t i = 0; i < kCap; ++i) {
    busy.push_back(std::make_unique<RawConnection>(served.port()));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 500 && holding < static_cast<int>(kCap); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(holding.load(), static_cast<int>(kCap));
  {
    RawConnection refused(served.port(), 2s);
    EXPECT_TRUE(refused.closed_by_peer());
  }
  release = true;
  for (auto& c : busy) EXPECT_TRUE(c->read_response().ends_with("\r\n\r\nheld"));
}

TEST(HttpServer, ABodyMustKeepComingButAHandlerThatRunsIsNeverTimedOut) {
  http::Router router;
  router.post("/echo", [](http::Request& r) -> awaitable<http::Response> {
    co_return http::Response::text(200, "got " + std::to_string(r.body.size()));
  });
  router.post("/think", [](http::Request& r) -> awaitable<http::Response> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 700ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return http::Response::text(200, "thought " + std::to_string(r.body.size()));
  });
  // The read time-out stays far away: only the body's own limits can close a connection here.
  Served served(std::move(router), {.body_idle_timeout = 300ms, .body_min_rate = 1000});
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n";
  auto since = [](auto start) { return std::chrono::steady_clock::now() - start; };

  struct Case {
    std::string name;
    std::string piece;  // sent every `every` after the head, until the body is whole or closed
    std::chrono::milliseconds every;
    bool answered;
  };
  const Case cases[] = {
      {"stalls after its first bytes", "", 50ms, false},
      {"trickles a byte every 50 ms (never idle, far below the rate)", "x", 50ms, false},
      {"keeps coming at 2,000 bytes/s for a second", std::string(200, 'x'), 100ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(served.port(), c.every);
    const auto start = std::chrono::steady_clock::now();
    conn.send(head + "xx");
    std::size_t sent = 2;
    bool closed = false;
    while (!closed && sent < 2000 && since(start) < 3s) {
      if (!c.piece.empty()) {
        const auto piece = c.piece.substr(0, std::min(c.piece.size(), 2000 - sent));
        conn.send(piece);
        sent += piece.size();
      }
      closed = sent < 2000 && conn.closed_by_peer();  // waits `every`
    }
    if (c.answered) {
      conn.set_timeout(2s);
      EXPECT_TRUE(conn.read_response().ends_with("\r\n\r\ngot 2000"));
    } else {
      EXPECT_TRUE(closed);
      EXPECT_LT(since(start), 1500ms) << "closed by the read time-out, not by the body's limits";
    }
  }

  // The body is whole at once; the handler then runs past the idle limit and still answers.
  RawConnection conn(served.port(), 2s);
  conn.send("POST /think HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(conn.read_response().ends_with("\r\n\r\nthought 5"));
}

TEST(HttpServer, AtTheCapTheConnectionStalledLongestInItsHeadOrBodyMakesRoom) {
  constexpr std::size_t kCap = 4;
  http::Router router;
  router.get("/x", answer("x"));
  router.post("/echo", [](http::Request& r) -> awaitable<http::Response> {
    co_return http::Response::text(200, "got " + r.body);
  });
  // The time-outs stay far away: only making room can close a connection here.
  Served served(std::move(router), {.max_connections = kCap});

  // One waits in its head, three in their bodies, one after another; then the third's body moves
  // on, so the second has been stalled longest of the bodies.
  std::vector<std::unique_ptr<RawConnection>> slow;
  slow.push_back(std::make_unique<RawConnection>(served.port(), 300ms));
  slow.back()->send("POST /echo HTTP/1.1\r\nHo");
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    slow.push_back(std::make_unique<RawConnection>(served.port(), 300ms));
    slow.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nb");
  }
  std::this_thread::sleep_for(50ms);
  slow[2]->send("o");
  std::this_thread::sleep_for(50ms);

  // Three newcomers get in: the head goes first, then the second body, then the fourth (the first
  // newcomer, kept alive, now waits for its next head, but since after the fourth's last byte).
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int round = 0; round < 3; ++round) {
    clients.push_back(std::make_unique<RawConnection>(served.port()));
    clients.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(clients.back()->read_response().ends_with("\r\n\r\nx")) << "round " << round;
  }
  const bool evicted[] = {true, true, false, true};
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(slow[i]->closed_by_peer(), evicted[i]) << "slow client " << i;
  // The one left finishes its body and is answered.
  slow[2]->send("dy");
  EXPECT_TRUE(slow[2]->read_response().ends_with("\r\n\r\ngot body"));
}

TEST(HttpServer, AnAnswerMustKeepGoingAndAClientThatDoesNotReadCostsOneAnswer) {
  constexpr std::size_t kAnswer = 512 * 1024;  // four of them fit the kernel's buffers at once
  constexpr std::size_t kPage = 48 * 1024;
  std::atomic<int> handled = 0;
  http::Router router;
  router.get("/big", [&](http::Request& r) -> awaitable<http::Response> {
    ++handled;
    co_return http::Response::text(200, r.query + std::string(kAnswer, 'b'));
  });
  router.get("/page", answer(std::string(kPage, 'p')));
  // The read time-out stays far away: only the answer's own limits can close a connection here.
  Served served(std::move(router), {.write_idle_timeout = 300ms, .write_timeout = 8s});
  const std::string four =
      "GET /big?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /big?2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /big?3 HTTP/1.1\r\nHost: x\r\n\r\nGET /big?4 HTTP/1.1\r\nHost: x\r\n\r\n";
  auto since = [](auto start) { return std::chrono::steady_clock::now() - start; };
  auto until_reset = [&](const RawConnection& c, auto start, auto limit) {
    while (tcp_state(c) == TCP_ESTABLISHED && since(start) < limit) std::this_thread::sleep_for(10ms);
    return since(start);
  };

  // Four requests in one go, nothing read: the second is not handled while the first answer
  // waits, and the connection is reset once nothing moved for the idle limit.
  {
    RawConnection deaf(served.port());
    const auto start = std::chrono::steady_clock::now();
    deaf.send(four);
    for (int i = 0; i < 200 && handled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(handled.load(), 1) << "answers made ahead of one nobody read";
    const auto took = until_reset(deaf, start, 3s);
    EXPECT_EQ(tcp_state(deaf), TCP_CLOSE) << "not reset";
    EXPECT_LT(took, 2s) << "closed by something else than the answer's idle limit";
    EXPECT_EQ(handled.load(), 1);
  }

  // One that pipelines and reads, taking some within every idle limit, gets all four.
  handled = 0;
  {
    RawConnection reader(served.port(), 2s);
    reader.send(four);
    std::string got;
    std::vector<char> chunk(192 * 1024);
    for (const auto start = std::chrono::steady_clock::now(); got.size() < 4 * kAnswer && since(start) < 10s;) {
      std::this_thread::sleep_for(100ms);
      auto n = ::recv(reader.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(handled.load(), 4);
    for (int i = 1; i <= 4; ++i) {
      const std::string body_start = "\r\n\r\n" + std::to_string(i) + "bbbb";
      EXPECT_NE(got.find(body_start), std::string::npos) << "answer " << i << " missing";
    }
    EXPECT_GE(got.size(), 4 * kAnswer);
    EXPECT_EQ(tcp_state(reader), TCP_ESTABLISHED);
  }

  // One that waits for its answer and reads it at 4 KB/s: its kernel takes the next bytes only
  // once much of its receive buffer is free, 1-4 s apart with the 16 KB buffer here (16-33 s with
  // the usual 128 KB), many idle limits, and it still gets the whole page. One that waits and
  // reads nothing is reset at the write time-out, not at the idle limit.
  RawConnection slow(served.port(), 2s, 8 * 1024);
  RawConnection stopped(served.port(), 2s, 8 * 1024);
  const std::string page = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  slow.send(page);
  stopped.send(page);
  quenvor_test::SteadyReader reader(slow, 4 * 1024);
  std::optional<std::chrono::steady_clock::duration> stopped_after;
  while (reader.whole_answers() < 1 && reader.step() && since(start) < 25s) {
    if (!stopped_after && tcp_state(stopped) != TCP_ESTABLISHED) stopped_after = since(start);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reader.whole_answers(), 1u) << reader.got().size() << " bytes, then "
                                        << (reader.gone() ? "closed" : "nothing more");
  EXPECT_GE(since(start), 10s) << "the page did not wait for the reader";
  if (!stopped_after) stopped_after = until_reset(stopped, start, 12s);
  EXPECT_EQ(tcp_state(stopped), TCP_CLOSE);
  EXPECT_GE(*stopped_after, 7500ms) << "reset before the write time-out";
  EXPECT_LT(*stopped_after, 10s);
}

TEST(HttpServer, AtTheCapAConnectionStalledOnItsAnswerMakesRoomLikeOneStalledOnItsRequest) {
  constexpr std::size_t kCap = 3;
  // Larger than the kernel takes at once: part of each answer waits in the server.
  const std::string big(16 * 1024 * 1024, 'b');
  http::Router router;
  router.get("/x", answer("x"));
  router.get("/big", [&](http::Request&) -> awaitable<http::Response> { co_return http::Response::text(200, big); });
  // The time-outs stay far away: only making room can close a connection here.
  Served served(std::move(router), {.max_connections = kCap});

  // Three clients ask for the big answer one after another and read none of it.
  std::vector<std::unique_ptr<RawConnection>> deaf;
  for (std::size_t i = 0; i < kCap; ++i) {
    deaf.push_back(std::make_unique<RawConnection>(served.port(), 300ms));
    deaf.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  // Newcomers get in, each closing the one that has waited longest for its reader (the first
  // newcomer, kept alive, then waits for its next head, but since later).
  std::vector<std::unique_ptr<RawConnection>> fresh;
  for (std::size_t round = 0; round < 2; ++round) {
    fresh.push_back(std::make_unique<RawConnection>(served.port(), 2s));
    fresh.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(fresh.back()->read_response().ends_with("\r\n\r\nx")) << "round " << round;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tcp_state(*deaf[0]), TCP_CLOSE);
  EXPECT_EQ(tcp_state(*deaf[1]), TCP_CLOSE);
  EXPECT_EQ(tcp_state(*deaf[2]), TCP_ESTABLISHED);
}

TEST(HttpServer, AtTheCapAnAnswerThatMovesMakesRoomOnlyAfterEveryConnectionThatWaits) {
  constexpr std::size_t kCap = 16;
  constexpr std::size_t kDownloads = 6;
  constexpr std::size_t kNewcomers = 300;
  const std::string big(1024 * 1024, 'b');
  http::Router router;
  router.get("/big", [&](http::Request&) -> awaitable<http::Response> { co_return http::Response::text(200, big); });
  // The other time-outs stay far away: only making room can close a connection here, but for
  // one that does not read.
  Served served(std::move(router), {.write_idle_timeout = 1s, .max_connections = kCap});
  const std::string get_big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";

  // Six clients pipeline two big answers each and take them at 1 MB/s; one asks for a big answer
  // and reads none of it, so it stalls on its answer after the idle limit.
  std::vector<std::unique_ptr<RawConnection>> downloads;
  std::vector<quenvor_test::SteadyReader> readers;
  readers.reserve(kDownloads);
  for (std::size_t i = 0; i < kDownloads; ++i) {
    downloads.push_back(std::make_unique<RawConnection>(served.port()));
    downloads.back()->send(get_big + get_big);
    readers.emplace_back(*downloads.back(), 1024 * 1024);
  }
  RawConnection deaf(served.port());
  deaf.send(get_big);
  // Meanwhile newcomers arrive, one every 10 ms, each sending half a request head and waiting:
  // they make room for each other and for the one that does not read, never for the downloads.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  const auto start = std::chrono::steady_clock::now();
  auto done = [&] {
    return std::all_of(readers.begin(), readers.end(),
                       [](const auto& r) { return r.whole_answers() >= 2 || r.gone(); });
  };
  while (!done() && std::chrono::steady_clock::now() - start < 10s) {
    if (newcomers.size() < kNewcomers) {
      newcomers.push_back(std::make_unique<RawConnection>(served.port(), 0ms));
      newcomers.back()->send("GET /big HTTP/1.1\r\nHo");
    }
    for (auto& r : readers) r.step();
    std::this_thread::sleep_for(10ms);
  }
  for (std::size_t i = 0; i < kDownloads; ++i) {
    EXPECT_EQ(readers[i].whole_answers(), 2u) << "download " << i << ": " << readers[i].got().size() << " bytes, then "
                                              << (readers[i].gone() ? "closed" : "nothing more");
  }
  EXPECT_GT(newcomers.size(), kCap) << "the downloads were over before the newcomers filled the cap";
  EXPECT_EQ(tcp_state(deaf), TCP_CLOSE) << "the one stalled on its answer was kept";
  EXPECT_TRUE(newcomers.front()->closed_by_peer());
  EXPECT_FALSE(newcomers.back()->closed_by_peer());
}

TEST(HttpServer, TransferCodingsOtherThanChunkedAndMalformedChunks) {
  http::Router router;
  router.post("/echo", [](http::Request& r) -> awaitable<http::Response> {
    co_return http::Response::text(200, "got " + r.body);
  });
  Served served(std::move(router));
  struct Case {
    std::string coding;
    std::string body;
    std::string status;  // the answer's status line
    bool closes;
  };
  const Case cases[] = {
      {"chunked", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200", false},
      {"Chunked", "2\r\nhi\r\n0\r\n\r\n", "HTTP/1.1 200", false},
      {"gzip", "hello", "HTTP/1.1 501", true},
      {"gzip, chunked", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 501", true},
      {"identity", "hello", "HTTP/1.1 501", true},
      {"chunked", "zz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", true},
      {"chunked", "5\r\nhelloXX0\r\n\r\n", "HTTP/1.1 400", true},
  };
  for (const Case& c : cases) {
    RawConnection conn(served.port());
    conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + c.body);
    std::string res = conn.read_response();
    EXPECT_TRUE(res.starts_with(c.status)) << c.coding << " " << c.body << ": " << res;
    if (c.closes) {
      EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
      EXPECT_TRUE(conn.closed_by_peer()) << c.coding;
    } else {
      EXPECT_TRUE(res.ends_with("\r\n\r\ngot hello") || res.ends_with("\r\n\r\ngot hi")) << res;
    }
  }
}

TEST(HttpServer, StopFinishesAnswersInFlightAndClosesIdleConnections) {
  std::promise<void> entered;
  http::Router router;
  router.get("/slow", [&](http::Request&) -> awaitable<http::Response> {
    entered.set_value();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 300ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return http::Response::text(200, "finished");
  });
  router.get("/x", answer("x"));
  Served served(std::move(router));

  RawConnection idle(served.port());
  idle.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read_response().ends_with("x"));
  RawConnection busy(served.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  served.server().stop();
  served.server().stop();  // idempotent

  EXPECT_TRUE(idle.closed_by_peer());
  std::string res = busy.read_response();
  EXPECT_TRUE(res.ends_with("\r\n\r\nfinished")) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  EXPECT_TRUE(busy.closed_by_peer());
  for (int i = 0; i < 200 && !served.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served.finished());
  EXPECT_THROW(RawConnection late(served.port()), std::runtime_error);
}

TEST(HttpServer, ConnectionsTakeTheGivenExecutorsInTurnAndStayOnTheirs) {
  // Two single-threaded io_contexts for the connections, the acceptor on a third.
  boost::asio::io_context accept_io;
  std::array<boost::asio::io_context, 2> lanes;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::array<std::thread, 2> lane_threads;
  std::array<std::thread::id, 2> lane_ids;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    work.push_back(boost::asio::make_work_guard(lanes[i]));
    std::promise<std::thread::id> id;
    auto got = id.get_future();
    lane_threads[i] = std::thread([&lane = lanes[i], &id] {
      id.set_value(std::this_thread::get_id());
      lane.run();
    });
    lane_ids[i] = got.get();
  }
  // Names the lane running the handler, before and after it waited on its executor.
  auto lane_name = [&] {
    auto me = std::this_thread::get_id();
    return me == lane_ids[0] ? std::string("lane0") : me == lane_ids[1] ? std::string("lane1") : std::string("other");
  };
  http::Router router;
  router.get("/where", [&](http::Request&) -> awaitable<http::Response> {
    std::string before = lane_name();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return http::Response::text(200, before + "/" + lane_name());
  });
  auto server = http::Server::bind({}, std::move(router));
  ASSERT_TRUE(server);
  std::atomic<bool> finished = false;
  boost::asio::co_spawn(accept_io, (*server)->run({lanes[0].get_executor(), lanes[1].get_executor()}),
                        [&](std::exception_ptr) { finished = true; });
  std::thread accept_thread([&] { accept_io.run(); });

  auto where = [](RawConnection& c) {
    c.send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string res = c.read_response();
    return res.substr(res.find("\r\n\r\n") + 4);
  };
  // Each connection is accepted before the next one connects, so the turn order is known.
  RawConnection first((*server)->port());
  EXPECT_EQ(where(first), "lane0/lane0");
  RawConnection second((*server)->port());
  EXPECT_EQ(where(second), "lane1/lane1");
  RawConnection third((*server)->port());
  EXPECT_EQ(where(third), "lane0/lane0");
  EXPECT_EQ(where(second), "lane1/lane1");  // kept alive, on the same lane
  EXPECT_EQ(where(first), "lane0/lane0");

  (*server)->stop();
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_TRUE(third.closed_by_peer());
  accept_thread.join();  // run completed: every connection closed
  EXPECT_TRUE(finished);
  work.clear();
  for (auto& t : lane_threads) t.join();
}

TEST(HttpServer, FailingHandlersAnswer500) {
  http::Router router;
  router.get("/throws", [](http::Request&) -> awaitable<http::Response> {
    throw std::runtime_error("boom");
    co_return http::Response::empty(200);
  });
  router.get("/bad-header", [](http::Request&) -> awaitable<http::Response> {
    co_return http::Response::text(200, "x").set_header("x-injected", "a\r\nset-cookie: b");
  });
  router.get("/ok", answer("ok"));
  quenvor_test::LogCapture logs("quenvor_base::http=error");
  Served served(std::move(router));
  auto c = client();
  for (const char* path : {"/throws", "/bad-header"}) {
    auto r = c->send(request("GET", served.url(path)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->header("set-cookie"), nullptr);
  }
  auto r = c->send(request("GET", served.url("/ok")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(logs.count("handler failed"), 1u);
  EXPECT_EQ(logs.count("boom"), 1u);
  EXPECT_EQ(logs.count("invalid status or header"), 1u);
}

TEST(HttpServer, BindingAndRouterMistakes) {
  http::Router first;
  first.get("/x", answer("x"));
  Served served(std::move(first));
  EXPECT_NE(served.port(), 0);

  auto taken =
      http::Server::bind({.address = "127.0.0.1", .port = static_cast<std::uint16_t>(served.port())}, http::Router{});
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().message.find("bind 127.0.0.1:" + std::to_string(served.port()) + " failed"),
            std::string::npos)
      << taken.error().message;
  auto bad = http::Server::bind({.address = "localhost"}, http::Router{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid listen address \"localhost\"");
  auto v6 = http::Server::bind({.address = "::1"}, http::Router{});
  if (v6) { EXPECT_NE((*v6)->port(), 0); }

  http::Router r;
  r.get("/a/{id:i64}", answer("a"));
  EXPECT_THROW(r.get("/a/{other:i64}", answer("b")), std::invalid_argument);  // same shape, same method
  EXPECT_NO_THROW(r.post("/a/{other}", answer("b")));
  EXPECT_THROW(r.get("a", answer("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/a/{id:u8}", answer("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/a/x{y}", answer("x")), std::invalid_argument);
  http::Router other;
  other.get("/a/{z:i64}", answer("c"));
  EXPECT_THROW(r.merge(std::move(other)), std::invalid_argument);
}

TEST(HttpServer, ChildProcessesDoNotKeepThePortOrConnections) {
  std::uint16_t port = 0;
  pid_t child = -1;
  {
    http::Router router;
    router.get("/x", answer("x"));
    Served served(std::move(router));
    port = static_cast<std::uint16_t>(served.port());
    RawConnection open(served.port());
    open.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(open.read_response().ends_with("x"));
    // A child started while the server listens and holds a connection.
    char sleep_cmd[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_cmd, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  // The server is gone: its port is free again although the child still runs (a leaked socket
  // would hold it for the child's 30 s; the closing of the server's own sockets may lag a little
  // behind its destruction on a loaded machine, so allow a moment).
  auto again = http::Server::bind({.address = "127.0.0.1", .port = port}, http::Router{});
  for (int i = 0; i < 40 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = http::Server::bind({.address = "127.0.0.1", .port = port}, http::Router{});
  }
  EXPECT_TRUE(again.has_value()) << again.error().message;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
