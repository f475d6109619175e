// Turns a decoded form into the body the gateway expects. Pure, never fail: every text is
// trimmed, an empty optional text becomes none, and all further checking is the gateway's.
#pragma once

#include <optional>
#include <string_view>

#include "quenvor_crm_dashboard/forms.hpp"
#include "quenvor_crm_shared/requests.hpp"

namespace quenvor_crm_dashboard::gateway {

namespace requests = quenvor_crm_shared::requests;

requests::CreateCustomerRequest build_add_customer_request(const model::CustomerForm& form);
requests::UpdateCustomerRequest build_update_customer_request(const model::CustomerEditForm& form);
requests::CreateSiteRequest build_add_site_request(const model::SiteForm& form);
// The edit form has no coordinates or notes: they are none here and must be filled from the
// stored site before the body is sent (a site update replaces every field).
requests::CreateSiteRequest build_update_site_request(const model::SiteEditForm& form);
requests::CreateDeviceRequest build_add_device_request(const model::DeviceForm& form);
requests::UpdateDeviceRequest build_update_device_request(const model::DeviceEditForm& form);
requests::CreateUserRequest build_add_user_request(const model::NewUserForm& form);
requests::CreateMonitorRequest build_add_monitor_request(const model::AddMonitorForm& form);

// The trimmed text, or none when nothing remains.
std::optional<std::string> optional_text(std::string_view s);
// A site form's export limit: blank gives 0, a 32-bit float text its value, anything else (or
// a value that is not finite) none.
std::optional<float> export_limit_from_form(std::string_view s);

}  // namespace quenvor_crm_dashboard::gateway
