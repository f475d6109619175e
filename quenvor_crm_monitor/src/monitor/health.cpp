/*
 * Answers each accepted TCP connection with the shared monitor state as JSON over HTTP, without
 * reading the request first, so path and method make no difference. The listener binds one
 * address, then accepts in a loop and starts a detached serve coroutine per connection. The two
 * sides meet in Slots: the loop counts a connection in, serve counts it out and wakes the loop.
 * That plain counter relies on one strand running them all.
 */
#include "quenvor_crm_monitor/health_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quenvor_base/log.hpp"

namespace quenvor_crm_monitor::health {

namespace asio = boost::asio;
namespace log = quenvor_base::log;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "quenvor_crm_monitor::runtime";
// Awaits give back a tuple led by the error code; a thrown I/O error would make serve skip the
// release of its slot.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Connections in flight and the wake-up of an accept loop that waits for a free slot. Used on
// the listener's strand only.
struct Slots {
  explicit Slots(const asio::any_io_executor& ex) : free(ex) {}
  std::size_t active = 0;
  asio::steady_timer free;
};

// Reads and drops what the client sent, until it closes, 64 KiB or one second; a close with
// unread input would reset the connection and could destroy the answer in flight.
asio::awaitable<void> drain(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(socket.get_executor());
  // Set once for the whole drain, so a client that trickles bytes gains no extra time.
  deadline.expires_after(1s);
  char buf[4096];
  std::size_t total = 0;
  while (total < 64 * 1024) {
    auto r = co_await (socket.async_read_some(asio::buffer(buf), kNoThrow) || deadline.async_wait(kNoThrow));
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) break;
    total += n;
  }
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<state::SharedState> state,
                            std::shared_ptr<Slots> slots) {
  // Stays in the coroutine frame until the write ends, as asio::buffer only points at it.
  const std::string response = health_response(state::to_pretty_json(state->copy()));
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), kNoThrow);
  (void)n;
  if (ec) {
    log::debug(kTarget, "health endpoint write failed: " + ec.message());
  } else {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain(socket);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  --slots->active;
  slots->free.cancel();
}

}  // namespace

std::string health_response(std::string_view body) {
  std::string out =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  out += body;
  return out;
}

asio::awaitable<void> run_health_listener(std::string listen_addr, std::shared_ptr<state::SharedState> state) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = listen_addr, port;
  // The last colon splits off the port, since an IPv6 host has colons of its own: [v6]:9100 gives
  // port 9100 and, once the brackets are removed, host v6.
  if (auto colon = listen_addr.rfind(':'); colon != std::string::npos) {
    host = listen_addr.substr(0, colon);
    port = listen_addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kNoThrow);
  tcp::acceptor acceptor(ex);
  bool bound = false;
  if (!rec) {
    for (const auto& entry : endpoints) {
      boost::system::error_code ec;
      acceptor.open(entry.endpoint().protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(entry.endpoint(), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        bound = true;
        break;
      }
      // The open for the next entry needs a closed acceptor.
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (!bound) {
    log::warn(kTarget, "monitor health endpoint bind failed");
    co_return;
  }
  auto slots = std::make_shared<Slots>(ex);
  for (;;) {
    // No suspension lies between this test and the wait, so a slot cannot be freed unnoticed. The
    // expiry is out of reach: a finished connection ends the wait by cancelling it, and the count
    // is then tested again.
    if (slots->active >= kMaxConnections) {
      slots->free.expires_at(asio::steady_timer::time_point::max());
      (void)co_await slots->free.async_wait(kNoThrow);
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) {
      log::warn(kTarget, "monitor health endpoint stopped", {log::field("error", ec.message())});
      co_return;
    }
    // Counted before the spawn, as serve may not have run yet when the loop tests the limit again.
    ++slots->active;
    asio::co_spawn(ex, serve(std::move(socket), state, slots), asio::detached);
  }
}

}  // namespace quenvor_crm_monitor::health
