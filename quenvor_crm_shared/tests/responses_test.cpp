/*
 * Checks the records that CRM answers are made of, and the written form of request records built
 * in code. Tables pair an input with the exact string `rewrite` returns, so one comparison covers
 * reading and writing, or the refusal. The enrollment answer is only read, then checked by field
 * or by the message from `decode`. Request records take the opposite path: their fields are set
 * directly and the writer alone runs, apart from one closing round trip. Expected messages include
 * the column, so a change in when a fault is noticed also fails a test.
 */
#include <gtest/gtest.h>

#include "quenvor_crm_shared/requests.hpp"
#include "quenvor_crm_shared/responses.hpp"
#include "test_support.hpp"

namespace {

namespace responses = quenvor_crm_shared::responses;
namespace requests = quenvor_crm_shared::requests;
using crm_test::decode;
using crm_test::rewrite;

// Strings are owned, since list inputs are joined from `kUserIn` at run time. The table outlives
// the calls, so the view passed to `run` stays valid.
struct ResponseCase {
  std::string (*run)(std::string_view);
  std::string text;
  std::string want;
};

// A user with just four keys. Reading fills in the rest, `active` with true and the others with
// null. Its length of 54 characters is part of a column expected in the list test.
const std::string kUserIn = R"({"id":1,"email":"a@b","role":"admin","created_at":"c"})";
// Keys the input lacked are written too, so this string has to follow any change to `kUserIn` or
// to the fields of the user record.
const std::string kUserOut =
    R"({"id":1,"email":"a@b","display_name":null,"role":"admin","active":true,"tenant_customer_id":null,"created_at":"c","updated_at":null,"last_login_at":null})";

// A missing `limit` or `total` is an error, not a zero, and null does not stand for an empty
// `items`. The counts are unsigned integers: -1 is an integer outside the range and gives "invalid
// value", whereas 50.0 is refused for its type although it is whole. Values are checked as they
// are met, so that row stops at `limit`, column 24, and does not reach the equally wrong `total`.
// Unknown keys such as `next` are dropped.
TEST(ListEnvelopes, ReadAndWrite) {
  // Column 96 in the two-user row is the closing brace of the second user: 10 characters for the
  // opening up to the list bracket, 54 for `kUserIn`, 1 for the comma and 31 for the user without
  // `created_at`.
  const ResponseCase cases[] = {
      {&rewrite<responses::SiteListResponse>, R"({"items":[],"limit":200,"offset":0,"total":0,"next":"x"})",
       R"({"items":[],"limit":200,"offset":0,"total":0})"},
      {&rewrite<responses::UserListResponse>, "[[" + kUserIn + "],50,0,1]",
       "{\"items\":[" + kUserOut + "],\"limit\":50,\"offset\":0,\"total\":1}"},
      {&rewrite<responses::UserListResponse>, "[[],50,0]",
       "invalid length 3, expected struct UserListResponse with 4 elements at line 1 column 9"},
      {&rewrite<responses::MonitorListResponse>, R"({"items":[],"limit":1,"offset":0})",
       "missing field `total` at line 1 column 33"},
      {&rewrite<responses::CustomerListResponse>, R"({"items":[],"total":0})",
       "missing field `limit` at line 1 column 22"},
      {&rewrite<responses::DeviceListResponse>, R"({"items":[],"limit":-1,"offset":0,"total":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {&rewrite<responses::AlertListResponse>, R"({"items":[],"limit":50.0,"offset":0,"total":3.0})",
       "invalid type: floating point `50.0`, expected u64 at line 1 column 24"},
      {&rewrite<responses::AuditLogListResponse>, R"({"items":null,"limit":1,"offset":0,"total":0})",
       "invalid type: null, expected a sequence at line 1 column 13"},
      {&rewrite<responses::AuditLogListResponse>, R"({"items":[],"items":[],"limit":1,"offset":0,"total":0})",
       "duplicate field `items` at line 1 column 19"},
      {&rewrite<responses::UserListResponse>,
       "{\"items\":[" + kUserIn + R"(,{"id":2,"email":"x","role":"r"}],"limit":1,"offset":0,"total":2})",
       "missing field `created_at` at line 1 column 96"},
      {&rewrite<responses::SiteListResponse>, "7",
       "invalid type: integer `7`, expected struct SiteListResponse at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
}

// The envelope has a single field, so its array form is a list inside a list. `request_id` may be
// left out in both forms and is written as null; `code` and `message` may not. A fault in the
// inner record carries that record's name and element count. A body without the `error` wrapper
// has its keys skipped as unknown, and the missing `error` is reported at the closing brace. Text
// that is not JSON, such as an HTML page, fails at its first character.
TEST(ErrorBody, ReadAndWrite) {
  const auto run = &rewrite<responses::ApiErrorEnvelope>;
  const ResponseCase cases[] = {
      {run, R"({"error":{"code":"not_found","message":"no such site"}})",
       R"({"error":{"code":"not_found","message":"no such site","request_id":null}})"},
      {run, R"({"error":{"code":"c","message":"m","request_id":null,"details":[1]}})",
       R"({"error":{"code":"c","message":"m","request_id":null}})"},
      {run, R"([["c","m","r"]])", R"({"error":{"code":"c","message":"m","request_id":"r"}})"},
      {run, R"([["c","m"]])", R"({"error":{"code":"c","message":"m","request_id":null}})"},
      {run, R"([["c"]])", "invalid length 1, expected struct ApiError with 3 elements at line 1 column 6"},
      {run, R"([])", "invalid length 0, expected struct ApiErrorEnvelope with 1 element at line 1 column 2"},
      {run, R"({"error":{"message":"m"}})", "missing field `code` at line 1 column 24"},
      {run, R"({"error":{"code":"c"}})", "missing field `message` at line 1 column 21"},
      {run, R"({"code":"c","message":"m"})", "missing field `error` at line 1 column 26"},
      {run, R"({"error":null})", "invalid type: null, expected struct ApiError at line 1 column 13"},
      {run, "<html>", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
}

// The nested monitor is completed before the outer object. In the input without `created_at`,
// `api_key` is missing too, yet the monitor's fault is the one reported, at its own closing brace
// in column 95. For `{}` both fields are missing and `monitor`, which is also position 0 of the
// array form, is named.
TEST(EnrollmentAnswer, ReadsTheMonitorWithItsReader) {
  // This text is 107 characters long; the two brackets added in the last check make 109, the
  // column expected there.
  const std::string monitor =
      R"({"id":3,"site_id":1,"name":"m","enabled":true,"status":"pending","consecutive_failures":0,"created_at":"c"})";
  // `api_key` is sent first here although it comes second in the array form: object keys are
  // matched by name, not by order.
  auto r =
      crm_test::json::from_str<responses::MonitorEnrollmentResponse>(R"({"api_key":"k","monitor":)" + monitor + "}");
  // Ends the test on a failed read, because the checks after it reach into the record.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->api_key, "k");
  EXPECT_EQ(r->monitor.status, "pending");
  EXPECT_EQ(decode<responses::MonitorEnrollmentResponse>(
                R"({"monitor":{"id":3,"site_id":1,"name":"m","enabled":true,"status":"s","consecutive_failures":0}})"),
            "missing field `created_at` at line 1 column 95");
  EXPECT_EQ(decode<responses::MonitorEnrollmentResponse>("{}"), "missing field `monitor` at line 1 column 2");
  EXPECT_EQ(decode<responses::MonitorEnrollmentResponse>("[" + monitor + "]"),
            "invalid length 1, expected struct MonitorEnrollmentResponse with 2 elements at line 1 column 109");
}

// Nullable fields may be absent from an object but not from an array: 14 of 15 positions fail,
// although the last one, `raw_json`, accepts null. The error body differs, as its last position
// may be absent. Faults surface in reading order, so `{"id":1,"id":2}` reports the duplicate at
// column 12 and not the fields that are missing as well.
TEST(TelemetryReading, ReadAndWrite) {
  const auto run = &rewrite<responses::TelemetryReading>;
  // Absent fields are written as null, `customer_id` is dropped, and 55 becomes 55.0 because the
  // field is a float. Inside `raw_json` the key `a` is written before `health` although it was
  // sent after it, so the stored value does not keep the sender's key order.
  const std::string nulls_out =
      R"({"id":1,"site_id":2,"device_id":null,"monitor_id":null,"observed_at":"o","received_at":"r","battery_soc_percent":55.0,)"
      R"("inverter_mode":null,"export_limit_w":null,"grid_power_w":-1500.0,"export_control_state":null,"export_control_margin_w":null,)"
      R"("pv_power_w":1234.5,"house_load_w":0.1,"raw_json":{"a":1,"health":{"scheduler":{"state":"idle"}}}})";
  const ResponseCase cases[] = {
      {run,
       R"({"id":1,"site_id":2,"observed_at":"o","received_at":"r","battery_soc_percent":55,"grid_power_w":-1500,)"
       R"("pv_power_w":1234.5,"house_load_w":0.1,"raw_json":{"health":{"scheduler":{"state":"idle"}},"a":1},"customer_id":9})",
       nulls_out},
      {run, R"({"id":1,"site_id":2,"observed_at":"o"})", "missing field `received_at` at line 1 column 38"},
      {run, R"({"site_id":2,"observed_at":"o"})", "missing field `id` at line 1 column 31"},
      {run, R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {run, R"({"grid_power_w":"5"})", "invalid type: string \"5\", expected f32 at line 1 column 19"},
      {run, R"([1,2,null,null,"o","r",null,null,null,null,null,null,null,null])",
       "invalid length 14, expected struct TelemetryReading with 15 elements at line 1 column 63"},
      {run, R"({"id":1,"site_id":2,"observed_at":"o","received_at":"r","raw_json":null})",
       R"({"id":1,"site_id":2,"device_id":null,"monitor_id":null,"observed_at":"o","received_at":"r","battery_soc_percent":null,)"
       R"("inverter_mode":null,"export_limit_w":null,"grid_power_w":null,"export_control_state":null,"export_control_margin_w":null,)"
       R"("pv_power_w":null,"house_load_w":null,"raw_json":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
}

// No reader is involved here, so whatever the test leaves unset shows the record's own initial
// values: `user.active` is not assigned and is written as true, while `role.active` is assigned
// false and written so.
TEST(RequestBodies, WriteEveryKeyInOrder) {
  requests::CreateSiteRequest site;
  site.customer_id = 7;
  site.name = "Roof";
  // A whole float keeps its decimal point when written, so the expected text is 5000.0 and not
  // 5000.
  site.max_export_limit_w = 5000.0f;
  requests::CreateDeviceRequest device;
  device.name = "inv";
  device.type = "inverter";
  requests::UpdateCustomerRequest customer;
  customer.name = "A";
  customer.email = "a@b";
  requests::CreateMonitorRequest monitor;
  monitor.site_id = 12;
  requests::CreateUserRequest user;
  user.email = "a@b";
  user.role = "admin";
  user.tenant_customer_id = 3;
  requests::UpdateUserRequest role;
  role.role = "viewer";
  role.active = false;
  requests::UpdateDeviceRequest device_change;
  device_change.name = "n";
  device_change.type = "t";
  device_change.role = "r";
  requests::CreateCustomerRequest new_customer;
  // The quotes are part of the name. The writer has to escape them, or they would end the JSON
  // string early.
  new_customer.name = "\"q\"";
  // `got` is computed while the table is built, since the records have different types. `want`
  // points at literals; comparing it with a std::string compares characters, not addresses.
  struct Out {
    std::string got;
    const char* want;
  };
  const Out cases[] = {
      {crm_test::json::to_string(site),
       R"({"customer_id":7,"name":"Roof","address":null,"latitude":null,"longitude":null,"install_kind":null,"lifecycle_status":null,"timezone":null,"notes":null,"max_export_limit_w":5000.0})"},
      {crm_test::json::to_string(device),
       R"({"name":"inv","site_id":null,"type":"inverter","serial":null,"model":null,"vendor":null,"firmware":null,"role":null})"},
      {crm_test::json::to_string(customer),
       R"({"name":"A","email":"a@b","phone":null,"company":null,"notes":null,"status":null})"},
      {crm_test::json::to_string(monitor), R"({"site_id":12,"name":null})"},
      {crm_test::json::to_string(user),
       R"({"email":"a@b","display_name":null,"role":"admin","active":true,"tenant_customer_id":3})"},
      {crm_test::json::to_string(role),
       R"({"display_name":null,"role":"viewer","active":false,"tenant_customer_id":null})"},
      {crm_test::json::to_string(device_change),
       R"({"name":"n","type":"t","serial":null,"model":null,"vendor":null,"firmware":null,"role":"r"})"},
      {crm_test::json::to_string(new_customer),
       R"({"name":"\"q\"","email":null,"phone":null,"company":null,"notes":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The same content as `monitor` above, now reached through the reader; both paths must give the
  // same text.
  EXPECT_EQ(rewrite<requests::CreateMonitorRequest>(R"({"site_id":12})"), R"({"site_id":12,"name":null})");
}

}  // namespace
