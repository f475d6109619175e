/*
 * Checks how JSON text is read into the CRM request records and the monitoring records, and how
 * those records are written back. A table row picks its record type through a pointer to an
 * instance of `rewrite`, and check() passes the row's text through it and compares the one string
 * that comes out. That string is either the re-encoded record or the reader's message, so accepted
 * and refused input share a table. Messages are compared whole, column included, which also pins
 * the point where the reader stops. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "quenvor_crm_shared/monitoring.hpp"
#include "quenvor_crm_shared/requests.hpp"
#include "test_support.hpp"

namespace {

namespace requests = quenvor_crm_shared::requests;
namespace monitoring = quenvor_crm_shared::monitoring;
using crm_test::rewrite;

// The row owns its strings because some inputs and expectations are joined at run time from shared
// pieces, such as the twelve-element prefix of the telemetry row.
struct RequestCase {
  // A plain function pointer hides the record type, so rows for different records fit in one list.
  std::string (*run)(std::string_view);
  std::string text;
  std::string want;
};
// EXPECT_EQ, unlike ASSERT_EQ, lets the loop go on after a mismatch, so one run shows all failing
// rows. The input is printed because every row fails at the same source position and could not be
// told apart otherwise.
void check(std::initializer_list<RequestCase> cases) {
  for (const RequestCase& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
}

// The end of a written CreateSiteRequest whose optional fields are all null, from `address` to the
// closing brace. It starts without a comma, so the text put before it must end in one.
const std::string kSiteRest =
    R"("address":null,"latitude":null,"longitude":null,"install_kind":null,"lifecycle_status":null,"timezone":null,"notes":null,"max_export_limit_w":null})";

// The columns show when a fault is found. A wrong type is reported at the last character of the
// value: `{"customer_id":1.5` is 18 characters long, hence column 18. A repeated key is reported
// at the end of the second key, not at its value. A missing field is known only at the closing
// brace, which is column 12 in `{"name":"n"}`.
TEST(RequestBodies, LenientObjectForm) {
  // A site's `install_kind` can also be sent as `type`, and a device's `type` as `type_`. Both
  // spellings fill one field, so sending both is a duplicate, and messages and output use the main
  // name. For `active`, absent and null differ: absent gives true, null is refused. The limit 1e39
  // fails because a 32-bit float ends near 3.4e38, while 1e3 fits and is written as 1000.0.
  check({
      // Undeclared keys of any shape are skipped; null optional values are none.
      {&rewrite<requests::CreateCustomerRequest>, R"({"id":7,"created_at":{"a":[1]},"name":"","email":null})",
       R"({"name":"","email":null,"phone":null,"company":null,"notes":null})"},
      {&rewrite<requests::CreateSiteRequest>, R"({"name":"n"})", "missing field `customer_id` at line 1 column 12"},
      {&rewrite<requests::CreateSiteRequest>, R"({"customer_id":"1","name":"n"})",
       "invalid type: string \"1\", expected i64 at line 1 column 18"},
      {&rewrite<requests::CreateSiteRequest>, R"({"customer_id":1.5,"name":"n"})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
      // A 32-bit field out of its type's range is refused (it would be written back as null).
      {&rewrite<requests::CreateSiteRequest>, R"({"customer_id":1,"name":"n","latitude":50,"max_export_limit_w":1e39})",
       "number out of range at line 1 column 67"},
      {&rewrite<requests::CreateSiteRequest>, R"({"customer_id":1,"name":"n","latitude":50,"max_export_limit_w":1e3})",
       R"({"customer_id":1,"name":"n","address":null,"latitude":50.0,"longitude":null,"install_kind":null,"lifecycle_status":null,"timezone":null,"notes":null,"max_export_limit_w":1000.0})"},
      {&rewrite<requests::CreateSiteRequest>, R"({"customer_id":1,"name":"n","install_kind":"a","type":"b"})",
       "duplicate field `install_kind` at line 1 column 53"},
      {&rewrite<requests::CreateDeviceRequest>, R"({"name":"n","type_":"meter"})",
       R"({"name":"n","site_id":null,"type":"meter","serial":null,"model":null,"vendor":null,"firmware":null,"role":null})"},
      {&rewrite<requests::CreateDeviceRequest>, R"({"name":"n"})", "missing field `type` at line 1 column 12"},
      {&rewrite<requests::CreateDeviceRequest>, R"({"name":"n","type":"a","type_":"b"})",
       "duplicate field `type` at line 1 column 30"},
      {&rewrite<requests::CreateUserRequest>, R"({"email":"e","role":"viewer"})",
       R"({"email":"e","display_name":null,"role":"viewer","active":true,"tenant_customer_id":null})"},
      {&rewrite<requests::CreateUserRequest>, R"({"email":"e","role":"viewer","active":null})",
       "invalid type: null, expected a boolean at line 1 column 42"},
      {&rewrite<requests::UpdateUserRequest>, R"({"role":"admin"})",
       R"({"display_name":null,"role":"admin","active":true,"tenant_customer_id":null})"},
      {&rewrite<requests::ServiceApiKeyCreateRequest>, "{}", R"({"name":null,"expires_at":null})"},
      {&rewrite<requests::CreateMonitorRequest>, "{}", "missing field `site_id` at line 1 column 2"},
      {&rewrite<requests::UpdateCustomerRequest>, R"({"status":"archived"})",
       "missing field `name` at line 1 column 21"},
      {&rewrite<requests::CreateCustomerRequest>, R"("n")",
       "invalid type: string \"n\", expected struct CreateCustomerRequest at line 1 column 3"},
      {&rewrite<requests::UpdateUserRequest>, "null",
       "invalid type: null, expected struct UpdateUserRequest at line 1 column 4"},
  });
}

// The array form: trailing optional positions may be left out, the first missing required
// position is named by its index.
TEST(RequestBodies, ArrayFormInDeclarationOrder) {
  // The number after "invalid length" is not the count of elements sent. `["n"]` for
  // CreateDeviceRequest holds one element, yet the message says 2: position 1, `site_id`, may be
  // absent, and position 2, `type`, may not. To reach a later position, an optional one is filled
  // with null, as in `["n",null,"meter"]`. Surplus elements are refused where they begin: the
  // third value of `["a","b","c"]` starts at column 10. Reordering a record's fields changes what
  // an array means.
  check({
      {&rewrite<requests::CreateCustomerRequest>, R"(["n"])",
       R"({"name":"n","email":null,"phone":null,"company":null,"notes":null})"},
      {&rewrite<requests::CreateCustomerRequest>, "[]",
       "invalid length 0, expected struct CreateCustomerRequest with 5 elements at line 1 column 2"},
      {&rewrite<requests::UpdateCustomerRequest>, "[]",
       "invalid length 0, expected struct UpdateCustomerRequest with 6 elements at line 1 column 2"},
      {&rewrite<requests::CreateSiteRequest>, "[1]",
       "invalid length 1, expected struct CreateSiteRequest with 10 elements at line 1 column 3"},
      {&rewrite<requests::CreateSiteRequest>, R"([1,"n"])", R"({"customer_id":1,"name":"n",)" + kSiteRest},
      {&rewrite<requests::CreateDeviceRequest>, R"(["n"])",
       "invalid length 2, expected struct CreateDeviceRequest with 8 elements at line 1 column 5"},
      {&rewrite<requests::CreateDeviceRequest>, R"(["n",null,"meter"])",
       R"({"name":"n","site_id":null,"type":"meter","serial":null,"model":null,"vendor":null,"firmware":null,"role":null})"},
      {&rewrite<requests::UpdateDeviceRequest>, R"(["n"])",
       "invalid length 1, expected struct UpdateDeviceRequest with 7 elements at line 1 column 5"},
      {&rewrite<requests::CreateMonitorRequest>, "[]",
       "invalid length 0, expected struct CreateMonitorRequest with 2 elements at line 1 column 2"},
      {&rewrite<requests::CreateMonitorRequest>, "[4]", R"({"site_id":4,"name":null})"},
      {&rewrite<requests::CreateUserRequest>, R"(["e",null])",
       "invalid length 2, expected struct CreateUserRequest with 5 elements at line 1 column 10"},
      {&rewrite<requests::CreateUserRequest>, R"(["e",null,"viewer"])",
       R"({"email":"e","display_name":null,"role":"viewer","active":true,"tenant_customer_id":null})"},
      {&rewrite<requests::UpdateUserRequest>, "[null]",
       "invalid length 1, expected struct UpdateUserRequest with 4 elements at line 1 column 6"},
      {&rewrite<requests::ServiceApiKeyCreateRequest>, "[]", R"({"name":null,"expires_at":null})"},
      {&rewrite<requests::ServiceApiKeyCreateRequest>, R"(["a","b","c"])", "trailing characters at line 1 column 10"},
  });
}

// In TelemetryRequest, accepting null does not make a position optional in an array: four elements
// fail at position 4, `battery_soc_percent`, although null is valid there. Only `raw_json` and
// `last_error` at the end are left out, so twelve of fourteen elements suffice. A heartbeat can
// drop its last three, and `capabilities` then becomes an empty list. That default covers absence
// only; an explicit null is refused.
TEST(MonitorRequestBodies, ArrayFormLeavesOutOnlyDefaultedTail) {
  // Covers `site_id` to `house_load_w`. The closing bracket is added where the string is used, so
  // it is not valid JSON by itself.
  const std::string twelve = R"([1,null,"t",[],null,null,null,null,null,null,null,null)";
  // A fault inside `last_error` is reported at the inner object's closing brace, column 79 of an
  // 80-character body, because the nested record is checked before the outer object ends.
  check({
      {&rewrite<monitoring::HeartbeatRequest>, R"([3,"1.2",9])",
       R"({"site_id":3,"monitor_version":"1.2","uptime_seconds":9,"capabilities":[],"last_error":null,"quenvor_version":null})"},
      {&rewrite<monitoring::HeartbeatRequest>, R"([3,"1.2"])",
       "invalid length 2, expected struct HeartbeatRequest with 6 elements at line 1 column 9"},
      {&rewrite<monitoring::HeartbeatRequest>,
       R"({"site_id":3,"monitor_version":"1","uptime_seconds":1,"capabilities":null})",
       "invalid type: null, expected a sequence at line 1 column 73"},
      {&rewrite<monitoring::HeartbeatRequest>, R"({"uptime_seconds":1})",
       "missing field `site_id` at line 1 column 20"},
      {&rewrite<monitoring::MonitorDiagnostic>, R"(["c"])",
       "invalid length 1, expected struct MonitorDiagnostic with 2 elements at line 1 column 5"},
      {&rewrite<monitoring::HeartbeatRequest>,
       R"({"site_id":3,"monitor_version":"1","uptime_seconds":1,"last_error":{"code":"c"}})",
       "missing field `message` at line 1 column 79"},
      {&rewrite<monitoring::TelemetryRequest>, twelve + "]",
       R"({"site_id":1,"device_id":null,"observed_at":"t","capabilities":[],"battery_soc_percent":null,"inverter_mode":null,"export_limit_w":null,"grid_power_w":null,"export_control_state":null,"export_control_margin_w":null,"pv_power_w":null,"house_load_w":null,"raw_json":null,"last_error":null})"},
      {&rewrite<monitoring::TelemetryRequest>, R"([1,null,"t",[]])",
       "invalid length 4, expected struct TelemetryRequest with 14 elements at line 1 column 15"},
      {&rewrite<monitoring::RedeemEnrollmentClaimRequest>, R"(["c"])",
       R"({"claim_code":"c","monitor_version":null,"quenvor_version":null})"},
      {&rewrite<monitoring::RedeemEnrollmentClaimRequest>, "{}", "missing field `claim_code` at line 1 column 2"},
      {&rewrite<monitoring::CreateEnrollmentClaimRequest>, "[]", R"({"monitor_name":null,"ttl_seconds":null})"},
      {&rewrite<monitoring::TelemetryRequest>, "7",
       "invalid type: integer `7`, expected struct TelemetryRequest at line 1 column 1"},
  });
}

}  // namespace
