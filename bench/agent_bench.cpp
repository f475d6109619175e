// Monitor agent figures, run by hand: the resident memory of an idle agent, and a full offline
// buffer (1000 entries) written, reloaded by a fresh agent process and drained against the
// loopback gateway stand-in and against the real gateway program, beside the disk's price of the
// one log sync each reading's commit waits for.
//
//   build/bench/quenvor_agent_bench
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "process.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_crm_monitor/buffer.hpp"
#include "quenvor_crm_monitor/runtime_async.hpp"
#include "quenvor_test_support.hpp"
#include "quenvor_tools/command_line.hpp"
#include "real_gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using monitor_test::Child;
using monitor_test::Peer;

// Returns a "Name:  N kB" figure of a /proc file, or -1.
long proc_kib(const std::string& file, std::string_view name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// The disk's price of one durable commit: each reading the real gateway takes waits for one
// fdatasync of its write-ahead log (a few pages, overwritten in place), so a thousand of them
// are the floor of a drain against it. Returns the mean in milliseconds, or -1.
double commit_sync_ms(const std::filesystem::path& dir) {
  const auto path = dir / "sync-probe";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string pages(7 * 4096, 'x');
  constexpr int kRounds = 200;
  bool ok = ::pwrite(fd, pages.data(), pages.size(), 0) == static_cast<ssize_t>(pages.size()) && ::fsync(fd) == 0;
  const auto t0 = Clock::now();
  for (int i = 0; ok && i < kRounds; ++i) {
    ok = ::pwrite(fd, pages.data(), pages.size(), 0) == static_cast<ssize_t>(pages.size()) && ::fdatasync(fd) == 0;
  }
  const auto t1 = Clock::now();
  ::close(fd);
  std::filesystem::remove(path);
  return ok ? std::chrono::duration<double, std::milli>(t1 - t0).count() / kRounds : -1;
}

namespace qm = quenvor_crm_monitor;
using boost::asio::awaitable;

// A gateway in memory that takes everything: what is left of a drain is the agent's own cost.
struct InstantGateway : qm::clients::GatewayClient {
  std::size_t taken = 0;
  awaitable<qm::clients::Result<qm::model::HeartbeatResponse>> send_heartbeat(
      const qm::model::HeartbeatRequest&) override {
    co_return qm::model::HeartbeatResponse{"ok", "t", 30};
  }
  awaitable<qm::clients::Result<void>> send_telemetry(const qm::model::TelemetryRequest&) override {
    ++taken;
    co_return qm::clients::Result<void>{};
  }
  awaitable<qm::clients::Result<std::optional<qm::model::NodeDeploymentBundle>>> claim_deployment() override {
    co_return std::optional<qm::model::NodeDeploymentBundle>();
  }
  awaitable<qm::clients::Result<qm::model::NodeDeploymentEventAck>> report_deployment_event(
      const std::string&, const qm::model::NodeDeploymentEventReport& r) override {
    co_return qm::model::NodeDeploymentEventAck{r.event_id, false};
  }
};

struct NoNode : qm::clients::NodeClient {
  awaitable<qm::clients::NodeProbeResult> collect_snapshot() override {
    co_return qm::clients::NodeProbeResult{qm::model::TelemetrySnapshot::create("t"), true};
  }
  awaitable<qm::clients::Result<qm::model::SubmitNodeDeploymentResponse>> submit_deployment(
      const qm::model::NodeDeploymentBundle&) override {
    co_return quenvor_base::fail("none");
  }
  awaitable<qm::clients::Result<void>> ack_deployment_event(const std::string&) override {
    co_return qm::clients::Result<void>{};
  }
  awaitable<qm::clients::Result<std::vector<qm::model::PendingNodeDeploymentEvent>>> pending_deployment_events()
      override {
    co_return std::vector<qm::model::PendingNodeDeploymentEvent>{};
  }
};

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine(argc, argv,
                             "usage: quenvor_agent_bench\n"
                             "  the idle agent's memory, and a full offline buffer drained by a fresh agent process\n"
                             "  against a loopback gateway stand-in and against the real gateway\n")
      .finish();
  quenvor_test::TempDir dir;
  std::ofstream(dir / "cred") << std::string(40, 'c') << "\n";
  Peer node("node", {"--credential-file", (dir / "cred").string()}, dir.path());
  Peer gateway("gateway", {"--store", (dir / "gw.json").string(), "--api-key", "bench-key", "--site-id", "1"},
               dir.path());
  const std::map<std::string, std::string> env{{"GATEWAY_URL", gateway.url()},
                                               {"SITE_ID", "1"},
                                               {"MONITOR_API_KEY", "bench-key"},
                                               {"QUENVOR_NODE_URL", node.url()},
                                               {"QUENVOR_CRM_MONITOR_CREDENTIAL_FILE", (dir / "cred").string()},
                                               {"MONITOR_STATE_PATH", (dir / "var" / "state.json").string()},
                                               {"MONITOR_HEALTH_ENABLED", "false"},
                                               {"MONITOR_CONFIG_PATH", (dir / "none.toml").string()},
                                               {"RUST_LOG", "info"}};

  // 1. Idle resident memory: after the first full cycle, while the loop sleeps.
  {
    Child agent({monitor_test::kAgent.string()}, env, dir / "idle.out");
    if (!agent.wait_for_output("telemetry sent successfully")) {
      std::fprintf(stderr, "agent did not run: %s\n", agent.out().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string out = agent.out();
    const auto pid_line = out.find("monitor config loaded");
    (void)pid_line;
    // The child's pid is not exposed by Child; read it from /proc by its output file.
    long rss = -1, anon = -1, pss = -1;
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      const auto name = p.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmd(p.path() / "cmdline");
      std::string c;
      std::getline(cmd, c, '\0');
      if (c == monitor_test::kAgent.string()) {
        std::error_code ec;
        auto fd1 = std::filesystem::read_symlink(p.path() / "fd" / "1", ec);
        if (!ec && fd1 == dir / "idle.out") {
          rss = proc_kib(p.path() / "status", "VmRSS:");
          anon = proc_kib(p.path() / "status", "RssAnon:");
          pss = proc_kib(p.path() / "smaps_rollup", "Pss:");
        }
      }
    }
    fmt::print(
        "idle agent resident memory: {:.1f} MB VmRSS (limit 15 MB), {:.1f} MB proportional, {:.1f} MB anonymous\n",
        rss / 1024.0, pss / 1024.0, anon / 1024.0);
  }

  // 2. A full backlog: written, reloaded by a new process and drained.
  quenvor_crm_monitor::buffer::TelemetryBuffer buffer(dir / "var" / "state-telemetry-buffer.jsonl");
  std::vector<quenvor_crm_monitor::buffer::BufferedTelemetry> entries;
  for (int i = 0; i < 1000; ++i) {
    quenvor_crm_monitor::model::TelemetryRequest r;
    r.site_id = 1;
    r.observed_at = fmt::format("2026-03-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60);
    r.capabilities = {"heartbeat_v1", "telemetry_v1", "export_control_state_v1", "quenvor_version_probe_v1"};
    r.battery_soc_percent = 50.5f;
    r.pv_power_w = static_cast<float>(i);
    r.grid_power_w = -1200.0f;
    r.export_control_state = "within_limit";
    r.raw_json =
        *quenvor_base::json::parse(R"({"state":{"solar_power":3200,"house_load":900},"health":{"version":"2"}})");
    entries.push_back({"2026-03-01T12:00:00+00:00", r});
  }
  const auto w0 = Clock::now();
  if (!buffer.write_all(entries)) return 1;
  const auto w1 = Clock::now();
  const auto size = std::filesystem::file_size(buffer.path());
  const auto before = gateway.inspect().find("telemetry")->as_array().size();
  const auto d0 = Clock::now();
  {
    Child agent({monitor_test::kAgent.string(), "--run-once", "true"}, env, dir / "drain.out");
    if (agent.wait_exit(std::chrono::seconds(60)) != 0) {
      std::fprintf(stderr, "drain run failed: %s\n", agent.out().c_str());
      return 1;
    }
  }
  const auto d1 = Clock::now();
  // The drain alone, from the agent's own log: "flushing buffered telemetry" to the last entry.
  auto stamp = [](const std::string& line) {
    auto t = quenvor_base::time::parse_rfc3339(line.substr(0, line.find(' ')));
    return t ? *t : quenvor_base::time::UtcTime{};
  };
  auto drain_of = [&](const std::filesystem::path& out) {
    std::istringstream log(monitor_test::slurp(out));
    quenvor_base::time::UtcTime first{}, last{};
    for (std::string line; std::getline(log, line);) {
      if (line.find("flushing buffered telemetry") != std::string::npos) first = stamp(line);
      if (line.find("buffered telemetry sent successfully") != std::string::npos) last = stamp(line);
    }
    return std::chrono::duration<double, std::milli>(last - first).count();
  };
  const double drain_ms = drain_of(dir / "drain.out");
  const auto after = gateway.inspect().find("telemetry")->as_array().size();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  fmt::print("buffer of 1000 entries ({} KiB) written in {:.1f} ms\n", size / 1024, ms(w0, w1));
  fmt::print(
      "fresh agent process: start, reload and drain of 1000 entries (+1 live) in {:.0f} ms, "
      "of which the drain {:.0f} ms (limit 1000 ms); gateway took {} readings\n",
      ms(d0, d1), drain_ms, after - before);
  if (std::filesystem::exists(buffer.path())) return 1;

  // 2b. The same backlog drained by a fresh agent process against the real gateway program
  // (development mode, embedded database, loopback). Readings of the last hour: older ones would
  // meet the gateway's retention.
  {
    monitor_test::RealGateway real(dir / "real", "bench-real-monitor-key-0123456789");
    const auto site = real.site_id();
    const auto times = monitor_test::recent_times(1000);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].request.site_id = site;
      entries[i].request.observed_at = times[i];
    }
    if (!buffer.write_all(entries)) return 1;
    auto real_env = env;
    real_env["GATEWAY_URL"] = real.url();
    real_env["SITE_ID"] = std::to_string(site);
    real_env["MONITOR_API_KEY"] = "bench-real-monitor-key-0123456789";
    const auto r0 = Clock::now();
    Child agent({monitor_test::kAgent.string(), "--run-once", "true"}, real_env, dir / "drain-real.out");
    (void)agent.wait_exit(std::chrono::seconds(60));  // the status also reflects the deployment relay
    const auto r1 = Clock::now();
    const double real_drain_ms = drain_of(dir / "drain-real.out");
    const auto stored = real.integer("SELECT COUNT(*) FROM telemetry_readings");
    fmt::print(
        "real gateway: fresh agent process, reload and drain of 1000 entries (+1 live) in {:.0f} ms, "
        "of which the drain {:.0f} ms (limit 1000 ms); gateway stored {} readings\n",
        ms(r0, r1), real_drain_ms, stored);
    const double sync_ms = commit_sync_ms(dir.path());
    fmt::print(
        "disk: 28 KiB overwritten in place + fdatasync {:.2f} ms; 1000 of them (the drain's floor) {:.0f} ms, "
        "the drain's rest {:.0f} ms\n",
        sync_ms, 1000 * sync_ms, real_drain_ms - 1000 * sync_ms);
    if (std::filesystem::exists(buffer.path()) || stored != 1001) return 1;
  }

  // 3. The agent's own share: reload and drain in-process against a gateway that answers at once.
  if (!buffer.write_all(entries)) return 1;
  qm::config::MonitorConfig c;
  c.site_id = 1;
  c.state_path = (dir / "var" / "state.json").string();
  auto gw = std::make_unique<InstantGateway>();
  auto* taken = gw.get();
  const auto i0 = Clock::now();
  qm::runtime::Runtime rt(c, std::move(gw), std::make_unique<NoNode>(),
                          std::make_unique<qm::clients::DisabledHaClient>(), "b");
  quenvor_test::run([&]() -> awaitable<int> {
    co_await rt.flush_buffered_telemetry();
    co_return 0;
  }());
  const auto i1 = Clock::now();
  fmt::print(
      "in-process reload and drain of 1000 entries (instant gateway, {} taken, file rewritten every {} ms): {:.1f} "
      "ms\n",
      taken->taken, qm::runtime::Runtime::kFlushCheckpointEvery.count(), ms(i0, i1));
  return 0;
}
