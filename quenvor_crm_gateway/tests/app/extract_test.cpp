/*
 * Feeds hand-built requests to the extractors and compares the decoded records, or the exact error
 * answers, with tables of expected results. Each record type has a spec function taking its tag,
 * through which the generic decoders learn the field names. A JSON body passes the content type
 * check, then the size check, then parsing and decoding; a listing query is decoded as a record
 * before its paging is read. The last tests cover how gateway errors become answers and which of
 * them reach the log.
 */
#include "quenvor_crm_gateway/app/extract.hpp"

#include <gtest/gtest.h>

#include "quenvor_test_support.hpp"

namespace app = quenvor_crm_gateway::app;
namespace http = quenvor_base::http;
namespace json = quenvor_base::json;

namespace extract_test {

struct Item {
  std::string name;
};
// Only items may be absent; a body without customer_id or name is refused despite the default
// values here.
struct Body {
  std::int64_t customer_id = 0;
  std::string name;
  std::optional<std::vector<Item>> items;
};
const json::RecordSpec<Item>& json_spec(json::Tag<Item>) {
  static const auto spec = json::record<Item>("Item", {json::field<&Item::name>("name")});
  return spec;
}
// Found through the namespace of the tag's type, so it has to stay in the same namespace as Body.
// The name given to the record shows up in messages, as in "expected struct Body".
const json::RecordSpec<Body>& json_spec(json::Tag<Body>) {
  static const auto spec =
      json::record<Body>("Body", {json::field<&Body::customer_id>("customer_id"), json::field<&Body::name>("name"),
                                  json::field<&Body::items>("items")});
  return spec;
}

// limit stays text so that ListPagination can judge blanks and bad numbers with its own messages,
// while site_id is converted during decoding and fails there.
struct ListQuery {
  std::optional<std::string> limit;
  std::optional<std::string> status;
  std::optional<std::int64_t> site_id;
};
const app::QuerySpec<ListQuery>& query_spec(json::Tag<ListQuery>) {
  static const app::QuerySpec<ListQuery> spec = {app::query_field<&ListQuery::limit>("limit"),
                                                 app::query_field<&ListQuery::status>("status"),
                                                 app::query_field<&ListQuery::site_id>("site_id")};
  return spec;
}
// A plain bool is not a required key: without hard in the query it stays false.
struct DeleteQuery {
  bool hard = false;
};
const app::QuerySpec<DeleteQuery>& query_spec(json::Tag<DeleteQuery>) {
  static const app::QuerySpec<DeleteQuery> spec = {app::query_field<&DeleteQuery::hard>("hard")};
  return spec;
}
// Plain strings are required, unlike the bool above, and the first missing one in spec order is
// reported.
struct DiffQuery {
  std::string from;
  std::string to;
};
const app::QuerySpec<DiffQuery>& query_spec(json::Tag<DiffQuery>) {
  static const app::QuerySpec<DiffQuery> spec = {app::query_field<&DiffQuery::from>("from"),
                                                 app::query_field<&DiffQuery::to>("to")};
  return spec;
}

}  // namespace extract_test

using extract_test::Body;

namespace {

// An empty content type means no header at all, not a header with an empty value. The request id
// is set so that rejection() can find it again in the answer.
http::Request json_request(std::string body, std::string content_type = "application/json") {
  http::Request r;
  r.method = "POST";
  if (!content_type.empty()) r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  r.context.set(app::RequestId{"req_0123456789abcdef0123456789abcdef"});
  return r;
}

// The message of a refused body, after checking the answer's shape.
std::string rejection(const http::Request& r) {
  // The accepted marker matches no expected message, so a body let through by mistake fails the
  // caller's comparison, and error() is never read from a success.
  auto got = app::api_json<Body>(r);
  if (got) return "(accepted)";
  const http::Response& a = got.error();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(*a.header("content-type"), "application/json");
  auto v = json::parse(a.body);
  EXPECT_TRUE(v);
  const auto* err = v->find("error");
  EXPECT_EQ(err->find("code")->as_string(), "invalid_request_body");
  EXPECT_EQ(err->find("request_id")->as_string(), "req_0123456789abcdef0123456789abcdef");
  return err->find("message")->as_string();
}

}  // namespace

TEST(ApiJson, ContentTypeIsCheckedBeforeTheBody) {
  const std::string expected = "Expected request with `Content-Type: application/json`";
  // The body {} lacks required fields and would be refused anyway; getting the content type
  // message instead proves which check runs first.
  for (const char* type : {"text/plain", "", "application/jsonx", "application/", "json", "application/xml"}) {
    EXPECT_EQ(rejection(json_request("{}", type)), expected) << type;
  }
  // Letter case and parameters after the semicolon do not matter, and a subtype ending in +json
  // counts as JSON.
  for (const char* type : {"application/json; charset=utf-8", "Application/JSON", "application/problem+json",
                           "application/vnd.quenvor+json;v=1"}) {
    auto ok = app::api_json<Body>(json_request(R"({"customer_id":1,"name":"a"})", type));
    EXPECT_TRUE(ok) << type;
  }
}

TEST(ApiJson, OversizedBodyIsRefusedAsUnbuffered) {
  auto r = json_request("");
  // The flag alone decides: the body here is empty and would otherwise be reported as an EOF while
  // parsing.
  r.body_too_large = true;
  EXPECT_EQ(rejection(r), "Failed to buffer the request body: length limit exceeded");
  // The content type still comes first.
  r.headers.clear();
  EXPECT_EQ(rejection(r), "Expected request with `Content-Type: application/json`");
}

TEST(ApiJson, RejectionsNameTheFieldPath) {
  // Broken syntax says "Failed to parse", valid JSON of the wrong shape says "Failed to
  // deserialize". A path such as items[1].name comes before the cause, with list indexes counted
  // from 0; errors at the top level have none. Columns count from 1 and point at the last
  // character read: the string "12" fills columns 16 to 19 and is reported at 19, and a missing
  // field is reported at the closing brace, column 12 for {"name":"a"}. Empty input gives column
  // 0.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"customer_id":1,"name":"a"} x)",
       "Failed to parse the request body as JSON: trailing characters at line 1 column 30"},
      {R"({"customer_id":1,"name":tru})",
       "Failed to parse the request body as JSON: name: expected ident at line 1 column 28"},
      {R"({"customer_id":1,"items":[{"name":"x"}, x]})",
       "Failed to parse the request body as JSON: items[1]: expected value at line 1 column 41"},
      {R"({"customer_id":"12","name":"a"})",
       "Failed to deserialize the JSON body into the target type: customer_id: invalid type: string \"12\", expected "
       "i64 at line 1 column 19"},
      {R"({"name":"a"})",
       "Failed to deserialize the JSON body into the target type: missing field `customer_id` at line 1 column 12"},
      {R"({"name":"a","name":"b","customer_id":1})",
       "Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 18"},
      {R"({"customer_id":1,"name":"a","items":[{"name":"x"},{"name":5}]})",
       "Failed to deserialize the JSON body into the target type: items[1].name: invalid type: integer `5`, expected a "
       "string at line 1 column 59"},
      {R"({"customer_id":1,"name":"a","items":[{"name":"x"},{}]})",
       "Failed to deserialize the JSON body into the target type: items[1]: missing field `name` at line 1 column 52"},
      {"\"text\"",
       "Failed to deserialize the JSON body into the target type: invalid type: string \"text\", expected struct Body "
       "at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(json_request(c.body)), c.message) << c.body;
}

TEST(ApiJson, DecodesTheRecord) {
  // The id key is not in the spec and is ignored, not refused.
  auto got = app::api_json<Body>(json_request(R"({"id":9,"customer_id":3,"name":"n","items":[{"name":"x"}]})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->customer_id, 3);
  ASSERT_TRUE(got->items);
  EXPECT_EQ((*got->items)[0].name, "x");
}

TEST(ApiQuery, DecodesPairsAndNamesTheFailingKey) {
  using extract_test::ListQuery;
  // Unknown keys and empty pairs are skipped, but a known key given twice is refused. A present
  // but empty value is not the same as an absent key: status= gives an empty string, while
  // site_id= fails as an integer. A raw plus sign means a space, so +12 becomes " 12" and fails,
  // whereas %2B12 becomes "+12" and gives 12. The two long numbers lie one step outside the signed
  // 64-bit range.
  struct Case {
    const char* query;
    const char* failure;  // empty: decodes
  } cases[] = {
      {"", ""},
      {"limit=5&status=&site_id=%2B12", ""},
      {"Limit=5&unknown=x&&", ""},
      {"site_id=", "Failed to deserialize query string: site_id: cannot parse integer from empty string"},
      {"site_id=+12", "Failed to deserialize query string: site_id: invalid digit found in string"},
      {"site_id=1%202", "Failed to deserialize query string: site_id: invalid digit found in string"},
      {"site_id=-", "Failed to deserialize query string: site_id: invalid digit found in string"},
      {"site_id=9223372036854775808",
       "Failed to deserialize query string: site_id: number too large to fit in target type"},
      {"site_id=-9223372036854775809",
       "Failed to deserialize query string: site_id: number too small to fit in target type"},
      {"status=a&status=b", "Failed to deserialize query string: duplicate field `status`"},
  };
  for (const auto& c : cases) {
    auto r = app::decode_query<ListQuery>(c.query);
    if (std::string(c.failure).empty()) {
      EXPECT_TRUE(r) << c.query << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), c.failure);
    }
  }
  auto r = app::decode_query<ListQuery>("limit=5&status=&site_id=%2B12");
  EXPECT_EQ(r->limit, "5");
  EXPECT_EQ(r->status, "");
  EXPECT_EQ(r->site_id, 12);
  // The plus becomes a space, %C3%A9 becomes two UTF-8 bytes, and %ZZ, which is not valid hex,
  // stays as written.
  auto blank = app::decode_query<ListQuery>("status=a+b%C3%A9%ZZ");
  EXPECT_EQ(blank->status, "a b\xC3\xA9%ZZ");
}

TEST(ApiQuery, BooleansDefaultsAndRequiredKeys) {
  using extract_test::DeleteQuery;
  using extract_test::DiffQuery;
  EXPECT_FALSE(app::decode_query<DeleteQuery>("")->hard);
  EXPECT_TRUE(app::decode_query<DeleteQuery>("hard=true")->hard);
  // Only the exact lowercase words count. A bare hard has an empty value and is refused, not taken
  // as true.
  for (const char* bad : {"hard=1", "hard=True", "hard"}) {
    EXPECT_EQ(app::decode_query<DeleteQuery>(bad).error(),
              "Failed to deserialize query string: hard: provided string was not `true` or `false`")
        << bad;
  }
  EXPECT_EQ(app::decode_query<DiffQuery>("").error(), "Failed to deserialize query string: missing field `from`");
  EXPECT_EQ(app::decode_query<DiffQuery>("from=a").error(), "Failed to deserialize query string: missing field `to`");

  // This request has no id in its context, so the answer carries request_id null.
  http::Request req;
  req.query = "site_id=x";
  auto answer = app::api_query<extract_test::ListQuery>(req);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 400);
  EXPECT_EQ(
      answer.error().body,
      R"({"error":{"code":"invalid_query_parameter","message":"Failed to deserialize query string: site_id: invalid digit found in string","request_id":null}})");
}

TEST(ListPagination, DefaultsBoundsAndTheFirstProblem) {
  using O = std::optional<std::string>;
  // Blank text counts as absent and gives the defaults 50 and 0; spaces around a number are
  // trimmed and a plus sign is allowed. The limit must be 1 to 200, the offset at least 0. With
  // "abc" and "-1" both are wrong, but only the limit is reported, because it is checked first.
  // The wanted numbers are not compared in rows that expect a refusal.
  struct Case {
    O limit, offset;
    std::int64_t want_limit, want_offset;
    const char* parameter;  // empty: valid
    const char* message;
  } cases[] = {
      {{}, {}, 50, 0, "", ""},
      {"  ", " ", 50, 0, "", ""},
      {"200", "0", 200, 0, "", ""},
      {" +20 ", "7", 20, 7, "", ""},
      {"201", {}, 0, 0, "limit", "must be <= 200"},
      {"0", {}, 0, 0, "limit", "must be >= 1"},
      {"1.5", {}, 0, 0, "limit", "must be a whole number"},
      {"abc", "-1", 0, 0, "limit", "must be a whole number"},
      {{}, "-1", 0, 0, "offset", "must be >= 0"},
      {{}, "x", 0, 0, "offset", "must be a whole number"},
  };
  for (const auto& c : cases) {
    auto p = app::ListPagination::parse(c.limit, c.offset);
    if (std::string(c.parameter).empty()) {
      ASSERT_TRUE(p) << c.limit.value_or("-");
      EXPECT_EQ(p->limit, c.want_limit);
      EXPECT_EQ(p->offset, c.want_offset);
    } else {
      ASSERT_FALSE(p) << c.limit.value_or("-");
      EXPECT_EQ(p.error().parameter, c.parameter);
      EXPECT_EQ(p.error().message, c.message);
    }
  }
  http::Request req;
  auto answer = app::ListPagination::parse("201", {}).error().response(req);
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find(R"("message":"limit: must be <= 200")"), std::string::npos);
}

// Declared outside extract_test, so its query_spec stands beside it at the same level to be found
// through the tag.
struct PagedQuery {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
  std::optional<std::int64_t> site_id;
};
const app::QuerySpec<PagedQuery>& query_spec(json::Tag<PagedQuery>) {
  static const app::QuerySpec<PagedQuery> spec = {app::query_field<&PagedQuery::limit>("limit"),
                                                  app::query_field<&PagedQuery::offset>("offset"),
                                                  app::query_field<&PagedQuery::site_id>("site_id")};
  return spec;
}

TEST(ListPaging, TheRecordThenItsPagingThenBoth) {
  // The first row has two faults, and the site_id one is reported because the record is decoded
  // before paging is looked at. With site_id valid, the same limit=0 is refused by the paging
  // rule.
  struct Case {
    const char* query;
    const char* message;  // empty: valid
  } cases[] = {
      {"site_id=x&limit=0", "Failed to deserialize query string: site_id: invalid digit found in string"},
      {"site_id=3&limit=0", "limit: must be >= 1"},
      {"offset=-2", "offset: must be >= 0"},
      {"site_id=3&limit=5&offset=10", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.query = c.query;
    auto listing = app::list_paging<PagedQuery>(req);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(listing) << c.query;
      EXPECT_EQ(listing->query.site_id, 3);
      EXPECT_EQ(listing->page.limit, 5);
      EXPECT_EQ(listing->page.offset, 10);
    } else {
      ASSERT_FALSE(listing) << c.query;
      EXPECT_EQ(listing.error().status, 400);
      EXPECT_EQ(listing.error().body, std::string(R"({"error":{"code":"invalid_query_parameter","message":")") +
                                          c.message + R"(","request_id":null}})");
    }
  }
}

TEST(ErrorAnswer, EntityAnswersAndTheErrorBody) {
  http::Request req;
  auto missing = app::respond_get_entity_result(req, std::nullopt);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"not_found","message":"not found","request_id":null}})");
  req.context.set(app::RequestId{"req_1"});
  // The stored text becomes the body unchanged; it is not parsed or wrapped.
  auto found = app::respond_get_entity_result(req, std::string(R"({"id":1})"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"id":1})");
  EXPECT_EQ(app::api_error(req, 409, "conflict", "q\"uote").body,
            R"({"error":{"code":"conflict","message":"q\"uote","request_id":"req_1"}})");
}

// A write the database failed to take is logged by the request's error answer, with its method,
// path and the database's words: nothing else of the request, and no read or client fault.
TEST(ErrorAnswer, AWriteTheDatabaseRefusedIsLoggedWithItsRouteAndCause) {
  using E = quenvor_crm_gateway::store::GatewayError;
  // The first and fourth rows hold the same error and differ only in the method, which shows that
  // a failed read is not logged. The last two are writes refused for the client's own fault, so
  // they stay quiet too.
  struct Case {
    const char* method;
    E error;
    const char* logged;  // the line's fields after the message; none when nothing is logged
  } cases[] = {
      {"POST", E::database(quenvor_base::db::make_error("database or disk is full")),
       R"(method=POST path=/api/v1/customers answer=database_unavailable error="database or disk is full")"},
      {"PUT", E::database_unavailable(),
       R"(method=PUT path=/api/v1/customers answer=database_unavailable error="database unavailable")"},
      {"DELETE", E::audit_unavailable(),
       R"(method=DELETE path=/api/v1/customers answer=audit_unavailable error="audit log unavailable")"},
      {"GET", E::database(quenvor_base::db::make_error("database or disk is full")), nullptr},
      {"POST", E::constraint_violation("UNIQUE constraint failed: index 'customers_email_unique'"), nullptr},
      {"POST", E::not_found(), nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the line count from including earlier rows.
    quenvor_test::LogCapture logs("info");
    http::Request req;
    req.method = c.method;
    // The word secret is planted in the query, a header and the body, so the single search at the
    // end catches a leak from any of them.
    req.target = "/api/v1/customers?token=query-secret";
    req.path = "/api/v1/customers";
    req.query = "token=query-secret";
    req.headers.push_back({"authorization", "Bearer header-secret"});
    req.body = R"({"email":"body-secret@example.test"})";
    EXPECT_EQ(app::error_response(req, c.error).status, c.error.status());
    const auto lines = logs.lines();
    if (c.logged == nullptr) {
      // front() is evaluated only when the check fails, and then there is a line to show.
      EXPECT_TRUE(lines.empty()) << c.method << " " << c.error.code() << ": " << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.method << " " << c.error.code();
    EXPECT_NE(lines[0].find(" WARN quenvor_crm_gateway: write refused: the database failed " + std::string(c.logged)),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  }
}

TEST(ErrorAnswer, GatewayErrorsAnswerWithTheirStatusAndHideDetails) {
  using E = quenvor_crm_gateway::store::GatewayError;
  // Forbidden keeps the caller's message, while database and internal errors get a fixed one, so
  // the path in the disk error never reaches the client.
  struct Case {
    E error;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {E::not_found(), 404, "not_found", "not found"},
      {E::database(quenvor_base::db::make_error("disk I/O error at /secret/path")), 503, "database_unavailable",
       "database unavailable"},
      {E::database_unavailable(), 503, "database_unavailable", "database unavailable"},
      {E::forbidden("Hard delete requires admin"), 403, "forbidden", "Hard delete requires admin"},
      {E::entitlement_required(), 402, "managed_deployment_entitlement_required",
       "an active site managed-deployment entitlement is required"},
      {E::internal("invariant detail"), 500, "internal_error", "internal server error"},
  };
  // One capture spans all the rows. This overload gets an id but no request, and the database
  // errors passed to it leave no line.
  quenvor_test::LogCapture logs("info");
  for (const auto& c : cases) {
    auto a = app::error_response(c.error, std::string("req_x"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, std::string(R"({"error":{"code":")") + c.code + R"(","message":")" + c.message +
                          R"(","request_id":"req_x"}})");
  }
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);  // only Internal logs, with its detail
  EXPECT_NE(lines[0].find("gateway internal invariant failed"), std::string::npos);
  EXPECT_NE(lines[0].find("invariant detail"), std::string::npos);
}
