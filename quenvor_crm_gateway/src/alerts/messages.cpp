#include "quenvor_crm_gateway/alerts/messages.hpp"

#include <algorithm>

#include "quenvor_base/base64.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/app/error.hpp"

namespace quenvor_crm_gateway::alerts {

namespace log = quenvor_base::log;

namespace {

using app::kLogTarget;

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool atext(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>[]:;@\\,\"").find(c) == std::string_view::npos;
}

std::expected<void, std::string> check_address(std::string_view a) {
  auto at = a.rfind('@');
  if (at == std::string_view::npos) return std::unexpected("missing domain or user");
  std::string_view local = a.substr(0, at);
  std::string_view domain = a.substr(at + 1);
  if (local.empty() || domain.empty()) return std::unexpected("missing domain or user");
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos ||
      !std::all_of(local.begin(), local.end(), atext)) {
    return std::unexpected("invalid email user");
  }
  auto domain_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos ||
      !std::all_of(domain.begin(), domain.end(), domain_char)) {
    return std::unexpected("invalid email domain");
  }
  return {};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Header text: controls (CR and LF above all) become blanks; non-ASCII or long texts become
// encoded words, folded so that no header line grows long.
std::string header_text(std::string_view raw) {
  std::string flat(raw);
  for (char& c : flat) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  if (is_ascii(flat) && flat.size() <= 900) return flat;
  std::string out;
  std::size_t i = 0;
  while (i < flat.size()) {
    std::size_t end = std::min(flat.size(), i + 45);
    // Never split a UTF-8 sequence between two words.
    while (end < flat.size() && end > i && (static_cast<unsigned char>(flat[end]) & 0xC0) == 0x80) --end;
    if (end == i) end = std::min(flat.size(), i + 45);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + quenvor_base::base64::encode(std::string_view(flat).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string mailbox_header(const Mailbox& m) {
  if (m.name.empty()) return m.address;
  if (!is_ascii(m.name)) return header_text(m.name) + " <" + m.address + ">";
  std::string quoted = "\"";
  for (char c : m.name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  return quoted + "\" <" + m.address + ">";
}

}  // namespace

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  std::string_view t = quenvor_base::text::trim_ascii_space(text);
  if (t.empty()) return std::unexpected("empty address");
  if (has_control(t)) return std::unexpected("invalid character in address");
  Mailbox m;
  if (t.back() == '>') {
    auto open = t.rfind('<');
    if (open == std::string_view::npos) return std::unexpected("unbalanced angle brackets");
    std::string_view name = quenvor_base::text::trim_ascii_space(t.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.find_first_of("<>\"") != std::string_view::npos) return std::unexpected("invalid display name");
    m.name = std::string(name);
    m.address = std::string(quenvor_base::text::trim_ascii_space(t.substr(open + 1, t.size() - open - 2)));
  } else {
    m.address = std::string(t);
  }
  if (auto ok = check_address(m.address); !ok) return std::unexpected(ok.error());
  return m;
}

bool push_unique_mailbox(RecipientList& list, std::string_view text) {
  std::string_view t = quenvor_base::text::trim_ascii_space(text);
  if (t.empty()) return false;
  std::string key = quenvor_base::text::ascii_lower(t);
  if (!list.seen.insert(key).second) return false;
  auto m = parse_mailbox(t);
  if (!m) return false;
  // The same inbox under another display name is no new recipient either.
  std::string address_key = quenvor_base::text::ascii_lower(m->address);
  address_key.insert(address_key.begin(), '<');
  address_key.push_back('>');
  if (!list.seen.insert(std::move(address_key)).second) return false;
  list.mailboxes.push_back(std::move(*m));
  return true;
}

store::GwResult<ResolvedRecipients> resolve_alert_email_recipients(store::Sql& sql, const store::FieldCipher& cipher,
                                                                   std::string_view operator_email,
                                                                   const store::EmailAlert& alert,
                                                                   std::string_view service_user_email) {
  ResolvedRecipients out;
  if (!push_unique_mailbox(out.list, operator_email)) {
    return std::unexpected(store::GatewayError::internal("Invalid operator email address"));
  }
  // The schema keeps no per-site notification address: the customer's own address is the
  // customer-side recipient, and the tenant users stand in when it is missing or refused.
  auto rows = sql.query(
      "SELECT customers.id, customers.email FROM sites JOIN customers ON customers.id = sites.customer_id "
      "WHERE sites.id = ?1",
      store::args(alert.site_id));
  if (!rows) return std::unexpected(store::GatewayError::database(std::move(rows.error())));
  if (rows->empty()) {
    out.operator_only = true;
    return out;
  }
  const auto& row = rows->front();
  const std::int64_t customer_id = row.try_integer(0).value_or(0);
  std::optional<std::string> customer_email;
  if (auto stored = row.try_text(1)) customer_email = cipher.decrypt_or_fallback(*stored);
  bool has_customer = false;
  if (customer_email) {
    if (push_unique_mailbox(out.list, *customer_email)) {
      has_customer = true;
    } else {
      log::warn(kLogTarget, "Skipping invalid CRM customer alert email recipient",
                {log::field("alert_id", alert.id), log::field("site_id", alert.site_id),
                 log::field("email", *customer_email)});
    }
  }
  if (!has_customer) {
    auto users = sql.query(
        "SELECT email FROM users WHERE tenant_customer_id = ?1 AND active = 1 AND LOWER(email) != ?2 "
        "ORDER BY id ASC",
        store::args(customer_id, quenvor_base::text::ascii_lower(service_user_email)));
    if (!users) return std::unexpected(store::GatewayError::database(std::move(users.error())));
    for (const auto& u : *users) {
      std::string email = u.try_text(0).value_or("");
      if (push_unique_mailbox(out.list, email)) {
        has_customer = true;
      } else if (!quenvor_base::text::trim_ascii_space(email).empty()) {
        log::warn(kLogTarget, "Skipping invalid CRM tenant user alert email recipient",
                  {log::field("alert_id", alert.id), log::field("site_id", alert.site_id), log::field("email", email)});
      }
    }
  }
  out.operator_only = !has_customer;
  return out;
}

std::string alert_email_subject(const store::EmailAlert& alert) {
  if (!quenvor_base::text::trim_ascii_space(alert.title).empty())
    return "QuenVOR alert: " + alert.site_name + " - " + alert.title;
  return "QuenVOR alert for " + alert.site_name;
}

std::string alert_email_body(const store::EmailAlert& alert) {
  std::string head = "Site: " + alert.site_name + "\nAlert type: " + alert.alert_type + "\n\n";
  if (quenvor_base::text::trim_ascii_space(alert.title).empty() || alert.title == alert.message)
    return head + alert.message;
  return head + alert.title + "\n\n" + alert.message;
}

std::string neutralise_mentions(std::string_view text) {
  static constexpr std::string_view kMentions[] = {"all", "channel", "here"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] != '@') continue;
    const std::string rest = quenvor_base::text::ascii_lower(text.substr(i + 1, 7));
    for (std::string_view m : kMentions) {
      if (rest.starts_with(m)) {
        out += "\u200b";  // zero-width space: shown the same, no longer a mention
        break;
      }
    }
  }
  return out;
}

std::string mattermost_alert_text(std::string_view title, std::string_view message) {
  std::string text;
  if (!quenvor_base::text::trim_ascii_space(title).empty() && title != message) {
    text = "QUENVOR ALERT: " + std::string(title) + "\n" + std::string(message);
  } else {
    text = "QUENVOR ALERT: " + std::string(message);
  }
  return neutralise_mentions(text);
}

std::string render_email(const Mailbox& from, const Mailbox& reply_to, const std::vector<Mailbox>& to,
                         std::string_view subject, std::string_view body, std::string_view date_header,
                         std::string_view message_id) {
  std::string out;
  out += "From: " + mailbox_header(from) + "\r\n";
  out += "Reply-To: " + mailbox_header(reply_to) + "\r\n";
  out += "To: ";
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) out += ",\r\n ";
    out += mailbox_header(to[i]);
  }
  out += "\r\n";
  out += "Subject: " + header_text(subject) + "\r\n";
  out += "Date: " + header_text(date_header) + "\r\n";
  out += "Message-ID: <" + header_text(message_id) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // Body lines end in CRLF whatever the texts used.
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string http_status_text(int status) {
  struct Phrase {
    int code;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {{100, "Continue"},
                                        {101, "Switching Protocols"},
                                        {200, "OK"},
                                        {201, "Created"},
                                        {202, "Accepted"},
                                        {204, "No Content"},
                                        {301, "Moved Permanently"},
                                        {302, "Found"},
                                        {303, "See Other"},
                                        {304, "Not Modified"},
                                        {307, "Temporary Redirect"},
                                        {308, "Permanent Redirect"},
                                        {400, "Bad Request"},
                                        {401, "Unauthorized"},
                                        {403, "Forbidden"},
                                        {404, "Not Found"},
                                        {405, "Method Not Allowed"},
                                        {408, "Request Timeout"},
                                        {409, "Conflict"},
                                        {410, "Gone"},
                                        {413, "Payload Too Large"},
                                        {415, "Unsupported Media Type"},
                                        {422, "Unprocessable Entity"},
                                        {429, "Too Many Requests"},
                                        {500, "Internal Server Error"},
                                        {501, "Not Implemented"},
                                        {502, "Bad Gateway"},
                                        {503, "Service Unavailable"},
                                        {504, "Gateway Timeout"}};
  for (const auto& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + std::string(p.text);
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace quenvor_crm_gateway::alerts
