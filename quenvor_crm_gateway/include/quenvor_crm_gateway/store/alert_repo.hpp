// Alerts and their delivery state: per channel (chat webhook, e-mail) and a summary of both.
//
// Functions run on the database thread with its `Sql`. A channel change and the summary
// recompute that follows it run in the caller's one closure, so they commit together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/models.hpp"

namespace quenvor_crm_gateway::store {

using quenvor_crm_shared::models::Alert;
using quenvor_crm_shared::models::AlertDeliveryChannel;

// The repository's filter (absent members do not filter).
struct AlertFilter {
  std::optional<std::int64_t> site_id;
  std::optional<std::int64_t> monitor_id;
  std::optional<std::string> status;
  std::optional<std::string> alert_type;
  // A tenant caller's customer: only alerts of that customer's sites.
  std::optional<std::int64_t> tenant_customer_id;
};

struct EmailAlert {
  std::int64_t id = 0;
  std::int64_t site_id = 0;
  std::optional<std::int64_t> monitor_id;
  std::string alert_type;
  std::string site_name;
  std::string title;
  std::string message;
  std::int64_t retry_count = 0;
};

struct MattermostAlert {
  std::int64_t id = 0;
  std::string title;
  std::string message;
  std::int64_t retry_count = 0;
};

// The 24 columns of the alert query, in mapping order.
extern const std::string_view kAlertColumns;

[[nodiscard]] Alert row_to_alert(const Row& row);
[[nodiscard]] AlertDeliveryChannel row_to_delivery_channel(const Row& row, std::size_t first,
                                                           const AlertDeliveryChannel& fallback);
[[nodiscard]] GwResult<Alert> get_alert_by_id(Sql& sql, std::int64_t id);
// (Mattermost channel, e-mail channel).
[[nodiscard]] GwResult<std::pair<AlertDeliveryChannel, AlertDeliveryChannel>> load_alert_delivery_channels(
    Sql& sql, std::int64_t id);
// Newest first (created_at, then id, descending); the page and the total. Text filters match
// exactly (an empty text matches nothing).
[[nodiscard]] GwResult<std::pair<std::vector<Alert>, std::int64_t>> list_alerts(Sql& sql, const AlertFilter& filter,
                                                                                std::int64_t limit,
                                                                                std::int64_t offset);
[[nodiscard]] GwResult<std::vector<EmailAlert>> due_email_alerts(Sql& sql, std::int64_t max_count);
[[nodiscard]] GwResult<std::vector<MattermostAlert>> due_mattermost_alerts(Sql& sql, std::int64_t max_count);
[[nodiscard]] GwResult<void> mark_alert_email_failed(Sql& sql, std::int64_t id, std::string_view error);
[[nodiscard]] GwResult<void> mark_alert_mattermost_failed(Sql& sql, std::int64_t id, std::string_view error);
[[nodiscard]] GwResult<void> mark_alert_email_sent(Sql& sql, std::int64_t id);
[[nodiscard]] GwResult<void> mark_alert_mattermost_sent(Sql& sql, std::int64_t id);
// Puts the alert's failed channels back to pending (retry count kept, next attempt cleared) and
// refreshes the summary. Returns the updated alert, NotFound when no channel was failed (or
// there is no such alert), or Database.
[[nodiscard]] GwResult<Alert> retry_failed_delivery_channels(Sql& sql, std::int64_t id);
[[nodiscard]] GwResult<void> recompute_alert_delivery_summary(Sql& sql, std::int64_t id);

// Delay before the next attempt after a failure at retry count `n`: 60 s doubling, at most 900 s.
[[nodiscard]] std::int64_t alert_backoff_seconds(std::int64_t n);
[[nodiscard]] std::optional<std::string> aggregated_next_attempt_at(const std::vector<AlertDeliveryChannel>& channels);
[[nodiscard]] std::optional<std::string> aggregated_last_error(
    const std::vector<std::pair<std::string, AlertDeliveryChannel>>& channels);

}  // namespace quenvor_crm_gateway::store
