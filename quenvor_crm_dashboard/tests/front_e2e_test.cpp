// nginx rendered from the shipped site configuration in front of the real dashboard and gateway
// programs. Started by root (as CI and the fleet demo run it) its worker is another user than the
// one that rendered the folder: it must still write its temporary files (a body larger than nginx
// keeps in memory goes there first) and reopen its logs after a rotation.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "front_server.hpp"
#include "real_gateway.hpp"

namespace json = quenvor_base::json;
using quenvor_base::http::Header;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a process of `uid`:`uid` with no other group may open `path` for reading; the answer
// of a child process that drops root for the attempt.
bool readable_by(uid_t uid, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop root to test " << path;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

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

// logrotate moves the files away and sends USR1: nginx's master opens new files as root and hands
// them to the worker, which then reopens them by name inside logs/.
TEST(FleetFront, LogsReopenAfterARotationWhenStartedByRoot) {
  if (access(dashboard_e2e::kNginxBinary, X_OK) != 0) GTEST_SKIP() << "nginx-light is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the worker is another user only when root starts nginx";
  dashboard_e2e::RealStack stack;
  dashboard_e2e::FrontServer front(stack.gateway().hostport(), stack.dashboard_host());
  dashboard_e2e::Peer peer(front.base());
  const std::string logs = front.prefix() + "/logs/";
  EXPECT_EQ(peer.send("GET", "/health?before-rotation").status, 200);

  std::filesystem::rename(logs + "access.log", logs + "access.log.1");
  std::filesystem::rename(logs + "error.log", logs + "error.log.1");
  const pid_t master = front.master_pid();
  ASSERT_GT(master, 0);
  ASSERT_EQ(kill(master, SIGUSR1), 0);
  // The worker reopens when the master's signal reaches it; until then a request may still go
  // to the moved file.
  bool logged = false;
  for (int i = 0; i < 50 && !logged; ++i) {
    EXPECT_EQ(peer.send("GET", "/health?after-rotation").status, 200);
    logged = read_text(logs + "access.log").find("GET /health?after-rotation HTTP/1.1") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(logged) << "new access.log: " << read_text(logs + "access.log")
                      << "\nerror.log.1: " << read_text(logs + "error.log.1");
  for (const char* name : {"error.log", "error.log.1"}) {
    EXPECT_EQ(read_text(logs + name).find("Permission denied"), std::string::npos)
        << name << ": " << read_text(logs + name);
  }
  // Request lines stay private: the files nginx created are out of reach of other users.
  for (const char* name : {"access.log", "error.log", "access.log.1"}) {
    EXPECT_FALSE(readable_by(54321, logs + name)) << name;
  }
}
