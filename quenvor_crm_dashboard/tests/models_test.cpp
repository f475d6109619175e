/*
 * Follows data from the gateway to what the dashboard shows: models and parsed JSON go in, and
 * counts, badges, table rows, an HTML page, JSON or CBOR come out. Telemetry passes through two
 * stages, first from a reading to a site summary and then, joined with the sites, to a table row;
 * hydration encodes such rows for the page. The functions get all their input as arguments, the
 * current time included, so no test needs a server or a clock. The last test covers the gateway
 * client's error answers, page paths and cookie check.
 */
#include <gtest/gtest.h>

#include "quenvor_base/cbor.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/gateway.hpp"
#include "quenvor_crm_dashboard/hydration.hpp"
#include "quenvor_crm_dashboard/read_models.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"

namespace qd = quenvor_crm_dashboard;
namespace json = quenvor_base::json;
namespace models = quenvor_crm_shared::models;
namespace responses = quenvor_crm_shared::responses;
using qd::model::SiteTelemetrySummary;

namespace {

// Sets just the two fields that counts and badges depend on; the rest keep their defaults.
models::Monitor monitor(bool enabled, std::string status) {
  models::Monitor m;
  m.enabled = enabled;
  m.status = std::move(status);
  return m;
}

// The site id 99 differs on purpose from the id the telemetry test passes in, so the test can tell
// which one ends up in the summary. The text must be valid JSON, because the parse result is
// dereferenced without a check; empty text leaves raw_json at its default.
responses::TelemetryReading reading_with_raw(std::string_view raw) {
  responses::TelemetryReading r;
  r.site_id = 99;
  r.observed_at = "2026-01-01T00:00:00Z";
  r.export_limit_w = 4600;
  if (!raw.empty()) r.raw_json = *json::parse(raw);
  return r;
}

}  // namespace

TEST(ViewModels, OverviewCountsOnlyEnabledMonitorsByExactStatus) {
  std::vector<models::Site> sites(3);
  // Of these six, three are counted, one for each counter. The disabled "online" and the
  // capitalised "Online" drop out, and "unknown" has no counter, so the counters need not add up
  // to the number of monitors.
  std::vector<models::Monitor> monitors = {monitor(true, "online"), monitor(false, "online"), monitor(true, "Online"),
                                           monitor(true, "stale"),  monitor(true, "offline"), monitor(true, "unknown")};
  std::vector<models::Alert> alerts(3);
  alerts[0].status = "pending";
  alerts[1].status = "sent";
  alerts[2].status = "pending";
  auto s = qd::model::overview_summary(sites, monitors, alerts);
  EXPECT_EQ(s.total_sites, 3u);
  EXPECT_EQ(s.online_monitors, 1u);
  EXPECT_EQ(s.stale_monitors, 1u);
  EXPECT_EQ(s.offline_monitors, 1u);
  EXPECT_EQ(s.pending_alerts, 2u);
  // The recent list holds the alerts of either status, while the pending count takes two of the
  // three.
  EXPECT_EQ(s.recent_alerts.size(), 3u);
  // Empty lists give zeros and an empty array, not null or left-out keys.
  auto empty = qd::model::overview_summary(sites, {}, {});
  EXPECT_EQ(
      json::to_string(empty),
      R"({"total_sites":3,"online_monitors":0,"stale_monitors":0,"offline_monitors":0,"pending_alerts":0,"recent_alerts":[]})");
}

TEST(ViewModels, MonitorBadges) {
  struct Case {
    bool enabled;
    std::string status, label, colour;
  };
  // Being disabled wins over the status, so a disabled "offline" monitor is grey and not red. A
  // status without a colour of its own keeps its text as the label, even when empty, and gets the
  // same grey.
  for (const auto& c : std::vector<Case>{{false, "offline", "disabled", "#8b949e"},
                                         {true, "online", "online", "#3fb950"},
                                         {true, "stale", "stale", "#d29922"},
                                         {true, "offline", "offline", "#f85149"},
                                         {true, "unknown", "unknown", "#8b949e"},
                                         {true, "", "", "#8b949e"},
                                         {true, "weird", "weird", "#8b949e"}}) {
    auto [label, colour] = qd::model::monitor_status_badge(monitor(c.enabled, c.status));
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(colour, c.colour);
  }
}

TEST(ViewModels, AuditChangeSummary) {
  // Empty text leaves that side unset, which is how an entry with no before or no after is made.
  auto entry = [](std::string_view before, std::string_view after) {
    models::AuditLog e;
    if (!before.empty()) e.before = *json::parse(before);
    if (!after.empty()) e.after = *json::parse(after);
    return e;
  };
  // The arrow appears only when both sides are set; with one side, that value stands alone, and
  // with none a fixed phrase is used.
  EXPECT_EQ(qd::model::audit_change_summary(entry("", "")), "no field diff");
  EXPECT_EQ(qd::model::audit_change_summary(entry("", R"("x y")")), R"("x y")");
  EXPECT_EQ(qd::model::audit_change_summary(entry(R"({"a": 1})", "")), R"({"a":1})");
  // Values are written again as compact JSON, so spaces around keys and colons vanish while the
  // space inside "a b" stays.
  EXPECT_EQ(qd::model::audit_change_summary(entry(R"({"name": "a b"})", R"({ "name" : "c" })")),
            R"({"name":"a b"} -> {"name":"c"})");
}

// Connector states are joined as name=state in name order, so b and a come out as "a=down, b=ok".
// A connector whose state is missing or not text is left out, and when none remains the field is
// unset, not empty.
TEST(ViewModels, TelemetrySummaryReadsNodeStatesBelowPayloadFirst) {
  struct Case {
    std::string raw;
    // A check of its own for each row lets the row look at just the fields its JSON is about.
    std::function<void(const SiteTelemetrySummary&)> check;
  };
  // Where both places hold the node, the one below payload is taken and the two are not merged:
  // "x=p" appears without "y=t". The choice goes by presence, not type, so a payload state of 5
  // hides the outer "idle". The forecast is different: a management state of 7 is passed over and
  // the forecast_status text "ready" is used.
  std::vector<Case> cases = {
      {"",
       [](const SiteTelemetrySummary& s) {
         EXPECT_FALSE(s.connector_health);
         EXPECT_FALSE(s.forecast_state);
         EXPECT_FALSE(s.manual_fixed_slots);
       }},
      {R"({"payload":{"health":{"connectors":{"x":{"state":"p"}}}},"health":{"connectors":{"y":{"state":"t"}}}})",
       [](const SiteTelemetrySummary& s) { EXPECT_EQ(s.connector_health, "x=p"); }},
      {R"({"payload":{"health":{"scheduler":{"state":5}}},"health":{"scheduler":{"state":"idle"}}})",
       [](const SiteTelemetrySummary& s) { EXPECT_FALSE(s.scheduler_state); }},
      {R"({"health":{"scheduler":{"state":"idle"}}})",
       [](const SiteTelemetrySummary& s) { EXPECT_EQ(s.scheduler_state, "idle"); }},
      {R"({"management":{"forecast":{"state":7}},"state":{"forecast_status":{"state":"ready"}}})",
       [](const SiteTelemetrySummary& s) { EXPECT_EQ(s.forecast_state, "ready"); }},
      {R"({"health":{"connectors":{"b":{"state":"ok"},"a":{"state":"down"},"c":{},"d":{"state":1}}}})",
       [](const SiteTelemetrySummary& s) { EXPECT_EQ(s.connector_health, "a=down, b=ok"); }},
      {R"({"health":{"connectors":{"c":{}}}})",
       [](const SiteTelemetrySummary& s) { EXPECT_FALSE(s.connector_health); }},
      {R"({"management":{"user_control":{"manual_fixed_slots":2.0,"confirmed_proposal_slots":-2,"disallow_charge":"yes","disallow_discharge":true}}})",
       [](const SiteTelemetrySummary& s) {
         // Counts must be written as integers that are not negative, so 2.0 and -2 are both
         // dropped, and a flag must be a real boolean, so "yes" is dropped as well. One bad value
         // does not spoil its neighbours: disallow_discharge is still read.
         EXPECT_FALSE(s.manual_fixed_slots);
         EXPECT_FALSE(s.confirmed_proposal_slots);
         EXPECT_FALSE(s.charge_inhibited);
         EXPECT_EQ(s.discharge_inhibited, true);
       }},
      {R"({"management":{"user_control":{"manual_fixed_slots":2},"proposals":{"pending_total":3,"pending_peak_discharge":1,"applying_total":0}}})",
       [](const SiteTelemetrySummary& s) {
         EXPECT_EQ(s.manual_fixed_slots, 2u);
         EXPECT_EQ(s.pending_proposals, 3u);
         EXPECT_EQ(s.pending_peak_discharge_proposals, 1u);
         // A count of zero is kept as a value, so it can be told apart from a count that was not
         // reported.
         EXPECT_EQ(s.applying_proposals, 0u);
       }},
  };
  for (const auto& c : cases) {
    auto s = qd::model::site_telemetry_summary_from_reading(7, reading_with_raw(c.raw));
    // The id given by the caller is used, not the 99 inside the reading.
    EXPECT_EQ(s.site_id, 7);
    EXPECT_EQ(s.export_limit_w, 4600.0f);
    // A reading alone carries no maximum, so the maximum stays unset and the exceeded flag false,
    // although the export limit is 4600.
    EXPECT_FALSE(s.max_export_limit_w);
    EXPECT_FALSE(s.export_limit_exceeded);
    c.check(s);
  }
}

TEST(ViewModels, LatestTelemetryKeepsAskedSitesWithReadings) {
  // Site 1 is asked for but has no reading, site 3 has a reading but is not asked for, so only
  // site 2 passes both conditions. The items also leave out different keys, such as customer_id
  // for site 2, which shows that those may be missing.
  auto answer = json::from_str<qd::gateway::LatestSiteTelemetryResponse>(R"({"total":3,"items":[
      {"site_id":1,"customer_id":1,"site_name":"a","latest":null,"max_export_limit_w":0,"export_limit_exceeded":false},
      {"site_id":2,"latest":{"id":1,"site_id":2,"device_id":null,"monitor_id":null,"observed_at":"t","received_at":"t",
        "battery_soc_percent":55,"inverter_mode":null,"export_limit_w":6000,"grid_power_w":-1500,"export_control_state":null,
        "export_control_margin_w":null,"pv_power_w":null,"house_load_w":null,"raw_json":{}},
       "max_export_limit_w":5000,"export_limit_exceeded":true},
      {"site_id":3,"latest":{"id":2,"site_id":3,"observed_at":"t","received_at":"t"}}]})");
  // Must stop the test here, since the answer is dereferenced in the next step.
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto out = qd::gateway::summaries_from_latest(*answer, {1, 2});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].site_id, 2);
  // The maximum and the exceeded flag stand beside the reading in the item, so they have to be
  // copied over from there.
  EXPECT_EQ(out[0].max_export_limit_w, 5000.0f);
  EXPECT_TRUE(out[0].export_limit_exceeded);
  EXPECT_EQ(out[0].grid_power_w, -1500.0f);

  // An array is read by position: an id and a null reading are enough, the id alone is not.
  EXPECT_TRUE(json::from_str<qd::gateway::LatestSiteTelemetryItem>("[7, null]"));
  EXPECT_FALSE(json::from_str<qd::gateway::LatestSiteTelemetryItem>("[7]"));
  // The flag may be left out, as for site 3 above, but null is not accepted in place of a boolean.
  EXPECT_FALSE(json::from_str<qd::gateway::LatestSiteTelemetryItem>(R"({"site_id":7,"export_limit_exceeded":null})"));
  // Unlike the optional keys of an item, the list itself must be present.
  EXPECT_FALSE(json::from_str<qd::gateway::LatestSiteTelemetryResponse>(R"({"total":0})"));
}

TEST(ViewModels, MeResponseReadsAnyObjectAndWritesAllKeys) {
  // The unknown id is ignored and the missing keys take defaults, which are then all written out:
  // empty text for email and role, null for the two optional ones.
  auto me = json::from_str<qd::model::MeResponse>(R"({"id":3})");
  ASSERT_TRUE(me);
  EXPECT_EQ(json::to_string(*me), R"({"email":"","display_name":null,"role":"","tenant_customer_id":null})");
  EXPECT_TRUE(json::from_str<qd::model::MeResponse>(R"(["a@b"])"));
  // A missing role becomes empty text, but an explicit null is an error.
  EXPECT_FALSE(json::from_str<qd::model::MeResponse>(R"({"role":null})"));
}

TEST(ViewModels, MonitorKeyPageEscapesEveryValue) {
  responses::MonitorEnrollmentResponse e;
  // The name, the key and the title each carry characters that mean something in HTML, so a value
  // put in without escaping would change the page compared below.
  e.monitor.name = "A&B \"<x>\"";
  e.api_key = "qk_'<k>";
  std::string page = qd::model::monitor_key_page("T<1>", e);
  // The title is used twice, in the head and in the heading, and both must be escaped. The
  // comparison covers the whole page, so an edit to its style or wording has to be repeated here.
  EXPECT_EQ(page,
            "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
            "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "  <title>T&lt;1&gt;</title>\n  <style>\n"
            "    body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #0d1117; color: "
            "#c9d1d9; font-family: system-ui, sans-serif; }\n"
            "    main { width: min(680px, calc(100vw - 32px)); border: 1px solid rgba(48, 54, 61, 0.8); border-radius: "
            "8px; background: #161b22; padding: 24px; }\n"
            "    h1 { margin: 0 0 12px; color: #fff; font-size: 1.5rem; }\n"
            "    code { display: block; overflow-wrap: anywhere; margin: 16px 0; padding: 16px; border-radius: 6px; "
            "background: #0d1117; color: #58a6ff; }\n"
            "    a { color: #58a6ff; }\n  </style>\n</head>\n<body>\n  <main>\n"
            "    <h1>T&lt;1&gt;</h1>\n"
            "    <p>Store this one-time key for monitor <strong>A&amp;B &quot;&lt;x&gt;&quot;</strong>. It will not be "
            "shown again.</p>\n"
            "    <code>qk_&#39;&lt;k&gt;</code>\n"
            "    <a href=\"/sites\">Back to sites</a>\n  </main>\n</body>\n</html>");
}

TEST(ReadModels, SiteTableRows) {
  auto site = [](std::int64_t id, std::optional<std::string> status, std::optional<float> max) {
    models::Site s;
    s.id = id;
    s.customer_id = 1;
    s.name = "s" + std::to_string(id);
    s.monitor_status = std::move(status);
    s.max_export_limit_w = max;
    return s;
  };
  auto summary = [](std::int64_t id, std::optional<float> limit, std::optional<float> max, bool exceeded) {
    SiteTelemetrySummary s;
    s.site_id = id;
    s.export_limit_w = limit;
    s.max_export_limit_w = max;
    s.export_limit_exceeded = exceeded;
    return s;
  };
  // Sites 1 and 2 get no summary below, which covers rows without telemetry, once with a maximum
  // from the site and once without.
  std::vector<models::Site> sites = {site(1, std::nullopt, std::nullopt), site(2, "unknown", 5000),
                                     site(3, "online", 5000), site(4, "stale", std::nullopt), site(5, "offline", 5000)};
  // The telemetry answer in another order than the sites.
  std::vector<SiteTelemetrySummary> summaries = {summary(5, 5000, 5000, false), summary(3, 6000, 5000, true),
                                                 summary(4, 100, std::nullopt, false)};
  auto rows = qd::read_models::site_table_rows(sites, summaries);
  ASSERT_EQ(rows.size(), 5u);
  struct Expect {
    std::string status, colour;
    std::optional<float> current;
    float max;
    bool exceeded;
  };
  // A missing status becomes "n/a" and a missing maximum becomes 0. The exceeded flag is not just
  // the summary's: site 4's summary says false, yet its 100 W is above the maximum of 0, so the
  // row says true. Site 5 has 5000 against 5000, and an equal value does not exceed.
  std::vector<Expect> expect = {{"n/a", "#8b949e", std::nullopt, 0, false},
                                {"unknown", "#8b949e", std::nullopt, 5000, false},
                                {"online", "#3fb950", 6000, 5000, true},
                                {"stale", "#d29922", 100, 0, true},
                                {"offline", "#f85149", 5000, 5000, false}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows follow the order of the sites, although the summaries came as 5, 3, 4; they are matched
    // by id and not by position.
    EXPECT_EQ(rows[i].site_id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].monitor_status, expect[i].status);
    EXPECT_EQ(rows[i].monitor_status_color, expect[i].colour);
    EXPECT_EQ(rows[i].current_export_limit_w, expect[i].current);
    EXPECT_EQ(rows[i].max_export_limit_w, expect[i].max);
    EXPECT_EQ(rows[i].export_limit_exceeded, expect[i].exceeded) << i;
  }
  // An unknown current limit stays null while an unknown maximum is written as 0.0, so a reader of
  // this JSON can tell only the former from a real zero.
  EXPECT_EQ(
      json::to_string(rows[0]),
      R"({"site_id":1,"customer_id":1,"name":"s1","address":null,"monitor_status":"n/a","monitor_status_color":"#8b949e",)"
      R"("last_seen_at":null,"current_export_limit_w":null,"max_export_limit_w":0.0,"export_limit_exceeded":false})");
}

TEST(ReadModels, StateLabelsEntitlementsAndLimitPairs) {
  using qd::read_models::deployment_state_label;
  EXPECT_EQ(deployment_state_label("rolling_back"), "rolling back");
  EXPECT_EQ(deployment_state_label("staged_only"), "staged only");
  EXPECT_EQ(deployment_state_label("issued"), "issued");
  // States are matched with their exact case. One that is not known is shown in brackets after
  // "unknown", so the odd value stays visible, even when it is empty.
  EXPECT_EQ(deployment_state_label("Issued"), "unknown (Issued)");
  EXPECT_EQ(deployment_state_label(""), "unknown ()");

  struct Case {
    bool enabled;
    std::optional<std::string> from, until;
    std::int64_t now;
    bool effective;
  };
  const std::int64_t t0 = 1767225600;  // 2026-01-01T00:00:00Z
  // Both ends of the period are inclusive. An offset is taken into account: 12:00+02:00 is 10:00
  // UTC, or t0 + 36000, which is still effective, and one second later is not. A date without a
  // time does not count as a valid start, so that entitlement is not effective although the day
  // has begun.
  std::vector<Case> cases = {
      {true, std::nullopt, std::nullopt, 0, true},
      {false, std::nullopt, std::nullopt, t0, false},
      {true, "2026-01-01T00:00:00Z", std::nullopt, t0, true},
      {true, "2026-01-01T00:00:00Z", std::nullopt, t0 - 1, false},
      {true, std::nullopt, "2026-01-01T00:00:00.900Z", t0, true},
      {true, std::nullopt, "2026-01-01T00:00:00Z", t0 + 1, false},
      {true, "2026-01-01", std::nullopt, t0 + 10, false},
      {true, std::nullopt, "2026-01-01T12:00:00+02:00", t0 + 10 * 3600, true},
      {true, std::nullopt, "2026-01-01T12:00:00+02:00", t0 + 10 * 3600 + 1, false},
  };
  for (const auto& c : cases) {
    quenvor_crm_shared::deployments::ManagedDeploymentEntitlement e;
    e.enabled = c.enabled;
    e.valid_from = c.from;
    e.valid_until = c.until;
    EXPECT_EQ(qd::read_models::entitlement_is_effective(e, c.now), c.effective)
        << c.from.value_or("-") << " " << c.until.value_or("-") << " " << c.now;
  }

  using qd::read_models::format_export_limit_pair;
  // The two sides treat a missing value differently: the current limit shows "n/a", the maximum
  // shows 0 W.
  EXPECT_EQ(format_export_limit_pair(std::nullopt, 5000), "n/a / 5000 W");
  EXPECT_EQ(format_export_limit_pair(4599.6f, std::nullopt), "4600 W / 0 W");
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(format_export_limit_pair(2.5f, 3.5f), "2 W / 4 W");
  // Rounding -0.2 gives a negative zero, whose sign is kept in the text.
  EXPECT_EQ(format_export_limit_pair(-0.2f, 0), "-0 W / 0 W");
}

TEST(Hydration, EntriesAreCborMapsOfOkOrErr) {
  using quenvor_base::cbor::to_hex;
  // Address and last_seen_at stay unset so that the encoding has to show how null is written, as
  // the byte f6.
  qd::read_models::SiteTableRow row;
  row.site_id = 7;
  row.customer_id = -2;
  row.name = "a";
  row.monitor_status = "n/a";
  row.monitor_status_color = "#8b949e";
  row.current_export_limit_w = 5000;
  row.max_export_limit_w = 4599.6f;
  struct Case {
    std::string bytes;
    std::string hex;
  };
  // Each entry is a map of one pair (a1) whose key is the text "Ok" or "Err". For the row, 81
  // opens an array of one and aa a map of ten. CBOR stores a negative number as -1 minus the
  // value, so -2 is kept as 1 and written 21. Floats take the shortest form that loses nothing:
  // 5000 fits a half, 4599.6 needs a single.
  std::vector<Case> cases = {
      {qd::hydration::ok_entry(std::vector<qd::read_models::SiteTableRow>{}), "a1 62 4f 6b 80"},
      {qd::hydration::err_entry("x"), "a1 63 45 72 72 61 78"},
      {qd::hydration::ok_entry(std::vector<qd::read_models::SiteTableRow>{row}),
       "a1 62 4f 6b 81 aa "
       "67 73 69 74 65 5f 69 64 07 "                                // site_id: 7
       "6b 63 75 73 74 6f 6d 65 72 5f 69 64 21 "                    // customer_id: -2
       "64 6e 61 6d 65 61 61 "                                      // name: "a"
       "67 61 64 64 72 65 73 73 f6 "                                // address: null
       "6e 6d 6f 6e 69 74 6f 72 5f 73 74 61 74 75 73 63 6e 2f 61 "  // monitor_status
       "74 6d 6f 6e 69 74 6f 72 5f 73 74 61 74 75 73 5f 63 6f 6c 6f 72 67 23 38 62 39 34 39 65 "
       "6c 6c 61 73 74 5f 73 65 65 6e 5f 61 74 f6 "
       "76 63 75 72 72 65 6e 74 5f 65 78 70 6f 72 74 5f 6c 69 6d 69 74 5f 77 f9 6c e2 "  // 5000 as half
       "72 6d 61 78 5f 65 78 70 6f 72 74 5f 6c 69 6d 69 74 5f 77 fa 45 8f bc cd "        // 4599.6 as single
       "75 65 78 70 6f 72 74 5f 6c 69 6d 69 74 5f 65 78 63 65 65 64 65 64 f4"},          // false
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex);

  qd::model::MeResponse me{"a@b", std::nullopt, "admin", 3};
  std::string me_hex = to_hex(qd::hydration::ok_entry(me));
  // Six bytes written as two digits each with five spaces between them make the 17 characters
  // compared.
  EXPECT_EQ(me_hex.substr(0, 17), "a1 62 4f 6b a4 65");  // {"Ok": map of 4, first key of 5 bytes
  EXPECT_NE(me_hex.find("f6"), std::string::npos);       // display_name null
  SiteTelemetrySummary summary;
  // A summary with nothing filled in still writes all its keys: b6 is a0 plus 22.
  EXPECT_EQ(to_hex(qd::hydration::ok_entry(summary)).substr(0, 17), "a1 62 4f 6b b6 67");  // map of 22
}

TEST(GatewayErrors, FromErrorAnswers) {
  using qd::gateway::DashboardGatewayError;
  struct Case {
    int status;
    std::string body;
    std::string code, message;
  };
  // Code and message are taken only from inside an "error" object; the flat object in the last row
  // is treated as plain text and becomes the message whole. A blank body is replaced by the
  // standard phrase for the status, and 599 has none, so it gets "gateway_error". Bytes that are
  // not valid UTF-8 become the replacement character.
  std::vector<Case> cases = {
      {404, R"({"error":{"code":"not_found","message":"not found","request_id":"req_1"}})", "not_found", "not found"},
      {502, "<html>bad</html>", "http_error", "<html>bad</html>"},
      {502, "", "http_error", "Bad Gateway"},
      {599, " \n", "http_error", "gateway_error"},
      {500, "\xff", "http_error", "\xEF\xBF\xBD"},
      {401, R"({"code":"x","message":"y"})", "http_error", R"({"code":"x","message":"y"})"},
  };
  for (const auto& c : cases) {
    auto e = DashboardGatewayError::from_error_response(c.status, c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, c.status);
  }
  EXPECT_EQ(DashboardGatewayError::transport("refused").to_string(), "transport_error (refused)");
  // No HTTP answer was received, so the status is 0, which no real answer carries.
  EXPECT_EQ(DashboardGatewayError::transport("x").status, 0);

  EXPECT_EQ(qd::gateway::page_path("customers", 0), "customers?limit=200&offset=0");
  // A path that already has a query is continued with & instead of a second question mark.
  EXPECT_EQ(qd::gateway::page_path("monitors?site_id=1", 400), "monitors?site_id=1&limit=200&offset=400");
  // A tab is accepted in a cookie, but other control characters and bytes from 0x80 up, as in the
  // last two texts, are refused.
  std::string ok = "a=b;\tc=d", bad = "a=\x80", ctl = "a=\x01";
  EXPECT_EQ(qd::gateway::admissible_cookie(&ok), ok);
  EXPECT_FALSE(qd::gateway::admissible_cookie(&bad));
  EXPECT_FALSE(qd::gateway::admissible_cookie(&ctl));
  std::string empty;
  // An empty cookie is passed on as empty text, which differs from the missing one below that
  // gives no value.
  EXPECT_EQ(qd::gateway::admissible_cookie(&empty), "");
  EXPECT_FALSE(qd::gateway::admissible_cookie(nullptr));
}
