/*
 * Checks how monitoring messages and some site and device requests are read from JSON and written
 * back. Each table row pairs a rewrite instantiation with an input and the exact text expected,
 * either the whole record, with null or [] for what was absent, or the reader's message. The loops
 * carry on after a mismatch and print the input, so one run shows the failing rows together.
 */
#include <gtest/gtest.h>

#include "quenvor_crm_shared/monitoring.hpp"
#include "test_support.hpp"

namespace {

namespace monitoring = quenvor_crm_shared::monitoring;
using crm_test::rewrite;

// run is a plain function pointer, so different record types fit one table. The second unnamed
// namespace below can use this type because both are the same namespace within a translation unit.
struct MonitorCase {
  std::string (*run)(std::string_view);
  std::string text;
  std::string want;
};

TEST(MonitorRecords, ReadAsTheAgentSendsThemAndWrittenWhole) {
  // A heartbeat reads version as monitor_version, but redeeming an enrollment claim does not:
  // there the key is skipped as unknown and monitor_version stays null. uptime_seconds is
  // unsigned, so -1 is refused. pv_power_w is a floating value, so 1500 comes back as 1500.0.
  const MonitorCase cases[] = {
      {&rewrite<monitoring::HeartbeatRequest>, R"({"site_id":3,"version":"1.2","uptime_seconds":9,"extra":[1]})",
       R"({"site_id":3,"monitor_version":"1.2","uptime_seconds":9,"capabilities":[],"last_error":null,"quenvor_version":null})"},
      {&rewrite<monitoring::HeartbeatRequest>,
       R"({"site_id":3,"monitor_version":"1","version":"2","uptime_seconds":1})",
       "duplicate field `monitor_version` at line 1 column 44"},
      {&rewrite<monitoring::HeartbeatRequest>, R"({"site_id":3,"monitor_version":"1","uptime_seconds":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 54"},
      {&rewrite<monitoring::HeartbeatRequest>,
       R"({"site_id":3,"monitor_version":"1","uptime_seconds":1,"last_error":{"code":"probe_failed","message":"m"}})",
       R"({"site_id":3,"monitor_version":"1","uptime_seconds":1,"capabilities":[],"last_error":{"code":"probe_failed","message":"m"},"quenvor_version":null})"},
      {&rewrite<monitoring::TelemetryRequest>, R"({"site_id":1,"observed_at":"t","pv_power_w":1500,"raw_json":null})",
       R"({"site_id":1,"device_id":null,"observed_at":"t","capabilities":[],"battery_soc_percent":null,"inverter_mode":null,"export_limit_w":null,"grid_power_w":null,"export_control_state":null,"export_control_margin_w":null,"pv_power_w":1500.0,"house_load_w":null,"raw_json":null,"last_error":null})"},
      {&rewrite<monitoring::TelemetryRequest>, R"({"site_id":1})", "missing field `observed_at` at line 1 column 13"},
      {&rewrite<monitoring::CreateEnrollmentClaimRequest>, "{}", R"({"monitor_name":null,"ttl_seconds":null})"},
      {&rewrite<monitoring::RedeemEnrollmentClaimRequest>, R"({"claim_code":"c","version":"x"})",
       R"({"claim_code":"c","monitor_version":null,"quenvor_version":null})"},
      {&rewrite<monitoring::TelemetryResponse>, R"({"status":"ok","telemetry_id":5,"site_id":1,"observed_at":"t"})",
       R"({"status":"ok","telemetry_id":5,"site_id":1,"device_id":null,"observed_at":"t"})"},
  };
  for (const MonitorCase& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
}

}  // namespace

#include "quenvor_crm_shared/requests.hpp"

namespace {

TEST(RequestAliases, SiteKindAndDeviceTypeUnderTheirOtherNames) {
  namespace requests = quenvor_crm_shared::requests;
  using crm_test::rewrite;
  // An absent lifecycle_status or timezone stays null in a request, whereas models::Site fills in
  // active and Europe/Prague. Two names for one field clash at the second key: type_ ends at
  // column 56.
  const MonitorCase cases[] = {
      {&rewrite<requests::UpdateSiteRequest>, R"({"customer_id":1,"name":"n","type":"hybrid"})",
       R"({"customer_id":1,"name":"n","address":null,"latitude":null,"longitude":null,"install_kind":"hybrid","lifecycle_status":null,"timezone":null,"notes":null,"max_export_limit_w":null})"},
      {&rewrite<requests::CreateSiteRequest>, R"({"customer_id":1,"name":"n","install_kind":"new","type_":"legacy"})",
       "duplicate field `install_kind` at line 1 column 56"},
      {&rewrite<requests::UpdateSiteRequest>, "[1]",
       "invalid length 1, expected struct UpdateSiteRequest with 10 elements at line 1 column 3"},
      {&rewrite<requests::UpdateDeviceRequest>, R"({"name":"n","type_":"meter"})",
       R"({"name":"n","type":"meter","serial":null,"model":null,"vendor":null,"firmware":null,"role":null})"},
  };
  for (const MonitorCase& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
}

}  // namespace
