/*
 * Turns the command line into a running agent and its outcome into the process exit status.
 * monitor_main parses the arguments and spawns the coroutine `start` on an io_context served by
 * one or two threads. `start` tries enrollment, builds the configuration, then the three clients,
 * and hands them all to a Runtime, whose run() it awaits. When `start` ends, its completion
 * handler stores the status and stops the io_context, which lets the threads finish.
 */
#include "quenvor_crm_monitor/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_crm_monitor/enrollment.hpp"
#include "quenvor_crm_monitor/runtime_async.hpp"

namespace quenvor_crm_monitor::app {

namespace asio = boost::asio;
namespace log = quenvor_base::log;

namespace {

constexpr std::string_view kTarget = "quenvor_crm_monitor";

// Returns the exit status: 2 for a bad monitor, gateway or Home Assistant configuration, 1 when
// the node client cannot be built or the run fails, 0 otherwise. `cli` is held by reference across
// suspensions, so the caller must keep it alive until the coroutine ends.
asio::awaitable<int> start(const config::CliConfig& cli) {
  const auto env = config::process_environment();
  const auto bootstrap = config::bootstrap_params(cli, env);
  auto enrolled = enrollment::ensure_enrolled(bootstrap, model::kAgentVersion);
  // Stays empty when enrollment fails. That is only a warning: the configuration is then built
  // from the command line and environment alone, and its own check decides whether startup goes
  // on.
  std::optional<enrollment::EnrolledCredentials> creds;
  if (!enrolled) log::warn(kTarget, "zero-touch enrollment did not complete: " + enrolled.error().to_string());
  else creds = std::move(*enrolled);

  auto cfg = config::from_iterator_with_enrollment(cli, env, creds ? std::optional(creds->site_id) : std::nullopt,
                                                   creds ? std::optional(creds->api_key) : std::nullopt);
  if (!cfg) {
    log::error(kTarget, "invalid monitor configuration: " + cfg.error().to_string());
    co_return 2;
  }
  // `c` refers into `cfg`, which is moved into the Runtime below, so it must not be used after
  // that point.
  const auto& c = *cfg;
  const auto interval = c.heartbeat_interval.count();
  const bool ha = c.home_assistant.has_value();
  log::info(kTarget, "monitor config loaded",
            {log::field("site_id", c.site_id), log::field("gateway", c.gateway_api_base),
             log::field("node_url", c.node_url), log::field("heartbeat_interval_secs", interval),
             log::field("ha_configured", ha), log::field("state_path", c.state_path)});
  const std::string summary = "site_id=" + std::to_string(c.site_id) + ", gateway_api_base=" + c.gateway_api_base +
                              ", node_url=" + c.node_url + ", heartbeat_interval_secs=" + std::to_string(interval) +
                              ", ha_configured=" + (ha ? "true" : "false") + ", state_path=" + c.state_path;
  log::info(kTarget, "monitor startup summary prepared", {log::field("summary", summary)});

  auto gateway = clients::HttpGatewayClient::from_config(c);
  if (!gateway) {
    log::error(kTarget, "invalid monitor gateway configuration: " + gateway.error().to_string());
    co_return 2;
  }
  auto node = clients::HttpNodeClient::create(c.node_url, c.node_credential);
  if (!node) {
    log::error(kTarget, node.error().to_string());
    co_return 1;
  }
  auto ha_client = clients::HttpHaClient::from_config(c);
  if (!ha_client) {
    log::error(kTarget, "invalid Home Assistant monitor configuration: " + ha_client.error().to_string());
    co_return 2;
  }
  std::unique_ptr<clients::HaClient> ha_impl;
  // The Result holds an optional, empty when Home Assistant is not configured; the disabled client
  // then takes its place, so the Runtime gets a client either way.
  if (*ha_client) ha_impl = std::move(**ha_client);
  else ha_impl = std::make_unique<clients::DisabledHaClient>();

  runtime::Runtime rt(std::move(*cfg), std::move(*gateway), std::move(*node), std::move(ha_impl),
                      std::string(model::kAgentVersion));
  auto result = co_await rt.run();
  if (!result) {
    log::error(kTarget, "monitor run failed", {log::field("error", result.error().to_string())});
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int monitor_main(int argc, char** argv) {
  log::init("error");
  auto cli = config::parse_cli(argc, argv);
  if (!cli) {
    (cli.error().to_stderr ? std::cerr : std::cout) << cli.error().text << std::flush;
    return cli.error().status;
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, start(*cli), [&](std::exception_ptr e, int code) {
    status = e ? 1 : code;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) { log::error(kTarget, std::string("monitor stopped: ") + ex.what()); }
    }
    // Pending work, such as a health listener, would otherwise keep run() from returning.
    io.stop();
  });
  // Two threads serve the run loop and the health endpoint; the work is I/O-bound, and every
  // further thread costs resident memory on a small node.
  const unsigned extra = std::min(1u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  // One core, or an unknown count reported as 0, gives no extra thread; four cores give min(1, 3)
  // = 1.
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < extra; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  std::cout << std::flush;
  return status;
}

}  // namespace quenvor_crm_monitor::app
