// Fleet records as the gateway hands them out: customers, sites, devices, monitors, users,
// audit entries and alerts.
//
// Each record is declared once with the JSON layer (`json_spec`), which gives its reader
// (`json::from_str<T>`, object or positional form, unknown keys skipped), its JSON writer
// (`json::to_string`: every key in declared order, none as null) and its hydration writer
// (`json::to_cbor`: a definite-length map with the same keys). Status, role and kind values
// are free text: any text is kept as read.
//
// All records are plain value types that own their texts; distinct objects may be used from
// distinct threads, one object is not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenvor_base/json.hpp"

namespace quenvor_crm_shared::models {

namespace json = quenvor_base::json;

// A customer of the operator.
struct Customer {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> company;
  std::optional<std::string> notes;
  std::string status;  // "active" when absent
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
};

// An installation site of a customer. `install_kind` is also read from `type` and `type_`.
struct Site {
  std::int64_t id = 0;
  std::int64_t customer_id = 0;
  std::string name;
  std::optional<std::string> address;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::string install_kind;
  std::string lifecycle_status;  // "active" when absent
  std::string timezone;          // "Europe/Prague" when absent
  std::optional<std::string> notes;
  std::optional<float> max_export_limit_w;
  std::optional<std::string> managed_installation_id;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> monitor_status;
  std::optional<std::string> last_seen_at;
};

// A device of a site. `type` is also read from `type_`.
struct Device {
  std::int64_t id = 0;
  std::int64_t site_id = 0;
  std::string name;
  std::string type;
  std::optional<std::string> serial;
  std::optional<std::string> model;
  std::optional<std::string> vendor;
  std::optional<std::string> firmware;
  std::optional<std::string> role;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> archived_at;
};

// The latest alert of a monitor in short form (a monitor's `alert_state`).
struct MonitorAlertState {
  std::string type;
  std::string severity;
  std::string status;
  std::string created_at;
  std::optional<std::string> sent_at;
  std::optional<std::string> last_error;
};

// An on-site monitor agent. Aliases: `version`, `last_seen`, `consecutive_missed`.
struct Monitor {
  std::int64_t id = 0;
  std::int64_t site_id = 0;
  std::optional<std::string> node_id;
  std::string name;
  bool enabled = false;
  std::optional<std::string> monitor_version;
  std::optional<std::string> last_seen_at;
  std::string status;
  std::optional<std::string> quenvor_version;
  std::vector<std::string> capabilities;  // empty when absent
  std::int64_t consecutive_failures = 0;
  std::optional<MonitorAlertState> alert_state;
  std::optional<std::string> archived_at;
  std::string created_at;
};

// An operator account; `tenant_customer_id` binds it to one customer.
struct User {
  std::int64_t id = 0;
  std::string email;
  std::optional<std::string> display_name;
  std::string role;
  bool active = true;  // true when absent
  std::optional<std::int64_t> tenant_customer_id;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_login_at;
};

// One entry of the gateway's audit log; `before` and `after` hold any JSON value (null reads
// as none).
struct AuditLog {
  std::int64_t id = 0;
  std::optional<std::int64_t> actor_user_id;
  std::string actor_email;
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::optional<std::int64_t> customer_id;
  std::optional<std::int64_t> site_id;
  std::string request_id;
  std::optional<json::Value> before;
  std::optional<json::Value> after;
  std::string created_at;
};

// The delivery state of one alert on one channel.
struct AlertDeliveryChannel {
  std::string status;
  std::int64_t retry_count = 0;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> sent_at;
  std::optional<std::string> last_error;
};

// The two delivery channels of an alert.
struct AlertDeliveryChannels {
  AlertDeliveryChannel mattermost;
  AlertDeliveryChannel email;
};

// An alert about a monitor or a site, with its overall and per-channel delivery state.
struct Alert {
  std::int64_t id = 0;
  std::optional<std::int64_t> monitor_id;
  std::int64_t site_id = 0;
  std::string type;
  std::string severity;
  std::string title;
  std::string message;
  std::string status;
  std::int64_t retry_count = 0;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> sent_at;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;
  std::optional<AlertDeliveryChannels> delivery;
};

const json::RecordSpec<Customer>& json_spec(json::Tag<Customer>);
const json::RecordSpec<Site>& json_spec(json::Tag<Site>);
const json::RecordSpec<Device>& json_spec(json::Tag<Device>);
const json::RecordSpec<MonitorAlertState>& json_spec(json::Tag<MonitorAlertState>);
const json::RecordSpec<Monitor>& json_spec(json::Tag<Monitor>);
const json::RecordSpec<User>& json_spec(json::Tag<User>);
const json::RecordSpec<AuditLog>& json_spec(json::Tag<AuditLog>);
const json::RecordSpec<AlertDeliveryChannel>& json_spec(json::Tag<AlertDeliveryChannel>);
const json::RecordSpec<AlertDeliveryChannels>& json_spec(json::Tag<AlertDeliveryChannels>);
const json::RecordSpec<Alert>& json_spec(json::Tag<Alert>);

}  // namespace quenvor_crm_shared::models
