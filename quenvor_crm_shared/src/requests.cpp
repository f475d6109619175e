/*
 * Builds the JSON field tables for the bodies that create or update customers, sites, devices and
 * users, and that create monitors and service API keys. Each overload returns its own lazily built
 * static table, so the create and update versions of a record are separate lists with nothing
 * shared between them. A field without a second argument has no fallback; the others fall back to
 * nullopt, or to true for a user's active flag. The tables describe shape only and hold no range
 * checks or rules that span several fields.
 */
#include "quenvor_crm_shared/requests.hpp"

namespace quenvor_crm_shared::requests {

// Only name lacks a fallback. The contact fields and notes become nullopt when left out, which
// stays distinct from an empty string that was sent on purpose.
const json::RecordSpec<CreateCustomerRequest>& json_spec(json::Tag<CreateCustomerRequest>) {
  using R = CreateCustomerRequest;
  // Each member is named through a pointer to member, so renaming it in the struct stops the build
  // here until this line follows. The quoted key is plain text: changing it compiles without
  // complaint but alters the JSON that clients must send.
  static const auto spec =
      json::record<R>("CreateCustomerRequest", {
                                                   json::field<&R::name>("name"),
                                                   json::field<&R::email>("email", std::nullopt),
                                                   json::field<&R::phone>("phone", std::nullopt),
                                                   json::field<&R::company>("company", std::nullopt),
                                                   json::field<&R::notes>("notes", std::nullopt),
                                               });
  return spec;
}

// Adds status to the fields of CreateCustomerRequest. Name has no fallback even for an update, so
// this is not a table in which every field may be left out. An omitted email becomes nullopt, and
// the table itself does not say whether that means keep or clear.
const json::RecordSpec<UpdateCustomerRequest>& json_spec(json::Tag<UpdateCustomerRequest>) {
  using R = UpdateCustomerRequest;
  static const auto spec =
      json::record<R>("UpdateCustomerRequest", {
                                                   json::field<&R::name>("name"),
                                                   json::field<&R::email>("email", std::nullopt),
                                                   json::field<&R::phone>("phone", std::nullopt),
                                                   json::field<&R::company>("company", std::nullopt),
                                                   json::field<&R::notes>("notes", std::nullopt),
                                                   json::field<&R::status>("status", std::nullopt),
                                               });
  return spec;
}

// A site is described by its customer_id and name, which have no fallback, plus optional details.
// Latitude and longitude are independent fields, so a record can hold one without the other. An
// absent max_export_limit_w is nullopt, which is not the same as a limit of 0.
const json::RecordSpec<CreateSiteRequest>& json_spec(json::Tag<CreateSiteRequest>) {
  using R = CreateSiteRequest;
  // The install_kind member can be supplied under three keys: "install_kind", "type" and "type_".
  // The alias calls chain on the same field, so all of them fill one member and share its nullopt
  // fallback.
  static const auto spec = json::record<R>(
      "CreateSiteRequest", {
                               json::field<&R::customer_id>("customer_id"),
                               json::field<&R::name>("name"),
                               json::field<&R::address>("address", std::nullopt),
                               json::field<&R::latitude>("latitude", std::nullopt),
                               json::field<&R::longitude>("longitude", std::nullopt),
                               json::field<&R::install_kind>("install_kind", std::nullopt).alias("type").alias("type_"),
                               json::field<&R::lifecycle_status>("lifecycle_status", std::nullopt),
                               json::field<&R::timezone>("timezone", std::nullopt),
                               json::field<&R::notes>("notes", std::nullopt),
                               json::field<&R::max_export_limit_w>("max_export_limit_w", std::nullopt),
                           });
  return spec;
}

// Lists the same keys, aliases and fallbacks as CreateSiteRequest, but as a separate table. A
// field added for creation does not appear here by itself, so edit both when they are meant to
// stay alike. An update still has customer_id and name without a fallback.
const json::RecordSpec<UpdateSiteRequest>& json_spec(json::Tag<UpdateSiteRequest>) {
  using R = UpdateSiteRequest;
  static const auto spec = json::record<R>(
      "UpdateSiteRequest", {
                               json::field<&R::customer_id>("customer_id"),
                               json::field<&R::name>("name"),
                               json::field<&R::address>("address", std::nullopt),
                               json::field<&R::latitude>("latitude", std::nullopt),
                               json::field<&R::longitude>("longitude", std::nullopt),
                               json::field<&R::install_kind>("install_kind", std::nullopt).alias("type").alias("type_"),
                               json::field<&R::lifecycle_status>("lifecycle_status", std::nullopt),
                               json::field<&R::timezone>("timezone", std::nullopt),
                               json::field<&R::notes>("notes", std::nullopt),
                               json::field<&R::max_export_limit_w>("max_export_limit_w", std::nullopt),
                           });
  return spec;
}

// Here "type" is the main key and "type_" the alias, while the site records use both as aliases of
// install_kind. Type has no fallback for a device. The site_id falls back to nullopt, so a device
// can be described without a site.
const json::RecordSpec<CreateDeviceRequest>& json_spec(json::Tag<CreateDeviceRequest>) {
  using R = CreateDeviceRequest;
  static const auto spec =
      json::record<R>("CreateDeviceRequest", {
                                                 json::field<&R::name>("name"),
                                                 json::field<&R::site_id>("site_id", std::nullopt),
                                                 json::field<&R::type>("type").alias("type_"),
                                                 json::field<&R::serial>("serial", std::nullopt),
                                                 json::field<&R::model>("model", std::nullopt),
                                                 json::field<&R::vendor>("vendor", std::nullopt),
                                                 json::field<&R::firmware>("firmware", std::nullopt),
                                                 json::field<&R::role>("role", std::nullopt),
                                             });
  return spec;
}

// Matches CreateDeviceRequest except that it has no site_id, so this body offers no field for
// moving a device to another site. Name and type keep their lack of a fallback.
const json::RecordSpec<UpdateDeviceRequest>& json_spec(json::Tag<UpdateDeviceRequest>) {
  using R = UpdateDeviceRequest;
  static const auto spec =
      json::record<R>("UpdateDeviceRequest", {
                                                 json::field<&R::name>("name"),
                                                 json::field<&R::type>("type").alias("type_"),
                                                 json::field<&R::serial>("serial", std::nullopt),
                                                 json::field<&R::model>("model", std::nullopt),
                                                 json::field<&R::vendor>("vendor", std::nullopt),
                                                 json::field<&R::firmware>("firmware", std::nullopt),
                                                 json::field<&R::role>("role", std::nullopt),
                                             });
  return spec;
}

// Only the name can be left out; the monitor's site has no fallback.
const json::RecordSpec<CreateMonitorRequest>& json_spec(json::Tag<CreateMonitorRequest>) {
  using R = CreateMonitorRequest;
  static const auto spec = json::record<R>("CreateMonitorRequest", {
                                                                       json::field<&R::site_id>("site_id"),
                                                                       json::field<&R::name>("name", std::nullopt),
                                                                   });
  return spec;
}

// Email and role have no fallback. The display name and tenant_customer_id become nullopt when
// absent.
const json::RecordSpec<CreateUserRequest>& json_spec(json::Tag<CreateUserRequest>) {
  using R = CreateUserRequest;
  // The active flag falls back to a real value rather than nullopt. A body without "active"
  // therefore yields true, and creating an inactive user takes an explicit false.
  static const auto spec =
      json::record<R>("CreateUserRequest", {
                                               json::field<&R::email>("email"),
                                               json::field<&R::display_name>("display_name", std::nullopt),
                                               json::field<&R::role>("role"),
                                               json::field<&R::active>("active", true),
                                               json::field<&R::tenant_customer_id>("tenant_customer_id", std::nullopt),
                                           });
  return spec;
}

// Has no email field, so the address given at creation cannot be changed through this body.
const json::RecordSpec<UpdateUserRequest>& json_spec(json::Tag<UpdateUserRequest>) {
  using R = UpdateUserRequest;
  // The fallback for active is true here as well, so leaving the key out does not mean unchanged.
  // A body holding just a role yields active = true; a caller who wants the user inactive after
  // the update has to send false.
  static const auto spec =
      json::record<R>("UpdateUserRequest", {
                                               json::field<&R::display_name>("display_name", std::nullopt),
                                               json::field<&R::role>("role"),
                                               json::field<&R::active>("active", true),
                                               json::field<&R::tenant_customer_id>("tenant_customer_id", std::nullopt),
                                           });
  return spec;
}

// Both fields fall back to nullopt, so an empty object describes a key with neither a name nor an
// expiry. Code that uses the record must handle an absent expires_at.
const json::RecordSpec<ServiceApiKeyCreateRequest>& json_spec(json::Tag<ServiceApiKeyCreateRequest>) {
  static const auto spec = json::record<ServiceApiKeyCreateRequest>(
      "ServiceApiKeyCreateRequest",
      {
          json::field<&ServiceApiKeyCreateRequest::name>("name", std::nullopt),
          json::field<&ServiceApiKeyCreateRequest::expires_at>("expires_at", std::nullopt),
      });
  return spec;
}

}  // namespace quenvor_crm_shared::requests
