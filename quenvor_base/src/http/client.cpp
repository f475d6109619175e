// The HTTP client over libcurl. Started calls go to one thread per client that drives them all
// through the multi interface, so no coroutine's thread runs libcurl; a blocking call runs on
// its caller's thread (sparing the two hand-offs), on a handle kept from an earlier one. Both
// keep their connections between calls.
#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "header_text.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/text.hpp"

namespace quenvor_base::http {
namespace {

using detail::iequals;
using detail::valid_header;

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    std::size_t end = host.find('.');
    std::string_view part = host.substr(0, end);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (end == std::string_view::npos) break;
    host.remove_prefix(end + 1);
  }
  return parts == 4 && first == 127;
}

// The IPv6 form is compared with its brackets because libcurl returns such hosts in brackets.
bool is_loopback_host(std::string_view host) {
  return iequals(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the part, because libcurl allocates it and it must be released with curl_free. A missing
// part and a failed call both give an empty string.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// The handle is kept with the parsed parts because prepare hands it to libcurl, so the request
// goes to the same URL whose scheme and host were checked.
struct ParsedUrl {
  UrlPtr handle;
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  // c_str() ends at the first NUL for libcurl, which would then parse a shorter URL than the
  // caller gave.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl p{std::move(u), {}, {}, {}};
  p.scheme = url_part(p.handle.get(), CURLUPART_SCHEME);
  p.host = url_part(p.handle.get(), CURLUPART_HOST);
  // With this flag an https URL without a port gives 443, so error messages can name the port.
  p.port = url_part(p.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (p.host.empty()) return std::nullopt;
  return p;
}

ClientError error(ClientError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// finish uses this to report kTls, or kTransport when body bytes had already gone out.
bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

}  // namespace

// Returns the first match when a header is repeated, or null when there is none. The pointer leads
// into `headers` and lasts only while that vector is unchanged.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool is_plain_loopback_url(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && parsed->scheme == "http" && is_loopback_host(parsed->host);
}

// One call in flight.
struct Transfer {
  // libcurl holds pointers into the request, the error buffer and the Transfer itself, which the
  // callbacks get as their user pointer. A Transfer therefore lives on the heap at one address
  // until its handle is reset or freed.
  ClientRequest request;
  std::move_only_function<void(ClientResult)> done;
  ParsedUrl url;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  ClientResponse response;
  std::size_t body_sent = 0;  // bytes of a non-idempotent body handed to libcurl
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The handle goes first, since it still refers to the header list.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
  std::string where() const {
    // An IPv6 host is bracketed so that its colons are not confused with the one before the port.
    bool v6 = url.host.find(':') != std::string::npos && url.host.front() != '[';
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
  }
  // Prefers the detail libcurl wrote for this call over its general text for the code, and drops
  // line ends so the message stays on one line.
  std::string cause(CURLcode code) const {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

namespace {

// Returning fewer bytes than were offered makes libcurl abort; too_large tells finish why. A body
// of exactly max_response_bytes passes: with a limit of 100, 60 + 40 is kept and 60 + 41 is
// refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->request.max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Gets one header line at a time, line end included. Lines without a name before a colon, such as
// the blank one that ends the headers, are skipped, and repeated headers stay separate entries in
// the order received.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after 1xx)
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response.headers.push_back({std::string(text::trim_space_tab_cr_lf(line.substr(0, colon))),
                                 std::string(text::trim_space_tab_cr_lf(line.substr(colon + 1)))});
  return n;
}

// The body of a non-idempotent request, read by libcurl; it may start over only while nothing
// of it has been sent, so a re-send on a fresh connection fails the call instead.
std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = t->request.body;
  // Once the body is used up n is 0, which libcurl takes as its end.
  const std::size_t n = std::min(size * count, body.size() - t->body_sent);
  std::memcpy(buffer, body.data() + t->body_sent, n);
  t->body_sent += n;
  return n;
}

int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // A refusal makes libcurl fail the call instead of sending the body twice.
  if (origin == SEEK_SET && offset == 0 && t->body_sent == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// Kept-alive connections must not leak into child processes.
int on_socket(void*, curl_socket_t fd, curlsocktype) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

}  // namespace

struct Client::State {
  // Filled in before the thread starts and not changed afterwards, so prepare reads it without a
  // lock.
  ClientOptions options;
  CURLM* multi = nullptr;
  // Connections kept between blocking calls, whichever thread made them.
  CURLSH* share = nullptr;
  // Indexed by curl_lock_data, so each kind of shared data has its own lock.
  std::mutex share_mutex[CURL_LOCK_DATA_LAST];
  // Handles of finished blocking calls: a fresh one costs a socket pair and signal set-up of
  // libcurl's own every time.
  std::mutex idle_mutex;
  // Grows no larger than the highest number of blocking calls that were under way at once; ~State
  // frees the handles.
  std::vector<CURL*> idle;
  // Guards `incoming` and `stopping`, through which other threads talk to the loop.
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  std::thread thread;

  // The order matters. The loop is woken and joined before the multi handle it uses is cleaned up,
  // and the idle handles go before the share, because libcurl will not free a share that handles
  // are still attached to.
  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    if (multi) curl_multi_cleanup(multi);
    for (CURL* e : idle) curl_easy_cleanup(e);
    if (share) curl_share_cleanup(share);
  }

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->share_mutex[data].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->share_mutex[data].unlock();
  }

  // The wakeup comes after the push, so a loop waiting in poll finds the new transfer on its next
  // pass instead of after the poll timeout.
  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  // Ends a transfer with a single call of done, on the loop thread for started calls and on the
  // caller's for send. An answer with any HTTP status is a success here, 404 and 500 included;
  // errors are for calls without a complete answer.
  static void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<int>(status);
      t.done(std::move(t.response));
      return;
    }
    using K = ClientError::Kind;
    ClientError e;
    // When a kept connection dies before the answer, libcurl tries once more on a fresh one,
    // which fails at once as the body cannot be rewound; a connect refused there, or a
    // handshake failed, says nothing of the first attempt, whose body went out.
    const bool sent_before = t.body_sent > 0;
    // Tested first because libcurl reports the body that on_body refused as a mere write error.
    if (t.too_large) {
      e = error(K::kTooLarge,
                "answer from " + t.where() + " exceeds " + std::to_string(t.request.max_response_bytes) + " bytes");
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      // Nothing was sent until the transfer began; a reused connection has no connect time.
      curl_off_t started = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &started);
      // Both conditions are needed: a zero time says this attempt did not get as far as sending,
      // and sent_before covers an earlier attempt that did. Otherwise the server may have seen the
      // request, so the error is kTimeout.
      if (started == 0 && !sent_before) {
        e = error(K::kConnect, "connect to " + t.where() + " failed: " + t.cause(code));
      } else {
        e = error(K::kTimeout, "request to " + t.where() + " timed out after " +
                                   std::to_string(t.request.total_timeout.count()) + " ms");
      }
    } else if (sent_before && (code == CURLE_COULDNT_CONNECT || is_tls_error(code))) {
      e = error(K::kTransport, "request to " + t.where() + " failed after it was sent: the connection closed, " +
                                   "and connecting again failed: " + t.cause(code));
    } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
               code == CURLE_COULDNT_RESOLVE_PROXY) {
      e = error(K::kConnect, "connect to " + t.where() + " failed: " + t.cause(code));
    } else if (is_tls_error(code)) {
      e = error(K::kTls, "TLS with " + t.where() + " failed: " + t.cause(code));
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      e = error(K::kInvalidRequest, "request to " + t.where() + " refused: " + t.cause(code));
    } else {
      e = error(K::kTransport, "request to " + t.where() + " failed: " + t.cause(code));
    }
    t.done(std::unexpected(std::move(e)));
  }

  // Each pass takes over the new transfers, lets libcurl advance all of them, finishes those that
  // are done and sleeps until something happens. `active` owns the running transfers and is
  // touched by this thread alone. The done callbacks run here too, so a slow one holds up every
  // other started call.
  void loop() {
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
    while (true) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      bool stop;
      {
        std::lock_guard lock(mutex);
        // Swapping the queue out keeps the lock short: no libcurl call and no callback runs while
        // it is held.
        fresh.swap(incoming);
        stop = stopping;
      }
      if (stop) {
        // Transfers that were queued but not begun join the running ones, so their callers also
        // hear that the client closed.
        for (auto& t : fresh) active.emplace(t->easy, std::move(t));
        for (auto& [easy, t] : active) {
          curl_multi_remove_handle(multi, easy);
          t->done(std::unexpected(
              error(ClientError::Kind::kTransport, "request to " + t->where() + " failed: client closed")));
        }
        return;
      }
      for (auto& t : fresh) {
        CURL* easy = t->easy;
        // A handle that was not added will not show up among the finished messages, so its
        // transfer has to be finished here for done to be called.
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          finish(*t, CURLE_FAILED_INIT);
          continue;
        }
        active.emplace(easy, std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        // Copied now, because the message is no longer valid once its handle is removed.
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        // Taken out of the map before done runs. The handle is freed when t goes out of scope,
        // while its connection can stay in the multi handle's cache for later calls.
        auto t = std::move(it->second);
        active.erase(it);
        finish(*t, code);
      }
      // Returns on socket activity, when a libcurl timer is due, on a wakeup from submit or
      // ~State, and after one second at the latest.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Checks `request` and builds its transfer; nothing is sent yet.
  // `easy`, when given, is an idle handle (reset) to reuse; it is freed with the transfer.
  std::expected<std::unique_ptr<Transfer>, ClientError> prepare(ClientRequest request, CURL* easy = nullptr) const {
    using K = ClientError::Kind;
    auto t = std::make_unique<Transfer>();
    // Owned from here on, so the early returns below free a reused handle as well.
    t->easy = easy;
    auto url = parse_url(request.url);
    if (!url) return std::unexpected(error(K::kInvalidRequest, "invalid URL"));
    if (url->scheme != "http" && url->scheme != "https")
      return std::unexpected(error(K::kInvalidRequest, "unsupported URL scheme \"" + url->scheme + "\""));
    if (request.carries_credential && url->scheme == "http" && !is_loopback_host(url->host))
      return std::unexpected(error(K::kInvalidRequest, "refused to send a credential over plain http to " + url->host));
    // Only upper-case letters, '-' and '_' pass, so "get" is refused, and so are spaces and line
    // breaks that would alter the request line.
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                               [](unsigned char c) { return std::isupper(c) || c == '-' || c == '_'; }))
      return std::unexpected(error(K::kInvalidRequest, "invalid method"));
    for (const auto& h : request.headers) {
      // A bad name appears as "?", which keeps its raw bytes out of the message.
      if (!valid_header(h))
        return std::unexpected(
            error(K::kInvalidRequest, "invalid header \"" + (detail::valid_header_name(h.name) ? h.name : "?") + "\""));
    }
    // libcurl is given pointers into these members below, so they must be in their final place
    // first; `request` and `url` are moved from after this.
    t->request = std::move(request);
    t->url = std::move(*url);
    if (!t->easy) t->easy = curl_easy_init();
    if (!t->easy) return std::unexpected(error(K::kTransport, "cannot create a transfer"));
    CURL* e = t->easy;
    const ClientRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_CURLU, t->url.handle.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is returned to the caller as its 3xx answer, so headers carrying a credential are
    // not repeated to another host.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // libcurl reads a connect timeout of 0 as its own default, and a total timeout of 0 as no
    // limit.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name, besides being signed by an
    // accepted authority.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
      // Only the given authority: not the system's certificate folder besides it.
      curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    // Overrides proxies named in the environment, so the credential goes straight to the host.
    if (r.carries_credential) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    if (!find_header(r.headers, "user-agent")) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());

    // POST, PUT and PATCH count as having a body even when it is empty, so they still announce a
    // length of 0.
    bool sends_body = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "HEAD") {
      // With NOBODY libcurl sends HEAD and expects no body; setting only the method name would
      // leave it waiting for one.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sends_body && !r.idempotent) {
      // libcurl re-sends a request silently when a reused connection died before the answer;
      // a body it cannot rewind makes that a failure.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read_body);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek_body);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      // This replaces only the method word; the POST set-up still governs how the body is sent.
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (sends_body) {
      // libcurl keeps this pointer without copying, which works because the body lives in the
      // Transfer. It can send the body again by itself, as an idempotent request allows, and
      // body_sent stays 0 on this path.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    auto append = [&](const std::string& line) {
      // On failure the append returns null and leaves the old list as it was, so the list is
      // replaced only on success and ~Transfer can still free it.
      curl_slist* next = curl_slist_append(t->header_list, line.c_str());
      if (next) t->header_list = next;
      return next != nullptr;
    };
    bool ok = append("Expect:");  // no 100-continue round trip
    // A name with nothing after the colon removes a header libcurl would add, here its
    // form-encoded default for POST data.
    if (sends_body && !find_header(r.headers, "content-type")) ok = ok && append("Content-Type:");
    for (const auto& h : r.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!ok) return std::unexpected(error(K::kTransport, "out of memory"));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
  }
};

std::expected<std::shared_ptr<Client>, ClientError> Client::create(ClientOptions options) {
  // A static local runs this once per process, even when several threads create clients; a failure
  // is remembered and returned to later callers too.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return std::unexpected(error(ClientError::Kind::kTransport, "libcurl could not start"));
  // Checked here so that a missing file fails the creation of the client, not its first https
  // request. The overload with `ec` reports problems as false instead of throwing.
  if (options.ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*options.ca_file, ec))
      return std::unexpected(error(ClientError::Kind::kTls, "CA file " + *options.ca_file + " not found"));
  }
  // When a step below fails, ~State cleans up whatever exists by then. The thread is started last,
  // so those early returns have none to join.
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->multi = curl_multi_init();
  if (!state->multi) return std::unexpected(error(ClientError::Kind::kTransport, "libcurl could not start"));
  state->share = curl_share_init();
  if (!state->share) return std::unexpected(error(ClientError::Kind::kTransport, "libcurl could not start"));
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &State::lock_share);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &State::unlock_share);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The State stays at this heap address when its unique_ptr is moved into the Client, and ~State
  // joins the thread, so the pointer outlives its use.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->loop(); });
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

// A request that fails its checks calls done on the caller's thread before start returns;
// otherwise done runs later on the client's own thread.
void Client::start(ClientRequest request, std::move_only_function<void(ClientResult)> done) const {
  auto prepared = state_->prepare(std::move(request));
  if (!prepared) {
    done(std::unexpected(std::move(prepared.error())));
    return;
  }
  (*prepared)->done = std::move(done);
  state_->submit(std::move(*prepared));
}

// Runs on the caller's thread: a blocking call through the transfer thread would cost two
// thread hand-offs on top of the round trip.
ClientResult Client::send(const ClientRequest& request) const {
  // When no idle handle is left this stays null and prepare creates one.
  CURL* easy = nullptr;
  {
    std::lock_guard lock(state_->idle_mutex);
    if (!state_->idle.empty()) {
      easy = state_->idle.back();
      state_->idle.pop_back();
    }
  }
  // prepare takes the request by value, so this copies it and the caller's stays untouched.
  auto prepared = state_->prepare(request, easy);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Transfer& t = **prepared;
  std::optional<ClientResult> result;
  // finish calls done before it returns, so the reference to the local stays valid and result
  // holds a value by the end.
  t.done = [&result](ClientResult r) { result.emplace(std::move(r)); };
  // A handle run on its own has no multi handle to keep its connections, so the share holds them
  // for the next blocking call.
  curl_easy_setopt(t.easy, CURLOPT_SHARE, state_->share);
  const CURLcode code = curl_easy_perform(t.easy);
  State::finish(t, code);
  // Reset before the transfer's buffers and header list go; the connection stays in the share.
  curl_easy_reset(t.easy);
  {
    std::lock_guard lock(state_->idle_mutex);
    // Setting t.easy to null keeps ~Transfer from freeing the handle that is now in the idle list.
    state_->idle.push_back(std::exchange(t.easy, nullptr));
  }
  return std::move(*result);
}

}  // namespace quenvor_base::http
