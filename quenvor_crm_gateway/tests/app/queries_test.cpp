/*
 * Decodes raw query strings into the typed records of the list, delete and revision diff routes,
 * and compares the fields or the refusal text with what is expected. A result that tests true
 * carries the record; one that tests false carries the message in error(). One test takes accepted
 * input through the record types, the other pairs refused input with its exact message. Neither
 * needs a server or a database.
 */
#include "quenvor_crm_gateway/app/queries.hpp"

#include <gtest/gtest.h>

namespace app = quenvor_crm_gateway::app;
namespace routes = quenvor_crm_gateway::routes;

namespace {

// The refusal cases list just the part after this prefix, so a change of the leading text is made
// here once.
const std::string kPrefix = "Failed to deserialize query string: ";

// Every declared key with its type: integers read as numbers, texts unchanged.
TEST(QueryRecords, DeclaredKeysAndTypes) {
  auto site = app::decode_query<routes::SiteListQuery>(
      "limit=5&offset=10&customer_id=-3&status=&install_kind=hybrid&monitor_status=offline&q=a+b&type=x");
  ASSERT_TRUE(site) << site.error();
  // Paging values stay text while customer_id becomes a number, so a bad limit is not a decoding
  // error.
  EXPECT_EQ(site->limit, "5");
  EXPECT_EQ(site->offset, "10");
  EXPECT_EQ(site->customer_id, -3);
  EXPECT_EQ(site->status, "");
  EXPECT_EQ(site->install_kind, "hybrid");
  EXPECT_EQ(site->monitor_status, "offline");
  EXPECT_EQ(site->q, "a b");

  auto audit = app::decode_query<routes::AuditLogQuery>(
      "actor_user_id=1&resource_type=customer&resource_id=abc&customer_id=2&site_id=3&from=f&to=t");
  ASSERT_TRUE(audit) << audit.error();
  EXPECT_EQ(audit->actor_user_id, 1);
  EXPECT_EQ(audit->resource_id, "abc");
  EXPECT_EQ(audit->customer_id, 2);
  EXPECT_EQ(audit->site_id, 3);
  EXPECT_EQ(audit->from, "f");
  EXPECT_EQ(audit->to, "t");
  EXPECT_FALSE(audit->limit);

  auto alert = app::decode_query<routes::AlertListQuery>("site_id=1&monitor_id=2&status=open&type=offline");
  ASSERT_TRUE(alert) << alert.error();
  EXPECT_EQ(alert->monitor_id, 2);
  EXPECT_EQ(alert->type, "offline");

  auto device = app::decode_query<routes::DeviceListQuery>("site_id=%2B12&type=meter&q=x");
  ASSERT_TRUE(device) << device.error();
  // %2B12 decodes to +12, and the integer parser takes a leading plus.
  EXPECT_EQ(device->site_id, 12);
  EXPECT_EQ(device->type, "meter");

  auto customer = app::decode_query<routes::CustomerListQuery>("Limit=9&status=active&q=");
  ASSERT_TRUE(customer) << customer.error();
  EXPECT_FALSE(customer->limit);  // keys are case-sensitive
  EXPECT_EQ(customer->q, "");

  EXPECT_EQ(app::decode_query<routes::MonitorListQuery>("site_id=4")->site_id, 4);
  EXPECT_EQ(app::decode_query<routes::UserListQuery>("offset=2")->offset, "2");
  // A site_id that is not a number does not stop this record from decoding, unlike DeviceListQuery
  // below.
  EXPECT_EQ(app::decode_query<routes::TelemetryListQuery>("limit=1&site_id=x")->limit, "1");
  EXPECT_FALSE(app::decode_query<routes::DeleteQuery>("")->hard);
  EXPECT_TRUE(app::decode_query<routes::DeleteQuery>("hard=true")->hard);
}

TEST(QueryRecords, Refusals) {
  // A bare + decodes to a blank, so site_id=+12 reaches the parser as a blank and 12 and is
  // refused.
  const std::pair<std::string, std::string> device_cases[] = {
      {"site_id=", "site_id: cannot parse integer from empty string"},
      {"site_id=+12", "site_id: invalid digit found in string"},
      {"site_id=1%202", "site_id: invalid digit found in string"},
      {"site_id=99999999999999999999", "site_id: number too large to fit in target type"},
      {"type=a&type=b", "duplicate field `type`"},
  };
  for (const auto& [query, want] : device_cases) {
    auto r = app::decode_query<routes::DeviceListQuery>(query);
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error(), kPrefix + want) << query;
  }
  EXPECT_EQ(app::decode_query<routes::SiteListQuery>("status=a&status=b").error(),
            kPrefix + "duplicate field `status`");
  // The same twenty nines with a minus sign lie below the 64-bit range, which selects the other
  // message.
  EXPECT_EQ(app::decode_query<routes::AuditLogQuery>("site_id=-99999999999999999999").error(),
            kPrefix + "site_id: number too small to fit in target type");
  for (const char* bad : {"hard=1", "hard=True", "hard"}) {
    EXPECT_EQ(app::decode_query<routes::DeleteQuery>(bad).error(),
              kPrefix + "hard: provided string was not `true` or `false`")
        << bad;
  }
  using routes::profiles::RevisionDiffQuery;
  // With both keys absent, from is the one reported.
  EXPECT_EQ(app::decode_query<RevisionDiffQuery>("").error(), kPrefix + "missing field `from`");
  EXPECT_EQ(app::decode_query<RevisionDiffQuery>("from=a").error(), kPrefix + "missing field `to`");
  // The order of keys in the string does not matter.
  auto diff = app::decode_query<RevisionDiffQuery>("to=b&from=a");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->from, "a");
  EXPECT_EQ(diff->to, "b");
}

}  // namespace
