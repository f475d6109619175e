// The one HTTP client of every program that calls out (libcurl underneath, kept out of this
// header).
//
// A call is one request and its whole answer. Every call has a connect and a total time-out;
// redirects are never followed (a 3xx is an answer like any other); TLS is verified against the
// system roots, or against `ClientOptions::ca_file` when a test points it at its own authority.
// A request that carries a credential goes through no proxy, and over plain `http://` only to a
// literal loopback host (127.0.0.0/8, [::1], "localhost"); any other plain URL is refused before
// anything is sent. Error texts never contain header values or the request body, so a token or
// key cannot leak into a log line through them.
//
// The awaitable form for Asio coroutines is in "quenvor_base/http_client_async.hpp".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor_base::http {

// One header line as sent or received. Names compare case-insensitively wherever looked up.
struct Header {
  std::string name;
  std::string value;
};

// Returns the value of the first header named `name` (any case), or nullptr.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

// True when `url` is plain "http://" to a literal loopback host (127.0.0.0/8, [::1] or
// "localhost"); false for anything else, including unparsable text.
bool is_plain_loopback_url(std::string_view url);

// Why a call produced no answer. A plain value. kInvalidRequest, kConnect and kTls mean the
// request never reached the server; for a request with `idempotent` false that holds on every
// attempt (one whose body went out before its connection died is kTimeout or kTransport, even
// when connecting again failed).
struct ClientError {
  enum class Kind {
    kInvalidRequest,  // bad URL, or a credential over plain http to a non-loopback host
    kConnect,         // DNS, refused, unreachable, or the connect time-out
    kTimeout,         // the total time-out elapsed
    kTls,             // certificate or handshake failure
    kTooLarge,        // the answer exceeded `ClientRequest::max_response_bytes`
    kTransport,       // any other failure while sending or receiving
  };
  Kind kind = Kind::kTransport;
  // One line, without credentials: e.g. "connect to 127.0.0.1:9 failed: Connection refused".
  std::string message;
};

// One request. Plain value.
struct ClientRequest {
  std::string method = "GET";
  // Absolute "http://" or "https://" URL.
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
  // Set when a header or the body holds a credential: no proxy, and plain http only to loopback.
  bool carries_credential = false;
  // Answers larger than this fail with kTooLarge.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // False for a request that must never reach the server twice (it changes data): when a kept
  // connection dies before the answer, the call fails instead of being sent again on a fresh
  // one, since the server may have run it already.
  bool idempotent = true;
};

// A received answer (any status, 3xx included). Plain value.
struct ClientResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // Returns the first header named `name` (any case), or nullptr.
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

using ClientResult = std::expected<ClientResponse, ClientError>;

// Settings shared by the calls of one client.
struct ClientOptions {
  // A PEM bundle to verify servers against instead of the system roots (tests only).
  std::optional<std::string> ca_file;
  // Sent as User-Agent unless the request sets its own.
  std::string user_agent = "quenvor";
};

// A client: reusable connections and the settings above.
//
// Thread-safe: any thread may call `send` at once; each call blocks only its caller. Cheap to
// share through the shared_ptr.
class Client {
 public:
  // Returns a client, or an error when the underlying library cannot be initialised.
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, ClientError> create(ClientOptions options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `request` and waits for the whole answer. Returns the answer (any HTTP status), or
  // the reason none arrived.
  [[nodiscard]] ClientResult send(const ClientRequest& request) const;

  // Starts `request` and returns at once. `done` runs exactly once with the answer or the
  // reason none arrived: at once on the calling thread when the request is refused before
  // sending, otherwise on the client's own thread (it must be short and must not call `send`).
  // The client must outlive the call.
  void start(ClientRequest request, std::move_only_function<void(ClientResult)> done) const;

  struct State;  // internal

 private:
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenvor_base::http
