// The local health endpoint: every connection gets one HTTP/1.1 200 answer holding the
// agent's status as indented JSON, whatever it sent, and is then closed.
//
// The request is never interpreted; what the client sent is drained (briefly, bounded) before
// the close so that the answer is not lost to a reset. Open connections are capped; the
// status holds no credential. Includes Asio's awaitable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quenvor_crm_monitor/state.hpp"

namespace quenvor_crm_monitor::health {

// At most this many connections are served at once; further ones wait in the backlog.
inline constexpr std::size_t kMaxConnections = 64;

// Returns the exact bytes answered for `body`: the head with its content-length, then body.
std::string health_response(std::string_view body);

// Binds `listen_addr` ("host:port"; a host name may give several addresses) and serves until
// accepting fails. A bind failure is logged and ends the task; the agent runs on.
boost::asio::awaitable<void> run_health_listener(std::string listen_addr, std::shared_ptr<state::SharedState> state);

}  // namespace quenvor_crm_monitor::health
