// The HTTP/1.1 server over Beast: accept loop, one coroutine per connection, clean stop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <list>
#include <mutex>

#include "quenvor_base/log.hpp"
#include "router_internal.hpp"

namespace quenvor_base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "quenvor_base::http";

bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : h.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the server writes itself.
bool framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

}  // namespace

// One open connection, as far as `stop` needs it. Touched only on the connection's strand.
struct Connection {
  asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;
  bool idle = false;  // waiting for the next request
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions options;
  std::unique_ptr<detail::Compiled> router;
  int fd = -1;
  tcp protocol = tcp::v4();

  std::atomic<bool> stopping = false;
  std::mutex mutex;
  std::optional<asio::strand<asio::any_io_executor>> strand;  // set while running
  std::optional<tcp::acceptor> acceptor;                     // on `strand`
  std::optional<asio::steady_timer> drained;                 // on `strand`
  std::list<std::shared_ptr<Connection>> connections;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void stop() {
    std::lock_guard lock(mutex);
    if (stopping.exchange(true)) return;
    if (strand) {
      asio::post(*strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        if (self->acceptor) self->acceptor->close(ignored);
      });
    }
    for (auto& c : connections) {
      asio::post(c->executor, [c] {
        if (c->idle && c->stream) c->stream->cancel();
      });
    }
  }

  void closed(std::list<std::shared_ptr<Connection>>::iterator it) {
    std::lock_guard lock(mutex);
    connections.erase(it);
    if (connections.empty() && stopping && strand) {
      asio::post(*strand, [self = shared_from_this()] {
        if (self->drained) self->drained->cancel();
      });
    }
  }

  asio::awaitable<void> serve(asio::strand<asio::any_io_executor> ex) {
    {
      std::lock_guard lock(mutex);
      acceptor.emplace(ex, protocol, fd);
      fd = -1;
      drained.emplace(ex);
      strand.emplace(ex);
      if (stopping) acceptor->close();
    }
    auto inner = strand->get_inner_executor();
    while (!stopping) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(inner), kTuple);
      if (stopping) break;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        log::warn(kLogTarget, "accept failed", {log::field("error", ec.message())});
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      std::list<std::shared_ptr<Connection>>::iterator it;
      {
        std::lock_guard lock(mutex);
        if (connections.size() >= options.max_connections) {
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
        auto conn = std::make_shared<Connection>();
        conn->executor = socket.get_executor();
        it = connections.insert(connections.end(), std::move(conn));
      }
      auto conn_ex = socket.get_executor();
      asio::co_spawn(conn_ex, session(shared_from_this(), it, std::move(socket)), asio::detached);
    }
    {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (connections.empty()) break;
      }
      drained->expires_at(asio::steady_timer::time_point::max());
      co_await drained->async_wait(kTuple);
    }
    std::lock_guard lock(mutex);
    acceptor.reset();
    drained.reset();
    strand.reset();
  }

  static asio::awaitable<void> session(std::shared_ptr<State> self,
                                       std::list<std::shared_ptr<Connection>>::iterator it,
                                       tcp::socket socket) {
    std::shared_ptr<Connection> conn = *it;
    beast::tcp_stream stream(std::move(socket));
    conn->stream = &stream;
    try {
      co_await self->serve_connection(stream, *conn);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "connection failed", {log::field("error", e.what())});
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
    conn->stream = nullptr;
    self->closed(it);
  }

  asio::awaitable<void> write(beast::tcp_stream& stream, bhttp::response<bhttp::string_body>& out,
                              bool& ok) {
    stream.expires_after(options.read_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream, out, kTuple);
    ok = !ec;
  }

  asio::awaitable<void> serve_connection(beast::tcp_stream& stream, Connection& conn) {
    beast::flat_buffer buffer;
    boost::system::error_code ep_ec;
    auto remote = stream.socket().remote_endpoint(ep_ec);
    std::string remote_address = ep_ec ? "" : remote.address().to_string();
    std::uint16_t remote_port = ep_ec ? 0 : remote.port();

    while (!stopping) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked per route below
      conn.idle = true;
      stream.expires_after(options.read_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      conn.idle = false;
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          int status = ec == bhttp::error::header_limit ? 431 : 400;
          bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), 11};
          out.keep_alive(false);
          out.prepare_payload();
          bool ok;
          co_await write(stream, out, ok);
        }
        co_return;
      }

      auto& head = parser.get();
      Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      req.remote_address = remote_address;
      req.remote_port = remote_port;
      req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
      for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      detail::Match match = detail::resolve(*router, req.path);

      bool close_after = !head.keep_alive();
      auto length = parser.content_length();
      if (length && *length > match.body_limit) {
        req.body_too_large = true;
        close_after = true;  // the body stays unread
      } else if (!parser.is_done()) {
        if (auto expect = head.find(bhttp::field::expect);
            expect != head.end() && iequals(expect->value(), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
          if (wec) co_return;
        }
        parser.body_limit(match.body_limit);
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        if (bec == bhttp::error::body_limit) {
          req.body_too_large = true;
          close_after = true;
        } else if (bec) {
          co_return;  // timed out or hung up mid-body: nobody to answer
        }
      }
      if (!req.body_too_large) req.body = std::move(parser.get().body());
      stream.expires_never();

      Response res;
      bool failed = false;
      try {
        res = co_await detail::dispatch(req, match);
      } catch (const std::exception& e) {
        failed = true;
        log::error(kLogTarget, "handler failed",
                   {log::field("method", req.method), log::field("path", req.path), log::field("error", e.what())});
      }
      if (!failed && (res.status < 200 || res.status > 999 ||
                      !std::all_of(res.headers.begin(), res.headers.end(), valid_header))) {
        log::error(kLogTarget, "handler answered an invalid status or header",
                   {log::field("method", req.method), log::field("path", req.path)});
        failed = true;
      }
      if (failed) res = Response::empty(500);
      if (stopping) close_after = true;

      bhttp::response<bhttp::string_body> out;
      out.version(head.version());
      out.result(static_cast<unsigned>(res.status));
      for (const auto& h : res.headers) {
        if (!framing_header(h.name)) out.insert(h.name, h.value);
      }
      bool no_body_status = res.status == 204 || res.status == 304;
      if (!no_body_status) out.content_length(res.body.size());
      if (req.method != "HEAD" && !no_body_status) out.body() = std::move(res.body);
      out.keep_alive(!close_after);
      bool ok = false;
      co_await write(stream, out, ok);
      if (!ok || close_after) co_return;
    }
  }
};

std::expected<std::shared_ptr<Server>, ServerError> Server::bind(ServerOptions options, Router router) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return std::unexpected(ServerError{"invalid listen address \"" + options.address + "\""});
  tcp::endpoint endpoint(address, options.port);
  std::string where = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                      std::to_string(options.port);
  asio::io_context io;
  tcp::acceptor acceptor(io);
  auto fail = [&](std::string_view step) {
    return std::unexpected(ServerError{std::string(step) + " " + where + " failed: " + ec.message()});
  };
  if (acceptor.open(endpoint.protocol(), ec)) return fail("open");
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("bind");
  if (acceptor.bind(endpoint, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");

  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->options.port = acceptor.local_endpoint().port();
  state->protocol = endpoint.protocol();
  state->router = detail::compile(*router.impl_);
  state->fd = acceptor.release(ec);
  if (ec) return fail("listen");
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() { state_->stop(); }

std::uint16_t Server::port() const { return state_->options.port; }

void Server::stop() { state_->stop(); }

asio::awaitable<void> Server::run() {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_await asio::co_spawn(strand, state_->serve(strand), asio::use_awaitable);
}

}  // namespace quenvor_base::http
