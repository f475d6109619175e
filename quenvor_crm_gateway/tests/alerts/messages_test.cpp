// Alert texts: mailboxes, recipient de-duplication, subjects, bodies, chat texts, headers.
#include <gtest/gtest.h>

#include "quenvor_crm_gateway/alerts/messages.hpp"

namespace alerts = quenvor_crm_gateway::alerts;
using quenvor_crm_gateway::store::EmailAlert;

TEST(AlertMessages, MailboxesParseOrAreRefused) {
  struct Case {
    std::string text;
    std::string name;
    std::string address;  // empty: refused
  };
  // An unquoted comma never appears here; the quoted one stays in the name while its quotes go. A
  // line break refuses the whole text, even between name and address, where plain blanks are
  // trimmed.
  const Case cases[] = {
      {"ops@a.test", "", "ops@a.test"},
      {"  Ops Desk <ops@a.test> ", "Ops Desk", "ops@a.test"},
      {"\"Desk, Ops\" <ops@a.test>", "Desk, Ops", "ops@a.test"},
      {"not an address", "", ""},
      {"a@", "", ""},
      {"@a.test", "", ""},
      {"ops@a.test\r\nBcc: x@evil.test", "", ""},
      {"Ops\n <ops@a.test>", "", ""},
      {"o ps@a.test", "", ""},
      {"ops@a_b.test", "", ""},
      {"Ops <ops@a.test", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = alerts::parse_mailbox(c.text);
    if (c.address.empty()) {
      EXPECT_FALSE(m);
    } else {
      // ASSERT, not EXPECT, since the next lines dereference m; a failure ends the test and skips
      // the remaining cases.
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->name, c.name);
      EXPECT_EQ(m->address, c.address);
    }
  }
}

TEST(AlertMessages, RecipientsAreUniqueIgnoringCaseAndBlanksAndRefusalsStaySeen) {
  alerts::RecipientList list;
  // True means the address was added; a repeat, a blank and a refusal all answer false.
  EXPECT_TRUE(alerts::push_unique_mailbox(list, "Ops@A.test"));
  EXPECT_FALSE(alerts::push_unique_mailbox(list, "  ops@a.test "));
  EXPECT_FALSE(alerts::push_unique_mailbox(list, "   "));
  EXPECT_FALSE(alerts::push_unique_mailbox(list, "broken"));
  // False for a repeat and for a refusal alike, so only the look into `seen` below shows that the
  // refused text was remembered, in lower case.
  EXPECT_FALSE(alerts::push_unique_mailbox(list, "BROKEN"));
  EXPECT_TRUE(alerts::push_unique_mailbox(list, "b@a.test"));
  // The address alone decides: another display name does not make a new recipient.
  EXPECT_FALSE(alerts::push_unique_mailbox(list, "Bee <B@a.test>"));
  ASSERT_EQ(list.mailboxes.size(), 2u);
  // The first spelling is kept; lower case serves the comparison only.
  EXPECT_EQ(list.mailboxes[0].address, "Ops@A.test");
  EXPECT_EQ(list.mailboxes[1].address, "b@a.test");
  EXPECT_TRUE(list.seen.contains("broken"));
}

TEST(AlertMessages, SubjectAndBodyFollowTheTitle) {
  struct Case {
    std::string title, message, subject, body;
  };
  // Blanks count only in deciding whether there is a title: "   " drops it from subject and body,
  // while " Padded " keeps its blanks, hence two after the dash. A title equal to the message
  // appears once in the body.
  const Case cases[] = {
      {"Offline", "No heartbeat", "QuenVOR alert: Roof - Offline",
       "Site: Roof\nAlert type: monitor_offline\n\nOffline\n\nNo heartbeat"},
      {"   ", "No heartbeat", "QuenVOR alert for Roof", "Site: Roof\nAlert type: monitor_offline\n\nNo heartbeat"},
      {"Same", "Same", "QuenVOR alert: Roof - Same", "Site: Roof\nAlert type: monitor_offline\n\nSame"},
      {" Padded ", "m", "QuenVOR alert: Roof -  Padded ", "Site: Roof\nAlert type: monitor_offline\n\n Padded \n\nm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EmailAlert a;
    a.site_name = "Roof";
    a.alert_type = "monitor_offline";
    a.title = c.title;
    a.message = c.message;
    EXPECT_EQ(alerts::alert_email_subject(a), c.subject);
    EXPECT_EQ(alerts::alert_email_body(a), c.body);
  }
}

TEST(AlertMessages, ChatTextsAndMentions) {
  EXPECT_EQ(alerts::mattermost_alert_text("Down", "Gone"), "QUENVOR ALERT: Down\nGone");
  EXPECT_EQ(alerts::mattermost_alert_text(" ", "Gone"), "QUENVOR ALERT: Gone");
  EXPECT_EQ(alerts::mattermost_alert_text("Gone", "Gone"), "QUENVOR ALERT: Gone");
  // A zero-width space after the @ breaks the mention but leaves the text looking the same.
  const std::string zw = "\u200b";
  // Only the group words are split, in any case; the mail address and @alice stay as they are.
  EXPECT_EQ(alerts::neutralise_mentions("hi @all, @Channel and @HERE; mail a@b.test @alice"),
            "hi @" + zw + "all, @" + zw + "Channel and @" + zw + "HERE; mail a@b.test @alice");
  EXPECT_EQ(alerts::neutralise_mentions("@"), "@");
}

TEST(AlertMessages, RenderedHeadersNeverCarryTextLineBreaks) {
  alerts::Mailbox from{"QuenVOR CRM", "alerts@q.test"};
  alerts::Mailbox ops{"", "ops@q.test"};
  const std::string m = alerts::render_email(from, ops, {ops, {"Jöhn \"J\"", "j@q.test"}}, "Down\r\nBcc: x@evil.test",
                                             "line1\nline2\r\n.dot", "Thu, 1 Jan 2026", "id@q.test");
  // CR and LF each become one blank, hence two before "Bcc".
  EXPECT_NE(m.find("Subject: Down  Bcc: x@evil.test\r\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(m.find("To: ops@q.test,\r\n =?UTF-8?B?"), std::string::npos) << m;
  EXPECT_NE(m.find("Reply-To: ops@q.test\r\n"), std::string::npos);
  // A lone LF becomes CRLF, an existing CRLF is not doubled, and the leading dot stays single.
  EXPECT_NE(m.find("\r\n\r\nline1\r\nline2\r\n.dot\r\n"), std::string::npos);
  // 998 is the mail format's line limit without its CRLF, so 2000 characters need at least three
  // lines.
  const std::string long_subject = alerts::render_email(from, ops, {ops}, std::string(2000, 'x'), "b", "d", "i");
  for (std::size_t start = 0, end; (end = long_subject.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 998u);
  }
  EXPECT_EQ(alerts::http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(alerts::http_status_text(599), "599 <unknown status code>");
}
