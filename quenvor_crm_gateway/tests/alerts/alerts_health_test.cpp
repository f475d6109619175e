// The public health route over a served router: the database check and the channel verdicts
// with the environment switches that allow an unconfigured channel.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <regex>
#include <thread>

#include "../app/raw_http.hpp"
#include "quenvor_base/http_server.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/server/routes.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace app = quenvor_crm_gateway::app;
namespace store = quenvor_crm_gateway::store;
namespace http = quenvor_base::http;
namespace json = quenvor_base::json;

namespace {

// A connection whose queries fail (the statements around a closure succeed).
class BrokenSql final : public store::Sql {
 public:
  // The health route's database check meets this error, which is how the failing cases get "error"
  // for the database.
  store::DbResult<store::Rows> query(std::string_view, const store::Args&) override {
    return std::unexpected(store::make_error("disk I/O error"));
  }
  store::Changes execute(std::string_view, const store::Args&) override { return store::DbResult<std::int64_t>(0); }
  store::DbResult<void> execute_batch(std::string_view) override { return {}; }
  store::Backend backend() const override { return store::Backend::kLocal; }
};

// The gateway's router over `state`, served on a loopback port by one thread.
class Served {
 public:
  // Binding comes before the thread starts, so port() can be used once the constructor returns,
  // and a failed bind throws while there is no thread to join.
  explicit Served(const app::SharedState& state) {
    auto server = http::Server::bind({}, app::build_router(state, "http://127.0.0.1:9"));
    if (!server) throw std::runtime_error(server.error().message);
    server_ = *server;
    boost::asio::co_spawn(io_, server_->run(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Served() {
    // Stopping first lets run() finish and io_.run() return; joining before that would wait
    // forever, and destroying an unjoined thread would terminate the process.
    server_->stop();
    thread_.join();
  }
  json::Value health() const {
    auto a = raw_http::request(server_->port(), "GET", "/api/v1/health");
    // EXPECT is used because ASSERT needs a function returning void. After a failed request the
    // body is taken as empty, so the parse check reports as well.
    EXPECT_TRUE(a && a->status == 200);
    last_text_ = a ? a->body : "";
    auto v = json::parse(last_text_);
    EXPECT_TRUE(v) << last_text_;
    return v ? std::move(*v) : json::Value();
  }
  const std::string& last_text() const { return last_text_; }

 private:
  // Declared first and so destroyed last, after the thread that runs it and this object's hold on
  // the server.
  boost::asio::io_context io_;
  std::shared_ptr<http::Server> server_;
  std::thread thread_;
  mutable std::string last_text_;
};

app::SharedState state_with(std::unique_ptr<store::Sql> sql, bool mattermost, bool email) {
  auto state = std::make_shared<app::AppState>();
  state->db = store::Database::start(std::move(sql));
  state->mattermost_configured = mattermost;
  state->email_configured = email;
  return state;
}

std::unique_ptr<store::Sql> working() {
  // Each call opens its own in-memory database, so the cases share no data.
  auto sql = store::open_local(":memory:");
  if (!sql) throw std::runtime_error(sql.error().to_string());
  return std::move(*sql);
}

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  // "<?>" equals none of the expected values, so a missing or non-string member shows up as a
  // plain mismatch.
  return f != nullptr && f->is_string() ? f->as_string() : "<?>";
}

// The cases refer to these by index: 0 for chat, 1 for e-mail, 2 for development mode.
constexpr const char* kSwitches[] = {"QUENVOR_CRM_ALLOW_UNCONFIGURED_MATTERMOST",
                                     "QUENVOR_CRM_ALLOW_UNCONFIGURED_EMAIL", "QUENVOR_CRM_DEV_MODE"};

TEST(AlertsHealth, VerdictsFollowTheDatabaseTheChannelsAndTheSwitches) {
  struct Case {
    std::string name;
    bool database, mattermost, email;
    std::vector<std::pair<std::string, std::string>> env;
    std::string status;
  };
  // Each channel switch excuses its own channel, development mode excuses both, and none of them
  // excuses a failing database. Values are matched without regard to case or padding: " Yes " and
  // "TRUE" count, "sure" does not.
  const Case cases[] = {
      {"all configured", true, true, true, {}, "ok"},
      {"chat unconfigured", true, false, true, {}, "degraded"},
      {"chat allowed with a padded Yes", true, false, true, {{kSwitches[0], " Yes "}}, "ok"},
      {"chat allowed by a word that is no yes", true, false, true, {{kSwitches[0], "sure"}}, "degraded"},
      {"e-mail unconfigured", true, true, false, {}, "degraded"},
      {"e-mail allowed", true, true, false, {{kSwitches[1], "on"}}, "ok"},
      {"both unconfigured, only chat allowed", true, false, false, {{kSwitches[0], "true"}}, "degraded"},
      {"both unconfigured, both allowed", true, false, false, {{kSwitches[0], "1"}, {kSwitches[1], "TRUE"}}, "ok"},
      {"both unconfigured, development mode", true, false, false, {{kSwitches[2], "1"}}, "ok"},
      {"database failing, every switch on",
       false,
       false,
       false,
       {{kSwitches[0], "1"}, {kSwitches[1], "1"}, {kSwitches[2], "1"}},
       "degraded"},
      {"database failing, all configured", false, true, true, {}, "degraded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing every switch first keeps out values from the previous case and from the shell that
    // runs the tests. The previous server thread has been joined by now, so nothing it runs reads
    // the environment while it changes.
    for (const char* s : kSwitches) ::unsetenv(s);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::unique_ptr<store::Sql> sql = c.database ? working() : std::make_unique<BrokenSql>();
    Served served(state_with(std::move(sql), c.mattermost, c.email));
    const json::Value h = served.health();
    EXPECT_EQ(member(h, "status"), c.status);
    EXPECT_EQ(member(h, "database"), c.database ? "ok" : "error");
    // The channel members report the configuration, not the verdict: with chat allowed by " Yes "
    // the status is "ok" while mattermost still reads "unconfigured".
    EXPECT_EQ(member(h, "mattermost"), c.mattermost ? "configured" : "unconfigured");
    EXPECT_EQ(member(h, "email"), c.email ? "configured" : "unconfigured");
    // The version is spelled out here and again in the pattern below, so both must change
    // together.
    EXPECT_EQ(member(h, "version"), "0.4.197");
    // Six members in this order; the time in UTC written +00:00.
    EXPECT_TRUE(
        std::regex_match(served.last_text(),
                         std::regex(R"(\{"database":"[a-z]+","email":"[a-z]+","mattermost":"[a-z]+","status":"[a-z]+",)"
                                    R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",)"
                                    R"("version":"0\.4\.197"\})")))
        << served.last_text();
  }
  // Tests that run later in this process should not inherit the switches of the last case.
  for (const char* s : kSwitches) ::unsetenv(s);
}

}  // namespace
