/*
 * Reads alerts and keeps their delivery state in the alerts table. Each row holds one set of
 * delivery columns for Mattermost, one for e-mail, and a summary that is derived from both. The
 * due queries pick what to send, and the mark functions record the outcome on one channel and then
 * recompute the summary, which must follow every channel change. Empty Mattermost columns fall
 * back to the summary, whereas an empty e-mail status means suppressed.
 */
#include "quenvor_crm_gateway/store/alert_repo.hpp"

#include <algorithm>
#include <limits>

#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

// row_to_alert reads these by position, so the order is fixed: the alert and its summary take 0 to
// 13, Mattermost 14 to 18 and e-mail 19 to 23. A column added in the middle shifts all that
// follow.
const std::string_view kAlertColumns =
    "id, monitor_id, site_id, alert_type, severity, title, message, status, retry_count, next_attempt_at, sent_at, "
    "last_error, created_at, updated_at, mattermost_status, mattermost_retry_count, mattermost_next_attempt_at, "
    "mattermost_sent_at, mattermost_last_error, email_status, email_retry_count, email_next_attempt_at, email_sent_at, "
    "email_last_error";

namespace {

// The fallback for the e-mail channel: a row without an e-mail status counts as not using that
// channel and stays out of the summary.
AlertDeliveryChannel suppressed() {
  return AlertDeliveryChannel{"suppressed", 0, std::nullopt, std::nullopt, std::nullopt};
}

GwResult<void> db_fail(DbError e) { return std::unexpected(GatewayError::database(std::move(e))); }

// The first `n` characters (UTF-8 code points) of `text`.
std::string cut_chars(std::string_view text, std::size_t n) {
  // Steps from lead byte to lead byte, so a cut never splits a character of valid UTF-8. For "aéb"
  // and n = 2 the index goes 0, 1, 3, and the result is the 3 bytes of "aé".
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence cut short at the end of the text can push the index past it, hence the bound.
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Records a failed attempt on one channel: loads its current count, raises it, sets the next
// attempt and the error, then refreshes the summary. An unknown id ends as not found at the load,
// before anything is written.
GwResult<void> mark_failed(Sql& sql, std::int64_t id, std::string_view error, bool email) {
  auto channels = load_alert_delivery_channels(sql, id);
  if (!channels) return std::unexpected(std::move(channels.error()));
  const AlertDeliveryChannel& ch = email ? channels->second : channels->first;
  const std::int64_t n = ch.retry_count;
  // The count stays at the largest value instead of overflowing.
  const std::int64_t next = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
  // The column prefix is one of two literals; the error text and the numbers are bound as
  // arguments and never joined into the SQL.
  const std::string p = email ? "email_" : "mattermost_";
  // The wait is computed from the count before this failure: a first failure stores count 1 and
  // waits 60 seconds, a second stores 2 and waits 120. The error is cut to 500 characters.
  auto r =
      sql.execute("UPDATE alerts SET " + p + "status = 'failed', " + p + "retry_count = ?1, " + p +
                      "next_attempt_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?2), " + p +
                      "last_error = ?3, updated_at = " + std::string(kNow) + " WHERE id = ?4",
                  args(next, "+" + std::to_string(alert_backoff_seconds(n)) + " seconds", cut_chars(error, 500), id));
  if (!r) return db_fail(std::move(r.error()));
  return recompute_alert_delivery_summary(sql, id);
}

}  // namespace

// Seconds to wait after a failure that `n` earlier ones preceded: 60, 120, 240, 480 for 0 to 3,
// then 900 from 4 on. Limiting the shift to 6 keeps it defined for a huge count, and the result is
// capped anyway.
std::int64_t alert_backoff_seconds(std::int64_t n) {
  const std::int64_t multiplier = n <= 0 ? 1 : (std::int64_t{1} << std::min<std::int64_t>(n, 6));
  return std::min<std::int64_t>(60 * multiplier, 900);
}

// Reads five columns from `first` on, in the order status, retry count, next attempt, sent time,
// last error. Each one falls back by itself, so a channel can mix its own values with those of
// `fallback`.
AlertDeliveryChannel row_to_delivery_channel(const Row& row, std::size_t first, const AlertDeliveryChannel& fallback) {
  AlertDeliveryChannel ch;
  ch.status = row.try_text(first).value_or(fallback.status);
  ch.retry_count = row.try_integer(first + 1).value_or(fallback.retry_count);
  ch.next_attempt_at = row.try_text(first + 2);
  if (!ch.next_attempt_at) ch.next_attempt_at = fallback.next_attempt_at;
  ch.sent_at = row.try_text(first + 3);
  if (!ch.sent_at) ch.sent_at = fallback.sent_at;
  ch.last_error = row.try_text(first + 4);
  if (!ch.last_error) ch.last_error = fallback.last_error;
  return ch;
}

// Never fails: a column that yields no value takes a default or stays empty. The row must have
// been selected with kAlertColumns.
Alert row_to_alert(const Row& row) {
  Alert a;
  a.id = row.try_integer(0).value_or(0);
  a.monitor_id = row.try_integer(1);
  a.site_id = row.try_integer(2).value_or(0);
  a.type = row.try_text(3).value_or("monitor_offline");
  a.severity = row.try_text(4).value_or("warning");
  a.title = row.try_text(5).value_or("Monitor alert");
  a.message = row.try_text(6).value_or("");
  a.status = row.try_text(7).value_or("pending");
  a.retry_count = row.try_integer(8).value_or(0);
  a.next_attempt_at = row.try_text(9);
  a.sent_at = row.try_text(10);
  a.last_error = row.try_text(11);
  a.created_at = row.try_text(12).value_or("");
  a.updated_at = row.try_text(13).value_or("");
  // Built from the summary columns first, because the Mattermost channel takes its missing values
  // from it.
  const AlertDeliveryChannel summary{a.status, a.retry_count, a.next_attempt_at, a.sent_at, a.last_error};
  a.delivery = quenvor_crm_shared::models::AlertDeliveryChannels{row_to_delivery_channel(row, 14, summary),
                                                                 row_to_delivery_channel(row, 19, suppressed())};
  return a;
}

// A query that fails gives a database error, and an id without a row gives not found.
GwResult<Alert> get_alert_by_id(Sql& sql, std::int64_t id) {
  auto row = sql.query_row("SELECT " + std::string(kAlertColumns) + " FROM alerts WHERE id = ?1", args(id));
  if (!row) return std::unexpected(GatewayError::database(std::move(row.error())));
  if (!*row) return std::unexpected(GatewayError::not_found());
  return row_to_alert(**row);
}

// Returns Mattermost first and e-mail second, with the same fallbacks as row_to_alert but its own
// column positions: summary at 0, Mattermost at 5, e-mail at 10.
GwResult<std::pair<AlertDeliveryChannel, AlertDeliveryChannel>> load_alert_delivery_channels(Sql& sql,
                                                                                             std::int64_t id) {
  auto row = sql.query_row(
      "SELECT status, retry_count, next_attempt_at, sent_at, last_error, mattermost_status, mattermost_retry_count, "
      "mattermost_next_attempt_at, mattermost_sent_at, mattermost_last_error, email_status, email_retry_count, "
      "email_next_attempt_at, email_sent_at, email_last_error FROM alerts WHERE id = ?1",
      args(id));
  if (!row) return std::unexpected(GatewayError::database(std::move(row.error())));
  if (!*row) return std::unexpected(GatewayError::not_found());
  const Row& r = **row;
  const AlertDeliveryChannel summary{r.try_text(0).value_or("pending"), r.try_integer(1).value_or(0), r.try_text(2),
                                     r.try_text(3), r.try_text(4)};
  return std::pair{row_to_delivery_channel(r, 5, summary), row_to_delivery_channel(r, 10, suppressed())};
}

// The earliest next attempt of the channels. A pending channel without a time is due at once, so
// it makes the whole result empty even if another channel has a time. Times are compared as text,
// which matches time order for the fixed-width UTC form that mark_failed writes: of 12:05 and
// 12:02 on one day, 12:02 wins.
std::optional<std::string> aggregated_next_attempt_at(const std::vector<AlertDeliveryChannel>& channels) {
  std::optional<std::string> earliest;
  for (const auto& c : channels) {
    if (c.status == "pending" && !c.next_attempt_at) return std::nullopt;
    if (c.next_attempt_at && (!earliest || *c.next_attempt_at < *earliest)) earliest = c.next_attempt_at;
  }
  return earliest;
}

// Joins the errors in channel order, as in "mattermost: timed out; email: refused"; channels
// without an error are skipped, and no error at all gives an empty result.
std::optional<std::string> aggregated_last_error(
    const std::vector<std::pair<std::string, AlertDeliveryChannel>>& channels) {
  std::optional<std::string> out;
  for (const auto& [label, c] : channels) {
    if (!c.last_error) continue;
    std::string piece = label + ": " + *c.last_error;
    out = out ? *out + "; " + piece : piece;
  }
  return out;
}

// Derives the summary from the channels that are not suppressed. One failed channel makes it
// failed, else one pending channel makes it pending, else it is sent; with no channel left it is
// suppressed. The retry count is the highest of the channels: Mattermost sent after 1 retry and
// e-mail failed with 2 give failed with 2.
GwResult<void> recompute_alert_delivery_summary(Sql& sql, std::int64_t id) {
  auto channels = load_alert_delivery_channels(sql, id);
  if (!channels) return std::unexpected(std::move(channels.error()));
  std::vector<std::pair<std::string, AlertDeliveryChannel>> active;
  if (channels->first.status != "suppressed") active.emplace_back("mattermost", channels->first);
  if (channels->second.status != "suppressed") active.emplace_back("email", channels->second);
  std::vector<AlertDeliveryChannel> plain;
  std::int64_t max_retry = 0;
  bool any_failed = false, any_pending = false;
  for (const auto& [label, c] : active) {
    plain.push_back(c);
    max_retry = std::max(max_retry, c.retry_count);
    any_failed = any_failed || c.status == "failed";
    any_pending = any_pending || c.status == "pending";
  }
  std::string status;
  std::optional<std::string> next, sent, error;
  if (active.empty()) {
    status = "suppressed";
    max_retry = 0;
  } else if (any_failed) {
    status = "failed";
    next = aggregated_next_attempt_at(plain);
    // Only failed channels contribute to the summary's error, so an error kept on a pending
    // channel does not show there.
    std::vector<std::pair<std::string, AlertDeliveryChannel>> failed;
    for (const auto& p : active) {
      if (p.second.status == "failed") failed.push_back(p);
    }
    error = aggregated_last_error(failed);
  } else if (any_pending) {
    status = "pending";
    next = aggregated_next_attempt_at(plain);
  } else {
    status = "sent";
    // The alert counts as sent when its last channel was, so the latest time is taken.
    for (const auto& c : plain) {
      if (c.sent_at && (!sent || *c.sent_at > *sent)) sent = c.sent_at;
    }
  }
  auto r = sql.execute(
      "UPDATE alerts SET status = ?1, retry_count = ?2, next_attempt_at = ?3, sent_at = ?4, last_error = ?5, "
      "updated_at = " +
          std::string(kNow) + " WHERE id = ?6",
      args(status, max_retry, next, sent, error, id));
  if (!r) return db_fail(std::move(r.error()));
  return {};
}

// Returns one page, newest first, and the number of all alerts that match the filter regardless of
// the page. A filter field that is empty matches everything, through the IS NULL tests.
GwResult<std::pair<std::vector<Alert>, std::int64_t>> list_alerts(Sql& sql, const AlertFilter& f, std::int64_t limit,
                                                                  std::int64_t offset) {
  constexpr std::string_view kWhere =
      " WHERE (?1 IS NULL OR site_id = ?1) AND (?2 IS NULL OR monitor_id = ?2) AND (?3 IS NULL OR status = ?3) AND "
      "(?4 IS NULL OR alert_type = ?4) AND (?5 IS NULL OR site_id IN (SELECT id FROM sites WHERE customer_id = ?5))";
  Args filter = args(f.site_id, f.monitor_id, f.status, f.alert_type, f.tenant_customer_id);
  auto count = sql.query_row("SELECT COUNT(*) FROM alerts" + std::string(kWhere), filter);
  if (!count) return std::unexpected(GatewayError::database(std::move(count.error())));
  const std::int64_t total = *count ? (*count)->try_integer(0).value_or(0) : 0;
  // The count query uses just the five filter arguments; limit and offset are appended afterwards
  // and so become ?6 and ?7.
  filter.push_back(arg(limit));
  filter.push_back(arg(offset));
  // The id breaks ties between equal creation times, which keeps rows from changing places between
  // pages.
  auto rows = sql.query("SELECT " + std::string(kAlertColumns) + " FROM alerts" + std::string(kWhere) +
                            " ORDER BY created_at DESC, id DESC LIMIT ?6 OFFSET ?7",
                        filter);
  if (!rows) return std::unexpected(GatewayError::database(std::move(rows.error())));
  std::vector<Alert> items;
  for (const Row& r : *rows) items.push_back(row_to_alert(r));
  return std::pair{std::move(items), total};
}

// Oldest alerts first. A pending one is due when it has no next attempt or that time has come; a
// failed one needs a time that has come, so a failed row without one is not picked. The limit is
// held to 1 to 100: 0 asks for 1, 500 for 100. The left join keeps an alert whose site row is
// missing, with an empty site name.
GwResult<std::vector<EmailAlert>> due_email_alerts(Sql& sql, std::int64_t max_count) {
  auto rows = sql.query(
      "SELECT alerts.id, alerts.site_id, alerts.monitor_id, alerts.alert_type, sites.name, alerts.title, "
      "alerts.message, COALESCE(alerts.email_retry_count, 0) "
      "FROM alerts LEFT JOIN sites ON sites.id = alerts.site_id "
      "WHERE (COALESCE(alerts.email_status, 'suppressed') = 'pending' AND (alerts.email_next_attempt_at IS NULL OR "
      "alerts.email_next_attempt_at <= " +
          std::string(kNow) +
          ")) OR (COALESCE(alerts.email_status, 'suppressed') = 'failed' "
          "AND alerts.email_next_attempt_at IS NOT NULL AND alerts.email_next_attempt_at <= " +
          std::string(kNow) +
          ") "
          "ORDER BY alerts.created_at ASC, alerts.id ASC LIMIT ?1",
      args(std::clamp<std::int64_t>(max_count, 1, 100)));
  if (!rows) return std::unexpected(GatewayError::database(std::move(rows.error())));
  std::vector<EmailAlert> out;
  for (const Row& r : *rows) {
    out.push_back(EmailAlert{r.try_integer(0).value_or(0), r.try_integer(1).value_or(0), r.try_integer(2),
                             r.try_text(3).value_or(""), r.try_text(4).value_or(""), r.try_text(5).value_or(""),
                             r.try_text(6).value_or(""), r.try_integer(7).value_or(0)});
  }
  return out;
}

// Same due rules as for e-mail, but status, time and count fall back to the summary columns,
// matching how row_to_delivery_channel reads this channel.
GwResult<std::vector<MattermostAlert>> due_mattermost_alerts(Sql& sql, std::int64_t max_count) {
  const std::string next = "COALESCE(mattermost_next_attempt_at, next_attempt_at)";
  auto rows = sql.query(
      "SELECT id, title, message, COALESCE(mattermost_retry_count, retry_count, 0) FROM alerts "
      "WHERE (COALESCE(mattermost_status, status) = 'pending' AND (" +
          next + " IS NULL OR " + next + " <= " + std::string(kNow) +
          ")) OR (COALESCE(mattermost_status, status) = 'failed' AND " + next + " IS NOT NULL AND " + next +
          " <= " + std::string(kNow) + ") ORDER BY created_at ASC, id ASC LIMIT ?1",
      args(std::clamp<std::int64_t>(max_count, 1, 100)));
  if (!rows) return std::unexpected(GatewayError::database(std::move(rows.error())));
  std::vector<MattermostAlert> out;
  for (const Row& r : *rows) {
    out.push_back(MattermostAlert{r.try_integer(0).value_or(0), r.try_text(1).value_or(""), r.try_text(2).value_or(""),
                                  r.try_integer(3).value_or(0)});
  }
  return out;
}

GwResult<void> mark_alert_email_failed(Sql& sql, std::int64_t id, std::string_view error) {
  return mark_failed(sql, id, error, true);
}
GwResult<void> mark_alert_mattermost_failed(Sql& sql, std::int64_t id, std::string_view error) {
  return mark_failed(sql, id, error, false);
}

// Clears the next attempt and the error but keeps the retry count. For an unknown id the update
// changes no row, and the recompute then returns not found.
GwResult<void> mark_alert_email_sent(Sql& sql, std::int64_t id) {
  auto r = sql.execute(
      "UPDATE alerts SET email_status = 'sent', email_retry_count = COALESCE(email_retry_count, 0), "
      "email_sent_at = " +
          std::string(kNow) +
          ", email_next_attempt_at = NULL, email_last_error = NULL, "
          "updated_at = " +
          std::string(kNow) + " WHERE id = ?1",
      args(id));
  if (!r) return db_fail(std::move(r.error()));
  return recompute_alert_delivery_summary(sql, id);
}

// A missing retry count is filled from the summary here, before the recompute overwrites the
// summary with the highest count of the channels.
GwResult<void> mark_alert_mattermost_sent(Sql& sql, std::int64_t id) {
  auto r = sql.execute(
      "UPDATE alerts SET mattermost_status = 'sent', "
      "mattermost_retry_count = COALESCE(mattermost_retry_count, retry_count, 0), "
      "mattermost_sent_at = " +
          std::string(kNow) +
          ", mattermost_next_attempt_at = NULL, "
          "mattermost_last_error = NULL, updated_at = " +
          std::string(kNow) + " WHERE id = ?1",
      args(id));
  if (!r) return db_fail(std::move(r.error()));
  return recompute_alert_delivery_summary(sql, id);
}

// Puts every failed channel back to pending and due at once, leaving the others as they are. Retry
// counts are kept, so a channel with count 3 that fails again waits 480 seconds, not 60.
GwResult<Alert> retry_failed_delivery_channels(Sql& sql, std::int64_t id) {
  // The chat channel reads NULL columns from the summary: its stale next attempt and error go
  // too, or the reset channel would inherit them and wait (the summary is recomputed below).
  auto m = sql.execute(
      "UPDATE alerts SET mattermost_status = 'pending', mattermost_next_attempt_at = NULL, "
      "mattermost_last_error = NULL, next_attempt_at = NULL, last_error = NULL, updated_at = " +
          std::string(kNow) + " WHERE id = ?1 AND COALESCE(mattermost_status, status) = 'failed'",
      args(id));
  if (!m) return std::unexpected(GatewayError::database(std::move(m.error())));
  auto e = sql.execute(
      "UPDATE alerts SET email_status = 'pending', email_next_attempt_at = NULL, email_last_error = NULL, "
      "updated_at = " +
          std::string(kNow) + " WHERE id = ?1 AND email_status = 'failed'",
      args(id));
  if (!e) return std::unexpected(GatewayError::database(std::move(e.error())));
  // Judged after both updates, since either channel alone may have failed. Not found covers both
  // an unknown id and an alert with no failed channel.
  if (*m == 0 && *e == 0) return std::unexpected(GatewayError::not_found());
  // The summary must be renewed before the alert is read back, or the caller would get the old
  // failed status.
  if (auto r = recompute_alert_delivery_summary(sql, id); !r) return std::unexpected(std::move(r.error()));
  return get_alert_by_id(sql, id);
}

}  // namespace quenvor_crm_gateway::store
