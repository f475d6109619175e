// What heartbeats and telemetry readings cost in HTTP round trips on the remote backend, as the
// loopback libSQL stand-in counts them: writes ride with the next read or the commit.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "quenvor_base/http_client.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/monitors/monitor_service.hpp"
#include "store/store_fixture.hpp"

namespace store = quenvor_crm_gateway::store;
namespace monitors = quenvor_crm_gateway::monitors;
namespace qtime = quenvor_base::time;
namespace monitoring = quenvor_crm_shared::monitoring;

namespace {

class RemoteRoundTrips : public testing::Test {
 protected:
  void SetUp() override {
    place_ = std::make_unique<store_test::Place>(store_test::Where::kRemote);
    db_ = store::Database::start(place_->open());
    ASSERT_TRUE(store::init_db(*db_, cipher_, std::nullopt));
  }

  // Sites with a monitor and a meter each; returns their site ids.
  std::vector<std::int64_t> add_sites(int n) {
    std::vector<std::int64_t> sites;
    auto r = db_->call_sync([&](store::Sql& s) -> store::DbResult<void> {
      auto c = s.query_row("INSERT INTO customers (name) VALUES ('c') RETURNING id");
      if (!c || !*c) return std::unexpected(store::make_error("customer"));
      for (int i = 0; i < n; ++i) {
        auto site =
            s.query_row("INSERT INTO sites (customer_id, name, max_export_limit_w) VALUES (?1, ?2, 5000) RETURNING id",
                        store::args(*(*c)->try_integer(0), "s" + std::to_string(i)));
        if (!site || !*site) return std::unexpected(store::make_error("site"));
        sites.push_back(*(*site)->try_integer(0));
        if (!s.execute("INSERT INTO monitors (site_id, api_key_hash) VALUES (?1, ?2)",
                       store::args(sites.back(), monitors::monitor_token_hash(key(i))))
                 .result()) {
          return std::unexpected(store::make_error("monitor"));
        }
        if (!s.execute("INSERT INTO devices (site_id, name, device_type) VALUES (?1, 'm', 'meter')",
                       store::args(sites.back()))
                 .result()) {
          return std::unexpected(store::make_error("device"));
        }
      }
      return {};
    });
    EXPECT_TRUE(r) << r.error().to_string();
    return sites;
  }

  static std::string key(int i) {
    return "qvmon_live__test-" + std::to_string(i) + "-0123456789abcdefghijklmnopqrstuvwxy";
  }

  // HTTP requests the stand-in answered so far.
  double round_trips() const {
    static auto http = *quenvor_base::http::Client::create();
    quenvor_base::http::ClientRequest req;
    req.url = place_->url() + "/stats";
    auto r = http->send(req);
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return -1;
    auto doc = quenvor_base::json::parse(r->body);
    return doc && doc->find("http_requests") ? doc->find("http_requests")->as_number() : -1;
  }

  // Runs `calls` closures from as many threads, all waiting while the thread is held, so they
  // share one transaction; returns the round trips they cost.
  template <class F>
  double concurrently(int calls, F call) {
    std::latch entered(1), release(1), queued(calls);
    db_->submit(store::Database::Job{[&](store::Sql&) {
                                       entered.count_down();
                                       release.wait();
                                       return true;
                                     },
                                     [](const store::DbError*) {}, true});
    entered.wait();
    const double before = round_trips();
    std::vector<std::thread> callers;
    for (int i = 0; i < calls; ++i) {
      callers.emplace_back([&, i] {
        queued.count_down();
        call(i);
      });
    }
    queued.wait();
    // Every caller is queued once the thread has as many jobs waiting; a short pause covers the
    // step from count_down to submit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.count_down();
    for (auto& t : callers) t.join();
    return round_trips() - before;
  }

  store_test::TestCipher cipher_;
  std::unique_ptr<store_test::Place> place_;
  std::shared_ptr<store::Database> db_;
  const qtime::UtcTime t0_ = qtime::from_unix_seconds(1'750'000'000);
};

TEST_F(RemoteRoundTrips, HeartbeatsOfConcurrentMonitorsCostAtMostOneAndAHalfRoundTripsEach) {
  constexpr int kMonitors = 200;
  const auto sites = add_sites(kMonitors);
  ASSERT_EQ(sites.size(), static_cast<std::size_t>(kMonitors));
  std::atomic<int> stored{0};
  auto beat = [&](int i, qtime::UtcTime at) {
    monitoring::HeartbeatRequest body;
    body.site_id = sites[static_cast<std::size_t>(i)];
    body.monitor_version = "1.0.0";
    body.capabilities = {"telemetry"};
    auto r = db_->call_sync(
        [&](store::Sql& s) { return monitors::process_heartbeat(s, key(i), body, monitors::kLifecycle, at); });
    if (r && r->refusal == monitors::Refusal::kNone) stored.fetch_add(1);
  };
  // The first heartbeat of each also records its status change; the second does not.
  for (const auto at : {t0_, t0_ + std::chrono::seconds(60)}) {
    stored = 0;
    const double trips = concurrently(kMonitors, [&](int i) { beat(i, at); });
    EXPECT_EQ(stored.load(), kMonitors);
    EXPECT_LE(trips / kMonitors, 1.5) << trips << " round trips for " << kMonitors << " heartbeats";
  }
  auto online = db_->call_sync([](store::Sql& s) {
    return s.query_row(
        "SELECT COUNT(*) FROM monitors WHERE status = 'online' AND last_heartbeat_id = "
        "(SELECT MAX(id) FROM monitor_heartbeats WHERE monitor_id = monitors.id)");
  });
  ASSERT_TRUE(online && *online);
  EXPECT_EQ((*online)->try_integer(0), kMonitors);
  auto events = db_->call_sync([](store::Sql& s) { return s.query_row("SELECT COUNT(*) FROM monitor_status_events"); });
  ASSERT_TRUE(events && *events);
  EXPECT_EQ((*events)->try_integer(0), kMonitors);
}

TEST_F(RemoteRoundTrips, ATelemetryReadingCostsARoundTripPerStatementWhoseResultItReads) {
  constexpr int kSites = 20;
  const auto sites = add_sites(kSites);
  std::atomic<int> stored{0};
  // Reads: the key's monitor, the site's devices, the earlier copy of the reading, the new id.
  constexpr int kReads = 4;
  const double trips = concurrently(kSites, [&](int i) {
    monitoring::TelemetryRequest body;
    body.site_id = sites[static_cast<std::size_t>(i)];
    body.observed_at = "2026-06-01T12:00:00.000Z";
    body.grid_power_w = 100.0;
    auto r = db_->call_sync([&](store::Sql& s) { return monitors::process_telemetry(s, key(i), body, t0_); });
    if (r && r->refusal == monitors::Refusal::kNone && r->response.telemetry_id > 0) stored.fetch_add(1);
  });
  EXPECT_EQ(stored.load(), kSites);
  EXPECT_LE(trips, kSites * kReads + 1) << "the reads, and one commit for the group";
}

}  // namespace
