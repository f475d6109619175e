/*
 * Checks the record types of models.hpp in two directions: JSON text read into a record and
 * written back, and records built in C++ encoded as CBOR. The reading tests fill tables of
 * RewriteCase rows and hand them to check, which compares either the rewritten JSON or the error
 * message, column number included. The hydration tests assemble the expected bytes with Bytes and
 * compare hex strings. Tests share constants but no mutable state, so their order does not matter.
 * Key order, null for unset fields and message wording are all fixed here, so a change to any of
 * them shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quenvor_crm_shared/models.hpp"
#include "test_support.hpp"

namespace {

namespace models = quenvor_crm_shared::models;
using crm_test::Bytes;
using crm_test::decode;
using crm_test::rewrite;

// One row of a table. The plain function pointer lets rows for different record types sit in the
// same array, since the rewrite instantiations share one signature and the record type does not
// appear in it.
struct RewriteCase {
  std::string (*run)(std::string_view);
  std::string text;
  std::string want;  // the JSON written back, or the reader's message
};

// Walks the half-open range from begin to end. EXPECT_EQ does not stop the loop, so one run
// reports all failing rows, and the streamed input text tells them apart.
void check(const RewriteCase* begin, const RewriteCase* end) {
  for (auto c = begin; c != end; ++c) EXPECT_EQ(c->run(c->text), c->want) << c->text;
}

// These pointers fix the record type at compile time, so a table row carries a short name where
// the template argument would otherwise stand.
constexpr auto kSite = &rewrite<models::Site>;
constexpr auto kCustomer = &rewrite<models::Customer>;
constexpr auto kDevice = &rewrite<models::Device>;
constexpr auto kMonitor = &rewrite<models::Monitor>;
constexpr auto kUser = &rewrite<models::User>;
constexpr auto kAudit = &rewrite<models::AuditLog>;
constexpr auto kAlert = &rewrite<models::Alert>;
constexpr auto kChannel = &rewrite<models::AlertDeliveryChannel>;
constexpr auto kChannels = &rewrite<models::AlertDeliveryChannels>;
constexpr auto kAlertState = &rewrite<models::MonitorAlertState>;

// A Site object with none of the nullable or defaulted keys. It is 102 characters long, which the
// last Site row relies on: with a space and an x appended, the x is reported at column 104.
const std::string kSiteMin =
    R"({"id":1,"customer_id":2,"name":"Roof","install_kind":"hybrid","created_at":"2024-01-01T00:00:00.000Z"})";
// Expected output for kSiteMin. Keys follow the record's own order, not the input's;
// lifecycle_status and timezone receive their fallback text, and the other absent fields are
// written as null rather than left out.
const std::string kSiteMinOut =
    R"({"id":1,"customer_id":2,"name":"Roof","address":null,"latitude":null,"longitude":null,"install_kind":"hybrid",)"
    R"("lifecycle_status":"active","timezone":"Europe/Prague","notes":null,"max_export_limit_w":null,)"
    R"("managed_installation_id":null,"created_at":"2024-01-01T00:00:00.000Z","updated_at":null,"archived_at":null,)"
    R"("monitor_status":null,"last_seen_at":null})";

// Five spellings of one site must all give kSiteMinOut. type and type_ are read as install_kind,
// while "Name" is skipped as unknown because key matching is case sensitive. Skipped values are
// still parsed, so the broken array under "x" fails. A duplicate is caught at the closing quote of
// the second key (column 26), before its value is read, whereas a missing field is known only at
// the closing brace (column 52). The integer 9223372036854775808 is 2^63, one above the largest
// i64.
TEST(FleetRecords, SiteDefaultsAliasesAndPositionalForm) {
  // In an array, the number after "invalid length" is the index of the first absent element that
  // has no fallback, not simply the count supplied. With 8 elements the reader fills indexes 8 to
  // 11, timezone to managed_installation_id, and fails at 12, created_at. With 5 it fails at index
  // 5, longitude, although an object may leave that key out. With 18 it stops at the first
  // character of the extra element, column 76.
  const RewriteCase cases[] = {
      {kSite, kSiteMin, kSiteMinOut},
      {kSite, R"({"id":1,"customer_id":2,"name":"Roof","type":"hybrid","created_at":"2024-01-01T00:00:00.000Z"})",
       kSiteMinOut},
      {kSite,
       R"({"type_":"hybrid","id":1,"customer_id":2,"name":"Roof","created_at":"2024-01-01T00:00:00.000Z","Name":5,"x":{"y":[1,2]}})",
       kSiteMinOut},
      {kSite,
       R"([1,2,"Roof",null,null,null,"hybrid","active","Europe/Prague",null,null,null,"2024-01-01T00:00:00.000Z"])",
       kSiteMinOut},
      {kSite,
       R"([1,2,"Roof",null,null,null,"hybrid","active","Europe/Prague",null,null,null,"2024-01-01T00:00:00.000Z",null,null,null,null])",
       kSiteMinOut},
      {kSite,
       R"({"id":1,"customer_id":2,"name":"R","install_kind":"k","created_at":"c","latitude":50,"longitude":14.25,"max_export_limit_w":5000.3})",
       R"({"id":1,"customer_id":2,"name":"R","address":null,"latitude":50.0,"longitude":14.25,"install_kind":"k","lifecycle_status":"active",)"
       R"("timezone":"Europe/Prague","notes":null,"max_export_limit_w":5000.3,"managed_installation_id":null,"created_at":"c",)"
       R"("updated_at":null,"archived_at":null,"monitor_status":null,"last_seen_at":null})"},
      {kSite, R"({"id":1,"customer_id":2,"name":"R","created_at":"c"})",
       "missing field `install_kind` at line 1 column 52"},
      {kSite, R"({"install_kind":"a","type":"b"})", "duplicate field `install_kind` at line 1 column 26"},
      {kSite, R"({"id":1,"customer_id":2,"name":"R","install_kind":"k","created_at":"c","timezone":null})",
       "invalid type: null, expected a string at line 1 column 86"},
      {kSite, R"({"id":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 9"},
      {kSite, R"({"id":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 9"},
      {kSite, R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {kSite, R"([1,2,"R",null,null,null,"k","active"])",
       "invalid length 12, expected struct Site with 17 elements at line 1 column 37"},
      {kSite, R"([1,2,"R",null,null])", "invalid length 5, expected struct Site with 17 elements at line 1 column 19"},
      {kSite, R"([1,2,"R",null,null,null,"k","a","t",null,null,null,"c",null,null,null,null,null])",
       "trailing characters at line 1 column 76"},
      {kSite, R"({"x":[1,2},"id":1})", "expected `,` or `]` at line 1 column 10"},
      {kSite, R"("site")", "invalid type: string \"site\", expected struct Site at line 1 column 6"},
      {kSite, kSiteMin + " x", "trailing characters at line 1 column 104"},
  };
  check(std::begin(cases), std::end(cases));
  // Inspects the record itself, because the rewritten text 5000.3 would look the same whether the
  // field were single or double precision.
  auto s = crm_test::json::from_str<models::Site>(
      R"({"id":1,"customer_id":2,"name":"R","install_kind":"k","created_at":"c","max_export_limit_w":5000.3})");
  ASSERT_TRUE(s);
  // EXPECT_EQ compares exactly. 5000.3 has no exact binary form and rounds differently in float
  // and double, so this holds only if the text was rounded to single precision.
  EXPECT_EQ(*s->max_export_limit_w, 5000.3f);
}

// The aliases here are version for monitor_version, last_seen for last_seen_at, consecutive_missed
// for consecutive_failures and type_ for type. An alias and its main name count as the same key,
// so giving both is a duplicate, and the message uses the main name whichever came second.
TEST(FleetRecords, CustomerDeviceUserMonitor) {
  // Shared by two rows, one using the aliases and one the main names, so both must yield the same
  // record. alert_state is absent in the first and null in the second, and the two read alike.
  const std::string monitor_out =
      R"({"id":3,"site_id":1,"node_id":null,"name":"m","enabled":true,"monitor_version":"0.4","last_seen_at":"t",)"
      R"("status":"online","quenvor_version":null,"capabilities":[],"consecutive_failures":2,"alert_state":null,)"
      R"("archived_at":null,"created_at":"c"})";
  // Absent and null differ for fields with a fallback: a customer without status becomes active,
  // but "status":null is refused, as is null for a user's active or a monitor's capabilities.
  // Arrays follow the Site rule: five customer elements let notes and status be filled, then fail
  // at index 7, created_at; nine monitor elements fill capabilities and fail at 10,
  // consecutive_failures. An error inside alert_state counts columns from the start of the whole
  // text, so 127 is the inner closing brace.
  const RewriteCase cases[] = {
      {kCustomer, R"({"id":1,"name":"A","created_at":"c","updated_at":"u"})",
       R"({"id":1,"name":"A","email":null,"phone":null,"company":null,"notes":null,"status":"active","created_at":"c","updated_at":"u","archived_at":null})"},
      {kCustomer, R"([1,"A",null,null,null,null,"gone","c","u"])",
       R"({"id":1,"name":"A","email":null,"phone":null,"company":null,"notes":null,"status":"gone","created_at":"c","updated_at":"u","archived_at":null})"},
      {kCustomer, R"([1,"A",null,null,null])",
       R"(invalid length 7, expected struct Customer with 10 elements at line 1 column 22)"},
      {kCustomer, R"({"id":1,"name":"A","created_at":"c"})", "missing field `updated_at` at line 1 column 36"},
      {kCustomer, R"({"id":1,"name":"A","created_at":"c","updated_at":"u","status":null})",
       "invalid type: null, expected a string at line 1 column 66"},
      {kDevice, R"({"id":1,"site_id":2,"name":"inv","type_":"inverter","created_at":"c"})",
       R"({"id":1,"site_id":2,"name":"inv","type":"inverter","serial":null,"model":null,"vendor":null,"firmware":null,"role":null,"created_at":"c","updated_at":null,"archived_at":null})"},
      {kDevice, R"({"type":"a","type_":"b"})", "duplicate field `type` at line 1 column 19"},
      {kDevice, R"([1,2,"inv","inverter","s","m",null,"f",null,"c"])",
       R"({"id":1,"site_id":2,"name":"inv","type":"inverter","serial":"s","model":"m","vendor":null,"firmware":"f","role":null,"created_at":"c","updated_at":null,"archived_at":null})"},
      {kUser, R"({"id":1,"email":"a@b","role":"admin","created_at":"c"})",
       R"({"id":1,"email":"a@b","display_name":null,"role":"admin","active":true,"tenant_customer_id":null,"created_at":"c","updated_at":null,"last_login_at":null})"},
      {kUser, R"({"id":1,"email":"a@b","role":"viewer","active":false,"tenant_customer_id":4,"created_at":"c"})",
       R"({"id":1,"email":"a@b","display_name":null,"role":"viewer","active":false,"tenant_customer_id":4,"created_at":"c","updated_at":null,"last_login_at":null})"},
      {kUser, R"([1,"a@b",null,"admin",true,null,"c"])",
       R"({"id":1,"email":"a@b","display_name":null,"role":"admin","active":true,"tenant_customer_id":null,"created_at":"c","updated_at":null,"last_login_at":null})"},
      {kUser, R"({"id":1,"email":"a@b","role":"admin","created_at":"c","active":null})",
       "invalid type: null, expected a boolean at line 1 column 67"},
      {kUser, R"({"id":1,"email":"a@b","role":"admin","created_at":"c","tenant_customer_id":"4"})",
       "invalid type: string \"4\", expected i64 at line 1 column 78"},
      {kMonitor,
       R"({"id":3,"site_id":1,"name":"m","enabled":true,"version":"0.4","last_seen":"t","status":"online","consecutive_missed":2,"created_at":"c"})",
       monitor_out},
      {kMonitor,
       R"({"id":3,"site_id":1,"name":"m","enabled":true,"monitor_version":"0.4","last_seen_at":"t","status":"online","consecutive_failures":2,"alert_state":null,"created_at":"c"})",
       monitor_out},
      {kMonitor,
       R"({"id":3,"site_id":1,"name":"m","enabled":true,"status":"s","consecutive_failures":0,"created_at":"c","capabilities":null})",
       "invalid type: null, expected a sequence at line 1 column 120"},
      {kMonitor, R"({"id":3,"site_id":1,"name":"m","status":"s","consecutive_failures":0,"created_at":"c"})",
       "missing field `enabled` at line 1 column 86"},
      {kMonitor, R"({"version":"a","monitor_version":"b"})", "duplicate field `monitor_version` at line 1 column 32"},
      {kMonitor, R"({"consecutive_failures":1,"consecutive_missed":1})",
       "duplicate field `consecutive_failures` at line 1 column 46"},
      {kMonitor, R"([3,1,null,"m",true,null,null,"s",null,[],0,null,null])",
       "invalid length 13, expected struct Monitor with 14 elements at line 1 column 53"},
      {kMonitor, R"([3,1,null,"m",true,null,null,"s",null])",
       "invalid length 10, expected struct Monitor with 14 elements at line 1 column 38"},
      {kMonitor,
       R"({"id":3,"site_id":1,"name":"m","enabled":true,"status":"s","consecutive_failures":0,"created_at":"c","capabilities":["ha","node"],)"
       R"("alert_state":{"type":"monitor_offline","severity":"critical","status":"sent","created_at":"a","extra":1}})",
       R"({"id":3,"site_id":1,"node_id":null,"name":"m","enabled":true,"monitor_version":null,"last_seen_at":null,"status":"s",)"
       R"("quenvor_version":null,"capabilities":["ha","node"],"consecutive_failures":0,"alert_state":{"type":"monitor_offline",)"
       R"("severity":"critical","status":"sent","created_at":"a","sent_at":null,"last_error":null},"archived_at":null,"created_at":"c"})"},
      {kMonitor,
       R"({"id":3,"site_id":1,"name":"m","enabled":true,"status":"s","consecutive_failures":0,"created_at":"c","alert_state":{"type":"t"}})",
       "missing field `severity` at line 1 column 127"},
  };
  check(std::begin(cases), std::end(cases));
}

// before and after accept arbitrary JSON and have to come back with their nesting and number kinds
// intact, -2 as an integer and 2.5 as a fraction. The other fields stay strict: resource_id is
// text, so a bare 3 is refused.
TEST(FleetRecords, AuditLogHoldsAnyJson) {
  // A repeated key inside after is accepted and the last value wins: z is first 1, then
  // {"k":null}, and just the object is written, with a ahead of z. Among a record's own fields the
  // same repetition is an error.
  const RewriteCase cases[] = {
      {kAudit,
       R"({"id":7,"actor_email":"a@b","action":"update","resource_type":"site","resource_id":"3","request_id":"r","created_at":"c",)"
       R"("before":null,"after":{"z":1,"a":[true,-2,2.5,"x"],"z":{"k":null}}})",
       R"({"id":7,"actor_user_id":null,"actor_email":"a@b","action":"update","resource_type":"site","resource_id":"3","customer_id":null,)"
       R"("site_id":null,"request_id":"r","before":null,"after":{"a":[true,-2,2.5,"x"],"z":{"k":null}},"created_at":"c"})"},
      {kAudit, R"([7,1,"a@b","create","site","3",2,3,"r",null,{},"c"])",
       R"({"id":7,"actor_user_id":1,"actor_email":"a@b","action":"create","resource_type":"site","resource_id":"3","customer_id":2,)"
       R"("site_id":3,"request_id":"r","before":null,"after":{},"created_at":"c"})"},
      {kAudit, R"([7,1,"a@b","create","site","3",2,3,"r",null,{}])",
       "invalid length 11, expected struct AuditLog with 12 elements at line 1 column 47"},
      {kAudit, R"({"id":7,"resource_id":3})", "invalid type: integer `3`, expected a string at line 1 column 23"},
  };
  check(std::begin(cases), std::end(cases));
  // The written JSON shows null for an empty field, so the record is inspected directly: a missing
  // before leaves the field empty, while {} for after counts as a value.
  auto a = crm_test::json::from_str<models::AuditLog>(
      R"({"id":7,"actor_email":"a@b","action":"u","resource_type":"s","resource_id":"3","request_id":"r","created_at":"c","after":{}})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->before);
  // ASSERT ends the test here, where EXPECT would carry on and dereference an empty field on the
  // next line.
  ASSERT_TRUE(a->after);
  EXPECT_TRUE(a->after->is_object());
}

// Alerts nest two levels: delivery holds the mattermost and email channels. delivery itself may be
// absent or null, but once given it needs both channels, and neither may be null.
TEST(AlertRecords, DecodeAndEncode) {
  // Kept without outer braces so that rows can append further keys and the list check can repeat
  // the object. With braces it is 162 characters long, and several expected columns depend on that
  // length.
  const std::string alert_keys =
      R"("id":1,"site_id":2,"type":"monitor_offline","severity":"critical","title":"T","message":"M","status":"failed",)"
      R"("retry_count":-3,"created_at":"c","updated_at":"u")";
  const std::string alert_out =
      R"({"id":1,"monitor_id":null,"site_id":2,"type":"monitor_offline","severity":"critical","title":"T","message":"M",)"
      R"("status":"failed","retry_count":-3,"next_attempt_at":null,"sent_at":null,"last_error":null,"created_at":"c",)"
      R"("updated_at":"u","delivery":null})";
  // Fourteen array elements suffice because delivery, index 14, may be left off; thirteen fail at
  // index 13, updated_at. The object with "Title" lacks both type and title, and the error names
  // type, which comes first in record order. Columns of nested errors count from the start of the
  // text: 173 characters precede the delivery value, and 48 more reach the brace where email is
  // found missing, giving 221. Arrays also work inside arrays, as the kChannels rows show.
  const RewriteCase cases[] = {
      {kAlert, "{" + alert_keys + "}", alert_out},
      {kAlert, "{" + alert_keys + R"(,"delivery":null,"dedupe_key":"x","Title":1})", alert_out},
      {kAlert, R"([1,null,2,"monitor_offline","critical","T","M","failed",-3,null,null,null,"c","u"])", alert_out},
      {kAlert, R"([1,null,2,"monitor_offline","critical","T","M","failed",-3,null,null,null,"c"])",
       "invalid length 13, expected struct Alert with 15 elements at line 1 column 78"},
      {kAlert, R"([1,null,2,"monitor_offline","critical","T","M","failed",-3,null,null,null,"c","u",null,null])",
       "trailing characters at line 1 column 88"},
      {kAlert, R"({"title":"a","title":"a"})", "duplicate field `title` at line 1 column 20"},
      {kAlert,
       R"({"id":1,"Title":"x","site_id":2,"severity":"s","message":"m","status":"s","created_at":"c","updated_at":"u"})",
       "missing field `type` at line 1 column 108"},
      {kAlert, "{" + alert_keys + R"(,"delivery":{"mattermost":{"status":"sent","retry_count":0}}})",
       "missing field `email` at line 1 column 221"},
      {kAlert, "{" + alert_keys + R"(,"delivery":{"mattermost":null,"email":{"status":"sent","retry_count":0}}})",
       "invalid type: null, expected struct AlertDeliveryChannel at line 1 column 191"},
      {kChannel, R"({"status":"failed","retry_count":2})",
       R"({"status":"failed","retry_count":2,"next_attempt_at":null,"sent_at":null,"last_error":null})"},
      {kChannel, R"(["sent",0])",
       R"({"status":"sent","retry_count":0,"next_attempt_at":null,"sent_at":null,"last_error":null})"},
      {kChannel, R"(["sent"])",
       "invalid length 1, expected struct AlertDeliveryChannel with 5 elements at line 1 column 8"},
      {kChannel, R"({"status":"sent"})", "missing field `retry_count` at line 1 column 17"},
      {kChannel, R"({"status":"a","status":"b"})", "duplicate field `status` at line 1 column 22"},
      {kChannel, "null", "invalid type: null, expected struct AlertDeliveryChannel at line 1 column 4"},
      {kChannels, R"([["sent",0],["pending",1,"n"]])",
       R"({"mattermost":{"status":"sent","retry_count":0,"next_attempt_at":null,"sent_at":null,"last_error":null},)"
       R"("email":{"status":"pending","retry_count":1,"next_attempt_at":"n","sent_at":null,"last_error":null}})"},
      {kChannels, R"([["sent",0]])",
       "invalid length 1, expected struct AlertDeliveryChannels with 2 elements at line 1 column 12"},
      {kAlertState, R"(["monitor_error","warning","pending","c"])",
       R"({"type":"monitor_error","severity":"warning","status":"pending","created_at":"c","sent_at":null,"last_error":null})"},
      {kAlertState, R"(["monitor_error","warning","pending"])",
       "invalid length 3, expected struct MonitorAlertState with 6 elements at line 1 column 37"},
  };
  check(std::begin(cases), std::end(cases));
  // decode gives OK or the error message without the rewritten JSON. An empty list is valid input.
  EXPECT_EQ(decode<std::vector<models::Alert>>("[]"), "OK");
  // One bad element fails the whole list. The column adds up as bracket, alert, comma, alert,
  // comma and the 13 characters of the last object: 1 + 162 + 1 + 162 + 1 + 13 = 340.
  EXPECT_EQ(decode<std::vector<models::Alert>>("[{" + alert_keys + "},{" + alert_keys + R"(},{"site_id":1}])"),
            "missing field `id` at line 1 column 340");
}

TEST(AlertRecords, HydrationBytes) {
  models::AlertDeliveryChannel ch;
  ch.status = "failed";
  ch.retry_count = 2;
  EXPECT_EQ(crm_test::json::to_string(ch),
            R"({"status":"failed","retry_count":2,"next_attempt_at":null,"sent_at":null,"last_error":null})");
  // a5 opens a map of five pairs, 66 introduces a six-byte text, 02 is the retry count and f6 is
  // null. Unset fields stay in the map as f6, so leaving them out would change the header as well
  // as the body.
  EXPECT_EQ(
      crm_test::cbor_hex(ch),
      "a5 66 73 74 61 74 75 73 66 66 61 69 6c 65 64 6b 72 65 74 72 79 5f 63 6f 75 6e 74 02 6f 6e 65 78 74 5f 61 74 74 "
      "65 6d 70 74 5f 61 74 f6 67 73 65 6e 74 5f 61 74 f6 6a 6c 61 73 74 5f 65 72 72 6f 72 f6");

  // Both ids are above 23, the largest integer CBOR packs into the first byte: 24 takes one
  // further byte and 1000 takes two.
  models::Alert a;
  a.id = 1000;
  a.site_id = 24;
  a.type = "monitor_offline";
  a.severity = "critical";
  a.title = "T";
  a.message = "M";
  a.status = "failed";
  a.retry_count = -3;
  a.created_at = "c";
  a.updated_at = "u";
  // Writes fourteen pairs under a header that already promises fifteen, so each caller must append
  // the delivery pair or the bytes describe an unfinished map. Returning the same reference lets
  // the caller go on chaining into its own buffer.
  auto head = [](Bytes& b) -> Bytes& {
    return b.map(15)
        .ki("id", 1000)
        .kn("monitor_id")
        .ki("site_id", 24)
        .kt("type", "monitor_offline")
        .kt("severity", "critical")
        .kt("title", "T")
        .kt("message", "M")
        .kt("status", "failed")
        .ki("retry_count", -3)
        .kn("next_attempt_at")
        .kn("sent_at")
        .kn("last_error")
        .kt("created_at", "c")
        .kt("updated_at", "u");
  };
  Bytes want;
  head(want).kn("delivery");
  EXPECT_EQ(crm_test::cbor_hex(a), want.hex());
  // CBOR stores a negative n as -1 - n, so -3 becomes 2 and the byte is 0x20 + 2. The search runs
  // over want, not the encoder's output, and so checks the ki helper against a literal byte.
  EXPECT_NE(want.hex().find("72 65 74 72 79 5f 63 6f 75 6e 74 22"), std::string::npos);  // -3 is 0x22

  // Both channels start from ch, and the edits to email must leave mattermost as failed. delivery
  // has to be filled before the arrow is used on it.
  a.delivery = models::AlertDeliveryChannels{ch, ch};
  a.delivery->email.status = "sent";
  a.delivery->email.sent_at = "s";
  // mattermost reuses the encoder's bytes for ch, already compared with literal hex above. email
  // is spelled out because its status and sent_at differ; its retry_count is still the 2 taken
  // from ch.
  Bytes with;
  head(with)
      .text("delivery")
      .map(2)
      .text("mattermost")
      .raw(crm_test::json::to_cbor(ch))
      .text("email")
      .map(5)
      .kt("status", "sent")
      .ki("retry_count", 2)
      .kn("next_attempt_at")
      .kt("sent_at", "s")
      .kn("last_error");
  EXPECT_EQ(crm_test::cbor_hex(a), with.hex());
}

// These records are filled in C++ and do not pass through the JSON reader, so its fallbacks do not
// apply. That is why lifecycle_status and timezone are assigned by hand, and why the Customer
// below has an empty status rather than active.
TEST(FleetRecords, HydrationBytes) {
  models::Site s;
  s.id = 1;
  s.customer_id = -1;
  s.name = "R";
  // JSON has no NaN, so the text form is expected to show null here, while CBOR keeps it as a NaN.
  s.latitude = std::numeric_limits<double>::quiet_NaN();
  s.longitude = 14.25;
  s.install_kind = "k";
  s.lifecycle_status = "active";
  s.timezone = "Europe/Prague";
  s.max_export_limit_w = 5000.0f;
  s.created_at = "c";
  Bytes want;
  // Floats take the shortest form that keeps their value. 14.25 is 1.78125 x 2^3, giving
  // half-precision exponent 18 and fraction 800, or 4b20; 5000 is 1.220703125 x 2^12, giving 27
  // and 226, or 6ce2. The NaN literal needs its explicit length of 3, because a string_view built
  // from the bare literal would end before the zero byte.
  want.map(17)
      .ki("id", 1)
      .ki("customer_id", -1)
      .kt("name", "R")
      .kn("address")
      .text("latitude")
      .raw(std::string_view("\xf9\x7e\x00", 3))
      .text("longitude")
      .raw("\xf9\x4b\x20")
      .kt("install_kind", "k")
      .kt("lifecycle_status", "active")
      .kt("timezone", "Europe/Prague")
      .kn("notes")
      .text("max_export_limit_w")
      .raw("\xf9\x6c\xe2")
      .kn("managed_installation_id")
      .kt("created_at", "c")
      .kn("updated_at")
      .kn("archived_at")
      .kn("monitor_status")
      .kn("last_seen_at");
  EXPECT_EQ(crm_test::cbor_hex(s), want.hex());
  EXPECT_NE(crm_test::json::to_string(s).find(R"("latitude":null,"longitude":14.25)"), std::string::npos);
  // 1234.5 needs eleven fraction bits, one more than half precision offers, so the encoder has to
  // move up to the four-byte form marked fa.
  s.max_export_limit_w = 1234.5f;
  EXPECT_NE(crm_test::cbor_hex(s).find("6d 61 78 5f 65 78 70 6f 72 74 5f 6c 69 6d 69 74 5f 77 fa 44 9a 50 00"),
            std::string::npos);

  // A default-constructed record separates the two kinds of empty: plain strings are written as
  // empty text, nullable fields as null.
  models::Customer c;
  Bytes cw;
  cw.map(10)
      .ki("id", 0)
      .kt("name", "")
      .kn("email")
      .kn("phone")
      .kn("company")
      .kn("notes")
      .kt("status", "")
      .kt("created_at", "")
      .kt("updated_at", "")
      .kn("archived_at");
  EXPECT_EQ(crm_test::cbor_hex(c), cw.hex());

  models::Monitor m;
  // The count is signed, so -1 must survive; it encodes as the single byte 20.
  m.consecutive_failures = -1;
  m.enabled = true;
  m.capabilities = {"ha"};
  Bytes mw;
  mw.map(14)
      .ki("id", 0)
      .ki("site_id", 0)
      .kn("node_id")
      .kt("name", "")
      .text("enabled")
      .boolean(true)
      .kn("monitor_version")
      .kn("last_seen_at")
      .kt("status", "")
      .kn("quenvor_version")
      .text("capabilities")
      .array(1)
      .text("ha")
      .ki("consecutive_failures", -1)
      .kn("alert_state")
      .kn("archived_at")
      .kt("created_at", "");
  EXPECT_EQ(crm_test::cbor_hex(m), mw.hex());

  // active is not assigned, yet true is expected: the type's initial value agrees with what the
  // reader supplies when the key is absent.
  models::User u;
  u.tenant_customer_id = 300;
  Bytes uw;
  uw.map(9)
      .ki("id", 0)
      .kt("email", "")
      .kn("display_name")
      .kt("role", "")
      .text("active")
      .boolean(true)
      .ki("tenant_customer_id", 300)
      .kt("created_at", "")
      .kn("updated_at")
      .kn("last_login_at");
  EXPECT_EQ(crm_test::cbor_hex(u), uw.hex());

  // With serial alone set, its text stands directly before a run of nulls, so a value written
  // under the wrong key would change the bytes.
  models::Device d;
  d.serial = "s";
  Bytes dw;
  dw.map(12)
      .ki("id", 0)
      .ki("site_id", 0)
      .kt("name", "")
      .kt("type", "")
      .kt("serial", "s")
      .kn("model")
      .kn("vendor")
      .kn("firmware")
      .kn("role")
      .kt("created_at", "")
      .kn("updated_at")
      .kn("archived_at");
  EXPECT_EQ(crm_test::cbor_hex(d), dw.hex());
}

}  // namespace
