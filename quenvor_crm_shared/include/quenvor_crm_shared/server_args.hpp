// The argument records of the dashboard's data-loading server functions: over HTTP they travel
// as one JSON record in the body of a GET (an empty body reads as "{}").
//
// Read with `json::from_str<T>` by the rules of every record (object or positional form,
// unknown keys skipped, a repeated key refused, the first missing required key named). Every
// record's type errors name "struct ___Body_Serialize___". Plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/json.hpp"

namespace quenvor_crm_shared::server_args {

namespace json = quenvor_base::json;

// get_customer, get_site, get_site_detail, get_device, get_monitor.
struct IdArgs {
  std::int64_t id = 0;
};

// get_customer_sites.
struct CustomerIdArgs {
  std::int64_t customer_id = 0;
};

// get_site_devices, get_site_monitors, get_managed_profile_site.
struct SiteIdArgs {
  std::int64_t site_id = 0;
};

// get_profile_revision_detail.
struct ProfileRevisionDetailArgs {
  std::int64_t site_id = 0;
  std::string revision_id;
};

// get_profile_revision_diff.
struct ProfileRevisionDiffArgs {
  std::int64_t site_id = 0;
  std::string from;
  std::string to;
};

// get_audit_logs: each filter may be left out (none); the positional form holds all three.
struct AuditLogArgs {
  std::optional<std::string> resource_type;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

const json::RecordSpec<IdArgs>& json_spec(json::Tag<IdArgs>);
const json::RecordSpec<CustomerIdArgs>& json_spec(json::Tag<CustomerIdArgs>);
const json::RecordSpec<SiteIdArgs>& json_spec(json::Tag<SiteIdArgs>);
const json::RecordSpec<ProfileRevisionDetailArgs>& json_spec(json::Tag<ProfileRevisionDetailArgs>);
const json::RecordSpec<ProfileRevisionDiffArgs>& json_spec(json::Tag<ProfileRevisionDiffArgs>);
const json::RecordSpec<AuditLogArgs>& json_spec(json::Tag<AuditLogArgs>);

}  // namespace quenvor_crm_shared::server_args
