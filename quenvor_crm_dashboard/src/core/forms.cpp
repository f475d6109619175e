// Each form declares its fields once; one decoder walks the declarations.
#include "quenvor_crm_dashboard/forms.hpp"

#include <functional>
#include <vector>

#include "quenvor_crm_dashboard/text.hpp"

namespace quenvor_crm_dashboard::model {
namespace {

// One row of a form's table: a key and the member that receives its value. The helpers below set
// exactly one of the two member pointers, and decode_form relies on that: without an int_member it
// writes through text_member unchecked.
template <class T>
struct FormField {
  std::string_view name;
  std::int64_t T::*int_member = nullptr;
  std::string T::*text_member = nullptr;
  // When true, a missing key is accepted and the member stays an empty string; a key sent twice is
  // still refused.
  bool defaults_empty = false;
};

template <class T>
FormField<T> int_field(std::string_view n, std::int64_t T::*m) {
  return {n, m, nullptr, false};
}
template <class T>
FormField<T> text_field(std::string_view n, std::string T::*m) {
  return {n, nullptr, m, false};
}
// Like text_field, but the key may be left out of the body.
template <class T>
FormField<T> defaulted(std::string_view n, std::string T::*m) {
  return {n, nullptr, m, true};
}

// Declared without a general body, so decoding a form that has no specialization below fails at
// link time. Each specialization finds its T from its return type.
template <class T>
std::vector<FormField<T>> fields_of();

// Only notes may be absent. The email and company keys must be present, though their values may be
// empty.
template <>
std::vector<FormField<CustomerForm>> fields_of() {
  using F = CustomerForm;
  return {text_field<F>("name", &F::name), text_field<F>("email", &F::email), text_field<F>("company", &F::company),
          defaulted<F>("notes", &F::notes)};
}
template <>
std::vector<FormField<CustomerEditForm>> fields_of() {
  using F = CustomerEditForm;
  return {int_field<F>("id", &F::id),         text_field<F>("name", &F::name),       text_field<F>("email", &F::email),
          text_field<F>("phone", &F::phone),  text_field<F>("company", &F::company), defaulted<F>("notes", &F::notes),
          text_field<F>("status", &F::status)};
}
// The export limit is taken as text, so a bad number passes decoding and is judged later by
// export_limit_from_form.
template <>
std::vector<FormField<SiteForm>> fields_of() {
  using F = SiteForm;
  return {int_field<F>("customer_id", &F::customer_id), text_field<F>("name", &F::name),
          text_field<F>("address", &F::address), text_field<F>("type_", &F::type_),
          text_field<F>("max_export_limit_w", &F::max_export_limit_w)};
}
// Both ids are required integers; id identifies no member of the request that
// build_update_site_request makes, so it must be read from the form.
template <>
std::vector<FormField<SiteEditForm>> fields_of() {
  using F = SiteEditForm;
  return {int_field<F>("id", &F::id),
          int_field<F>("customer_id", &F::customer_id),
          text_field<F>("name", &F::name),
          text_field<F>("address", &F::address),
          text_field<F>("type_", &F::type_),
          text_field<F>("lifecycle_status", &F::lifecycle_status),
          text_field<F>("timezone", &F::timezone),
          text_field<F>("max_export_limit_w", &F::max_export_limit_w)};
}
// The keys must match the submitted names exactly, including the trailing underscore of "type_".
template <>
std::vector<FormField<DeviceForm>> fields_of() {
  using F = DeviceForm;
  return {int_field<F>("site_id", &F::site_id), text_field<F>("name", &F::name), text_field<F>("serial", &F::serial),
          text_field<F>("type_", &F::type_)};
}
// A body without site_id is refused, even though build_update_device_request does not use that
// value.
template <>
std::vector<FormField<DeviceEditForm>> fields_of() {
  using F = DeviceEditForm;
  return {
      int_field<F>("id", &F::id),          int_field<F>("site_id", &F::site_id),    text_field<F>("name", &F::name),
      text_field<F>("type_", &F::type_),   text_field<F>("serial", &F::serial),     text_field<F>("model", &F::model),
      text_field<F>("vendor", &F::vendor), text_field<F>("firmware", &F::firmware), text_field<F>("role", &F::role)};
}
template <>
std::vector<FormField<NewUserForm>> fields_of() {
  using F = NewUserForm;
  return {text_field<F>("email", &F::email), text_field<F>("display_name", &F::display_name),
          text_field<F>("role", &F::role)};
}
template <>
std::vector<FormField<UpdateRoleForm>> fields_of() {
  using F = UpdateRoleForm;
  return {text_field<F>("email", &F::email), text_field<F>("role", &F::role)};
}
template <>
std::vector<FormField<DeactivateUserForm>> fields_of() {
  using F = DeactivateUserForm;
  return {text_field<F>("email", &F::email)};
}
// Only site_id is checked as a number; the revision id is kept as the text that was sent.
template <>
std::vector<FormField<ProfileDeploymentForm>> fields_of() {
  using F = ProfileDeploymentForm;
  return {int_field<F>("site_id", &F::site_id), text_field<F>("target_revision_id", &F::target_revision_id)};
}
template <>
std::vector<FormField<AddMonitorForm>> fields_of() {
  using F = AddMonitorForm;
  return {int_field<F>("site_id", &F::site_id), text_field<F>("name", &F::name)};
}

}  // namespace

// Walks the body's pairs in order, stores each known one through its table row, then checks for
// rows that were never filled. For AddMonitorForm, "site_id=7&name=Roof" gives 7 and "Roof", while
// "site_id=7" alone fails with "missing field `name`". Every failure carries the same outer
// context, and no partly filled form is returned.
template <class T>
quenvor_base::Result<T> decode_form(std::string_view body) {
  // Built once per form type, on the first call, and only read after that.
  static const auto fields = fields_of<T>();
  auto refuse = [](quenvor_base::Error cause) {
    return std::unexpected(std::move(cause).context("Failed to deserialize form body"));
  };
  T out{};
  // Runs parallel to the table: seen[i] belongs to fields[i].
  std::vector<bool> seen(fields.size(), false);
  for (auto& [key, value] : text::parse_form(body)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      // A key that matches no row is ignored, even when it is repeated.
      if (f.name != key) continue;
      // A repeated key is an error, not a case where the last value wins.
      if (seen[i]) return refuse(quenvor_base::Error::msg("duplicate field `" + key + "`"));
      seen[i] = true;
      if (f.int_member) {
        auto v = text::parse_i64(value);
        // An empty value is also an error for an integer field; the key is added as context so
        // that the message names the field.
        if (!v) return refuse(std::move(v.error()).context(key));
        out.*f.int_member = *v;
      } else {
        // Text is stored untrimmed, and an empty value counts as present; trimming is left to the
        // request builders.
        out.*f.text_member = value;
      }
    }
  }
  // Runs after all pairs, so a duplicate or a bad number is reported before a missing field. Of
  // several missing fields, the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].defaults_empty)
      return refuse(quenvor_base::Error::msg("missing field `" + std::string(fields[i].name) + "`"));
  }
  return out;
}

// The template's body is visible only in this source, so other sources can link only to the forms
// instantiated here. A new form needs both a fields_of specialization and a line in this list.
template quenvor_base::Result<CustomerForm> decode_form<CustomerForm>(std::string_view);
template quenvor_base::Result<CustomerEditForm> decode_form<CustomerEditForm>(std::string_view);
template quenvor_base::Result<SiteForm> decode_form<SiteForm>(std::string_view);
template quenvor_base::Result<SiteEditForm> decode_form<SiteEditForm>(std::string_view);
template quenvor_base::Result<DeviceForm> decode_form<DeviceForm>(std::string_view);
template quenvor_base::Result<DeviceEditForm> decode_form<DeviceEditForm>(std::string_view);
template quenvor_base::Result<NewUserForm> decode_form<NewUserForm>(std::string_view);
template quenvor_base::Result<UpdateRoleForm> decode_form<UpdateRoleForm>(std::string_view);
template quenvor_base::Result<DeactivateUserForm> decode_form<DeactivateUserForm>(std::string_view);
template quenvor_base::Result<ProfileDeploymentForm> decode_form<ProfileDeploymentForm>(std::string_view);
template quenvor_base::Result<AddMonitorForm> decode_form<AddMonitorForm>(std::string_view);

}  // namespace quenvor_crm_dashboard::model
