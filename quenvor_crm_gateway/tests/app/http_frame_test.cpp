// The frame's request handling through the real server on loopback: layers, fallbacks, CORS,
// 405/HEAD, path parameters and the extractors' answers, with routes of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/layers.hpp"
#include "quenvor_crm_gateway/server/routes.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "raw_http.hpp"

namespace app = quenvor_crm_gateway::app;
namespace http = quenvor_base::http;
namespace json = quenvor_base::json;
namespace store = quenvor_crm_gateway::store;

namespace frame_test {

struct EchoBody {
  std::int64_t id = 0;
  std::string name;
};
// The Tag parameter carries the type alone: its template argument makes frame_test an associated
// namespace, so an unqualified json_spec call finds this overload by argument-dependent lookup.
// The function-local static is built once, and the returned reference stays valid until the
// program ends.
const json::RecordSpec<EchoBody>& json_spec(json::Tag<EchoBody>) {
  static const auto spec =
      json::record<EchoBody>("EchoBody", {json::field<&EchoBody::id>("id"), json::field<&EchoBody::name>("name")});
  return spec;
}
// Both values stay raw text here. Ranges and defaults are left to ListPagination::parse, so a
// missing parameter reaches it as nullopt and comes out as limit 50 or offset 0.
struct PageQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
};
const app::QuerySpec<PageQuery>& query_spec(json::Tag<PageQuery>) {
  static const app::QuerySpec<PageQuery> spec = {app::query_field<&PageQuery::limit>("limit"),
                                                 app::query_field<&PageQuery::offset>("offset")};
  return spec;
}

// A failed extraction already holds a finished Response, so it is returned as it stands and the
// handler adds no error handling of its own.
boost::asio::awaitable<http::Response> echo(http::Request& request) {
  auto body = app::api_json<EchoBody>(request);
  if (!body) co_return body.error();
  co_return app::json_response(json::to_string(*body));
}

// Input can fail at two stages. api_query's error is a ready Response, while the error of
// ListPagination::parse still has to be turned into one with the request at hand.
boost::asio::awaitable<http::Response> list(http::Request& request) {
  auto query = app::api_query<PageQuery>(request);
  if (!query) co_return query.error();
  auto page = app::ListPagination::parse(query->limit, query->offset);
  if (!page) co_return page.error().response(request);
  co_return app::json_response(R"({"limit":)" + std::to_string(page->limit) + R"(,"offset":)" +
                               std::to_string(page->offset) + "}");
}

// Paths are bound without the /api/v1 prefix under which the tests request them. /items takes both
// GET and POST so that a 405 has two methods to list in its Allow header.
void bind_test_routes(app::RouteTables& tables, const app::SharedState&) {
  tables.public_routes.post("/echo", echo);
  tables.public_routes.get("/items", list);
  tables.public_routes.post("/items", echo);
  // The i64 constraint is checked before the handler runs: "abc" is answered with a 400, so
  // param_i64 is reached with a valid number.
  tables.public_routes.get("/things/{id:i64}", [](http::Request& r) -> boost::asio::awaitable<http::Response> {
    co_return app::json_response(std::to_string(r.param_i64("id")));
  });
  // Sets a value that conflicts with the DENY of the security layer, to show which of the two
  // reaches the client.
  tables.public_routes.get("/framed", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response r = http::Response::text(200, "x");
    r.set_header("x-frame-options", "SAMEORIGIN");
    co_return r;
  });
  tables.public_routes.get("/fails", [](http::Request& r) -> boost::asio::awaitable<http::Response> {
    co_return app::error_response(r, store::GatewayError::not_found());
  });
  tables.authenticated.get("/private", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, "secret");
  });
}

}  // namespace frame_test

namespace {

// Passed to build_router as the dashboard URL and expected back in access-control-allow-origin. It
// is not the address the test server listens on, whose port is read from Served::port().
constexpr const char* kOrigin = "http://127.0.0.1:9999";
const std::regex kRequestId("req_[0-9a-f]{32}");

// A router served on loopback by a thread of its own until destroyed.
class Served {
 public:
  // The order matters. A failed bind throws before a thread exists, so nothing is left to join.
  // co_spawn then gives io_ its first work before the thread starts; an io_context without work
  // would return from run() at once and serve nothing.
  explicit Served(http::Router router) {
    auto server = http::Server::bind({}, std::move(router));
    if (!server) throw std::runtime_error(server.error().message);
    server_ = *server;
    boost::asio::co_spawn(io_, server_->run(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() has to come before join(): the thread ends when io_.run() returns, which does not
  // happen while the server still has work pending. A std::thread destroyed without the join would
  // terminate the process.
  ~Served() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // Declared first so that it is destroyed last, after the server that was spawned on it.
  boost::asio::io_context io_;
  std::shared_ptr<http::Server> server_;
  std::thread thread_;
};

// Reports failures by exception because the ASSERT macros compile only in functions returning
// void. No init_db is run, unlike in the fleet database tests: the test routes read no table, and
// the health check answers "ok" without one.
app::SharedState memory_state() {
  auto sql = store::open_local(":memory:");
  if (!sql) throw std::runtime_error(sql.error().to_string());
  auto state = std::make_shared<app::AppState>();
  state->db = store::Database::start(std::move(*sql));
  state->dev_mode = true;
  return state;
}

constexpr app::RouteGroup kTestGroups[] = {&frame_test::bind_test_routes};

class HttpFrame : public ::testing::Test {
 protected:
  // One server is shared by the whole suite, so a test must not leave behind state that another
  // would notice. No auth_layer is set here, which is what makes /private answer 401 in this
  // suite.
  static void SetUpTestSuite() {
    state_ = memory_state();
    app::RouterOptions options;
    options.extra_groups = kTestGroups;
    served_ = new Served(app::build_router(state_, kOrigin, options));
  }
  // The server goes first: its destructor joins the serving thread, so no handler is still running
  // when the suite gives up its reference to the state.
  static void TearDownTestSuite() {
    delete served_;
    state_.reset();
  }

  static std::optional<raw_http::Answer> get(std::string_view target, const std::vector<std::string>& headers = {}) {
    return raw_http::request(served_->port(), "GET", target, headers);
  }
  static std::optional<raw_http::Answer> post_json(std::string_view target, std::string_view body,
                                                   std::string content_type = "application/json") {
    // An empty content_type sends no Content-Type header at all, which is a different case from
    // sending a wrong one.
    std::vector<std::string> headers;
    if (!content_type.empty()) headers.push_back("Content-Type: " + content_type);
    return raw_http::request(served_->port(), "POST", target, headers, body);
  }
  // The error object of a JSON error answer.
  static json::Value error_of(const raw_http::Answer& a) {
    auto v = json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    // Returned by value because the parsed document is local to this function. A body that does
    // not parse, or has no "error" member, gives a default Value, and the EXPECT above has then
    // already reported the parse failure.
    return v && v->find("error") ? *v->find("error") : json::Value();
  }
  static void expect_security_headers(const raw_http::Answer& a) {
    EXPECT_EQ(a.header("x-frame-options"), "DENY");
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("strict-transport-security"), "max-age=31536000; includeSubDomains");
    // The count shows that the layer replaces a handler's value. Had it appended its own, the
    // answer would carry two lines and comparing a single value could miss that.
    EXPECT_EQ(a.count("x-frame-options"), 1);
  }

  static inline app::SharedState state_;
  static inline Served* served_ = nullptr;
};

}  // namespace

TEST_F(HttpFrame, UnroutedPathsGetTheJsonOrTheEmpty404WithEveryLayerHeader) {
  // The near misses show that matching is exact: /items is bound, but neither a trailing slash nor
  // a capital letter reaches it. The bare prefix, with or without a slash, also gets the JSON
  // answer.
  for (const char* target : {"/api/v1/nope", "/api/v1/items/", "/api/v1/Items", "/api/v1", "/api/v1/"}) {
    auto a = get(target, {"x-request-id: client-chosen"});
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 404) << target;
    EXPECT_EQ(a->header("content-type"), "application/json") << target;
    auto err = error_of(*a);
    EXPECT_EQ(err.find("code")->as_string(), "not_found");
    EXPECT_EQ(err.find("message")->as_string(), "not found");
    ASSERT_TRUE(a->header("x-request-id"));
    EXPECT_EQ(err.find("request_id")->as_string(), *a->header("x-request-id"));
    // The request sent "client-chosen" as its id. Matching the whole generated pattern proves that
    // the server replaced it instead of passing it through.
    EXPECT_TRUE(std::regex_match(*a->header("x-request-id"), kRequestId));
    expect_security_headers(*a);
  }
  // Outside /api/v1 the fallback is a 404 with an empty body, even though /api/v1/health exists.
  // The layers wrap this fallback too, so the headers are still present.
  auto outside = get("/health");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
  EXPECT_EQ(outside->body, "");
  expect_security_headers(*outside);
  EXPECT_TRUE(outside->header("x-request-id"));

  auto first = get("/api/v1/nope"), second = get("/api/v1/nope");
  EXPECT_NE(first->header("x-request-id"), second->header("x-request-id"));
}

TEST_F(HttpFrame, HandlerHeadersAreOverriddenAndErrorsCarryTheRequestId) {
  // The handler sets SAMEORIGIN, so finding DENY exactly once means the layer acts on the response
  // after the handler has finished.
  auto framed = get("/api/v1/framed");
  ASSERT_TRUE(framed);
  expect_security_headers(*framed);
  auto fails = get("/api/v1/fails");
  ASSERT_TRUE(fails);
  EXPECT_EQ(fails->status, 404);
  EXPECT_EQ(error_of(*fails).find("request_id")->as_string(), *fails->header("x-request-id"));
}

TEST_F(HttpFrame, CorsAnswersPreflightItselfAndMarksEveryAnswer) {
  // The Origin sent differs from kOrigin, yet the answer names kOrigin: the header is the
  // configured constant and not an echo of the caller. A browser on the other origin would
  // therefore refuse to use the answer.
  auto pre = raw_http::request(served_->port(), "OPTIONS", "/api/v1/customers",
                               {"Origin: https://elsewhere.test", "Access-Control-Request-Method: POST"});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(pre->header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre->header("access-control-allow-headers"), "content-type,authorization,accept");
  EXPECT_EQ(pre->header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(pre->header("access-control-allow-credentials"));
  expect_security_headers(*pre);

  // This request carries no Origin header and still gets allow-origin and vary. The list of
  // methods belongs to the preflight answer and must be absent here.
  auto plain = get("/api/v1/items");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(plain->header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(plain->header("access-control-allow-methods"));
}

TEST_F(HttpFrame, MethodsHeadAndPathParameters) {
  // The path is known but the method is not, which gives 405 instead of 404. The Allow header is
  // searched for each method by itself, so their order in it is left open.
  auto patch = raw_http::request(served_->port(), "PATCH", "/api/v1/items");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 405);
  EXPECT_EQ(patch->body, "");
  ASSERT_TRUE(patch->header("allow"));
  EXPECT_NE(patch->header("allow")->find("GET"), std::string::npos);
  EXPECT_NE(patch->header("allow")->find("POST"), std::string::npos);
  expect_security_headers(*patch);

  auto get_answer = get("/api/v1/items");
  // The test group binds no HEAD route for /items. The request is answered with the status of the
  // GET route and without its body.
  auto head = raw_http::request(served_->port(), "HEAD", "/api/v1/items");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(get_answer->body, R"({"limit":50,"offset":0})");

  // The segment matches the route's shape but is no i64, so the answer is 400 and not 404. It is
  // plain text, unlike the JSON error object that the body and query extractors produce.
  auto bad = get("/api/v1/things/abc");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->header("content-type")->find("text/plain"), std::string::npos);
  auto good = get("/api/v1/things/-5");
  EXPECT_EQ(good->body, "-5");

  // No authentication layer yet: authenticated routes are refused, never served open.
  auto priv = get("/api/v1/private");
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->status, 401);
  EXPECT_EQ(error_of(*priv).find("code")->as_string(), "unauthorized");
}

TEST_F(HttpFrame, BodyErrorsAnswer400WithTheFrameworkText) {
  // The columns count bytes up to where the error is noticed. {"name":"a"} is 12 bytes long and
  // the missing id is known at its closing brace, hence column 12. The second "id" key also ends
  // at column 12, and the string "1" given as id ends at column 9.
  struct Case {
    std::string body;
    std::string content_type;
    std::string message;
  } cases[] = {
      {R"({"id":1,"name":"a"})", "text/plain", "Expected request with `Content-Type: application/json`"},
      {R"({"id":1,"name":"a"})", "", "Expected request with `Content-Type: application/json`"},
      {"", "application/json",
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"name":"a"})", "application/json",
       "Failed to deserialize the JSON body into the target type: missing field `id` at line 1 column 12"},
      {R"({"id":1,"id":2,"name":"a"})", "application/json",
       "Failed to deserialize the JSON body into the target type: duplicate field `id` at line 1 column 12"},
      {R"({"id":"1","name":"a"})", "application/json",
       "Failed to deserialize the JSON body into the target type: id: invalid type: string \"1\", expected i64 at line "
       "1 column 9"},
  };
  // The first two cases send valid JSON and still fail, so the media type is checked before the
  // body is parsed.
  for (const auto& c : cases) {
    auto a = post_json("/api/v1/echo", c.body, c.content_type);
    ASSERT_TRUE(a) << c.body;
    EXPECT_EQ(a->status, 400) << c.body;
    auto err = error_of(*a);
    EXPECT_EQ(err.find("code")->as_string(), "invalid_request_body");
    EXPECT_EQ(err.find("message")->as_string(), c.message);
    expect_security_headers(*a);
  }
  // A charset parameter after the media type is accepted. The unknown member "extra" is skipped,
  // and since EchoBody has no place for it, the echo leaves it out.
  auto ok = post_json("/api/v1/echo", R"({"id":7,"name":"x","extra":[1,2]})", "application/json; charset=utf-8");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"id":7,"name":"x"})");
}

TEST_F(HttpFrame, TheBodyLimitIsTwoMebibytes) {
  std::string body = R"({"id":1,"name":"x"})";
  // Padding brings the 19 bytes of JSON to exactly 2 * 1024 * 1024 = 2097152, the largest body
  // that is accepted.
  body.resize(2'097'152, ' ');  // trailing white space is valid JSON
  auto at_limit = post_json("/api/v1/echo", body);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);

  // One byte more crosses the limit. The answer is the same 400 JSON error as for other body
  // failures, not a 413.
  body.push_back(' ');
  auto over = post_json("/api/v1/echo", body);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(error_of(*over).find("message")->as_string(), "Failed to buffer the request body: length limit exceeded");
  expect_security_headers(*over);
}

TEST_F(HttpFrame, PagingAndQueryErrors) {
  // Limits of 0 and 201 lie just outside the range 1 to 200. The second case has two bad values
  // and reports the limit, so limit is checked before offset. The duplicate is found while the
  // query string is read, before paging is parsed, but shares the error code.
  struct Case {
    const char* target;
    const char* message;
  } cases[] = {
      {"/api/v1/items?limit=0", "limit: must be >= 1"},
      {"/api/v1/items?limit=201&offset=-1", "limit: must be <= 200"},
      {"/api/v1/items?offset=-1", "offset: must be >= 0"},
      {"/api/v1/items?limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, 400);
    auto err = error_of(*a);
    EXPECT_EQ(err.find("code")->as_string(), "invalid_query_parameter");
    EXPECT_EQ(err.find("message")->as_string(), c.message);
  }
  // A plus sign in front of the number is accepted, and the answer prints the parsed 20 without
  // it.
  EXPECT_EQ(get("/api/v1/items?limit=+20&offset=3")->body, R"({"limit":20,"offset":3})");
}

// This route comes from build_router and not from the test group. The timestamp has to carry its
// UTC offset as +00:00, so a form ending in Z would fail.
TEST_F(HttpFrame, HealthAnswersWithTheDatabaseCheck) {
  auto a = get("/api/v1/health");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  auto v = json::parse(a->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("database")->as_string(), "ok");
  EXPECT_EQ(v->find("mattermost")->as_string(), "unconfigured");
  EXPECT_NE(v->find("timestamp")->as_string().find("+00:00"), std::string::npos);
}

TEST(BuildRouter, RefusesADashboardUrlThatIsNoHeaderValue) {
  // A default AppState is enough because the URL is rejected while the router is being built. The
  // line break could not stand in the allow-origin header that the URL is used for.
  auto state = std::make_shared<const app::AppState>();
  EXPECT_THROW(app::build_router(state, "http://bad\norigin"), std::invalid_argument);
}

TEST(AuthLayer, RunsOnlyForRequestsThatMatchedAnAuthenticatedRoute) {
  // Incremented on the server's thread and read on the test's, hence atomic. Being static, it can
  // be used in the nested lambdas without a capture.
  static std::atomic<int> calls{0};
  app::RouterOptions options;
  options.extra_groups = kTestGroups;
  options.auth_layer = [](const app::SharedState&) -> http::Layer {
    return [](http::Request& request, const http::Next& next) -> boost::asio::awaitable<http::Response> {
      ++calls;
      // Returning without calling next ends the chain here, so the handler behind the layer does
      // not run.
      if (request.header("x-test-user") == nullptr) co_return app::api_error(request, 401, "unauthorized", "no");
      co_return co_await next(request);
    };
  };
  // Needs a server of its own, since the one shared by HttpFrame was built without an auth_layer.
  Served served(app::build_router(memory_state(), kOrigin, options));
  auto refused = raw_http::request(served.port(), "GET", "/api/v1/private");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The refusal comes from the layer itself and still has the request id and frame header, so
  // those layers sit outside the authentication layer.
  EXPECT_TRUE(refused->header("x-request-id"));
  EXPECT_EQ(refused->header("x-frame-options"), "DENY");
  auto allowed = raw_http::request(served.port(), "GET", "/api/v1/private", {"x-test-user: ok"});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->body, "secret");
  // One call for the refused request and one for the allowed request.
  EXPECT_EQ(calls.load(), 2);
  // Public routes, 405s, unmatched paths and preflights never reach it.
  EXPECT_EQ(raw_http::request(served.port(), "GET", "/api/v1/items")->status, 200);
  // /private is bound for GET alone. The 405 is settled by routing, so it needs no credentials and
  // leaves the counter as it was.
  EXPECT_EQ(raw_http::request(served.port(), "PUT", "/api/v1/private")->status, 405);
  EXPECT_EQ(raw_http::request(served.port(), "GET", "/api/v1/private/x")->status, 404);
  EXPECT_EQ(raw_http::request(served.port(), "OPTIONS", "/api/v1/private")->status, 200);
  EXPECT_EQ(calls.load(), 2);
}
