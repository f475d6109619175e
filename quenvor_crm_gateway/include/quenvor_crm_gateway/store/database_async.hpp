// Awaiting fleet-database closures from Asio coroutines.
//
// Includes Asio: include this only in the files that run coroutines against the database.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "quenvor_base/executor_async.hpp"
#include "quenvor_crm_gateway/store/database.hpp"

namespace quenvor_crm_gateway::store {

// Runs `f(Sql&)` on the database thread in a transaction of the thread's group (see
// database.hpp) and resumes the coroutine on its own executor after the commit. Returns f's
// answer (its own std::expected, or DbResult of a plain result). `db` must outlive the call.
// The thread is woken once for the calls a burst of handlers makes, after those handlers ran,
// so they share one transaction.
//
// Pass a named closure, never a temporary with captures (g++ 12 destroys a temporary built
// inside the co_await expression twice):
//   auto job = [id](Sql& sql) { return get_customer(sql, cipher, id); };
//   auto r = co_await store::call(db, std::move(job));
template <class F>
[[nodiscard]] boost::asio::awaitable<detail::result_t<F>> call(Database& db, F f) {
  using R = detail::result_t<F>;
  using E = typename R::error_type;
  using Reply = quenvor_base::executor::Reply<R>;
  auto start = [&db, fn = std::move(f)](Reply reply, const boost::asio::any_io_executor& caller) mutable {
    struct Shared {
      F fn;
      std::optional<R> slot;
      Reply reply;
    };
    auto shared = std::make_shared<Shared>(Shared{std::move(fn), std::nullopt, std::move(reply)});
    db.submit_quietly(Database::Job{
        [shared](Sql& sql) {
          shared->slot.emplace(detail::invoke(shared->fn, sql));
          return shared->slot->has_value();
        },
        [shared](const DbError* commit_error) {
          if (commit_error != nullptr && shared->slot->has_value()) {
            shared->slot.emplace(std::unexpected(detail::as_error<E>(*commit_error)));
          }
          shared->reply(std::move(*shared->slot));
        },
        false, [shared](const DbError& e) { shared->slot.emplace(std::unexpected(detail::as_failed_write<E>(e))); }});
    quenvor_base::executor::wake_after_ready(caller, db.identity(), [&db] { return db.waker(); });
  };
  co_return co_await quenvor_base::executor::await_reply<R>(std::move(start));
}

}  // namespace quenvor_crm_gateway::store
