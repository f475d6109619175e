// The dashboard's HTTP side: every server function mounted on the router by its registry
// entry, the pages rendered for every other GET, and the program's start-up.
//
// Includes the server layer's header (and with it Asio's awaitable): include it only where the
// router is built.
#pragma once

#include <string>
#include <vector>

#include "quenvor_base/http_server.hpp"

namespace quenvor_crm_dashboard::server {

// One server function's endpoint: its only method, its path ("{id}" a path parameter), and
// what builds the handler the router calls.
struct EndpointRecord {
  std::string method;
  std::string path;
  quenvor_base::http::Handler (*route_factory)();
};

// Every endpoint record, in registration order; built once, never changed.
const std::vector<EndpointRecord>& registry();

// The router: the registry's endpoints and the pages for every other location.
quenvor_base::http::Router build_router();

// Keeps large freed blocks in the process's heap (pages of a large fleet are megabytes).
void tune_allocator();

// The program: resolves the bind address (exit status 101 after the message on standard error
// when it does not parse), sets PORT, and serves until terminated. Returns the exit status
// when the server cannot start.
int run_dashboard();

}  // namespace quenvor_crm_dashboard::server
