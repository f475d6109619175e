// The records that the dashboard's HTML forms post, and their strict decoding from an
// "application/x-www-form-urlencoded" body.
//
// Decoding: a listed key twice rejects the form ("duplicate field `k`"); an integer field must
// be an optional sign and decimal digits in the signed 64-bit range, taken as received; the
// first absent required field in declared order rejects it ("missing field `k`"); unlisted
// keys are skipped. Plain value types; decoding is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"

namespace quenvor_crm_dashboard::model {

struct CustomerForm {
  std::string name, email, company;
  std::string notes;  // empty when absent
};

struct CustomerEditForm {
  std::int64_t id = 0;
  std::string name, email, phone, company;
  std::string notes;  // empty when absent
  std::string status;
};

struct SiteForm {
  std::int64_t customer_id = 0;
  std::string name, address, type_, max_export_limit_w;
};

struct SiteEditForm {
  std::int64_t id = 0;
  std::int64_t customer_id = 0;
  std::string name, address, type_, lifecycle_status, timezone, max_export_limit_w;
};

struct DeviceForm {
  std::int64_t site_id = 0;
  std::string name, serial, type_;
};

struct DeviceEditForm {
  std::int64_t id = 0;
  std::int64_t site_id = 0;
  std::string name, type_, serial, model, vendor, firmware, role;
};

struct NewUserForm {
  std::string email, display_name, role;
};

struct UpdateRoleForm {
  std::string email, role;
};

// The deactivation form of a user card.
struct DeactivateUserForm {
  std::string email;
};

// A deploy button of the managed-profile card.
struct ProfileDeploymentForm {
  std::int64_t site_id = 0;
  std::string target_revision_id;
};

// The monitor enrolment form (the argument record of `add_monitor`).
struct AddMonitorForm {
  std::int64_t site_id = 0;
  std::string name;
};

// Decodes `body` into the form record T (one of the records above). Returns the record, or
// the reason it was refused: "Failed to deserialize form body: missing field `name`".
template <class T>
[[nodiscard]] quenvor_base::Result<T> decode_form(std::string_view body);

}  // namespace quenvor_crm_dashboard::model
