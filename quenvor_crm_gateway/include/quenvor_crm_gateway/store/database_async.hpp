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

namespace detail {

// The job that runs `fn` and hands `deliver` its answer: after the group's commit for `call`,
// `call_alone` and `call_detached`, as soon as it has run for `read`.
template <class F, class Deliver>
[[nodiscard]] Database::Job make_job(F fn, bool read_only, Deliver deliver, bool alone = false) {
  using R = result_t<F>;
  using E = typename R::error_type;
  struct Shared {
    F fn;
    std::optional<R> slot;
    Deliver deliver;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(fn), std::nullopt, std::move(deliver)});
  return Database::Job{
      [shared, read_only](Sql& sql) {
        shared->slot.emplace(invoke(shared->fn, sql));
        // Nothing of a read-only closure needs keeping, so a failed commit does not drop it.
        return !read_only && shared->slot->has_value();
      },
      [shared](const DbError* group_error) {
        if (group_error != nullptr) shared->slot.emplace(std::unexpected(as_error<E>(*group_error)));
        shared->deliver(std::move(*shared->slot));
      },
      alone, [shared](const DbError& e) { shared->slot.emplace(std::unexpected(as_failed_write<E>(e))); }, read_only};
}

// Queues `job` for the caller's burst (see `call`).
inline void queue(Database& db, Database::Job job, const boost::asio::any_io_executor& caller) {
  db.submit_quietly(std::move(job));
  quenvor_base::executor::wake_after_ready(caller, db.identity(), [&db] { return db.waker(); });
}

template <class F>
[[nodiscard]] boost::asio::awaitable<result_t<F>> submit(Database& db, F f, bool read_only, bool alone = false) {
  using R = result_t<F>;
  using Reply = quenvor_base::executor::Reply<R>;
  auto start = [&db, fn = std::move(f), read_only, alone](Reply reply,
                                                          const boost::asio::any_io_executor& caller) mutable {
    queue(db, make_job(std::move(fn), read_only, std::move(reply), alone), caller);
  };
  co_return co_await quenvor_base::executor::await_reply<R>(std::move(start));
}

}  // namespace detail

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
  return detail::submit(db, std::move(f), false);
}

// As `call`, for a closure that only reads: it runs in a read transaction that takes no write
// lock, outside the writes' transaction, so it answers only committed rows, and answers them even
// when the others' commit fails (a full disk); it resumes the coroutine as soon as it has run.
// Queued behind a write of its batch, it runs after that write's commit. Its writes, if any, are
// rolled back, so it must not write.
template <class F>
[[nodiscard]] boost::asio::awaitable<detail::result_t<F>> read(Database& db, F f) {
  return detail::submit(db, std::move(f), true);
}

// As `call`, without waiting: queues `f` with the calling coroutine's other closures and returns
// at once; `done(answer)` runs later on the database thread, after the commit, with what `call`
// would have answered. For a best-effort write that no request waits for. `done` must be quick
// and must not throw; `caller` is the executor the calling coroutine runs on (its thread).
// A `read` queued after it runs after its commit, so it sees this write.
template <class F, class Done>
void call_detached(Database& db, F f, Done done, const boost::asio::any_io_executor& caller) {
  detail::queue(db, detail::make_job(std::move(f), false, std::move(done)), caller);
}

// As `call`, for work that must run outside any transaction (a WAL checkpoint, which SQLite
// refuses inside one that has read): the thread commits the group it has open, then runs `f`
// by itself.
template <class F>
[[nodiscard]] boost::asio::awaitable<detail::result_t<F>> call_alone(Database& db, F f) {
  return detail::submit(db, std::move(f), false, true);
}

}  // namespace quenvor_crm_gateway::store
