/*
 * Turns outside text into the values the dashboard works with, and compares the results as exact
 * strings. Environment settings become a bind address and gateway URLs, posted form bodies become
 * typed forms, and those forms become the JSON sent to the gateway; the last test turns an error
 * code into a banner. Decoding and building are tested apart, so the builder tests fill their
 * forms by position instead of decoding a body. Only the first test touches shared state, the
 * process environment, and it unsets its variables when done.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/banner.hpp"
#include "quenvor_crm_dashboard/builders.hpp"
#include "quenvor_crm_dashboard/config.hpp"
#include "quenvor_crm_dashboard/forms.hpp"

namespace qd = quenvor_crm_dashboard;
namespace json = quenvor_base::json;
using namespace qd::model;
using namespace qd::gateway;

TEST(Config, BindAddressesAndGatewayBase) {
  struct Case {
    const char* env;            // nullptr: unset
    std::string address, port;  // empty address: refused
  };
  // An unset, empty or blank variable gives the default. Other text is trimmed and the address
  // rewritten in its short form, so "[0:0::1]:9000" comes back as "[::1]:9000". A host name, a
  // missing port, a port above 65535 or IPv6 without brackets is refused and does not fall back to
  // the default.
  std::vector<Case> cases = {
      {nullptr, "127.0.0.1:9999", "9999"},
      {"", "127.0.0.1:9999", "9999"},
      {" \t\n", "127.0.0.1:9999", "9999"},
      {"  0.0.0.0:8080  ", "0.0.0.0:8080", "8080"},
      {"[::1]:9000", "[::1]:9000", "9000"},
      {"[0:0::1]:9000", "[::1]:9000", "9000"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80", "80"},
      {"localhost:9999", "", ""},
      {"127.0.0.1", "", ""},
      {"127.0.0.1:70000", "", ""},
      {"::1:9000", "", ""},
  };
  for (const auto& c : cases) {
    // The variable is read again on each call, so one process can go through all the rows. A null
    // pointer cannot be given to setenv, hence the separate unsetenv.
    if (c.env) setenv("CRM_DASHBOARD_BIND_ADDR", c.env, 1);
    else unsetenv("CRM_DASHBOARD_BIND_ADDR");
    auto r = dashboard_bind_config();
    if (c.address.empty()) {
      ASSERT_FALSE(r) << c.env;
      EXPECT_EQ(r.error().to_string(), "invalid CRM_DASHBOARD_BIND_ADDR: invalid socket address syntax");
    } else {
      ASSERT_TRUE(r) << (c.env ? c.env : "(unset)") << ": " << r.error();
      EXPECT_EQ(r->address, c.address);
      EXPECT_EQ(r->port, c.port);
    }
  }
  unsetenv("CRM_DASHBOARD_BIND_ADDR");

  unsetenv("CRM_GATEWAY_URL");
  EXPECT_EQ(qd::client::crm_gateway_api_base(), "http://127.0.0.1:10443/api/v1");
  EXPECT_EQ(qd::client::gateway_api_url_from_base(qd::client::crm_gateway_api_base(), "customers"),
            "http://127.0.0.1:10443/api/v1/customers");
  setenv("CRM_GATEWAY_URL", "  ", 1);
  EXPECT_EQ(qd::client::crm_gateway_api_base(), "http://127.0.0.1:10443/api/v1");
  setenv("CRM_GATEWAY_URL", "  http://gw:1/api/v1//  ", 1);
  EXPECT_EQ(qd::client::crm_gateway_api_base(), "http://gw:1/api/v1");
  // The default replaces blank text only. This value is not blank, and stripping its slashes
  // leaves an empty base.
  setenv("CRM_GATEWAY_URL", "///", 1);
  EXPECT_EQ(qd::client::crm_gateway_api_base(), "");
  EXPECT_EQ(qd::client::gateway_api_url_from_base("", "sites"), "/sites");
  unsetenv("CRM_GATEWAY_URL");
  // Slashes at the end of the base and the start of the path are dropped before one is put between
  // them, so "v1/" and "//sites/5" join as "v1/sites/5".
  EXPECT_EQ(qd::client::gateway_api_url_from_base("http://h/api/v1/", "//sites/5"), "http://h/api/v1/sites/5");
  EXPECT_EQ(qd::client::gateway_api_url_from_base("http://h/api/v1", "sites?limit=200&offset=0"),
            "http://h/api/v1/sites?limit=200&offset=0");
  // The joining slash is written even when no path follows it.
  EXPECT_EQ(qd::client::gateway_api_url_from_base("http://h/api/v1", ""), "http://h/api/v1/");
}

TEST(FormDecoding, RefusesMissingRepeatedAndNonIntegerFields) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  // In form encoding a bare + is a space, so "+5" reaches the integer parser as " 5" and is
  // refused, while "%2B5" arrives as "+5" and gives 5. Unknown fields such as extra are ignored,
  // but a field given twice is an error.
  std::vector<Case> site_cases = {
      {"customer_id=5&name=a&address=&type_=&max_export_limit_w=", ""},
      {"customer_id=%2B5&name=a&address=&type_=&max_export_limit_w=&extra=1", ""},
      {"customer_id=&name=a&address=&type_=&max_export_limit_w=",
       "Failed to deserialize form body: customer_id: cannot parse integer from empty string"},
      {"customer_id=+5&name=a&address=&type_=&max_export_limit_w=",
       "Failed to deserialize form body: customer_id: invalid digit found in string"},
      {"customer_id=5&address=&type_=&max_export_limit_w=", "Failed to deserialize form body: missing field `name`"},
      {"customer_id=5&name=a&name=b&address=&type_=&max_export_limit_w=",
       "Failed to deserialize form body: duplicate field `name`"},
  };
  for (const auto& c : site_cases) {
    auto r = decode_form<SiteForm>(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(r->customer_id, 5);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  auto customer = decode_form<CustomerForm>("name=Ann+Lee&email=a%40b.c&company=");
  ASSERT_TRUE(customer);
  EXPECT_EQ(customer->name, "Ann Lee");
  EXPECT_EQ(customer->email, "a@b.c");
  // The body has no notes field, yet it decodes to empty text, unlike the site form's name, whose
  // absence is an error.
  EXPECT_EQ(customer->notes, "");
  EXPECT_FALSE(decode_form<DeviceForm>("site_id=1&name=a&name=b&serial=&type_=x"));
  EXPECT_TRUE(decode_form<DeviceForm>("site_id=1&name=a&serial=&type_=x&colour=red"));
  auto monitor = decode_form<AddMonitorForm>("site_id=-3&name=%20x%20");
  ASSERT_TRUE(monitor);
  // The sign is accepted, so decoding does not limit ids to positive numbers.
  EXPECT_EQ(monitor->site_id, -3);
  EXPECT_EQ(decode_form<AddMonitorForm>("name=x").error().to_string(),
            "Failed to deserialize form body: missing field `site_id`");
}

TEST(RequestBuilders, TrimAndTurnEmptyOptionalTextsIntoNull) {
  // Unicode white space counts too (no-break space, ideographic space, next line).
  EXPECT_EQ(optional_text("\u00a0 x y\u3000\u0085"), "x y");
  EXPECT_EQ(optional_text("\u2003\t"), std::nullopt);
  // A byte that is not valid UTF-8 is kept as text; only the space after it is trimmed.
  EXPECT_EQ(optional_text("\xff "), "\xff");
  // Empty optional texts are written as null and their keys stay in the object, so the text always
  // has the same five keys.
  EXPECT_EQ(json::to_string(build_add_customer_request({" Ann ", "", "", ""})),
            R"({"name":"Ann","email":null,"phone":null,"company":null,"notes":null})");
  EXPECT_EQ(json::to_string(build_add_customer_request({"A", " a@b ", "Co", "  x  "})),
            R"({"name":"A","email":"a@b","phone":null,"company":"Co","notes":"x"})");
  // The leading 42 does not appear in the body. Status is not an optional text, so when empty it
  // is sent as "" and not as null.
  CustomerEditForm edit{42, "A", "", " 123 ", "", "", ""};
  EXPECT_EQ(json::to_string(build_update_customer_request(edit)),
            R"({"name":"A","email":null,"phone":"123","company":null,"notes":null,"status":""})");

  struct Limit {
    std::string text;
    std::string json;
  };
  // Empty text means a limit of 0, but text that gives no finite number becomes null. "1e40" is a
  // valid number too large for a single-precision float, so it ends as null too, and hexadecimal
  // is not read.
  for (const auto& l : std::vector<Limit>{{"", "0.0"},
                                          {"  1500  ", "1500.0"},
                                          {"abc", "null"},
                                          {"1e3", "1000.0"},
                                          {"-5", "-5.0"},
                                          {"inf", "null"},
                                          {"NaN", "null"},
                                          {"1e40", "null"},
                                          {"0x10", "null"},
                                          {"2.5", "2.5"}}) {
    SiteForm f{3, " Home ", "", " pv ", l.text};
    EXPECT_EQ(json::to_string(build_add_site_request(f)),
              R"({"customer_id":3,"name":"Home","address":null,"latitude":null,"longitude":null,"install_kind":"pv",)"
              R"("lifecycle_status":null,"timezone":null,"notes":null,"max_export_limit_w":)" +
                  l.json + "}")
        << l.text;
  }
  // The first number, 12, stays out of the body; the 3 after it is the customer_id.
  SiteEditForm se{12, 3, "S", " Main 1 ", "", " active ", "", ""};
  EXPECT_EQ(json::to_string(build_update_site_request(se)),
            R"({"customer_id":3,"name":"S","address":"Main 1","latitude":null,"longitude":null,"install_kind":null,)"
            R"("lifecycle_status":"active","timezone":null,"notes":null,"max_export_limit_w":0.0})");

  // A blank type is sent as "" because it is required, while a blank serial becomes null.
  EXPECT_EQ(
      json::to_string(build_add_device_request({4, " Inv ", "   ", ""})),
      R"({"name":"Inv","site_id":4,"type":"","serial":null,"model":null,"vendor":null,"firmware":null,"role":null})");
  DeviceEditForm de{9, 4, "Inv", "inverter", "  ", "M", "", "", " main "};
  EXPECT_EQ(
      json::to_string(build_update_device_request(de)),
      R"({"name":"Inv","type":"inverter","serial":null,"model":"M","vendor":null,"firmware":null,"role":"main"})");
  // The builder itself adds active as true and the tenant as null; neither is among the three
  // texts given.
  EXPECT_EQ(json::to_string(build_add_user_request({" u@x ", "", " viewer "})),
            R"({"email":"u@x","display_name":null,"role":"viewer","active":true,"tenant_customer_id":null})");
  EXPECT_EQ(json::to_string(build_add_monitor_request({5, "   "})), R"({"site_id":5,"name":null})");
  EXPECT_EQ(json::to_string(build_add_monitor_request({5, " Roof "})), R"({"site_id":5,"name":"Roof"})");
}

TEST(ErrorBanner, ShowsOnlyTheFixedSentences) {
  struct Case {
    std::optional<std::string> code;
    std::string html;
  };
  auto div = [](std::string_view sentence) {
    return "<div class=\"form-error\" style=\"background: #3d1418; border: 1px solid #f85149; color: #ffb4ab; "
           "padding: 0.6rem 0.85rem; border-radius: 6px; margin-bottom: 1rem;\">" +
           std::string(sentence) + "</div>";
  };
  const std::string fallback = "The request could not be completed. Please try again.";
  // No code writes nothing at all, but an empty code counts as unknown and gets the fallback
  // sentence. Codes match exactly, so a capital or a trailing space is enough to miss. The code's
  // own text is not echoed, as the script row shows.
  std::vector<Case> cases = {
      {std::nullopt, ""},
      {"conflict", div("Could not complete: the record still has active dependents.")},
      {"forbidden", div("You do not have permission to perform this action.")},
      {"not_found", div("That record no longer exists.")},
      {"invalid_request", div("Could not save: some fields are missing or invalid.")},
      {"last_active_admin", div("Cannot remove or downgrade the last active admin.")},
      {"constraint_violation",
       div("Could not save: a record with these details already exists or violates a constraint.")},
      {"NOT_FOUND", div(fallback)},
      {"not_found ", div(fallback)},
      {"", div(fallback)},
      {"transport_error", div(fallback)},
      {"<script>alert(1)</script>", div(fallback)},
  };
  for (const auto& c : cases) {
    std::string out;
    // The writer puts its output into out, so each case starts with a fresh string and a fresh
    // writer.
    qd::html::Writer w(out);
    qd::client::error_banner(w, c.code);
    EXPECT_EQ(out, c.html) << c.code.value_or("(none)");
  }
}
