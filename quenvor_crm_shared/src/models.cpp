/*
 * Maps the fleet's main records, such as customers, sites, devices, monitors, users and alerts, to
 * their JSON keys. Each json_spec overload builds its table once, on first use, and hands out a
 * reference to that shared table; default values are worked out at that moment and not per record
 * read. A second argument to a field is the value used when the key is missing, and alias adds
 * other names for it. Since records can also be read as arrays, the place of a field counts, and
 * the last field without a default sets the shortest array that can be read.
 */
#include "quenvor_crm_shared/models.hpp"

#include "quenvor_crm_shared/util.hpp"

namespace quenvor_crm_shared::models {

// A default of std::nullopt lets the positional form end before an optional key; the other
// optional keys must stand in an array (as null at least).

const json::RecordSpec<Customer>& json_spec(json::Tag<Customer>) {
  // The default for notes does not shorten an array, because created_at and updated_at follow it
  // and have none. Only archived_at can be left off the end, so an array has nine or ten entries.
  // A customer without a status key reads as "active".
  static const auto spec =
      json::record<Customer>("Customer", {
                                             json::field<&Customer::id>("id"),
                                             json::field<&Customer::name>("name"),
                                             json::field<&Customer::email>("email"),
                                             json::field<&Customer::phone>("phone"),
                                             json::field<&Customer::company>("company"),
                                             json::field<&Customer::notes>("notes", std::nullopt),
                                             json::field<&Customer::status>("status", util::default_active_status()),
                                             json::field<&Customer::created_at>("created_at"),
                                             json::field<&Customer::updated_at>("updated_at"),
                                             json::field<&Customer::archived_at>("archived_at", std::nullopt),
                                         });
  return spec;
}

const json::RecordSpec<Site>& json_spec(json::Tag<Site>) {
  // install_kind can also arrive as "type" or "type_", so neither name is free for another field
  // of a site. A site without lifecycle_status or timezone gets the shared defaults, "active" and
  // "Europe/Prague", which means a reader cannot tell a missing time zone from one set to that
  // value. The last field without a default is created_at, the 13th of 17, so arrays of 13 to 17
  // entries can be read.
  static const auto spec = json::record<Site>(
      "Site", {
                  json::field<&Site::id>("id"),
                  json::field<&Site::customer_id>("customer_id"),
                  json::field<&Site::name>("name"),
                  json::field<&Site::address>("address"),
                  json::field<&Site::latitude>("latitude"),
                  json::field<&Site::longitude>("longitude"),
                  json::field<&Site::install_kind>("install_kind").alias("type").alias("type_"),
                  json::field<&Site::lifecycle_status>("lifecycle_status", util::default_lifecycle_status()),
                  json::field<&Site::timezone>("timezone", util::default_timezone()),
                  json::field<&Site::notes>("notes", std::nullopt),
                  json::field<&Site::max_export_limit_w>("max_export_limit_w", std::nullopt),
                  json::field<&Site::managed_installation_id>("managed_installation_id", std::nullopt),
                  json::field<&Site::created_at>("created_at"),
                  json::field<&Site::updated_at>("updated_at", std::nullopt),
                  json::field<&Site::archived_at>("archived_at", std::nullopt),
                  json::field<&Site::monitor_status>("monitor_status", std::nullopt),
                  json::field<&Site::last_seen_at>("last_seen_at", std::nullopt),
              });
  return spec;
}

const json::RecordSpec<Device>& json_spec(json::Tag<Device>) {
  // Here "type" is the main name and "type_" the alias, whereas for a site "type" is itself an
  // alias of install_kind. vendor and role have defaults but stand before created_at, so in an
  // array they still need an entry; only updated_at and archived_at can be dropped, leaving at
  // least ten.
  static const auto spec =
      json::record<Device>("Device", {
                                         json::field<&Device::id>("id"),
                                         json::field<&Device::site_id>("site_id"),
                                         json::field<&Device::name>("name"),
                                         json::field<&Device::type>("type").alias("type_"),
                                         json::field<&Device::serial>("serial"),
                                         json::field<&Device::model>("model"),
                                         json::field<&Device::vendor>("vendor", std::nullopt),
                                         json::field<&Device::firmware>("firmware"),
                                         json::field<&Device::role>("role", std::nullopt),
                                         json::field<&Device::created_at>("created_at"),
                                         json::field<&Device::updated_at>("updated_at", std::nullopt),
                                         json::field<&Device::archived_at>("archived_at", std::nullopt),
                                     });
  return spec;
}

const json::RecordSpec<MonitorAlertState>& json_spec(json::Tag<MonitorAlertState>) {
  // Both defaulted keys come last, so an alert that was neither sent nor failed can be given as
  // four entries: type, severity, status and created_at.
  static const auto spec = json::record<MonitorAlertState>(
      "MonitorAlertState", {
                               json::field<&MonitorAlertState::type>("type"),
                               json::field<&MonitorAlertState::severity>("severity"),
                               json::field<&MonitorAlertState::status>("status"),
                               json::field<&MonitorAlertState::created_at>("created_at"),
                               json::field<&MonitorAlertState::sent_at>("sent_at", std::nullopt),
                               json::field<&MonitorAlertState::last_error>("last_error", std::nullopt),
                           });
  return spec;
}

const json::RecordSpec<Monitor>& json_spec(json::Tag<Monitor>) {
  // Three fields are accepted under a second name: "version" for monitor_version, "last_seen" for
  // last_seen_at and "consecutive_missed" for consecutive_failures. "version" thus means the
  // monitor's version and never quenvor_version. Missing capabilities become an empty list, so
  // code that reads a monitor cannot tell "none" from "not reported". Because created_at stands
  // last and has no default, an array needs all 14 entries, and the defaults help only the object
  // form.
  static const auto spec = json::record<Monitor>(
      "Monitor", {
                     json::field<&Monitor::id>("id"),
                     json::field<&Monitor::site_id>("site_id"),
                     json::field<&Monitor::node_id>("node_id", std::nullopt),
                     json::field<&Monitor::name>("name"),
                     json::field<&Monitor::enabled>("enabled"),
                     json::field<&Monitor::monitor_version>("monitor_version").alias("version"),
                     json::field<&Monitor::last_seen_at>("last_seen_at").alias("last_seen"),
                     json::field<&Monitor::status>("status"),
                     json::field<&Monitor::quenvor_version>("quenvor_version"),
                     json::field<&Monitor::capabilities>("capabilities", std::vector<std::string>{}),
                     json::field<&Monitor::consecutive_failures>("consecutive_failures").alias("consecutive_missed"),
                     json::field<&Monitor::alert_state>("alert_state", std::nullopt),
                     json::field<&Monitor::archived_at>("archived_at", std::nullopt),
                     json::field<&Monitor::created_at>("created_at"),
                 });
  return spec;
}

const json::RecordSpec<User>& json_spec(json::Tag<User>) {
  // A user without the active key reads as active, so a sender that means to disable an account
  // must write false explicitly. The role has no default and must be given. created_at is the 7th
  // of nine fields, so an array may end after it, without updated_at and last_login_at.
  static const auto spec =
      json::record<User>("User", {
                                     json::field<&User::id>("id"),
                                     json::field<&User::email>("email"),
                                     json::field<&User::display_name>("display_name", std::nullopt),
                                     json::field<&User::role>("role"),
                                     json::field<&User::active>("active", true),
                                     json::field<&User::tenant_customer_id>("tenant_customer_id", std::nullopt),
                                     json::field<&User::created_at>("created_at"),
                                     json::field<&User::updated_at>("updated_at", std::nullopt),
                                     json::field<&User::last_login_at>("last_login_at", std::nullopt),
                                 });
  return spec;
}

const json::RecordSpec<AuditLog>& json_spec(json::Tag<AuditLog>) {
  // No key has a default, so an array must hold all 12 entries, with null where an optional one
  // has no value. An entry that concerns no customer or site, for instance, still needs those two
  // places filled.
  static const auto spec =
      json::record<AuditLog>("AuditLog", {
                                             json::field<&AuditLog::id>("id"),
                                             json::field<&AuditLog::actor_user_id>("actor_user_id"),
                                             json::field<&AuditLog::actor_email>("actor_email"),
                                             json::field<&AuditLog::action>("action"),
                                             json::field<&AuditLog::resource_type>("resource_type"),
                                             json::field<&AuditLog::resource_id>("resource_id"),
                                             json::field<&AuditLog::customer_id>("customer_id"),
                                             json::field<&AuditLog::site_id>("site_id"),
                                             json::field<&AuditLog::request_id>("request_id"),
                                             json::field<&AuditLog::before>("before"),
                                             json::field<&AuditLog::after>("after"),
                                             json::field<&AuditLog::created_at>("created_at"),
                                         });
  return spec;
}

const json::RecordSpec<AlertDeliveryChannel>& json_spec(json::Tag<AlertDeliveryChannel>) {
  // A channel that has not been tried yet needs only a status and a retry count; the times and the
  // error can be absent. Two entries are therefore enough for an array, and five are the most.
  static const auto spec = json::record<AlertDeliveryChannel>(
      "AlertDeliveryChannel", {
                                  json::field<&AlertDeliveryChannel::status>("status"),
                                  json::field<&AlertDeliveryChannel::retry_count>("retry_count"),
                                  json::field<&AlertDeliveryChannel::next_attempt_at>("next_attempt_at", std::nullopt),
                                  json::field<&AlertDeliveryChannel::sent_at>("sent_at", std::nullopt),
                                  json::field<&AlertDeliveryChannel::last_error>("last_error", std::nullopt),
                              });
  return spec;
}

const json::RecordSpec<AlertDeliveryChannels>& json_spec(json::Tag<AlertDeliveryChannels>) {
  // The channels are fixed keys and not a list, so a further channel needs a new member and a row
  // here. In an array the order alone tells them apart: mattermost first, then email.
  static const auto spec = json::record<AlertDeliveryChannels>(
      "AlertDeliveryChannels", {
                                   json::field<&AlertDeliveryChannels::mattermost>("mattermost"),
                                   json::field<&AlertDeliveryChannels::email>("email"),
                               });
  return spec;
}

const json::RecordSpec<Alert>& json_spec(json::Tag<Alert>) {
  // Only delivery has a default, so alerts without the breakdown by channel can still be read. The
  // alert has its own status, retry_count, next_attempt_at, sent_at and last_error beside those of
  // each channel, and nothing here keeps the two levels in step. Unlike in AlertDeliveryChannel,
  // the three optional-looking ones have no default, so an array needs 14 entries, or 15 with
  // delivery.
  static const auto spec = json::record<Alert>("Alert", {
                                                            json::field<&Alert::id>("id"),
                                                            json::field<&Alert::monitor_id>("monitor_id"),
                                                            json::field<&Alert::site_id>("site_id"),
                                                            json::field<&Alert::type>("type"),
                                                            json::field<&Alert::severity>("severity"),
                                                            json::field<&Alert::title>("title"),
                                                            json::field<&Alert::message>("message"),
                                                            json::field<&Alert::status>("status"),
                                                            json::field<&Alert::retry_count>("retry_count"),
                                                            json::field<&Alert::next_attempt_at>("next_attempt_at"),
                                                            json::field<&Alert::sent_at>("sent_at"),
                                                            json::field<&Alert::last_error>("last_error"),
                                                            json::field<&Alert::created_at>("created_at"),
                                                            json::field<&Alert::updated_at>("updated_at"),
                                                            json::field<&Alert::delivery>("delivery", std::nullopt),
                                                        });
  return spec;
}

}  // namespace quenvor_crm_shared::models
