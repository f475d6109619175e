// Alert delivery by e-mail (SMTP through libcurl) and by chat webhook, as awaitable passes.
//
// Includes Asio: only for the files that run the gateway's periodic tasks. An alert is marked
// sent only after its message went out, so a crash in between sends it again, never not at all.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quenvor_base/http_client.hpp"
#include "quenvor_crm_gateway/alerts/messages.hpp"
#include "quenvor_crm_gateway/app/config.hpp"
#include "quenvor_crm_gateway/store/database.hpp"

namespace quenvor_crm_gateway::alerts {

// One message for the sender. Plain value.
struct OutboundAlertEmail {
  std::vector<Mailbox> recipients;
  std::string subject;
  std::string body;
};

// Sends alert e-mail. Implementations are used by one task at a time.
class AlertEmailSender {
 public:
  virtual ~AlertEmailSender() = default;
  // Sends `email`; returns success or the transport's error text.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> send(OutboundAlertEmail email) = 0;
};

// SMTP through libcurl: STARTTLS required, implicit TLS or plain as configured; the server
// certificate is verified for the host name (against `SmtpConfig::ca_file` when set). One
// connection is kept and reused between messages. Sends run on the sender's own thread.
class SmtpAlertEmailSender : public AlertEmailSender {
 public:
  // Returns the sender, or "invalid CRM_SMTP_FROM_ADDRESS: ...", "invalid
  // CRM_ALERT_OPERATOR_EMAIL: ..." or the SMTP client's error text.
  [[nodiscard]] static std::expected<std::shared_ptr<SmtpAlertEmailSender>, std::string> from_config(
      const app::SmtpConfig& config);
  ~SmtpAlertEmailSender() override;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send(OutboundAlertEmail email) override;

  struct State;  // internal

 private:
  explicit SmtpAlertEmailSender(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One e-mail pass: at most 25 due alerts in due order, each sent and its outcome committed
// before the next. Returns success, DeliveryFailed when any send failed, or the first
// database or recipient error (the pass stops there).
[[nodiscard]] boost::asio::awaitable<store::GwResult<void>> send_due_email_alerts(
    AlertEmailSender& sender, std::string operator_email, store::Database& db,
    std::shared_ptr<const store::FieldCipher> cipher);

// One webhook pass: nothing while `url` is blank; otherwise at most 25 due alerts POSTed in due
// order. The URL never appears in a log line or a stored error. Returns as the e-mail pass.
[[nodiscard]] boost::asio::awaitable<store::GwResult<void>> send_due_mattermost_alerts(
    store::Database& db, const quenvor_base::http::Client& client, std::string url);

}  // namespace quenvor_crm_gateway::alerts
