/*
 * Builds the JSON record specs for the argument structs, tying each struct member to its JSON key.
 * A caller picks an overload by passing json::Tag of the struct type; the tag carries the type
 * alone and its value is never read. The spec is a function-local static, so it is built on the
 * first call, with thread-safe initialisation, and later calls return a reference to the same
 * object.
 */
#include "quenvor_crm_shared/server_args.hpp"

namespace quenvor_crm_shared::server_args {

namespace {
// Shared as the record name by all six specs below, so that name cannot tell one struct from
// another.
constexpr std::string_view kName = "___Body_Serialize___";
}

const json::RecordSpec<IdArgs>& json_spec(json::Tag<IdArgs>) {
  static const auto spec = json::record<IdArgs>(kName, {json::field<&IdArgs::id>("id")});
  return spec;
}

const json::RecordSpec<CustomerIdArgs>& json_spec(json::Tag<CustomerIdArgs>) {
  static const auto spec =
      json::record<CustomerIdArgs>(kName, {json::field<&CustomerIdArgs::customer_id>("customer_id")});
  return spec;
}

const json::RecordSpec<SiteIdArgs>& json_spec(json::Tag<SiteIdArgs>) {
  static const auto spec = json::record<SiteIdArgs>(kName, {json::field<&SiteIdArgs::site_id>("site_id")});
  return spec;
}

const json::RecordSpec<ProfileRevisionDetailArgs>& json_spec(json::Tag<ProfileRevisionDetailArgs>) {
  using T = ProfileRevisionDetailArgs;
  static const auto spec =
      json::record<T>(kName, {json::field<&T::site_id>("site_id"), json::field<&T::revision_id>("revision_id")});
  return spec;
}

const json::RecordSpec<ProfileRevisionDiffArgs>& json_spec(json::Tag<ProfileRevisionDiffArgs>) {
  using T = ProfileRevisionDiffArgs;
  static const auto spec = json::record<T>(
      kName, {json::field<&T::site_id>("site_id"), json::field<&T::from>("from"), json::field<&T::to>("to")});
  return spec;
}

const json::RecordSpec<AuditLogArgs>& json_spec(json::Tag<AuditLogArgs>) {
  using T = AuditLogArgs;
  static const auto spec = json::record<T>(kName, {json::field<&T::resource_type>("resource_type"),
                                                   json::field<&T::from>("from"), json::field<&T::to>("to")});
  return spec;
}

}  // namespace quenvor_crm_shared::server_args
