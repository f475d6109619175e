/*
 * Checks how request bodies are read into the argument records of the server calls. read_body()
 * supplies an object for an empty body and passes the text to the JSON reader. A table tries the
 * reading rules on IdArgs, and single checks cover the other records. Messages are matched by a
 * part only, so columns are not pinned here.
 */
#include <gtest/gtest.h>

#include "quenvor_crm_shared/server_args.hpp"

namespace json = quenvor_base::json;
using namespace quenvor_crm_shared::server_args;

namespace {
// The body as the dashboard reads it: an empty body is "{}".
template <class T>
std::expected<T, json::Error> read_body(std::string_view body) {
  // Only a body of length zero is replaced; three spaces reach the reader unchanged and fail with
  // EOF.
  return json::from_str<T>(body.empty() ? std::string_view("{}") : body);
}
}  // namespace

TEST(ServerArgs, BodiesReadByTheRecordRules) {
  struct Case {
    std::string body;
    std::string error_part;  // empty: reads
  };
  std::vector<Case> id_cases = {
      {R"({"id": 12, "extra": [1, 2]})", ""},
      {"[12]", ""},
      {"", "missing field `id`"},
      {R"({"id": "12"})", "invalid type: string \"12\", expected i64"},
      {R"({"id": 1.0})", "invalid type"},
      {"[]", "invalid length 0, expected struct ___Body_Serialize___ with 1 element"},
      {R"({"id": 1, "id": 2})", "duplicate field `id`"},
      {R"({"id": 1} x)", "trailing characters"},
      {"   ", "EOF"},
  };
  // Rows that read share one check, so an accepted body has to carry the id 12.
  for (const auto& c : id_cases) {
    auto r = read_body<IdArgs>(c.body);
    if (c.error_part.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(r->id, 12);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    }
  }
  EXPECT_NE(read_body<CustomerIdArgs>("").error().to_string().find("missing field `customer_id`"), std::string::npos);
  EXPECT_FALSE(read_body<CustomerIdArgs>(R"({"id": 5})"));
  EXPECT_FALSE(read_body<CustomerIdArgs>("[5, 6]"));
  EXPECT_EQ(read_body<SiteIdArgs>("[5]")->site_id, 5);
  EXPECT_NE(read_body<ProfileRevisionDiffArgs>(R"({"site_id": 7})").error().to_string().find("missing field `from`"),
            std::string::npos);
  EXPECT_FALSE(read_body<ProfileRevisionDiffArgs>(R"({"site_id": 7.0, "from": "a", "to": "b"})"));
  // `revision_id` is text even when it looks like a number: 7 is refused, "7" is accepted.
  EXPECT_FALSE(read_body<ProfileRevisionDetailArgs>(R"({"site_id": 3, "revision_id": 7})"));
  EXPECT_EQ(read_body<ProfileRevisionDetailArgs>(R"({"site_id": 3, "revision_id": "7"})")->revision_id, "7");

  auto audit = read_body<AuditLogArgs>("");
  ASSERT_TRUE(audit);
  EXPECT_FALSE(audit->resource_type || audit->from || audit->to);
  EXPECT_TRUE(read_body<AuditLogArgs>("[null, null, null]"));
  // An array has to fill the positions, if only with null, so `[]` fails where an empty body, read
  // as an object, succeeds.
  EXPECT_FALSE(read_body<AuditLogArgs>("[]"));
}
