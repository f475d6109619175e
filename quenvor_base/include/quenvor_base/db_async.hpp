// Awaiting database calls from Asio coroutines.
//
// Includes Asio: include this only in the few files that run coroutines against the database.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quenvor_base/db.hpp"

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
boost::asio::awaitable<detail::call_result_t<F>> call(Connection& conn, F f) {
  using R = detail::call_result_t<F>;
  auto initiate = [&conn](auto handler, F fn) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    conn.submit([handler = std::move(handler), work = std::move(work),
                 fn = std::move(fn)](SQLite::Database& db) mutable {
      R result = detail::invoke_catching(fn, db);
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler),
                                   result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(f));
}

}  // namespace quenvor_base::db
