// The real quenvor-crm-gateway program for the agent's end-to-end tests: development mode with
// its seeded site and a monitor keyed with the agent's key, a temporary embedded database and a
// loopback port, both kept across a stop and a start. What it stored is read from its database.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace monitor_test {

inline const std::filesystem::path kGateway =
    std::filesystem::path(QUENVOR_BINARY_DIR) / "quenvor_crm_gateway" / "quenvor-crm-gateway";

// `n` reading times one second apart, ending 20 minutes ago, oldest first, as RFC 3339 with
// "+00:00" (readings older than the gateway's retention would be pruned).
inline std::vector<std::string> recent_times(int n) {
  std::vector<std::string> out;
  const std::time_t start = std::time(nullptr) - 1200 - n;
  for (int i = 0; i < n; ++i) {
    const std::time_t at = start + i;
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    out.emplace_back(text);
  }
  return out;
}

class RealGateway {
 public:
  static constexpr const char* kDevSessionToken = "agent-e2e-dev-session-token";

  // `monitor_key`: the key the seeded monitor is given. `dir` holds the database and the logs.
  RealGateway(std::filesystem::path dir, std::string monitor_key, std::map<std::string, std::string> extra = {})
      : dir_(std::move(dir)), port_(free_port()), key_(std::move(monitor_key)), extra_(std::move(extra)) {
    std::filesystem::create_directories(dir_);
    start();
  }

  void start() {
    std::map<std::string, std::string> env{{"QUENVOR_CRM_DEV_MODE", "1"},
                                           {"CRM_SESSION_KEY", "agent-e2e-session-key-0123456789abcdef"},
                                           {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                           {"CRM_DATABASE_URL", db_path().string()},
                                           {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", key_},
                                           {"QUENVOR_CRM_DEV_SESSION_ENABLED", "1"},
                                           {"QUENVOR_CRM_DEV_SESSION_TOKEN", kDevSessionToken},
                                           {"QUENVOR_LOG", "warn"}};
    for (const auto& [k, v] : extra_) env[k] = v;
    child_.emplace(std::vector<std::string>{kGateway.string()}, env,
                   dir_ / ("gateway-" + std::to_string(++runs_) + ".out"));
    static auto client = *quenvor_base::http::Client::create();
    const bool up = wait_for(
        [&] {
          quenvor_base::http::ClientRequest req;
          req.url = url() + "/api/v1/health";
          req.total_timeout = std::chrono::milliseconds(500);
          auto r = client->send(req);
          return r && r->status == 200;
        },
        std::chrono::seconds(30));
    if (!up) throw std::runtime_error("gateway did not start: " + child_->err());
  }
  // SIGKILL: the database stays as the gateway left it (WAL, committed writes only).
  void stop() { child_.reset(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path db_path() const { return dir_ / "crm.db"; }

  // The seeded site's id.
  std::int64_t site_id() const { return integer("SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'"); }
  std::int64_t integer(const std::string& sql) const {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement q(db, sql);
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  }
  // The `observed_at` of every stored reading, in the order they were stored.
  std::vector<std::string> observed_times() const {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement q(db, "SELECT observed_at FROM telemetry_readings ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
  // A call of the gateway's API as the seeded admin (development session); status and body.
  std::pair<int, std::string> api(const std::string& method, const std::string& path, const std::string& body = "") {
    static auto client = *quenvor_base::http::Client::create();
    if (cookie_.empty()) {
      quenvor_base::http::ClientRequest req;
      req.method = "POST";
      req.url = url() + "/api/v1/auth/dev-session";
      req.headers = {{"x-quenvor-crm-dev-session-token", kDevSessionToken}};
      auto r = client->send(req);
      const std::string* set = r ? r->header("set-cookie") : nullptr;
      if (!set) throw std::runtime_error("development session refused");
      cookie_ = set->substr(0, set->find(';'));
    }
    quenvor_base::http::ClientRequest req;
    req.method = method;
    req.url = url() + "/api/v1/" + path;
    req.headers = {{"Cookie", cookie_}, {"Content-Type", "application/json"}};
    req.body = body;
    auto r = client->send(req);
    if (!r) throw std::runtime_error("gateway call failed");
    return {r->status, r->body};
  }

  // Makes the last heartbeat look older than the gateway's spacing, so the next one is taken.
  void age_heartbeats() const {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    db.exec("UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 minute')");
  }

 private:
  std::filesystem::path dir_;
  int port_;
  std::string key_;
  std::map<std::string, std::string> extra_;
  std::optional<Child> child_;
  int runs_ = 0;
  std::string cookie_;
};

}  // namespace monitor_test
