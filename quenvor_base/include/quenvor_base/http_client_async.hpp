// Awaiting HTTP client calls from Asio coroutines.
//
// Includes Asio: include this only in the files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_base/http_client.hpp"

namespace quenvor_base::http {

// Sends `request` without blocking the awaiting executor and resumes the coroutine on it with
// the answer (any HTTP status) or the reason none arrived. `client` must outlive the call.
[[nodiscard]] boost::asio::awaitable<ClientResult> async_send(const Client& client, ClientRequest request);

}  // namespace quenvor_base::http
