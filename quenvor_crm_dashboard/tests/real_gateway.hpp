// The real quenvor-crm-gateway program for the dashboard's end-to-end tests: development mode,
// a temporary embedded database, a loopback port, the development session for the seeded admin
// and sessions of other users written into its database.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "quenvor_base/base64.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/uuid.hpp"

namespace dashboard_e2e {

inline const std::string kGatewayBinary = QUENVOR_BINARY_DIR "/quenvor_crm_gateway/quenvor-crm-gateway";
inline constexpr const char* kDevSessionToken = "dev-session-token-for-tests";
inline constexpr const char* kDevAdmin = "admin@devkit.quenvor.test";
inline constexpr const char* kDevkitMonitorKey = "qvm_devkit-monitor-key-for-tests-0123";

// Settings that give the gateway a deployment signing key of its own trust domain, so that it
// signs the deployments the managed-profile card issues.
inline std::vector<std::string> deployment_signing_env() {
  std::string seed(32, '\0');
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(i * 5 + 1);
  return {"CRM_DEPLOYMENT_SIGNING_KEY_ID=dashboard-e2e.1",
          "CRM_DEPLOYMENT_SIGNING_SEED=" + quenvor_base::base64::encode_url(std::string_view(seed)),
          "CRM_DEPLOYMENT_TRUST_DOMAIN_ID=01900000-0000-7000-8000-00000000dada"};
}

// A temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char t[] = "/tmp/quenvor-dash-e2e-XXXXXX";
    if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RealGateway {
 public:
  // Starts the gateway; `env` adds to (or replaces) its settings.
  explicit RealGateway(std::vector<std::string> env = {}) : port_(free_port()), extra_env_(std::move(env)) { start(); }

  // Starts it again on the same port and database (after stop()).
  void start() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                 "QUENVOR_CRM_DEV_MODE=1",
                                 "CRM_SESSION_KEY=dashboard-e2e-session-key-0123456789abcdef",
                                 "CRM_BIND_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "CRM_DATABASE_URL=" + db_path().string(),
                                 "QUENVOR_CRM_DEV_SESSION_ENABLED=1",
                                 std::string("QUENVOR_CRM_DEV_SESSION_TOKEN=") + kDevSessionToken,
                                 std::string("QUENVOR_CRM_DEVKIT_MONITOR_KEY=") + kDevkitMonitorKey,
                                 "QUENVOR_LOG=warn"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    process_ = std::make_unique<Process>(std::vector<std::string>{kGatewayBinary}, env, nullptr, true,
                                         /*inherit_env=*/false);
    peer_ = std::make_unique<Peer>(base());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      try {
        if (peer_->send("GET", "/api/v1/health").status == 200) break;
      } catch (const std::exception&) {}
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("gateway did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop() { process_.reset(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path db_path() const { return dir_.path() / "crm.db"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The cookie header of the development session (the seeded admin), opened once.
  const std::string& admin_cookie() {
    if (admin_cookie_.empty()) {
      auto r = peer_->send("POST", "/api/v1/auth/dev-session", {{"x-quenvor-crm-dev-session-token", kDevSessionToken}});
      const std::string* set = r.header("set-cookie");
      if (r.status != 200 || !set) throw std::runtime_error("development session refused: " + r.body);
      admin_cookie_ = set->substr(0, set->find(';'));
    }
    return admin_cookie_;
  }

  // A user made through the gateway's API (as the admin) with a session of its own written into
  // the gateway's database, as a sign-in would leave it. Returns the session's cookie header.
  std::string add_session(const std::string& email, const std::string& role,
                          std::optional<std::int64_t> tenant = std::nullopt) {
    quenvor_base::json::Object body{{"email", email}, {"role", role}, {"display_name", "User " + role}};
    if (tenant) body.emplace("tenant_customer_id", quenvor_base::json::Value(*tenant));
    auto made = api("POST", "users", quenvor_base::json::to_string(quenvor_base::json::Value(body)));
    if (made.status != 201 && made.status != 200) throw std::runtime_error("user not created: " + made.body);
    const std::string id = "qvr_sess_" + quenvor_base::uuid::new_v4();
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement q(db,
                        "INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) SELECT ?1, id, ?1, "
                        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hours') FROM users WHERE email = ?2");
    q.bind(1, quenvor_base::digest::sha256_hex(id));
    q.bind(2, email);
    if (q.exec() != 1) throw std::runtime_error("no session for " + email);
    return "quenvor_crm_session=" + id;
  }

  // A call of the gateway's API ("customers?limit=5") with `cookie` (the admin's when empty).
  http::ClientResponse api(const std::string& method, const std::string& path, const std::string& body = "",
                           std::string cookie = "") {
    if (cookie.empty()) cookie = admin_cookie();
    std::vector<http::Header> h{{"Cookie", cookie}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return peer_->send(method, "/api/v1/" + path, h, body);
  }
  // The answer's JSON (null when it is none).
  quenvor_base::json::Value api_json(const std::string& method, const std::string& path, const std::string& body = "",
                                     std::string cookie = "") {
    auto v = quenvor_base::json::parse(api(method, path, body, std::move(cookie)).body);
    return v ? std::move(*v) : quenvor_base::json::Value();
  }
  // The id of the newest item named `name` in the list `path` ("sites"), every page read; 0
  // when there is none.
  std::int64_t id_named(const std::string& path, const std::string& name) {
    std::int64_t id = 0;
    for (int offset = 0;; offset += 200) {
      auto list = api_json("GET", path + (path.find('?') == std::string::npos ? "?" : "&") +
                                      "limit=200&offset=" + std::to_string(offset));
      const auto* items = list.is_object() ? list.find("items") : nullptr;
      if (!items || !items->is_array() || items->as_array().empty()) break;
      for (const auto& it : items->as_array()) {
        const auto* n = it.find("name");
        if (n && n->is_string() && n->as_string() == name) id = static_cast<std::int64_t>(it.find("id")->as_number());
      }
    }
    return id;
  }

 private:
  ScratchDir dir_;
  int port_;
  std::vector<std::string> extra_env_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Peer> peer_;
  std::string admin_cookie_;
};

// The real gateway and the dashboard in front of it.
class RealStack {
 public:
  explicit RealStack(std::vector<std::string> gateway_env = {})
      : gateway_(std::move(gateway_env)), dashboard_(gateway_.base() + "/api/v1/") {}
  RealGateway& gateway() { return gateway_; }
  const Peer& dashboard() const { return dashboard_.peer(); }
  std::string dashboard_host() const { return dashboard_.host(); }

 private:
  RealGateway gateway_;
  DashboardProcess dashboard_;
};

}  // namespace dashboard_e2e
