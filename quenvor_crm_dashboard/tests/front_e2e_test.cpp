// Bodies larger than nginx keeps in memory, through the front rendered from the shipped site
// configuration to the real dashboard and gateway programs. nginx writes such a body to its
// temporary folder first; started by root (as CI and the fleet demo run it) its worker is
// another user than the one that rendered the folder, and must still be able to write there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_server.hpp"
#include "real_gateway.hpp"

namespace json = quenvor_base::json;
using quenvor_base::http::Header;

TEST(FleetFront, BodiesAboveNginxsMemoryBufferReachTheGatewayAndTheDashboard) {
  if (access(dashboard_e2e::kNginxBinary, X_OK) != 0) GTEST_SKIP() << "nginx-light is not installed";
  dashboard_e2e::RealStack stack;
  dashboard_e2e::FrontServer front(stack.gateway().hostport(), stack.dashboard_host());
  dashboard_e2e::Peer peer(front.base());
  const std::string admin = stack.gateway().admin_cookie();

  // nginx's body buffer is 16 KiB on x86-64; the front accepts up to 2 MiB.
  struct Case {
    std::string name;
    std::size_t note_size;
    bool form;  // the dashboard's form; otherwise the gateway's API
    int status;
    std::string location;  // of the form's redirect
  };
  const std::vector<Case> cases = {
      {"Front form 17k", 17 * 1024, true, 303, "/customers"},
      {"Front form 1m", 1024 * 1024, true, 303, "/customers"},
      {"Front api 17k", 17 * 1024, false, 201, ""},
      {"Front api 1m", 1024 * 1024, false, 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note(c.note_size, 'n');
    quenvor_base::http::ClientResponse r;
    if (c.form) {
      std::string name = c.name;
      for (auto& ch : name) ch = ch == ' ' ? '+' : ch;
      r = peer.send("POST", "/api/customers/add",
                    {{"Cookie", admin}, {"Content-Type", "application/x-www-form-urlencoded"}},
                    "name=" + name + "&email=&company=&notes=" + note);
    } else {
      json::Object body{{"name", c.name}, {"notes", note}};
      r = peer.send("POST", "/api/v1/customers", {{"Cookie", admin}, {"Content-Type", "application/json"}},
                    json::to_string(json::Value(body)));
    }
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300) << "\nnginx: " << front.error_log();
    if (c.form) {
      const auto* location = r.header("Location");
      EXPECT_EQ(location ? *location : "(none)", c.location);
    }
    // The whole note was stored.
    const auto id = stack.gateway().id_named("customers", c.name);
    if (id <= 0) {
      ADD_FAILURE() << "no customer named " << c.name;
      continue;
    }
    auto stored = stack.gateway().api_json("GET", "customers/" + std::to_string(id));
    const auto* notes = stored.is_object() ? stored.find("notes") : nullptr;
    ASSERT_TRUE(notes && notes->is_string());
    EXPECT_EQ(notes->as_string().size(), note.size());
    EXPECT_EQ(notes->as_string(), note);
  }
  // Not by a worker that runs as root.
  if (geteuid() == 0) {
    const auto workers = front.worker_uids();
    EXPECT_FALSE(workers.empty());
    for (uid_t uid : workers) EXPECT_NE(uid, 0u);
  }
}
