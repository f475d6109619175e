#include "quenvor_crm_gateway/server/startup.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_crm_gateway/alerts/delivery_async.hpp"
#include "quenvor_crm_gateway/app/config.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/server/routes.hpp"
#include "quenvor_crm_gateway/server/tasks_async.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"

namespace quenvor_crm_gateway::app {

namespace asio = boost::asio;
namespace log = quenvor_base::log;

namespace {

constexpr std::string_view kGoogleAuthorizationUrl = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";

void print_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Worker threads: one per processor this process may run on.
unsigned worker_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The text after the last ": " of a server error (the operating system's own words).
std::string os_error_text(const std::string& message) {
  auto pos = message.rfind(": ");
  return pos == std::string::npos ? message : message.substr(pos + 2);
}

}  // namespace

int run_gateway() {
  // 1. Logging: RUST_LOG, or "info" when it is unset, blank or does not parse.
  log::init_checked("info");
  // A failure met by every request (a full disk) must not flood the log: a few lines per kind of
  // failure and window, then its count.
  log::set_repeat_window(std::chrono::seconds(5));

  // 2. Configuration.
  auto loaded = GatewayConfig::from_env();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str());
    return 1;
  }
  GatewayConfig config = std::move(*loaded);

  // 3, 4.
  if (config.dev_mode) {
    log::warn(kLogTarget, "QUENVOR_CRM_DEV_MODE is enabled: development secrets and seed data are permitted");
  }
  log::info(kLogTarget, "CRM gateway configuration loaded",
            {log::field("google_oauth", !config.google_client_id.empty()),
             log::field("mattermost", !config.mattermost_webhook_url.empty()),
             log::field("email", config.smtp.has_value()), log::field("public_base_url", config.public_base_url)});

  // 5. Field cipher.
  auto cipher = std::make_shared<const store::AesGcmFieldCipher>(config.session_key);

  // 6. Database: open, migrate, upgrade and (in development mode, when asked) seed.
  auto ms = [](std::optional<std::int64_t> v) -> std::optional<std::chrono::milliseconds> {
    if (!v) return std::nullopt;
    return std::chrono::milliseconds(*v);
  };
  store::DbLocation where{config.database_url,
                          config.libsql_url,
                          config.libsql_token,
                          ms(config.libsql_timeout_ms),
                          ms(config.libsql_lock_window_ms),
                          ms(config.libsql_resolve_ms)};
  auto sql = store::open_connection(where);
  if (!sql) {
    print_error("Failed to open CRM database: " + sql.error().to_string());
    return 1;
  }
  std::shared_ptr<store::Database> db = store::Database::start(std::move(*sql));
  if (auto ready = store::init_db(*db, *cipher, store::DevkitSeedConfig::from_env()); !ready) {
    print_error(ready.error());
    return 1;
  }

  // 7. E-mail: the alert e-mail sender, built once when SMTP is configured.
  std::shared_ptr<alerts::SmtpAlertEmailSender> email_sender;
  if (config.smtp) {
    auto sender = alerts::SmtpAlertEmailSender::from_config(*config.smtp);
    if (!sender) {
      print_error("invalid CRM SMTP configuration: " + sender.error());
      return 1;
    }
    email_sender = std::move(*sender);
  }
  const bool email_configured = email_sender != nullptr;

  // 8. OAuth client settings.
  if (auto parsed = boost::urls::parse_absolute_uri(config.google_redirect_url); !parsed) {
    print_error("invalid OAuth redirect URL " + config.google_redirect_url + ": " + parsed.error().message());
    return 1;
  }

  // 10. Deployment signing key.
  std::shared_ptr<const DeploymentSigningKey> signer;
  if (config.deployment_signing_key_id && config.deployment_signing_seed) {
    SecretString seed_text = std::move(*config.deployment_signing_seed);
    config.deployment_signing_seed.reset();
    auto seed = decode_signing_seed(seed_text.view());
    seed_text.wipe();
    if (!seed) {
      log::error(kLogTarget, "invalid CRM deployment signing seed or key ID");
      return 1;
    }
    signer = std::make_shared<const DeploymentSigningKey>(*config.deployment_signing_key_id, *seed);
    std::fill(seed->begin(), seed->end(), std::uint8_t{0});
  }

  // 11. Shared state.
  auto state = std::make_shared<AppState>();
  state->encryption = cipher;
  state->deployment_signer = signer;
  state->db = db;
  state->oauth_client =
      OAuthClientConfig{std::string(kGoogleAuthorizationUrl), std::string(kGoogleTokenUrl), config.google_client_id,
                        config.google_client_secret, config.google_redirect_url};
  state->dashboard_url = config.dashboard_url;
  state->trust_domain_id = config.deployment_trust_domain_id.value_or("");
  state->mattermost_configured = !config.mattermost_webhook_url.empty();
  state->email_configured = email_configured;
  state->dev_mode = config.dev_mode;
  SharedState shared = state;

  // 12. Service user.
  auto ensure = [](store::Sql& s) { return upsert_service_user(s, kServiceUserEmail, kServiceUserName, "maintainer"); };
  auto user = db->call_sync(std::move(ensure));
  if (!user) {
    const std::string status = user.error().display();
    log::error(kLogTarget, "failed to ensure QuenVOR Bot service user", {log::field("status", status)});
    print_error("failed to ensure QuenVOR Bot service user: " + status);
    return 1;
  }
  log::info(kLogTarget, "QuenVOR Bot service user is ready", {log::field("user_id", *user)});

  // One single-threaded io_context per worker thread, each connection kept on one of them: a
  // request is read, handled and answered on one thread. (One io_context shared by all threads
  // hands every request from thread to thread, several wake-ups each, which is most of a
  // serial client's round trip.) The first one also runs the acceptor and the periodic tasks.
  const unsigned threads = worker_threads();
  asio::io_context io(1);
  std::vector<std::unique_ptr<asio::io_context>> lanes;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> lane_work;
  std::vector<asio::any_io_executor> connection_executors{io.get_executor()};
  for (unsigned i = 1; i < threads; ++i) {
    lanes.push_back(std::make_unique<asio::io_context>(1));
    lane_work.push_back(asio::make_work_guard(*lanes.back()));
    connection_executors.push_back(lanes.back()->get_executor());
  }

  // 13. Periodic tasks.
  std::optional<TaskPass> email_pass;
  if (email_sender) {
    email_pass = [email_sender, operator_email = config.smtp->operator_email,
                  shared]() -> asio::awaitable<store::GwResult<void>> {
      co_return co_await alerts::send_due_email_alerts(*email_sender, operator_email, *shared->db, shared->encryption);
    };
  }
  start_periodic_tasks(io.get_executor(),
                       TaskInputs{shared, config.retention_heartbeat_days, config.retention_telemetry_days,
                                  config.retention_aggregates_days, config.mattermost_webhook_url,
                                  std::move(email_pass), TaskPeriods::from(config.task_period_secs)});

  // 14. Router.
  std::optional<http::Router> router;
  try {
    router.emplace(build_router(shared, config.dashboard_url));
  } catch (const std::exception& e) {
    print_error(e.what());
    return 1;
  }

  // 15-17. Address, listening event, bind.
  auto addr = parse_socket_address(config.bind_addr);
  if (!addr) {
    print_error("invalid CRM_BIND_ADDR: " + addr.error());
    return 1;
  }
  log::info(kLogTarget, "CRM gateway listening", {log::field("addr", addr->to_string())});
  http::ServerOptions options;
  options.address = addr->address;
  options.port = addr->port;
  auto server = http::Server::bind(options, std::move(*router));
  if (!server) {
    print_error("failed to bind CRM gateway to " + addr->to_string() + ": " + os_error_text(server.error().message));
    return 1;
  }

  // 18. Serve until the process is terminated.
  std::exception_ptr failure;
  asio::co_spawn(io, (*server)->run(std::move(connection_executors)), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
    for (auto& lane : lanes) lane->stop();
  });
  std::vector<std::thread> workers;
  for (auto& lane : lanes) workers.emplace_back([&lane] { lane->run(); });
  io.run();
  for (auto& t : workers) t.join();
  if (failure) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) { what = e.what(); } catch (...) {
    }
    print_error("CRM gateway server error: " + what);
    return 1;
  }
  return 0;
}

}  // namespace quenvor_crm_gateway::app
