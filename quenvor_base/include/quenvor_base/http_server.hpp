// The one HTTP/1.1 server layer of the programs that serve (Beast underneath, kept out of this
// header).
//
// A `Router` maps method and path to a `Handler`; handlers see only the plain `Request` and
// `Response` types below. Layers are functions wrapping handlers: `Router::layer` runs before
// routing for every request below the router's place (its nest prefix), `Router::route_layer`
// runs around the routes added so far, after a route matched. The router answers by itself what
// an HTTP framework answers:
//   - no route (and no fallback): 404 with an empty body;
//   - a route without the method: 405 with `allow` listing the route's methods, empty body
//     (route layers do not run for it);
//   - HEAD on a GET route: the GET runs as usual (route layers included), the body is not sent;
//   - a path parameter that does not convert: 400, text/plain, a text starting "Invalid URL: "
//     (inside the route layers, so e.g. authentication refuses first).
// The body is read before the layers run, bounded by the route's body limit (2,097,152 bytes
// unless the router says otherwise). A body over the limit does not fail the request: the
// handler sees `Request::body_too_large` (and an empty body) and answers as it must; the
// connection is closed after that answer.
//
// `Server` serves a router over plain TCP on one address with keep-alive, a read time-out per
// request, a body and an answer that must keep coming and going, a cap on open connections and a
// clean stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenvor_base/http_client.hpp"  // Header, find_header

namespace quenvor_base::http {

// The default limit of a request body, in bytes.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// One converted path parameter: i64 for "{name:i64}", percent-decoded text for "{name}".
struct PathParam {
  std::string name;
  std::string text;                    // percent-decoded
  std::optional<std::int64_t> number;  // set for i64 parameters
};

// Per-request storage for values the layers hand on (request id, authenticated caller, ...),
// one value per type. Not thread-safe (one request is handled by one coroutine at a time).
class RequestContext {
 public:
  // Stores `value` as the one value of type T (copyable), replacing an earlier one; returns a
  // reference to the stored value.
  template <class T>
  T& set(T value) {
    if (T* p = get<T>()) {
      *p = std::move(value);
      return *p;
    }
    slots_.emplace_back(std::move(value));
    return *std::any_cast<T>(&slots_.back());
  }
  // Returns the value of type T, or nullptr when none was set.
  template <class T>
  T* get() {
    for (auto& slot : slots_) {
      if (auto* p = std::any_cast<T>(&slot)) return p;
    }
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (auto& slot : slots_) {
      if (auto* p = std::any_cast<T>(&slot)) return p;
    }
    return nullptr;
  }
  // Drops every value (the room for them stays, for the next request on the connection).
  void clear() { slots_.clear(); }

 private:
  std::vector<std::any> slots_;
};

// A received request as handlers see it. Plain value.
struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent, e.g. "/api/v1/sites?limit=5"
  std::string path;    // the target before '?', not decoded
  std::string query;   // the target after the first '?', not decoded; empty when none
  std::vector<Header> headers;
  std::string body;
  // The body was longer than the route's limit; `body` is then empty.
  bool body_too_large = false;
  // The matched route's parameters in path order, converted just before the handler runs
  // (layers before that see the raw segments, without names); empty in fallbacks.
  std::vector<PathParam> params;
  std::string remote_address;  // peer IP address text
  std::uint16_t remote_port = 0;
  RequestContext context;

  // Returns the first header named `name` (any case), or nullptr.
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // Returns the parameter named `name`, or nullptr.
  const PathParam* param(std::string_view name) const;
  // Returns the i64 parameter named `name`; 0 when there is none (a route bug).
  std::int64_t param_i64(std::string_view name) const;
  // Returns the text of the parameter named `name`; empty when there is none.
  const std::string& param_text(std::string_view name) const;
};

// An answer. Content-Length is set by the server; other headers are sent as given.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Sets header `name` to `value`, replacing every header of that name (any case).
  Response& set_header(std::string_view name, std::string_view value);
  // Adds a header line, keeping earlier ones of the same name.
  Response& add_header(std::string_view name, std::string_view value);
  // Returns the first header named `name` (any case), or nullptr.
  const std::string* header(std::string_view name) const { return find_header(headers, name); }

  // An answer with `status` and no body.
  static Response empty(int status);
  // An answer with `status`, content type "text/plain; charset=utf-8" and `text` as body.
  static Response text(int status, std::string text);
  // An answer with `status`, the given content type and body.
  static Response with_body(int status, std::string_view content_type, std::string body);
};

// The rest of the stack as seen by a layer.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Next = Handler;
// A layer gets the request and the rest of the stack; it calls `next` (or answers itself).
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Next& next)>;

// A routing table under construction. Patterns are absolute paths whose segments are literals,
// "{name}" (any one segment, percent-decoded text) or "{name:i64}" (a signed 64-bit decimal:
// optional sign, digits). Matching is exact (no trailing slash added or removed, case matters);
// at each segment a literal beats a parameter (a dead end behind the literal falls back to the
// parameter); a parameter never matches an empty segment. Different routes may name the parameter at one
// position differently. Not thread-safe while built; the server only reads it.
class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Adds `handler` for `method` on `pattern`. Throws std::invalid_argument for a malformed
  // pattern or a method already served on that pattern (programming errors, found at start-up).
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }

  // Wraps every route added so far (not later ones, not the fallback, not 405s); the layer runs
  // only for a request that matched one of them. The first layer added is the innermost.
  Router& route_layer(Layer layer);
  // Wraps everything below this router: routes, nested routers and the fallback, before
  // routing. The last layer added is the outermost.
  Router& layer(Layer layer);
  // Answers requests below this router that match no route (instead of the empty 404).
  Router& fallback(Handler handler);
  // Sets the body limit of this router's routes (and of merged or nested ones that set none).
  Router& body_limit(std::size_t bytes);

  // Moves the routes of `other` into this router (its layers wrap only its own routes, as
  // route layers; its fallback is dropped unless this router has none). Throws
  // std::invalid_argument when both serve one method on one pattern.
  Router& merge(Router other);
  // Serves `other` below `prefix` (e.g. "/api/v1"): the prefix itself and every path below it
  // go to `other`, with its layers and fallback.
  Router& nest(std::string_view prefix, Router other);

  struct Impl;  // internal

 private:
  friend class Server;
  std::unique_ptr<Impl> impl_;
};

// How a server listens. Plain value.
struct ServerOptions {
  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 address
  std::uint16_t port = 0;             // 0: any free port (see Server::port)
  // Time allowed for one request (its header and body) to arrive, counted from the end of the
  // previous answer on a kept-alive connection. Enforced, like the limits below, by a sweep every
  // quarter of the shortest of the time-outs (10 ms to 1 s), so a late connection may live that
  // much longer.
  std::chrono::milliseconds read_timeout{30'000};
  // Within that, a body must keep coming: the connection is closed when no byte came for this
  // long, or when the body falls behind `body_min_rate` (it has this long after its head, or
  // after "100 Continue", plus a second per `body_min_rate` bytes received). A handler that
  // runs is never timed out.
  std::chrono::milliseconds body_idle_timeout{5'000};
  std::size_t body_min_rate = 1024;  // bytes per second; 0: no minimum rate
  // An answer must keep going out: the connection is reset (the kernel drops what it still holds
  // for the peer) when the peer took no byte of it for `write_timeout` (at least
  // `write_idle_timeout`). A live reader's kernel takes the next bytes only once its reader freed
  // much of its receive buffer, with the usual 128 KB up to 130 KB apart (43 s at 3 KB/s), so a
  // reader from about 2.2 KB/s keeps its connection for as long as it needs. A client that sent
  // more after its request (its next one) does not wait on this answer: it is reset after
  // `write_idle_timeout` without taking a byte, so one that pipelines and never reads goes within
  // seconds. The next request on a connection is read only once the peer took all but a little
  // of the answer before, so a client that pipelines and does not read costs one answer.
  std::chrono::milliseconds write_idle_timeout{5'000};
  std::chrono::milliseconds write_timeout{60'000};
  // Beyond this, a new connection closes the one that has waited longest for its request head,
  // for the next bytes of its body or for its peer to take more of its answer; a connection
  // whose answer moved (began, or its peer took some) within `write_idle_timeout` goes only when
  // no other waits. When every connection has a handler running, the new one is closed at once.
  std::size_t max_connections = 1024;
  // Limit of the request line and headers together: beyond it 431, a malformed head 400, and
  // the connection is closed.
  std::size_t max_header_bytes = 16 * 1024;
};

// Why a server could not listen.
struct ServerError {
  std::string message;  // e.g. "bind 127.0.0.1:80 failed: Permission denied"
};

// A listening HTTP server.
//
// Thread-safe: `stop` and `port` may be called from any thread; `run` once. Handlers run on the
// executor `run` is awaited on (or their connection's, see the second `run`); several threads
// may run that executor (each connection is one coroutine, so one request's handler never runs
// on two threads at once).
class Server {
 public:
  // Binds and listens on `options`' address and port for `router`. Returns the server, or why
  // it cannot listen (bad address, port in use, ...). Nothing is served before `run`.
  [[nodiscard]] static std::expected<std::shared_ptr<Server>, ServerError> bind(ServerOptions options, Router router);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The bound port (the chosen one when options asked for 0).
  std::uint16_t port() const;

  // Serves on the awaiting coroutine's executor until `stop`; completes after the answers in
  // flight at the stop were written and every connection closed.
  [[nodiscard]] boost::asio::awaitable<void> run();
  // The same, but each accepted connection lives on one of `connection_executors`, taken in
  // turn (none given: the awaiting executor). With one single-threaded io_context per thread, a
  // request is read, handled and answered on one thread, without hand-overs between threads;
  // a handler that blocks its thread delays only the connections of that executor. Each
  // executor must keep running until `run` completes.
  [[nodiscard]] boost::asio::awaitable<void> run(std::vector<boost::asio::any_io_executor> connection_executors);

  // Stops accepting, closes idle connections, lets requests in flight finish (their answers
  // carry "connection: close"). Idempotent; callable from any thread or a signal coroutine.
  void stop();

  struct State;  // internal

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quenvor_base::http
