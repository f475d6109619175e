// The real gateway binary on the embedded file: the site and device lists' totals and the counts
// behind them follow random writes of every kind that moves them, made through the gateway's
// routes (sites made, changed, archived and deleted; monitors made, enabled, disabled, brought
// online by heartbeats and made stale or offline by the liveness sweep; devices made, archived
// and deleted) and straight into the file (what no route does: a site brought back, a monitor
// archived, moved or deleted, a device's type changed alone).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "../store/list_counts_reading.hpp"
#include "crm_support.hpp"
#include "gateway_process.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace list_counts_e2e {

namespace store = quenvor_crm_gateway::store;
using crm_e2e::Reply;
using gateway_e2e::GatewayProcess;

// random_writes draws from these four lists with literal bounds (pick(4) here, pick(3) for the
// kinds), so a value added to a list is drawn only once its bound is raised too, while the checks
// walk the whole list. kLiveness is never drawn: each of its values has to arise from the writes
// and the sweep.
constexpr const char* kLifecycles[] = {"planning", "active", "maintenance", "retired"};
constexpr const char* kKinds[] = {"legacy", "new", "hybrid"};
constexpr const char* kLiveness[] = {"online", "stale", "offline", "unknown"};
constexpr const char* kTypes[] = {"controller", "inverter", "battery", "meter"};

// A monitor made through the API, with the key its heartbeats authenticate with. Entries outlive
// their rows: one deleted later in the file stays in monitors_ and can still be picked.
struct Monitor {
  std::int64_t id;
  std::string key;
};

// The random writes, the sweep and the checks share one file: the gateway writes it through its
// routes, and db_ reads and changes it directly.
class ListCountsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<GatewayProcess>(
        dir_.path(), gateway_e2e::Env{{"PATH", "/usr/bin:/bin"},
                                      {"QUENVOR_CRM_DEV_MODE", "1"},
                                      // The liveness sweep runs every second.
                                      {"QUENVOR_CRM_TASK_PERIOD_SECS", "1"},
                                      {"CRM_SESSION_KEY", "e2e-session-key-site-counts-3b9e1f"},
                                      {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                      {"CRM_DATABASE_URL", (dir_ / "crm.db").string()}});
    // The file is opened, and the admin added to it, only once the gateway answers on its port.
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
    db_ = crm_e2e::open_db((dir_ / "crm.db").string());
    ASSERT_TRUE(db_);
    admin_ = crm_e2e::add_service_caller(*db_, "admin@counts.test", "admin");
    ASSERT_FALSE(admin_.empty());
  }

  // An empty `key` means the admin's; a heartbeat passes the monitor's own.
  Reply call(std::string_view method, const std::string& target, const std::string& body = "",
             const std::string& key = "") {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + (key.empty() ? admin_ : key)}, method, target, body);
  }
  // A failed ASSERT leaves only this function, not its caller, so callers that must stop have to
  // check for a fatal failure themselves.
  void exec(const std::string& q) {
    auto done = db_->execute(q);
    ASSERT_TRUE(done) << q << ": " << done.error().to_string();
  }
  // The first column of each row, with "<null>" for NULL. A failed query is reported and yields an
  // empty list.
  std::vector<std::string> texts(const std::string& q) {
    auto rows = db_->query(q);
    EXPECT_TRUE(rows) << q;
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(store::Rows{})) out.push_back(r.try_text(0).value_or("<null>"));
    return out;
  }
  // A row of `table` picked by `pick`; 0 for none.
  std::int64_t any(const std::string& table, std::uint32_t pick) {
    // `pick` is folded into 1..MAX(id), then the first id at or above it is taken, so gaps left by
    // deletions still lead to a row. With ids 1, 2 and 5, a pick of 7 gives 7 % 5 + 1 = 3 and so
    // row 5. In an empty table MAX is NULL, no row is found and the outer IFNULL gives 0.
    return crm_e2e::query_integer(*db_, "SELECT IFNULL((SELECT id FROM " + table + " WHERE id >= (SELECT " +
                                            std::to_string(pick) + " % IFNULL(MAX(id), 1) + 1 FROM " + table +
                                            ") ORDER BY id LIMIT 1), 0)");
  }

  std::string site_body(std::int64_t customer, const char* lifecycle, const char* kind) {
    return R"({"customer_id":)" + std::to_string(customer) + R"(,"name":"Site","lifecycle_status":")" + lifecycle +
           R"(","install_kind":")" + kind + R"("})";
  }

  void heartbeat(const Monitor& m) {
    // The site is read afresh because a direct write may have moved the monitor since it was made;
    // a deleted monitor gives 0. The reply is ignored for the same reason: by now the monitor may
    // be disabled, archived or gone.
    const std::int64_t site = crm_e2e::query_integer(
        *db_, "SELECT IFNULL((SELECT site_id FROM monitors WHERE id = " + std::to_string(m.id) + "), 0)");
    // Out of the rate limit's window.
    exec(
        "UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour') WHERE "
        "monitor_id = " +
        std::to_string(m.id));
    (void)call("POST", "/heartbeat",
               R"({"site_id":)" + std::to_string(site) + R"(,"monitor_version":"1.2.3","uptime_seconds":5})", m.key);
  }

  // Sends half the online monitors' last heartbeat into the past (far enough for stale, or for
  // offline) and waits for the sweep to mark them.
  void sweep(std::mt19937& rng, bool offline) {
    // The random 0 or 1 chooses between even and odd ids: with 0, monitor 4 is aged and monitor 5
    // is not.
    exec("UPDATE monitors SET last_seen_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '" +
         std::string(offline ? "-400" : "-200") + " seconds') WHERE status = 'online' AND (id + " +
         std::to_string(rng() % 2) + ") % 2 = 0");
    // Monitors the sweep still has to mark; both ages set above are past these 120 seconds.
    // Disabled monitors are left out, or the wait could hang on them. datetime() brings both sides
    // to one format: compared as plain text, the stored 'T' would sort after the space in
    // datetime('now').
    const std::string due =
        "SELECT COUNT(*) FROM monitors WHERE enabled = 1 AND last_seen_at IS NOT NULL AND datetime(last_seen_at) < "
        "datetime('now', '-120 seconds') AND status NOT IN ('stale', 'offline')";
    // At most 100 waits of 100 ms, about ten periods of the one-second sweep; with nothing due it
    // ends at once.
    for (int i = 0; i < 100 && crm_e2e::query_integer(*db_, due) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(crm_e2e::query_integer(*db_, due), 0) << "the sweep did not run";
  }

  void random_writes(std::mt19937& rng, int n) {
    // A number from 0 to k - 1; k must not be 0, so customers_ has to be filled before this method
    // runs.
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
    for (int i = 0; i < n; ++i) {
      const std::string site = std::to_string(any("sites", rng()));
      const std::string monitor = std::to_string(any("monitors", rng()));
      const char* lifecycle = kLifecycles[pick(4)];
      const char* kind = kKinds[pick(3)];
      // A position counted from 1, hence the `customer - 1` where it is used.
      const std::int64_t customer = 1 + pick(static_cast<int>(customers_.size()));
      const std::string device = std::to_string(any("devices", rng()));
      // The number of labels sets each write's weight: 4 draws in 24 make a site and only one
      // deletes it for good, so the fleet grows over the rounds. The default is reached by 23
      // alone.
      switch (pick(24)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // The one reply that must succeed, since its customer exists and its values come from
          // the lists. The other routes act on a random id, which may be 0 or archived, so a
          // refusal there is no failure.
          auto r = call("POST", "/sites", site_body(customers_[customer - 1], lifecycle, kind));
          EXPECT_EQ(r.status, 201) << r.text;
          break;
        }
        case 4:
        case 5: (void)call("PUT", "/sites/" + site, site_body(customers_[customer - 1], lifecycle, kind)); break;
        case 6: (void)call("DELETE", "/sites/" + site); break;
        case 7: (void)call("DELETE", "/sites/" + site + "?hard=true"); break;
        case 8: exec("UPDATE sites SET archived_at = NULL WHERE id = " + site); break;
        case 9:
        case 10:
        case 11: {
          auto made = call("POST", "/monitors", R"({"site_id":)" + site + "}");
          if (made.status == 201) {
            monitors_.push_back(
                {crm_e2e::member_int(*made.body.find("monitor"), "id"), made.body.find("api_key")->as_string()});
          }
          break;
        }
        case 12:
        case 13:
        case 14:
          // Without a monitor, pick(0) would divide by zero.
          if (!monitors_.empty())
            heartbeat(monitors_[static_cast<std::size_t>(pick(static_cast<int>(monitors_.size())))]);
          break;
        case 15: (void)call("POST", "/monitors/" + monitor + "/disable"); break;
        case 16: (void)call("POST", "/monitors/" + monitor + "/enable"); break;
        case 17:
          // A toggle: CASE without ELSE gives NULL, so an archived monitor is brought back.
          exec("UPDATE monitors SET archived_at = CASE WHEN archived_at IS NULL THEN '2026-01-01' END WHERE id = " +
               monitor);
          break;
        case 18:
          // With no site left the id is "0", which would tie the monitor to a site that does not
          // exist.
          if (site != "0") exec("UPDATE monitors SET site_id = " + site + " WHERE id = " + monitor);
          break;
        case 19: exec("DELETE FROM monitors WHERE id = " + monitor); break;
        case 20:
        case 21:
          (void)call("POST", "/sites/" + site + "/devices",
                     std::string(R"({"name":"Dev","type":")") + kTypes[pick(4)] + R"("})");
          break;
        case 22: (void)call("DELETE", "/devices/" + device + (pick(2) == 0 ? "?hard=true" : "")); break;
        default:
          exec(std::string("UPDATE devices SET device_type = '") + kTypes[pick(4)] + "' WHERE id = " + device);
          break;
      }
      // exec's failed ASSERT returned only from exec; this ends the run of writes.
      if (HasFatalFailure()) return;
    }
  }

  // The stored counts are the rows', and every total of the device type filter, and of the
  // status, install kind and monitor status filters (and their combinations), is the number of
  // its rows.
  void expect_counts_and_totals() {
    const auto devices = texts(list_counts_reading::kCountedDevices);
    EXPECT_EQ(texts(list_counts_reading::kStoredDevices), devices);
    for (const char* type : kTypes) {
      std::int64_t wanted = 0;
      for (const std::string& row : devices) {
        // The "=" keeps a type from matching a longer one that starts alike. "meter=3" gives 3,
        // and a type without a row keeps 0.
        if (row.starts_with(std::string(type) + "=")) wanted = std::stoll(row.substr(row.find('=') + 1));
      }
      EXPECT_EQ(crm_e2e::member_int(call("GET", std::string("/devices?type=") + type).body, "total"), wanted) << type;
    }
    const auto counted = texts(list_counts_reading::kCounted);
    EXPECT_EQ(texts(list_counts_reading::kStored), counted);
    std::map<std::string, std::int64_t> sites;  // "lifecycle|kind|liveness"
    for (const std::string& row : counted) {
      const auto eq = row.rfind('=');
      sites[row.substr(0, eq)] = std::stoll(row.substr(eq + 1));
      // The text between the last '|' and the '='. In "active|new|online=4" they are at 10 and 17,
      // so 6 characters from 11: "online".
      seen_.insert(row.substr(row.rfind('|', eq) + 1, eq - row.rfind('|', eq) - 1));
    }
    std::vector<const char*> lifecycles(std::begin(kLifecycles), std::end(kLifecycles));
    std::vector<const char*> kinds(std::begin(kKinds), std::end(kKinds));
    std::vector<const char*> livenesses(std::begin(kLiveness), std::end(kLiveness));
    // A null stands for a filter left out, so the loops make 5 * 4 * 5 = 100 requests, the
    // unfiltered list among them.
    for (auto* list : {&lifecycles, &kinds, &livenesses}) list->push_back(nullptr);
    for (const char* lifecycle : lifecycles) {
      for (const char* kind : kinds) {
        for (const char* liveness : livenesses) {
          std::string query;
          // The first pair spells out its type, from which the type of the whole list is deduced.
          // With only "new" and "stale" set, the query is
          // "?install_kind=new&monitor_status=stale".
          for (auto [name, value] :
               {std::pair{"status", lifecycle}, {"install_kind", kind}, {"monitor_status", liveness}}) {
            if (value != nullptr) query += std::string(query.empty() ? "?" : "&") + name + "=" + value;
          }
          std::int64_t wanted = 0;
          // Adds up the groups that match each filter given. For "active|new|online" the bars are
          // at 6 and 10, which cuts out "active", "new" and "online".
          for (const auto& [key, n] : sites) {
            const auto first = key.find('|'), second = key.find('|', first + 1);
            if ((lifecycle == nullptr || key.substr(0, first) == lifecycle) &&
                (kind == nullptr || key.substr(first + 1, second - first - 1) == kind) &&
                (liveness == nullptr || key.substr(second + 1) == liveness)) {
              wanted += n;
            }
          }
          auto listed = call("GET", "/sites" + query);
          ASSERT_EQ(listed.status, 200) << query << listed.text;
          EXPECT_EQ(crm_e2e::member_int(listed.body, "total"), wanted) << query;
        }
      }
    }
  }

  // Members are destroyed in reverse order: the database handle closes first, then the gateway is
  // stopped, and the directory holding its files goes last.
  quenvor_test::TempDir dir_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::string admin_;
  std::vector<std::int64_t> customers_;
  std::vector<Monitor> monitors_;
  std::set<std::string> seen_;  // the livenesses the counts have held
};

TEST_F(ListCountsE2e, TheTotalsAndTheirCountsFollowWritesOfEveryKind) {
  for (const char* name : {"One", "Two"}) {
    ASSERT_EQ(call("POST", "/customers", R"({"name":")" + std::string(name) + R"("})").status, 201);
    customers_.push_back(crm_e2e::query_integer(*db_, "SELECT MAX(id) FROM customers"));
  }
  // The fixed seed repeats the same sequence of draws in every run.
  std::mt19937 rng(1219);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(random_writes(rng, 100));
    // Even rounds age monitors by 200 seconds for stale, odd ones by 400 for offline.
    ASSERT_NO_FATAL_FAILURE(sweep(rng, round % 2 == 1));
    ASSERT_NO_FATAL_FAILURE(expect_counts_and_totals());
  }
  // The writes reached every liveness and a fleet of some size.
  for (const char* status : kLiveness) EXPECT_TRUE(seen_.contains(status)) << status;
  // These floors keep the test from passing on totals that are nearly all zero.
  EXPECT_GT(crm_e2e::query_integer(*db_, "SELECT COUNT(*) FROM sites WHERE archived_at IS NULL"), 20);
  EXPECT_GT(crm_e2e::query_integer(*db_, "SELECT COUNT(*) FROM devices WHERE archived_at IS NULL"), 5);
}

}  // namespace list_counts_e2e
