#include "quenvor_crm_shared/requests.hpp"

namespace quenvor_crm_shared::requests {

const json::RecordSpec<CreateCustomerRequest>& json_spec(json::Tag<CreateCustomerRequest>) {
  using R = CreateCustomerRequest;
  static const auto spec = json::record<R>("CreateCustomerRequest", {
      json::field<&R::name>("name"),
      json::field<&R::email>("email"),
      json::field<&R::phone>("phone"),
      json::field<&R::company>("company"),
      json::field<&R::notes>("notes"),
  });
  return spec;
}

const json::RecordSpec<UpdateCustomerRequest>& json_spec(json::Tag<UpdateCustomerRequest>) {
  using R = UpdateCustomerRequest;
  static const auto spec = json::record<R>("UpdateCustomerRequest", {
      json::field<&R::name>("name"),
      json::field<&R::email>("email"),
      json::field<&R::phone>("phone"),
      json::field<&R::company>("company"),
      json::field<&R::notes>("notes"),
      json::field<&R::status>("status"),
  });
  return spec;
}

const json::RecordSpec<CreateSiteRequest>& json_spec(json::Tag<CreateSiteRequest>) {
  using R = CreateSiteRequest;
  static const auto spec = json::record<R>("CreateSiteRequest", {
      json::field<&R::customer_id>("customer_id"),
      json::field<&R::name>("name"),
      json::field<&R::address>("address"),
      json::field<&R::latitude>("latitude"),
      json::field<&R::longitude>("longitude"),
      json::field<&R::install_kind>("install_kind").alias("type").alias("type_"),
      json::field<&R::lifecycle_status>("lifecycle_status"),
      json::field<&R::timezone>("timezone"),
      json::field<&R::notes>("notes"),
      json::field<&R::max_export_limit_w>("max_export_limit_w"),
  });
  return spec;
}

const json::RecordSpec<UpdateSiteRequest>& json_spec(json::Tag<UpdateSiteRequest>) {
  using R = UpdateSiteRequest;
  static const auto spec = json::record<R>("UpdateSiteRequest", {
      json::field<&R::customer_id>("customer_id"),
      json::field<&R::name>("name"),
      json::field<&R::address>("address"),
      json::field<&R::latitude>("latitude"),
      json::field<&R::longitude>("longitude"),
      json::field<&R::install_kind>("install_kind").alias("type").alias("type_"),
      json::field<&R::lifecycle_status>("lifecycle_status"),
      json::field<&R::timezone>("timezone"),
      json::field<&R::notes>("notes"),
      json::field<&R::max_export_limit_w>("max_export_limit_w"),
  });
  return spec;
}

const json::RecordSpec<CreateDeviceRequest>& json_spec(json::Tag<CreateDeviceRequest>) {
  using R = CreateDeviceRequest;
  static const auto spec = json::record<R>("CreateDeviceRequest", {
      json::field<&R::name>("name"),
      json::field<&R::site_id>("site_id"),
      json::field<&R::type>("type").alias("type_"),
      json::field<&R::serial>("serial"),
      json::field<&R::model>("model"),
      json::field<&R::vendor>("vendor"),
      json::field<&R::firmware>("firmware"),
      json::field<&R::role>("role"),
  });
  return spec;
}

const json::RecordSpec<UpdateDeviceRequest>& json_spec(json::Tag<UpdateDeviceRequest>) {
  using R = UpdateDeviceRequest;
  static const auto spec = json::record<R>("UpdateDeviceRequest", {
      json::field<&R::name>("name"),
      json::field<&R::type>("type").alias("type_"),
      json::field<&R::serial>("serial"),
      json::field<&R::model>("model"),
      json::field<&R::vendor>("vendor"),
      json::field<&R::firmware>("firmware"),
      json::field<&R::role>("role"),
  });
  return spec;
}

const json::RecordSpec<CreateMonitorRequest>& json_spec(json::Tag<CreateMonitorRequest>) {
  using R = CreateMonitorRequest;
  static const auto spec = json::record<R>("CreateMonitorRequest", {
      json::field<&R::site_id>("site_id"),
      json::field<&R::name>("name"),
  });
  return spec;
}

const json::RecordSpec<CreateUserRequest>& json_spec(json::Tag<CreateUserRequest>) {
  using R = CreateUserRequest;
  static const auto spec = json::record<R>("CreateUserRequest", {
      json::field<&R::email>("email"),
      json::field<&R::display_name>("display_name"),
      json::field<&R::role>("role"),
      json::field<&R::active>("active"),
      json::field<&R::tenant_customer_id>("tenant_customer_id"),
  });
  return spec;
}

const json::RecordSpec<UpdateUserRequest>& json_spec(json::Tag<UpdateUserRequest>) {
  using R = UpdateUserRequest;
  static const auto spec = json::record<R>("UpdateUserRequest", {
      json::field<&R::display_name>("display_name"),
      json::field<&R::role>("role"),
      json::field<&R::active>("active"),
      json::field<&R::tenant_customer_id>("tenant_customer_id"),
  });
  return spec;
}

const json::RecordSpec<ServiceApiKeyCreateRequest>& json_spec(json::Tag<ServiceApiKeyCreateRequest>) {
  static const auto spec = json::record<ServiceApiKeyCreateRequest>("ServiceApiKeyCreateRequest", {
      json::field<&ServiceApiKeyCreateRequest::name>("name"),
      json::field<&ServiceApiKeyCreateRequest::expires_at>("expires_at"),
  });
  return spec;
}

}  // namespace quenvor_crm_shared::requests
