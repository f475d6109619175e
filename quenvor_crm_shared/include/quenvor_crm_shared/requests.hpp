// Bodies with which the dashboard asks the gateway to create or change fleet records.
//
// Declared once with the JSON layer (`json_spec`): written with `json::to_string` (every key in
// declared order, none as null, no other key); read with `json::from_str<T>` by exact keys
// (unknown keys skipped, absent optional keys none).
//
// Plain value types; distinct objects may be used from distinct threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/json.hpp"

namespace quenvor_crm_shared::requests {

namespace json = quenvor_base::json;

struct CreateCustomerRequest {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> company;
  std::optional<std::string> notes;
};

struct UpdateCustomerRequest {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> company;
  std::optional<std::string> notes;
  std::optional<std::string> status;
};

// Creates a site. `install_kind` is also read from "type" and "type_".
struct CreateSiteRequest {
  std::int64_t customer_id = 0;
  std::string name;
  std::optional<std::string> address;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> install_kind;
  std::optional<std::string> lifecycle_status;
  std::optional<std::string> timezone;
  std::optional<std::string> notes;
  std::optional<float> max_export_limit_w;
};

// The full change of a site: the fields of a CreateSiteRequest, read under its own name.
struct UpdateSiteRequest {
  std::int64_t customer_id = 0;
  std::string name;
  std::optional<std::string> address;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> install_kind;
  std::optional<std::string> lifecycle_status;
  std::optional<std::string> timezone;
  std::optional<std::string> notes;
  std::optional<float> max_export_limit_w;
};

// `type` is also read from "type_" (here and in UpdateDeviceRequest).
struct CreateDeviceRequest {
  std::string name;
  std::optional<std::int64_t> site_id;
  std::string type;
  std::optional<std::string> serial;
  std::optional<std::string> model;
  std::optional<std::string> vendor;
  std::optional<std::string> firmware;
  std::optional<std::string> role;
};

struct UpdateDeviceRequest {
  std::string name;
  std::string type;
  std::optional<std::string> serial;
  std::optional<std::string> model;
  std::optional<std::string> vendor;
  std::optional<std::string> firmware;
  std::optional<std::string> role;
};

// The answer is a MonitorEnrollmentResponse.
struct CreateMonitorRequest {
  std::int64_t site_id = 0;
  std::optional<std::string> name;
};

struct CreateUserRequest {
  std::string email;
  std::optional<std::string> display_name;
  std::string role;
  bool active = true;
  std::optional<std::int64_t> tenant_customer_id;
};

// The user's e-mail address travels in the request path, not in the body.
struct UpdateUserRequest {
  std::optional<std::string> display_name;
  std::string role;
  bool active = true;
  std::optional<std::int64_t> tenant_customer_id;
};

// Creates or rotates a service API key; both fields optional, `expires_at` carried as text.
struct ServiceApiKeyCreateRequest {
  std::optional<std::string> name;
  std::optional<std::string> expires_at;
};

const json::RecordSpec<ServiceApiKeyCreateRequest>& json_spec(json::Tag<ServiceApiKeyCreateRequest>);
const json::RecordSpec<CreateCustomerRequest>& json_spec(json::Tag<CreateCustomerRequest>);
const json::RecordSpec<UpdateCustomerRequest>& json_spec(json::Tag<UpdateCustomerRequest>);
const json::RecordSpec<CreateSiteRequest>& json_spec(json::Tag<CreateSiteRequest>);
const json::RecordSpec<UpdateSiteRequest>& json_spec(json::Tag<UpdateSiteRequest>);
const json::RecordSpec<CreateDeviceRequest>& json_spec(json::Tag<CreateDeviceRequest>);
const json::RecordSpec<UpdateDeviceRequest>& json_spec(json::Tag<UpdateDeviceRequest>);
const json::RecordSpec<CreateMonitorRequest>& json_spec(json::Tag<CreateMonitorRequest>);
const json::RecordSpec<CreateUserRequest>& json_spec(json::Tag<CreateUserRequest>);
const json::RecordSpec<UpdateUserRequest>& json_spec(json::Tag<UpdateUserRequest>);

}  // namespace quenvor_crm_shared::requests
