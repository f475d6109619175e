// scripts/fleet-demo.sh as a newcomer uses it, with the programs of this build: the sign-in link
// it prints opened through its front as a browser follows it (and in headless Chromium, when
// installed), then a deployment issued from the site page's form and carried by the demo's
// monitor agent to the node stand-in, which reports it through to its end. And the demo refusing
// to start with a part down.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "front_server.hpp"
#include "real_gateway.hpp"

namespace json = quenvor_base::json;
using dashboard_e2e::Peer;
using dashboard_e2e::Process;
using quenvor_base::http::ClientResponse;

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace fleet_demo_test {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reads the demo's standard output until `done` holds for what was read or `limit` passes.
std::string read_until(int fd, std::string& out, std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!done() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const auto n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The text after `prefix` up to the end of its line ("" when no line starts with it).
std::string line_after(const std::string& out, const std::string& prefix) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

// The deploy forms of a site page: target revision id -> its button's label.
std::map<std::string, std::string> deploy_forms(const std::string& page, std::int64_t site) {
  std::map<std::string, std::string> out;
  const std::string open = "<form method=\"POST\" action=\"/api/sites/profile-deployment\">";
  for (auto at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const auto end = page.find("</form>", at);
    const std::string form = page.substr(at, end - at);
    if (form.find("name=\"site_id\" value=\"" + std::to_string(site) + "\"") == std::string::npos) continue;
    const std::string rev = "name=\"target_revision_id\" value=\"";
    const auto r = form.find(rev);
    const auto b = form.find("<button");
    if (r == std::string::npos || b == std::string::npos) continue;
    const auto id = form.substr(r + rev.size(), form.find('"', r + rev.size()) - r - rev.size());
    const auto label_at = form.find('>', b) + 1;
    out[id] = form.substr(label_at, form.find("</button>", label_at) - label_at);
  }
  return out;
}

// The demo with this build's programs, its folders under `scratch`, on the given ports; `fd`
// receives its standard output (and its standard error too with `with_stderr`).
std::unique_ptr<Process> start_demo(const dashboard_e2e::ScratchDir& scratch, int front, int gateway, int dashboard,
                                    int* fd, bool with_stderr = false) {
  std::vector<std::string> argv{"/bin/bash", QUENVOR_SOURCE_DIR "/scripts/fleet-demo.sh", QUENVOR_BINARY_DIR};
  if (with_stderr) argv.insert(argv.begin() + 1, {"-c", "exec /bin/bash \"$0\" \"$@\" 2>&1"});
  return std::make_unique<Process>(
      argv,
      std::vector<std::string>{"TMPDIR=" + scratch.path().string(), "FLEET_DEMO_PORT=" + std::to_string(front),
                               "FLEET_DEMO_GATEWAY_PORT=" + std::to_string(gateway),
                               "FLEET_DEMO_DASHBOARD_PORT=" + std::to_string(dashboard)},
      fd);
}

// Processes whose environment has `TMPDIR=dir`: what a demo started there left running.
std::vector<std::string> started_under(const std::filesystem::path& dir) {
  const std::string mark = std::string("TMPDIR=") + dir.string() + '\0';
  std::vector<std::string> out;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    if (slurp(proc.path() / "environ").find(mark) != std::string::npos) out.push_back(slurp(proc.path() / "cmdline"));
  }
  return out;
}

// Whether a demo that did not start said which part was down (`part`) with the end of its log
// (`log_says`), and left no traceback and no sign-in link.
void expect_refused(const std::string& out, const std::string& part, const std::string& log_says) {
  EXPECT_NE(out.find("fleet demo: the " + part + " is not up"), std::string::npos);
  EXPECT_NE(out.find(log_says), std::string::npos) << "the end of its log";
  EXPECT_EQ(out.find("Traceback"), std::string::npos);
  EXPECT_EQ(out.find("/demo/sign-in"), std::string::npos);
}

bool holds(const std::filesystem::path& dir, const std::string& needle, std::string& where) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && slurp(it->path()).find(needle) != std::string::npos) {
      where = it->path().string();
      return true;
    }
  }
  return false;
}

}  // namespace fleet_demo_test

using namespace fleet_demo_test;

TEST(FleetDemo, SignInLinkThenADeploymentFromTheSitePageReachesTheNodeStandIn) {
  if (access(dashboard_e2e::kNginxBinary, X_OK) != 0) GTEST_SKIP() << "nginx-light is not installed";
  // The demo's folders go here; nginx's worker (nobody, when run as root) must reach its own.
  dashboard_e2e::ScratchDir scratch;
  std::filesystem::permissions(scratch.path(), std::filesystem::perms(0711));
  const int front_port = dashboard_e2e::free_port(), gateway_port = dashboard_e2e::free_port(),
            dashboard_port = dashboard_e2e::free_port();
  const std::string front = "http://127.0.0.1:" + std::to_string(front_port);
  int fd = -1;
  auto demo = start_demo(scratch, front_port, gateway_port, dashboard_port, &fd);
  std::string out;
  read_until(fd, out, std::chrono::seconds(60),
             [&] { return out.find("Ctrl-C stops everything") != std::string::npos; });
  SCOPED_TRACE("demo output:\n" + out);
  // The address to open is the one-click link, the front's own address after it.
  const std::string link = line_after(out, "QuenVOR fleet demo: open ");
  ASSERT_EQ(link.rfind(front + "/demo/sign-in?key=", 0), 0u) << "the address to open is no sign-in link";
  EXPECT_EQ(line_after(out, "The front: ").rfind(front + "/ ", 0), 0u);
  EXPECT_LT(out.find("QuenVOR fleet demo: open "), out.find("The front: "));
  const std::string link_path = link.substr(front.size());
  const std::string logs = line_after(out, "Logs: ");
  const std::string data = logs.substr(0, logs.find(" and "));
  const std::string front_dir = logs.substr(logs.find(" and ") + 5, logs.find("/logs ") - logs.find(" and ") - 5);
  const std::string node = line_after(out, "monitor agent: ");
  ASSERT_NE(node.find("node stand-in on 127.0.0.1:"), std::string::npos);
  Peer browser(front);

  // A second demo on the same ports finds the gateway's taken and stops, saying so; the first
  // one keeps serving.
  {
    int second_fd = -1;
    auto second = start_demo(scratch, front_port, gateway_port, dashboard_port, &second_fd, true);
    const std::string said = dashboard_e2e::read_to_end(second_fd, std::chrono::seconds(30));
    EXPECT_EQ(second->wait_exit(std::chrono::seconds(5)), 1) << said;
    expect_refused(said, "gateway", "Address already in use");
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& d : std::filesystem::directory_iterator(scratch.path())) ++folders;
    EXPECT_EQ(folders, 2u) << "the second demo's folders are left";
  }

  // Without its key the link signs nobody in.
  const std::string bare = link_path.substr(0, link_path.find('?'));
  for (const std::string& wrong : {bare, bare + "?key=x", bare + "?key=" + std::string(link_path.size(), 'a')}) {
    auto r = browser.send("GET", wrong);
    EXPECT_EQ(r.status, 404) << wrong;
    EXPECT_EQ(r.header("Set-Cookie"), nullptr) << wrong;
  }
  // nginx's logs rotated as logrotate does (moved away, then USR1 to the master): the worker
  // (`nobody` as root) reopens every log of the front, the sign-in location's too.
  const std::filesystem::path front_logs = front_dir + "/logs";
  for (const auto& f : std::filesystem::directory_iterator(front_logs)) {
    std::filesystem::rename(f.path(), f.path().string() + ".1");
  }
  std::ifstream pid_file(front_dir + "/nginx.pid");
  pid_t master = -1;
  ASSERT_TRUE(pid_file >> master) << front_dir;
  ASSERT_EQ(kill(master, SIGUSR1), 0);
  // The worker has reopened its logs once a request lands in the new access log.
  const auto reopened_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slurp(front_logs / "access.log").find("GET /health") == std::string::npos &&
         std::chrono::steady_clock::now() < reopened_by) {
    EXPECT_EQ(browser.send("GET", "/health").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(slurp(front_logs / "access.log").find("GET /health"), std::string::npos) << "no log reopened";
  EXPECT_TRUE(std::filesystem::exists(front_logs / "sign-in-front.log"));
  for (const auto& f : std::filesystem::directory_iterator(front_logs)) {
    EXPECT_EQ(slurp(f.path()).find("[emerg]"), std::string::npos) << f.path() << ":\n" << slurp(f.path());
  }

  // The link: a session cookie and a redirect to the site page, followed as a browser does.
  auto signed_in = browser.send("GET", link_path);
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  const std::string* set_cookie = signed_in.header("Set-Cookie");
  ASSERT_TRUE(set_cookie != nullptr);
  ASSERT_EQ(set_cookie->rfind("quenvor_crm_session=", 0), 0u) << *set_cookie;
  EXPECT_NE(set_cookie->find("HttpOnly"), std::string::npos) << *set_cookie;
  EXPECT_NE(set_cookie->find("Path=/"), std::string::npos) << *set_cookie;
  const std::string cookie = set_cookie->substr(0, set_cookie->find(';'));
  ASSERT_TRUE(signed_in.header("Location") != nullptr);
  const std::string landing = *signed_in.header("Location");
  ASSERT_EQ(landing.rfind("/sites/", 0), 0u) << landing;
  const std::int64_t site = std::stoll(landing.substr(7));
  auto page = browser.send("GET", landing, {{"Cookie", cookie}});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div>Entitlement: <strong>active</strong></div>"), std::string::npos);
  EXPECT_NE(page.body.find("No active managed profile (bootstrap)"), std::string::npos);
  const auto offered = deploy_forms(page.body, site);
  ASSERT_EQ(offered.size(), 2u) << "approved revisions offered: " << offered.size();
  for (const auto& [rev, label] : offered) EXPECT_EQ(label, "Initial deployment") << rev;
  // A browser keeps the cookie it is given there and lands signed in. (This fits in the agent's
  // relay period, so it adds no time.)
  if (access("/usr/bin/chromium", X_OK) == 0) {
    int browser_fd = -1;
    Process script({"/usr/bin/python3", QUENVOR_SOURCE_DIR "/quenvor_crm_dashboard/tests/fleet_demo_browser.py", front,
                    link, landing},
                   {}, &browser_fd);
    std::string checks;
    read_until(browser_fd, checks, std::chrono::seconds(90), [] { return false; });
    close(browser_fd);
    EXPECT_EQ(script.wait_exit(std::chrono::seconds(10)), 0) << checks;
    EXPECT_EQ(checks.find("FAIL"), std::string::npos) << checks;
  }

  // The form as the browser posts it from the page.
  const std::string target = offered.begin()->first;
  auto issued = browser.send("POST", "/api/sites/profile-deployment",
                             {{"Cookie", cookie},
                              {"Content-Type", "application/x-www-form-urlencoded"},
                              {"Origin", front},
                              {"Referer", front + landing}},
                             "site_id=" + std::to_string(site) + "&target_revision_id=" + target);
  ASSERT_EQ(issued.status, 303);
  ASSERT_TRUE(issued.header("Location") != nullptr);
  ASSERT_EQ(*issued.header("Location"), landing);

  // The agent relays it on its next round (every 30 s); the node stand-in stages and applies it.
  std::string intent, latest, seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (latest != "succeeded" && std::chrono::steady_clock::now() < end) {
    auto list = json::parse(
        browser.send("GET", "/api/v1/sites/" + std::to_string(site) + "/deployment-intents", {{"Cookie", cookie}})
            .body);
    if (list && list->is_array() && !list->as_array().empty()) {
      const auto& newest = list->as_array().front();
      intent = newest.find("id")->as_string();
      EXPECT_EQ(newest.find("profile_revision_id")->as_string(), target);
      if (newest.find("latest_event")->as_string() != latest) {
        latest = newest.find("latest_event")->as_string();
        seen += latest + " ";
      }
    }
    if (latest != "succeeded") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(latest, "succeeded") << "states seen: " << seen;
  EXPECT_NE(browser.send("GET", landing, {{"Cookie", cookie}}).body.find("Active revision " + target),
            std::string::npos);
  const std::string node_port = node.substr(node.find("127.0.0.1:") + 10);
  auto node_state =
      json::parse(Peer("http://127.0.0.1:" + std::to_string(std::stoi(node_port))).send("GET", "/_test/state").body);
  ASSERT_TRUE(node_state && node_state->is_object());
  const auto& bundles = node_state->find("bundles")->as_array();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].find("signed_intent")->find("payload")->find("intent_id")->as_string(), intent);
  EXPECT_EQ(node_state->find("acked")->as_array().size(), 4u);
  EXPECT_TRUE(node_state->find("pending")->as_array().empty());
  // The node's readings (export limit and power) and both revisions keep within the site's CRM
  // maximum: no alert, after a heartbeat and telemetry on every round of the agent's.
  const std::string alerts = browser.send("GET", "/api/v1/alerts", {{"Cookie", cookie}}).body;
  auto listed = json::parse(alerts);
  ASSERT_TRUE(listed && listed->is_object()) << alerts;
  EXPECT_TRUE(listed->find("items")->as_array().empty()) << alerts;

  // The link's key is in no command line and in no file of nginx's folder (its logs included);
  // the demo's own folder is the owner's alone.
  const std::string key = link_path.substr(link_path.find("key=") + 4);
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string args = slurp(proc.path() / "cmdline");
    EXPECT_EQ(args.find(key), std::string::npos) << proc.path();
  }
  std::string where;
  for (const auto& dir : std::filesystem::directory_iterator(scratch.path())) {
    if (dir.path() == data) continue;
    EXPECT_FALSE(holds(dir.path(), key, where)) << where;
  }
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0) << data;
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The front of a deployment has no such link.
  EXPECT_EQ(slurp(QUENVOR_SOURCE_DIR "/deploy/nginx/quenvor-fleet.conf").find(bare), std::string::npos);

  // Stopped, the demo leaves nothing behind.
  close(fd);
  demo.reset();
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// A part that cannot start (its port held by another program) stops the demo with exit status 1,
// naming the part and showing the end of its log, before any sign-in link; the demo leaves
// nothing behind.
TEST(FleetDemo, StopsNamingThePartThatIsNotUpWithTheEndOfItsLog) {
  if (access(dashboard_e2e::kNginxBinary, X_OK) != 0) GTEST_SKIP() << "nginx-light is not installed";
  struct Case {
    const char* part;
    const char* log_says;
    int held;  // 0: the front's port, 1: the dashboard's
  };
  for (const Case& c : {Case{"dashboard", "bind 127.0.0.1:", 1}, Case{"nginx front", "bind() to 127.0.0.1:", 0}}) {
    SCOPED_TRACE(c.part);
    dashboard_e2e::ScratchDir scratch;
    std::filesystem::permissions(scratch.path(), std::filesystem::perms(0711));
    const int ports[] = {dashboard_e2e::free_port(), dashboard_e2e::free_port()};
    // Another program on the port: a web server that answers every request.
    int other_fd = -1;
    Process other({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(ports[c.held]),
                   "--directory", scratch.path().string()},
                  {}, &other_fd, true);
    for (int i = 0; i < 100; ++i) {
      try {
        Peer("http://127.0.0.1:" + std::to_string(ports[c.held])).send("GET", "/");
        break;
      } catch (const std::exception&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
    }
    int fd = -1;
    auto demo = start_demo(scratch, ports[0], dashboard_e2e::free_port(), ports[1], &fd, true);
    const std::string said = dashboard_e2e::read_to_end(fd, std::chrono::seconds(30));
    EXPECT_EQ(demo->wait_exit(std::chrono::seconds(5)), 1) << said;
    expect_refused(said, c.part, std::string(c.log_says) + std::to_string(ports[c.held]));
    EXPECT_NE(said.find("Address already in use"), std::string::npos) << said;
    demo.reset();
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    EXPECT_TRUE(started_under(scratch.path()).empty());
    close(other_fd);
  }
}
