// Pages rendered on the server after their loaders finished: the root document (fonts, the
// global style sheet, the hydration entries), the navigation frame and the page of the route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "quenvor_base/http_server.hpp"
#include "quenvor_crm_dashboard/gateway_client_async.hpp"

namespace quenvor_crm_dashboard::server {

// The page for a request target ("/sites?view=table"); a target that matches no route shows
// the home page. Always 200 with "text/html; charset=utf-8".
[[nodiscard]] boost::asio::awaitable<quenvor_base::http::Response> render_page(std::string_view target,
                                                                               const gateway::Cookie& cookie);

}  // namespace quenvor_crm_dashboard::server
