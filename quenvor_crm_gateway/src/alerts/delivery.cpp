// The two delivery passes. Each alert's outcome is committed before the next alert is looked
// at, and "sent" is written only after the message went out.
#include "quenvor_base/http_client_async.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_crm_gateway/alerts/delivery_async.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::alerts {

namespace asio = boost::asio;
namespace log = quenvor_base::log;
namespace http = quenvor_base::http;

namespace {

using app::kLogTarget;
constexpr std::int64_t kPassLimit = 25;

// The client's error text with the webhook URL (which carries its secret) cut out.
std::string without_url(std::string text, std::string_view url) {
  std::vector<std::string> secrets{std::string(url)};
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    if (auto path = url.find('/', scheme + 3); path != std::string_view::npos && path + 1 < url.size()) {
      secrets.emplace_back(url.substr(path));
    }
  }
  for (const auto& s : secrets) {
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "<webhook>");
    }
  }
  return text;
}

}  // namespace

asio::awaitable<store::GwResult<void>> send_due_email_alerts(AlertEmailSender& sender, std::string operator_email,
                                                             store::Database& db,
                                                             std::shared_ptr<const store::FieldCipher> cipher) {
  auto due = co_await store::call(db, [](store::Sql& sql) { return store::due_email_alerts(sql, kPassLimit); });
  if (!due) co_return std::unexpected(std::move(due.error()));
  bool failed = false;
  for (const auto& alert : *due) {
    auto resolve = [&cipher, &operator_email, alert](store::Sql& sql) {
      return resolve_alert_email_recipients(sql, *cipher, operator_email, alert, app::kServiceUserEmail);
    };
    auto recipients = co_await store::call(db, std::move(resolve));
    if (!recipients) co_return std::unexpected(std::move(recipients.error()));
    if (recipients->operator_only) {
      log::warn(kLogTarget, "CRM alert email sent without a customer recipient; operator inbox only",
                {log::field("alert_id", alert.id), log::field("site_id", alert.site_id),
                 log::field("site_name", alert.site_name)});
    }
    OutboundAlertEmail email{std::move(recipients->list.mailboxes), alert_email_subject(alert),
                             alert_email_body(alert)};
    auto sent = co_await sender.send(std::move(email));
    if (!sent) {
      log::error(
          kLogTarget, "CRM email alert delivery failed",
          {log::field("alert_id", alert.id), log::field("site_id", alert.site_id), log::field("error", sent.error())});
      failed = true;
      // Named closures: g++ 12 destroys a capturing temporary built in a co_await twice.
      auto mark_failed = [id = alert.id, text = sent.error()](store::Sql& sql) {
        return store::mark_alert_email_failed(sql, id, text);
      };
      auto mark = co_await store::call(db, std::move(mark_failed));
      if (!mark) co_return std::unexpected(std::move(mark.error()));
      continue;
    }
    // The channel change and its summary recompute commit together.
    auto mark_sent = [id = alert.id](store::Sql& sql) { return store::mark_alert_email_sent(sql, id); };
    auto marked = co_await store::call(db, std::move(mark_sent));
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  if (failed) co_return std::unexpected(store::GatewayError::delivery_failed());
  co_return store::GwResult<void>{};
}

asio::awaitable<store::GwResult<void>> send_due_mattermost_alerts(store::Database& db, const http::Client& client,
                                                                  std::string url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.empty()) co_return store::GwResult<void>{};
  const std::string target(trimmed);
  auto due = co_await store::call(db, [](store::Sql& sql) { return store::due_mattermost_alerts(sql, kPassLimit); });
  if (!due) co_return std::unexpected(std::move(due.error()));
  bool failed = false;
  for (const auto& alert : *due) {
    std::string body;
    quenvor_base::json::Writer w(body);
    w.begin_object();
    w.key("text");
    w.string(mattermost_alert_text(alert.title, alert.message));
    w.end_object();
    http::ClientRequest request;
    request.method = "POST";
    request.url = target;
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(body);
    request.carries_credential = true;  // the URL is the webhook's secret
    request.connect_timeout = std::chrono::seconds(5);
    request.total_timeout = std::chrono::seconds(15);
    request.max_response_bytes = 64 * 1024;
    auto answer = co_await http::async_send(client, std::move(request));
    std::optional<std::string> failure;
    if (!answer) {
      std::string text = without_url(answer.error().message, target);
      log::error(kLogTarget, "CRM Mattermost alert delivery request failed",
                 {log::field("alert_id", alert.id), log::field("error", text)});
      failure = std::move(text);
    } else if (answer->status < 200 || answer->status > 299) {
      const std::string status = http_status_text(answer->status);
      log::error(kLogTarget, "CRM Mattermost alert delivery returned non-success status",
                 {log::field("alert_id", alert.id), log::field("status", status)});
      failure = "HTTP " + status;
    }
    if (failure) {
      failed = true;
      // Named closures: g++ 12 destroys a capturing temporary built in a co_await twice.
      auto mark_failed = [id = alert.id, text = *failure](store::Sql& sql) {
        return store::mark_alert_mattermost_failed(sql, id, text);
      };
      auto mark = co_await store::call(db, std::move(mark_failed));
      if (!mark) co_return std::unexpected(std::move(mark.error()));
      continue;
    }
    auto mark_sent = [id = alert.id](store::Sql& sql) { return store::mark_alert_mattermost_sent(sql, id); };
    auto marked = co_await store::call(db, std::move(mark_sent));
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  if (failed) co_return std::unexpected(store::GatewayError::delivery_failed());
  co_return store::GwResult<void>{};
}

}  // namespace quenvor_crm_gateway::alerts
