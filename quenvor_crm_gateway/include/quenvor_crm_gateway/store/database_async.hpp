// Awaiting fleet-database closures from Asio coroutines.
//
// Includes Asio: include this only in the files that run coroutines against the database.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quenvor_crm_gateway/store/database.hpp"

namespace quenvor_crm_gateway::store {

// Runs `f(Sql&)` on the database thread in a transaction of the thread's group (see
// database.hpp) and resumes the coroutine on its own executor after the commit. Returns f's
// answer (its own std::expected, or DbResult of a plain result). `db` must outlive the call.
//
// Pass a named closure, never a temporary with captures (g++ 12 destroys a temporary built
// inside the co_await expression twice):
//   auto job = [id](Sql& sql) { return get_customer(sql, cipher, id); };
//   auto r = co_await store::call(db, std::move(job));
template <class F>
boost::asio::awaitable<detail::result_t<F>> call(Database& db, F f) {
  using R = detail::result_t<F>;
  using E = typename R::error_type;
  auto initiate = [&db](auto handler, F fn) {
    using Handler = decltype(handler);
    struct Shared {
      F fn;
      std::optional<R> slot;
      std::optional<Handler> handler;
    };
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto shared = std::make_shared<Shared>(Shared{std::move(fn), std::nullopt, std::move(handler)});
    db.submit(Database::Job{
        [shared](Sql& sql) {
          shared->slot.emplace(detail::invoke(shared->fn, sql));
          return shared->slot->has_value();
        },
        [shared, work = std::move(work)](const DbError* commit_error) mutable {
          if (commit_error != nullptr && shared->slot->has_value()) {
            shared->slot.emplace(std::unexpected(detail::as_error<E>(*commit_error)));
          }
          auto executor = work.get_executor();
          boost::asio::post(executor, [shared]() mutable {
            auto h = std::move(*shared->handler);
            std::move(h)(std::move(*shared->slot));
          });
        },
        false});
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(f));
}

}  // namespace quenvor_crm_gateway::store
