/*
 * Builds the gateway's request records from decoded form records. Form text is trimmed on the way:
 * required fields stay plain strings even when blank, while optional ones become none when nothing
 * is left. The add and update requests for a site share one helper, so both treat their common
 * fields alike. Nothing here reports an error; a malformed export limit simply becomes none.
 */
#include "quenvor_crm_dashboard/builders.hpp"

#include <charconv>
#include <cmath>

#include "quenvor_base/text.hpp"
#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::gateway {
namespace {

// For required fields: a value of only white space becomes an empty string and is still sent, not
// turned into none.
std::string kept(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

std::optional<std::string> optional_text(std::string_view s) {
  auto t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Blank input gives 0, whereas text that is not a finite decimal number gives none. For example "
// -2.5 " is trimmed, loses its sign, parses as 2.5 and returns -2.5; "1e3" gives 1000, and "5kW"
// gives none.
std::optional<float> export_limit_from_form(std::string_view s) {
  auto t = text::trim(s);
  if (t.empty()) return 0.0f;
  std::string_view digits = t;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The plain words for infinity and not-a-number, in any letter case.
  const std::string lower = quenvor_base::text::ascii_lower(digits);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return std::nullopt;
  // A second sign has to be refused here: std::from_chars accepts a leading '-', so "+-5" would
  // otherwise parse.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' || lower.find_first_of("xpn(") != std::string::npos) {
    return std::nullopt;
  }
  float v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  // The parse must use up all the text; stopping early, as at the "k" of "5kW", means trailing
  // characters that are not part of the number.
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) return std::nullopt;  // overflow to infinity, or underflow handled below
  if (negative) v = -v;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

requests::CreateCustomerRequest build_add_customer_request(const model::CustomerForm& f) {
  return {kept(f.name), optional_text(f.email), std::nullopt, optional_text(f.company), optional_text(f.notes)};
}

// The form's id is not part of the request body, so the caller has to take it from the form
// itself.
requests::UpdateCustomerRequest build_update_customer_request(const model::CustomerEditForm& f) {
  return {kept(f.name),           optional_text(f.email), optional_text(f.phone), optional_text(f.company),
          optional_text(f.notes), kept(f.status)};
}

namespace {
// The fields both site forms carry.
requests::CreateSiteRequest site_request(std::int64_t customer_id, std::string_view name, std::string_view address,
                                         std::string_view type, std::string_view max_export_limit_w) {
  // Members not set here keep the request's defaults; build_update_site_request fills in two more
  // afterwards.
  requests::CreateSiteRequest r;
  r.customer_id = customer_id;
  r.name = kept(name);
  r.address = optional_text(address);
  r.install_kind = optional_text(type);
  r.max_export_limit_w = export_limit_from_form(max_export_limit_w);
  return r;
}
}  // namespace

requests::CreateSiteRequest build_add_site_request(const model::SiteForm& f) {
  return site_request(f.customer_id, f.name, f.address, f.type_, f.max_export_limit_w);
}

requests::CreateSiteRequest build_update_site_request(const model::SiteEditForm& f) {
  auto r = site_request(f.customer_id, f.name, f.address, f.type_, f.max_export_limit_w);
  r.lifecycle_status = optional_text(f.lifecycle_status);
  r.timezone = optional_text(f.timezone);
  return r;
}

requests::CreateDeviceRequest build_add_device_request(const model::DeviceForm& f) {
  requests::CreateDeviceRequest r;
  r.name = kept(f.name);
  r.site_id = f.site_id;
  r.type = kept(f.type_);
  r.serial = optional_text(f.serial);
  return r;
}

// Neither id nor site_id of the form is carried into the request. The values are positional, so
// their order must follow the record's declaration.
requests::UpdateDeviceRequest build_update_device_request(const model::DeviceEditForm& f) {
  return {kept(f.name),           kept(f.type_),           optional_text(f.serial),
          optional_text(f.model), optional_text(f.vendor), optional_text(f.firmware),
          optional_text(f.role)};
}

// The last two values do not come from the form: they are the same for every request built here.
requests::CreateUserRequest build_add_user_request(const model::NewUserForm& f) {
  return {kept(f.email), optional_text(f.display_name), kept(f.role), true, std::nullopt};
}

requests::CreateMonitorRequest build_add_monitor_request(const model::AddMonitorForm& f) {
  return {f.site_id, optional_text(f.name)};
}

}  // namespace quenvor_crm_dashboard::gateway
