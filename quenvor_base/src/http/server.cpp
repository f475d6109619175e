// The HTTP/1.1 server over Beast: accept loop, one coroutine per connection, clean stop.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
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
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <list>
#include <memory_resource>
#include <mutex>

#include "header_text.hpp"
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

using detail::iequals;
using detail::valid_header;

// Headers the server writes itself.
bool framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

}  // namespace

using SteadyClock = std::chrono::steady_clock;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks_after(std::chrono::milliseconds timeout) {
  return (SteadyClock::now() + timeout).time_since_epoch().count();
}

// Ticks of the steady clock.
std::int64_t ticks(std::chrono::milliseconds d) { return std::chrono::duration_cast<SteadyClock::duration>(d).count(); }

// More than this waiting after a request counts as the client having sent the next one: some
// clients send an empty line after a body.
constexpr std::size_t kEmptyLine = 2;

// How long the peer of an answer may take no byte of it (steady-clock ticks): `idle` when its
// client sent more after its request, `patience` otherwise. For `idle` after its peer last took
// some, an answer also counts as moving.
struct WriteLimits {
  std::int64_t idle = 0;
  std::int64_t patience = 0;
};

// One open connection, as far as `stop` and the time-outs need it. Connections run without a
// strand of their own (one coroutine each), so both reach a connection through its descriptor:
// shutting it down ends the pending read or write from any thread. One sweep over all
// connections replaces a timer per read and write.
struct Connection {
  std::mutex mutex;
  int fd = -1;                                  // while open; guarded by `mutex`
  std::atomic<bool> idle = false;               // waiting for the next request
  std::atomic<std::int64_t> deadline = kNever;  // steady-clock ticks
  // Since when it waits for a complete request head, for the next bytes of its body, or for its
  // peer to take more of its answer (steady-clock ticks); kNever while its handler runs. At the
  // cap, the longest waiting connection makes room for a new one.
  std::atomic<std::int64_t> stalled_since = kNever;
  // When its peer last took bytes of an answer, or an answer began (steady-clock ticks). Within
  // the idle limit of that, it makes room only after every connection that does not move.
  std::atomic<std::int64_t> moved_at = std::numeric_limits<std::int64_t>::min();
  // Closed to make room; set holding both the server's mutex and `mutex`, read holding either.
  bool evicted = false;
  // An answer is going out (from its first byte until the peer took nearly all of it); changed
  // holding `mutex`, so the sweep never moves a deadline the connection has set for its next read.
  std::atomic<bool> writing = false;
  std::atomic<std::uint64_t> handed = 0;  // bytes the kernel took for the peer, all answers
  std::int64_t taken_seen = 0;            // what the sweep saw the peer take; guarded by `mutex`
  std::size_t sent_ahead = 0;             // bytes read past the request being answered; guarded by `mutex`
  // Closed because its peer stopped taking an answer: reset, so the kernel drops what it still
  // holds for it instead of keeping it for a peer that does not read. Guarded by `mutex`.
  bool reset = false;

  void shut(int how) {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::shutdown(fd, how);
  }
  // Closes it for being overdue.
  void expire() {
    std::lock_guard lock(mutex);
    if (writing) reset = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Closes it to make room, unless it stopped waiting meanwhile (its handler is about to run).
  // Called with the server's mutex held.
  bool make_room() {
    std::lock_guard lock(mutex);
    if (stalled_since.load() == kNever) return false;
    evicted = true;
    if (writing) reset = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  // Ends its wait for a head or body: from now on it is not closed to make room. False when it
  // was closed for that already.
  bool stop_waiting() {
    std::lock_guard lock(mutex);
    stalled_since = kNever;
    return !evicted;
  }
  // Its answer starts going out, `ahead` bytes of what the client sent after the request already
  // read: it must keep going within `limits`.
  void begin_answer(std::size_t ahead, WriteLimits limits) {
    std::lock_guard lock(mutex);
    const std::int64_t now = SteadyClock::now().time_since_epoch().count();
    writing = true;
    // Bytes of earlier answers the peer takes now do not count as taking this one.
    taken_seen = static_cast<std::int64_t>(handed.load());
    sent_ahead = ahead;
    stalled_since = now;
    moved_at = now;
    deadline = now + (ahead > kEmptyLine ? limits.idle : limits.patience);
  }
  // The peer took its answer; false when the connection was closed meanwhile (stalled or evicted).
  bool end_answer() {
    std::lock_guard lock(mutex);
    writing = false;
    stalled_since = kNever;
    deadline = kNever;
    return !evicted && !reset;
  }
  // While an answer goes out: when the peer took more of it since the last look, it moved at
  // `now`. What left the kernel's queue is what the peer's end acknowledged; the peer's kernel
  // takes more only once its reader freed much of its receive buffer (up to 130 KB apart with
  // the usual one), so a live but slow reader may take nothing for tens of seconds. A client that
  // sent more after its request is not waiting on this answer: taking none of it for the idle
  // limit, it does not read.
  void note_progress(std::int64_t now, WriteLimits limits) {
    std::lock_guard lock(mutex);
    if (!writing || fd < 0) return;
    const auto sent = static_cast<std::int64_t>(handed.load());
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return;
    const std::int64_t taken = sent - queued;
    if (taken > taken_seen) {
      taken_seen = taken;
      stalled_since = now;
      moved_at = now;
    }
    std::size_t ahead = sent_ahead;
    int unread = 0;
    if (ahead <= kEmptyLine && ::ioctl(fd, FIONREAD, &unread) == 0) ahead += static_cast<std::size_t>(unread);
    deadline = moved_at + (ahead > kEmptyLine ? limits.idle : limits.patience);
  }
  void wake_if_idle() {
    if (idle.load()) shut(SHUT_RD);
  }
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions options;
  std::unique_ptr<detail::Compiled> router;
  int fd = -1;
  tcp protocol = tcp::v4();

  std::atomic<bool> stopping = false;
  std::mutex mutex;
  std::optional<asio::strand<asio::any_io_executor>> strand;  // set while running
  std::optional<tcp::acceptor> acceptor;                      // on `strand`
  std::optional<asio::steady_timer> drained;                  // on `strand`
  asio::steady_timer* sweep_timer = nullptr;                  // on `strand`, while sweeping
  bool sweeping = false;                                      // on `strand`
  std::list<std::shared_ptr<Connection>> connections;         // guarded by `mutex`
  std::size_t evicted = 0;  // of `connections`, those closed to make room; guarded by `mutex`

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
    for (auto& c : connections) c->wake_if_idle();
  }

  void closed(std::list<std::shared_ptr<Connection>>::iterator it) {
    std::lock_guard lock(mutex);
    if ((*it)->evicted) --evicted;
    connections.erase(it);
    if (connections.empty() && stopping && strand) {
      asio::post(*strand, [self = shared_from_this()] {
        if (self->drained) self->drained->cancel();
      });
    }
  }

  asio::awaitable<void> serve(asio::strand<asio::any_io_executor> ex, std::vector<asio::any_io_executor> lanes) {
    {
      std::lock_guard lock(mutex);
      acceptor.emplace(ex, protocol, fd);
      fd = -1;
      drained.emplace(ex);
      strand.emplace(ex);
      if (stopping) acceptor->close();
    }
    auto inner = strand->get_inner_executor();
    if (lanes.empty()) lanes.push_back(inner);
    std::size_t next_lane = 0;
    sweeping = true;
    asio::co_spawn(ex, sweep(shared_from_this()), asio::detached);
    while (!stopping) {
      auto [ec, socket] = co_await acceptor->async_accept(lanes[next_lane], kTuple);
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
        // Slow clients that never finish a head or a body, or never read their answers, must not
        // lock everyone out: at the cap the connection that has waited longest for any goes.
        // Behind a front server every peer has the same address, so this cannot be decided per
        // address.
        if (connections.size() - evicted >= options.max_connections && !evict_most_stalled()) {
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
        auto conn = std::make_shared<Connection>();
        conn->stalled_since = SteadyClock::now().time_since_epoch().count();
        conn->fd = socket.native_handle();
        ::fcntl(conn->fd, F_SETFD, FD_CLOEXEC);  // child processes must not keep connections open
        it = connections.insert(connections.end(), std::move(conn));
      }
      next_lane = (next_lane + 1) % lanes.size();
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
    sweeping = false;
    if (sweep_timer) sweep_timer->cancel();
    std::lock_guard lock(mutex);
    acceptor.reset();
    drained.reset();
    strand.reset();
  }

  WriteLimits write_limits() const {
    return {ticks(options.write_idle_timeout), ticks(std::max(options.write_timeout, options.write_idle_timeout))};
  }

  // Closes the open connection that has waited longest for its request head, for more of its
  // body or for its peer to take more of its answer, passing over those whose answer moved within
  // the idle limit while there is any other; false when none waits (their handlers run).
  // Called with `mutex` held.
  bool evict_most_stalled() {
    const std::int64_t now = SteadyClock::now().time_since_epoch().count();
    const std::int64_t moving = ticks(options.write_idle_timeout);
    // One that stops waiting between the choice and the close is passed over on the next look.
    for (std::size_t tries = 0; tries < connections.size(); ++tries) {
      Connection* oldest = nullptr;
      std::pair<bool, std::int64_t> since{true, kNever};
      for (auto& c : connections) {
        if (c->evicted) continue;
        const std::int64_t t = c->stalled_since.load(std::memory_order_relaxed);
        if (t == kNever) continue;
        const std::pair<bool, std::int64_t> rank{c->moved_at.load(std::memory_order_relaxed) >= now - moving, t};
        if (oldest == nullptr || rank < since) {
          since = rank;
          oldest = c.get();
        }
      }
      if (oldest == nullptr) return false;
      if (oldest->make_room()) {
        ++evicted;
        return true;
      }
    }
    return false;
  }

  // Closes the connections whose request or answer is overdue.
  static asio::awaitable<void> sweep(std::shared_ptr<State> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    self->sweep_timer = &timer;
    auto every = std::clamp(
        std::min({self->options.read_timeout, self->options.body_idle_timeout, self->options.write_idle_timeout}) / 4,
        std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    const WriteLimits limits = self->write_limits();
    while (self->sweeping) {
      timer.expires_after(every);
      co_await timer.async_wait(kTuple);
      if (!self->sweeping) break;
      auto now = SteadyClock::now().time_since_epoch().count();
      std::lock_guard lock(self->mutex);
      for (auto& c : self->connections) {
        if (c->writing.load(std::memory_order_relaxed)) c->note_progress(now, limits);
        if (c->deadline.load(std::memory_order_relaxed) < now) c->expire();
      }
    }
    self->sweep_timer = nullptr;
  }

  static asio::awaitable<void> session(std::shared_ptr<State> self, std::list<std::shared_ptr<Connection>>::iterator it,
                                       tcp::socket socket) {
    std::shared_ptr<Connection> conn = *it;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    tcp::socket& stream = socket;
    try {
      co_await self->serve_connection(stream, *conn);
    } catch (const std::exception& e) { log::error(kLogTarget, "connection failed", {log::field("error", e.what())}); }
    {
      std::lock_guard lock(conn->mutex);
      if (conn->reset) {
        ::linger abort{1, 0};
        ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        stream.shutdown(tcp::socket::shutdown_send, ignored);
      }
      conn->fd = -1;
      stream.close(ignored);
    }
    self->closed(it);
  }

  // Lays out the head of one answer in `head` (a buffer reused from answer to answer).
  static void answer_head(std::string& head, unsigned version, int status, const std::vector<Header>& headers,
                          std::optional<std::size_t> content_length, bool keep_alive) {
    std::size_t size = 64;
    for (const auto& h : headers) size += h.name.size() + h.value.size() + 4;
    head.clear();
    head.reserve(size);
    head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_number(head, static_cast<std::size_t>(status));
    head.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (!reason.starts_with("<")) head.append(reason.data(), reason.size());
    head.append("\r\n");
    for (const auto& h : headers) {
      if (framing_header(h.name)) continue;
      head.append(h.name);
      head.append(": ");
      head.append(h.value);
      head.append("\r\n");
    }
    if (content_length) {
      head.append("Content-Length: ");
      append_number(head, *content_length);
      head.append("\r\n");
    }
    if (!keep_alive) head.append("Connection: close\r\n");
    else if (version == 10) head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
  }

  static void append_number(std::string& out, std::size_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
  }

  // The head's fields live in an arena of the connection's, refilled per request: Beast
  // allocates the start line and every field on its own otherwise.
  using HeadAllocator = std::pmr::polymorphic_allocator<char>;
  using Parser = bhttp::request_parser<bhttp::string_body, HeadAllocator>;

  // Beast's parser is fed straight from the socket: its composed read operations cost more
  // than the parsing itself. `parse_buffered` hands the parser what `buffer` holds; it returns
  // the outcome once the parser has the head (or, with `whole`, the whole message) or failed,
  // and nothing when more bytes must be read.
  static std::optional<boost::system::error_code> parse_buffered(beast::flat_buffer& buffer, Parser& parser,
                                                                 bool whole) {
    boost::system::error_code ec;
    auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
    while (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        return ec;
      }
      if (done()) return ec;
      if (used == 0) break;
    }
    if (done()) return ec;
    return std::nullopt;
  }

  // The outcome of a read that found the peer gone.
  static boost::system::error_code at_eof(Parser& parser, bool whole) {
    if (!parser.got_some()) return bhttp::error::end_of_stream;
    boost::system::error_code ec;
    parser.put_eof(ec);
    if (!ec && !(whole ? parser.is_done() : parser.is_header_done())) ec = bhttp::error::partial_message;
    return ec;
  }

  // After an answer to a body it did not read: closing while that body still arrives resets
  // the connection, and the client may lose the answer (or see its upload fail with a broken
  // pipe). So stop sending, then read and drop what still comes, for a bounded time and amount.
  asio::awaitable<void> drain_unread(tcp::socket& stream, Connection& conn) {
    constexpr std::size_t kMostDrained = 4 * kDefaultBodyLimit;
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    conn.deadline = ticks_after(std::min<std::chrono::milliseconds>(options.read_timeout, std::chrono::seconds(2)));
    std::vector<char> scratch(16 * 1024);
    for (std::size_t dropped = 0; dropped < kMostDrained;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
      dropped += n;
    }
  }

  // Notes that `received` body bytes came since `body_start` (both in steady-clock ticks), the
  // last just now: the next must come within the idle limit, the body must keep to the minimum
  // rate, and all of it must be there by `request_deadline`.
  void body_progress(Connection& conn, std::int64_t body_start, std::uint64_t received,
                     std::int64_t request_deadline) const {
    using Ticks = SteadyClock::duration;
    const std::int64_t now = SteadyClock::now().time_since_epoch().count();
    const std::int64_t idle = std::chrono::duration_cast<Ticks>(options.body_idle_timeout).count();
    std::int64_t deadline = std::min(request_deadline, now + idle);
    if (options.body_min_rate > 0) {
      const std::chrono::duration<double> earned(static_cast<double>(received) /
                                                 static_cast<double>(options.body_min_rate));
      deadline = std::min(deadline, body_start + idle + std::chrono::duration_cast<Ticks>(earned).count());
    }
    conn.stalled_since = now;
    conn.deadline = deadline;
  }

  asio::awaitable<void> serve_connection(tcp::socket& stream, Connection& conn) {
    beast::flat_buffer buffer;
    boost::system::error_code ep_ec;
    auto remote = stream.remote_endpoint(ep_ec);
    const std::string remote_address = ep_ec ? "" : remote.address().to_string();
    const std::uint16_t remote_port = ep_ec ? 0 : remote.port();
    Request req;
    std::string out;  // answer heads
    out.reserve(512);
    Response res;
    detail::Chain chain;
    std::array<std::byte, 1024> head_room;  // a usual head fits; a larger one takes the heap too

    while (true) {
      std::pmr::monotonic_buffer_resource arena(head_room.data(), head_room.size());
      // Not eager: it stops after the head, before the route's limit is known.
      Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator(&arena)));
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked per route below
      // Marked idle before looking at `stopping`; `stop` sets that before looking at `idle`: one
      // of the two sees the other.
      conn.idle = true;
      if (stopping) co_return;
      const std::int64_t request_deadline = ticks_after(options.read_timeout);
      conn.deadline = request_deadline;
      if (conn.stalled_since.load() == kNever) conn.stalled_since = SteadyClock::now().time_since_epoch().count();
      boost::system::error_code ec;
      while (true) {  // the head
        if (auto outcome = parse_buffered(buffer, parser, false)) {
          ec = *outcome;
          break;
        }
        auto [rec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kTuple);
        buffer.commit(n);
        if (rec) {
          ec = rec == asio::error::eof ? at_eof(parser, false) : rec;
          break;
        }
      }
      conn.idle = false;
      if (!conn.stop_waiting()) co_return;
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          int status = ec == bhttp::error::header_limit ? 431 : 400;
          std::string refusal;
          answer_head(refusal, 11, status, {}, 0, false);
          conn.deadline = ticks_after(options.read_timeout);
          co_await asio::async_write(stream, asio::buffer(refusal), kTuple);
        }
        co_return;
      }

      auto& head = parser.get();
      if (!only_chunked(head)) {
        // A coding this server cannot undo: the body's length is unknown, so the connection
        // cannot carry another request either.
        answer_head(out, head.version(), 501, {}, 0, false);
        conn.deadline = ticks_after(options.read_timeout);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
        if (!wec) co_await drain_unread(stream, conn);
        co_return;
      }
      // One Request per connection: its strings keep their capacity from request to request.
      fill_request(req, head);
      req.remote_address.assign(remote_address);
      req.remote_port = remote_port;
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
        parser.eager(true);
        const std::int64_t body_start = SteadyClock::now().time_since_epoch().count();
        std::uint64_t received = buffer.size();  // came with the head
        body_progress(conn, body_start, received, request_deadline);
        boost::system::error_code bec;
        while (true) {  // the body
          if (auto outcome = parse_buffered(buffer, parser, true)) {
            bec = *outcome;
            break;
          }
          auto [rec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kTuple);
          buffer.commit(n);
          if (n > 0) body_progress(conn, body_start, received += n, request_deadline);
          if (rec) {
            bec = rec == asio::error::eof ? at_eof(parser, true) : rec;
            break;
          }
        }
        if (bec == bhttp::error::body_limit) {
          req.body_too_large = true;
          close_after = true;
        } else if (bec && bec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                   bec != bhttp::error::partial_message) {
          // A malformed chunk: the rest of the stream cannot be framed.
          answer_head(out, head.version(), 400, {}, 0, false);
          conn.deadline = ticks_after(options.read_timeout);
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
          if (!wec) co_await drain_unread(stream, conn);
          co_return;
        } else if (bec) {
          co_return;  // timed out or hung up mid-body: nobody to answer
        }
      }
      if (!req.body_too_large) req.body = std::move(parser.get().body());
      if (!conn.stop_waiting()) co_return;
      conn.deadline = kNever;

      bool failed = false;
      try {
        res = co_await detail::dispatch(req, match, chain);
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

      bool no_body_status = res.status == 204 || res.status == 304;
      std::optional<std::size_t> length_out;
      if (!no_body_status) length_out = res.body.size();
      std::string_view body_out = req.method == "HEAD" || no_body_status ? std::string_view() : res.body;
      answer_head(out, head.version(), res.status, res.headers, length_out, !close_after);
      std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(body_out)};
      conn.begin_answer(buffer.size(), write_limits());
      // Written piece by piece, counting what the kernel took: the sweep sees from that and the
      // kernel's queue how much the peer took.
      const std::size_t answer_size = beast::buffer_bytes(buffers);
      bool ok = true;
      for (beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
           ok && beast::buffer_bytes(rest) > 0;) {
        auto [wec, n] = co_await stream.async_write_some(rest, kTuple);
        ok = !wec;
        conn.handed += n;
        rest.consume(n);
      }
      res = Response();  // the kernel holds the answer now
      if (ok && req.body_too_large) {
        conn.end_answer();
        co_await drain_unread(stream, conn);
        co_return;
      }
      // The next request is read only once the peer was sent all but a little of this answer:
      // a peer that sends requests without reading the answers makes the server hold one answer
      // at a time, not one per request in the kernel's queue.
      if (ok && answer_size >= kTakenEnough && !taken_enough(stream.native_handle())) {
        auto [wec] = co_await stream.async_wait(tcp::socket::wait_write, kTuple);
        ok = !wec;
        unset_taken_wait(stream.native_handle());
      }
      if (!conn.end_answer() || !ok || close_after) co_return;
      // What the layers kept for this request ends with its answer, as before.
      req.context.clear();
      req.params.clear();
    }
  }

  // Less than this waiting to be sent counts as an answer the peer took.
  static constexpr int kTakenEnough = 16 * 1024;

  // Whether the peer was sent all but kTakenEnough bytes of what the kernel holds for it; when
  // not, the socket becomes writable once it was.
  static bool taken_enough(int fd) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < kTakenEnough) return true;
    int low = kTakenEnough;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low, sizeof low);
    return false;
  }
  // Back to the system's default, so the next answer may fill the kernel's queue.
  static void unset_taken_wait(int fd) {
    int low = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low, sizeof low);
  }

  // Whether every transfer coding of the head (if any) is chunked, the only one this server
  // decodes.
  static bool only_chunked(const Parser::value_type& head) {
    for (const auto& f : head) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      std::string_view list = f.value();
      while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view coding = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        auto b = coding.find_first_not_of(" \t");
        if (b == std::string_view::npos) continue;  // an empty list element
        coding = coding.substr(b, coding.find_last_not_of(" \t") - b + 1);
        if (!iequals(coding, "chunked")) return false;
      }
    }
    return true;
  }

  // Sets `req` (reused) to the request whose head `head` is, but for its peer.
  static void fill_request(Request& req, const Parser::value_type& head) {
    auto method = head.method_string();
    req.method.assign(method.data(), method.size());
    auto target = head.target();
    req.target.assign(target.data(), target.size());
    std::string_view t = req.target;
    auto q = t.find('?');
    req.path.assign(t.substr(0, q));
    if (q != std::string_view::npos) req.query.assign(t.substr(q + 1));
    else req.query.clear();
    std::size_t n = 0;
    for (const auto& f : head) {
      auto name = f.name_string();
      auto value = f.value();
      if (n == req.headers.size()) req.headers.emplace_back();
      req.headers[n].name.assign(name.data(), name.size());
      req.headers[n].value.assign(value.data(), value.size());
      ++n;
    }
    req.headers.resize(n);
    req.body.clear();
    req.body_too_large = false;
  }
};

std::expected<std::shared_ptr<Server>, ServerError> Server::bind(ServerOptions options, Router router) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return std::unexpected(ServerError{"invalid listen address \"" + options.address + "\""});
  tcp::endpoint endpoint(address, options.port);
  std::string where = address.to_string();
  if (address.is_v6()) where = std::string("[").append(where).append("]");
  where.append(":").append(std::to_string(options.port));
  asio::io_context io;
  tcp::acceptor acceptor(io);
  auto fail = [&](std::string_view step) {
    return std::unexpected(ServerError{std::string(step) + " " + where + " failed: " + ec.message()});
  };
  // Opened close-on-exec from the start: a child spawned meanwhile must not keep the port.
  int raw = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) {
    ec.assign(errno, boost::system::system_category());
    return fail("open");
  }
  if (acceptor.assign(endpoint.protocol(), raw, ec)) {
    ::close(raw);
    return fail("open");
  }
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

namespace {
// Holds the state for the whole run, so serving outlives the Server object if that goes first.
asio::awaitable<void> run_state(std::shared_ptr<Server::State> state, std::vector<asio::any_io_executor> lanes) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, state->serve(strand, std::move(lanes)), asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> Server::run() { return run_state(state_, {}); }

asio::awaitable<void> Server::run(std::vector<asio::any_io_executor> connection_executors) {
  return run_state(state_, std::move(connection_executors));
}

}  // namespace quenvor_base::http
