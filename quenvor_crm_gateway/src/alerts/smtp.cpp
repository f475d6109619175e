// The SMTP sender over libcurl. One easy handle is kept for the sender's life: libcurl keeps
// its connection open between messages, so a pass of many alerts uses one connection.
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>

#include "quenvor_base/uuid.hpp"
#include "quenvor_crm_gateway/alerts/delivery_async.hpp"

namespace quenvor_crm_gateway::alerts {

namespace asio = boost::asio;

// Everything one sender needs for a transfer. It sits behind a unique_ptr, so its address stays
// fixed and a queued job can hold a plain pointer to it.
struct SmtpAlertEmailSender::State {
  Mailbox from;
  Mailbox reply_to;
  std::string url;
  app::SmtpTlsMode mode = app::SmtpTlsMode::Required;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> ca_file;
  std::mutex mutex;
  CURL* handle = nullptr;
  asio::thread_pool thread{1};

  // The join waits for queued and running transfers, which use the handle, so it must come before
  // the cleanup. The handle is null when curl_easy_init failed in from_config.
  ~State() {
    thread.join();
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  std::expected<void, std::string> send_blocking(const OutboundAlertEmail& email);
};

namespace {

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

// Hands libcurl the next piece of the message; a return of 0 marks its end. With a 16384-byte
// buffer, 40000 bytes go out as 16384, 16384 and 7232.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up->data.size() - up->offset);
  std::memcpy(buffer, up->data.data() + up->offset, n);
  up->offset += n;
  return n;
}

// Formats the mail date in UTC, hence the fixed +0000. strftime takes day and month names from the
// process locale and mail needs the English ones, so LC_TIME has to stay "C".
std::string rfc5322_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Splits at the last @, because a quoted local part may contain one itself. An address without @
// gets a fixed domain, so the message id still has a right-hand side.
std::string domain_of(const Mailbox& m) {
  auto at = m.address.rfind('@');
  return at == std::string::npos ? std::string("quenvor.invalid") : m.address.substr(at + 1);
}

}  // namespace

std::expected<void, std::string> SmtpAlertEmailSender::State::send_blocking(const OutboundAlertEmail& email) {
  std::lock_guard lock(mutex);
  if (email.recipients.empty()) return std::unexpected("no recipients");
  const std::string message = render_email(from, reply_to, email.recipients, email.subject, email.body, rfc5322_now(),
                                           quenvor_base::uuid::new_v4() + "@" + domain_of(from));
  // The reset keeps the open connection; every option is set again below.
  curl_easy_reset(handle);
  char error[CURL_ERROR_SIZE] = {0};
  // Upload only views the text, so message has to live until curl_easy_perform returns.
  Upload upload{message};
  const std::string mail_from = "<" + from.address + ">";
  curl_slist* rcpt = nullptr;
  for (const auto& r : email.recipients) rcpt = curl_slist_append(rcpt, ("<" + r.address + ">").c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 60000L);
  // CURLUSESSL_ALL makes the transfer fail if the server will not upgrade to TLS. Wrapper needs no
  // upgrade, since its smtps URL starts with TLS, and so shares the NONE value with plain mode.
  curl_easy_setopt(handle, CURLOPT_USE_SSL,
                   static_cast<long>(mode == app::SmtpTlsMode::Required ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
  if (username && password) {
    curl_easy_setopt(handle, CURLOPT_USERNAME, username->c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, password->c_str());
  }
  curl_easy_setopt(handle, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  CURLcode rc = curl_easy_perform(handle);
  curl_slist_free_all(rcpt);
  // The handle outlives this call, so it must not keep pointers to the freed recipient list or to
  // the error buffer on this stack.
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0] != '\0') text += ": " + std::string(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<std::shared_ptr<SmtpAlertEmailSender>, std::string> SmtpAlertEmailSender::from_config(
    const app::SmtpConfig& config) {
  auto from = parse_mailbox(config.from_address);
  if (!from) return std::unexpected("invalid CRM_SMTP_FROM_ADDRESS: " + from.error());
  auto reply_to = parse_mailbox(config.operator_email);
  if (!reply_to) return std::unexpected("invalid CRM_ALERT_OPERATOR_EMAIL: " + reply_to.error());
  const std::string& host = config.host;
  // These characters would change how the URL is read: with host "a/b" the server would be "a" and
  // the rest a path.
  if (host.empty() || host.find_first_of(" /?#@\r\n\t") != std::string::npos) {
    return std::unexpected("invalid SMTP host name: " + host);
  }
  // The global set-up has to finish before the first handle is made, and call_once holds back
  // concurrent callers until it has.
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto state = std::make_unique<State>();
  state->handle = curl_easy_init();
  if (state->handle == nullptr) return std::unexpected("cannot initialise the SMTP client");
  state->from = std::move(*from);
  state->reply_to = std::move(*reply_to);
  // An IPv6 literal contains colons, so it gets brackets to keep the port apart; one that already
  // starts with a bracket is left as it is.
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  state->url = std::string(config.tls_mode == app::SmtpTlsMode::Wrapper ? "smtps://" : "smtp://") +
               (v6 ? "[" + host + "]" : host) + ":" + std::to_string(config.port);
  state->mode = config.tls_mode;
  state->username = config.username;
  state->password = config.password;
  state->ca_file = config.ca_file;
  return std::shared_ptr<SmtpAlertEmailSender>(new SmtpAlertEmailSender(std::move(state)));
}

SmtpAlertEmailSender::SmtpAlertEmailSender(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the full State type.
SmtpAlertEmailSender::~SmtpAlertEmailSender() = default;

asio::awaitable<std::expected<void, std::string>> SmtpAlertEmailSender::send(OutboundAlertEmail email) {
  // The blocking transfer runs on the sender's thread; the caller resumes on its own executor.
  // The job is a named object holding the message by shared pointer: g++ 12 destroys moved
  // coroutine arguments captured inside a co_await expression twice.
  auto message = std::make_shared<const OutboundAlertEmail>(std::move(email));
  State* state = state_.get();
  auto job = [state, message]() -> asio::awaitable<std::expected<void, std::string>> {
    co_return state->send_blocking(*message);
  };
  // Suspends the caller until the job ends on the single thread; further sends wait their turn
  // there.
  auto result = co_await asio::co_spawn(state->thread.get_executor(), std::move(job), asio::use_awaitable);
  co_return result;
}

}  // namespace quenvor_crm_gateway::alerts
