// Awaiting database calls from Asio coroutines.
//
// Includes Asio: include this only in the few files that run coroutines against the database.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "quenvor_base/db.hpp"
#include "quenvor_base/executor_async.hpp"

namespace quenvor_base::db {

// Runs `f(SQLite::Database&)` on the connection thread, after every closure submitted before it,
// and resumes the awaiting coroutine on its own executor. Returns f's result (or f's own
// DbResult), or the error of an exception f threw. The connection thread never blocks on the
// caller; the caller's executor is kept busy (not idle) while the call is in flight.
// `conn` must outlive the call.
//
// Pass a named closure, never a temporary with captures: g++ 12 destroys a temporary that
// owns memory twice when it is built inside the caller's co_await expression.
//   auto job = [key](SQLite::Database& db) { ... };
//   auto r = co_await db::call(conn, std::move(job));
template <class F>
[[nodiscard]] boost::asio::awaitable<detail::call_result_t<F>> call(Connection& conn, F f) {
  using R = detail::call_result_t<F>;
  auto start = [&conn, fn = std::move(f)](executor::Reply<R> reply) mutable {
    conn.submit([fn = std::move(fn), reply = std::move(reply)](SQLite::Database& db) mutable {
      reply(detail::invoke_catching(fn, db));
    });
  };
  co_return co_await executor::await_reply<R>(std::move(start));
}

}  // namespace quenvor_base::db
