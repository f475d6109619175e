// Awaiting a client call: the transfer runs on the client's thread; the coroutine resumes on
// its own executor with the result.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quenvor_base/http_client_async.hpp"

namespace quenvor_base::http {

boost::asio::awaitable<ClientResult> async_send(const Client& client, ClientRequest request) {
  namespace asio = boost::asio;
  auto initiate = [&client](auto handler, ClientRequest req) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    client.start(std::move(req), [handler = std::move(handler), work = std::move(work)](ClientResult result) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ClientResult)>(
      initiate, asio::use_awaitable, std::move(request));
}

}  // namespace quenvor_base::http
