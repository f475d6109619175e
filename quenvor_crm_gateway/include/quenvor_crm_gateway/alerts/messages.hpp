// Alert delivery texts: mailboxes, recipient lists, subjects, bodies and chat texts.
//
// Plain functions over plain values; thread-safe. Monitor-supplied titles and messages reach
// these texts unchanged except where a header or a chat mention would misbehave.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_crm_gateway/store/alert_repo.hpp"
#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::alerts {

// An address with an optional display name. Plain value.
struct Mailbox {
  std::string name;     // empty when none
  std::string address;  // local@domain
};

// Parses "local@domain" or "Display Name <local@domain>" (the name may be quoted). Returns the
// mailbox, or why the text is not one. Control characters (CR, LF ...) are never accepted.
[[nodiscard]] std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// The recipients of one message: mailboxes in acceptance order and the keys already seen.
struct RecipientList {
  std::vector<Mailbox> mailboxes;
  std::set<std::string> seen;  // trimmed, ASCII lower-cased texts
};

// Adds `text` when, trimmed, it is not empty, not seen before (ignoring ASCII case), parses as
// a mailbox and its address was not taken before under another display name. Returns whether
// it was added; a seen-but-unparsable key stays seen.
bool push_unique_mailbox(RecipientList& list, std::string_view text);

struct ResolvedRecipients {
  RecipientList list;
  bool operator_only = false;
};

// Who receives one alert: the operator first, then the site's customer address, or when that
// is missing or refused the customer's active tenant users (never the gateway's service user).
// Runs on the database thread. Returns the list, internal "Invalid operator email address" for
// an unusable operator address, or the database error.
[[nodiscard]] store::GwResult<ResolvedRecipients> resolve_alert_email_recipients(store::Sql& sql,
                                                                                 const store::FieldCipher& cipher,
                                                                                 std::string_view operator_email,
                                                                                 const store::EmailAlert& alert,
                                                                                 std::string_view service_user_email);

std::string alert_email_subject(const store::EmailAlert& alert);
std::string alert_email_body(const store::EmailAlert& alert);

// The chat text of an alert, with "@all", "@channel" and "@here" made inert.
std::string mattermost_alert_text(std::string_view title, std::string_view message);
// `text` with every "@all", "@channel" and "@here" mention (any case) broken by a zero-width space.
std::string neutralise_mentions(std::string_view text);

// One message as it goes over SMTP: headers and a plain-text body, CRLF line ends. A header
// never carries a CR or LF from the texts; non-ASCII texts go as RFC 2047 encoded words.
// `message_id_domain` names the Message-ID's right side.
std::string render_email(const Mailbox& from, const Mailbox& reply_to, const std::vector<Mailbox>& to,
                         std::string_view subject, std::string_view body, std::string_view date_header,
                         std::string_view message_id);

// "404 Not Found"; "<unknown status code>" after the number when it has no standard phrase.
std::string http_status_text(int status);

}  // namespace quenvor_crm_gateway::alerts
