/*
 * Supplies the GET function that fetches market prices: each call sends a request for JSON through
 * one process-wide client and reduces the reply to its status and body. An answer with an error
 * status still counts as a success here, so the caller must judge the status itself.
 */
#include <mutex>

#include "quenvor_base/http_client.hpp"
#include "quenvor_sim/prices.hpp"

namespace quenvor_sim::prices {

namespace {
// The process's one client for the market operator, made on first use.
Result<std::shared_ptr<quenvor_base::http::Client>> shared_client() {
  static std::mutex mutex;
  static std::shared_ptr<quenvor_base::http::Client> client;
  std::lock_guard lock(mutex);
  if (!client) {
    auto c = quenvor_base::http::Client::create();
    // A failed creation leaves client empty, so the next call tries again.
    if (!c) return fail(c.error().message);
    client = std::move(*c);
  }
  return client;
}
}  // namespace

HttpGet http_get() {
  return [](const std::string& url) -> Result<HttpAnswer> {
    auto client = shared_client();
    if (!client) return std::unexpected(std::move(client.error()));
    quenvor_base::http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.push_back({"Accept", "application/json"});
    req.connect_timeout = std::chrono::seconds(10);
    req.total_timeout = std::chrono::seconds(60);
    auto answer = (*client)->send(req);
    if (!answer) return fail(answer.error().message);
    return HttpAnswer{answer->status, std::move(answer->body)};
  };
}

}  // namespace quenvor_sim::prices
