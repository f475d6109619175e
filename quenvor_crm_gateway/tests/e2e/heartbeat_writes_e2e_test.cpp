// The real gateway binary on the embedded file: what heartbeats cost the disk, read from the
// write-ahead log's frames (each a page written; a commit marks its last frame). A burst of
// heartbeats shares one commit however many wait together, and a heartbeat from a monitor that
// stays online leaves every index holding the monitor's status untouched.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "../../../quenvor_base/tests/http/served.hpp"
#include "crm_support.hpp"
#include "gateway_process.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_test_support.hpp"

// Each file's helpers under a name of its own: the tests are compiled in batches.
namespace heartbeat_writes_e2e {

namespace store = quenvor_crm_gateway::store;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;

const std::string kDevkitKey = "qvmon_live__devkit-key-for-heartbeat-writes-0123456789abcd";

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The frames of the log's current generation (those with its header's salts): the page each
// wrote, and how many of them ended a commit.
struct LogFrames {
  std::vector<std::uint32_t> pages;
  int commits = 0;
};

LogFrames read_log(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LogFrames out;
  if (bytes.size() < 32) return out;
  const std::uint32_t page_size = big_endian(bytes, 8);
  const std::string salts = bytes.substr(16, 8);
  for (std::size_t at = 32; at + 24 + page_size <= bytes.size(); at += 24 + page_size) {
    if (bytes.compare(at + 8, 8, salts) != 0) break;
    out.pages.push_back(big_endian(bytes, at));
    if (big_endian(bytes, at + 4) != 0) ++out.commits;
  }
  return out;
}

class HeartbeatWritesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(),
                                                Env{{"PATH", "/usr/bin:/bin"},
                                                    {"QUENVOR_CRM_DEV_MODE", "1"},
                                                    {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kDevkitKey},
                                                    // No periodic pass writes while the log is read.
                                                    {"QUENVOR_CRM_TASK_PERIOD_SECS", "3600"},
                                                    {"CRM_SESSION_KEY", "e2e-session-key-heartbeat-writes-7c6d5e"},
                                                    {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                                    {"CRM_DATABASE_URL", file()}});
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err();
    db_ = crm_e2e::open_db(file());
    ASSERT_TRUE(db_);
    site_ = crm_e2e::query_integer(*db_, "SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
  }

  std::string file() const { return (dir_ / "crm.db").string(); }

  void exec(const std::string& q) {
    auto done = db_->execute(q);
    ASSERT_TRUE(done) << q << ": " << done.error().to_string();
  }

  // Empties the log (everything in it goes to the file), so that what follows is all it holds.
  void empty_log() {
    auto r = db_->query_row("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(r && *r);
    ASSERT_EQ((*r)->try_integer(0), 0) << "the checkpoint could not finish";
    ASSERT_EQ(read_log(file() + "-wal").pages.size(), 0u);
  }

  // Every stored heartbeat leaves the rate limit's window.
  void age_heartbeats() {
    exec("UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')");
  }

  static std::string heartbeat_request(const std::string& key, std::int64_t site) {
    const std::string body =
        R"({"site_id":)" + std::to_string(site) + R"(,"monitor_version":"1.2.3","uptime_seconds":5})";
    return "POST /api/v1/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Authorization: Bearer " +
           key + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  int heartbeat() {
    quenvor_test::RawConnection c(port_);
    c.send(heartbeat_request(kDevkitKey, site_));
    const std::string answer = c.read_response();
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
  }

  // The pages of the monitors' indexes whose columns include `column`, and of the others.
  std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>> monitor_index_pages(const std::string& column) {
    std::set<std::uint32_t> with, without;
    auto indexes =
        db_->query("SELECT name, rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = 'monitors'");
    EXPECT_TRUE(indexes);
    for (const auto& index : indexes.value_or(store::Rows{})) {
      const std::string name = index.try_text(0).value_or("");
      // A few monitors: each index is its root page alone.
      const auto page = static_cast<std::uint32_t>(index.try_integer(1).value_or(0));
      auto columns = db_->query("SELECT name FROM pragma_index_info(?1)", store::args(name));
      bool holds = false;
      for (const auto& c : columns.value_or(store::Rows{})) holds = holds || c.try_text(0) == column;
      (holds ? with : without).insert(page);
    }
    return {with, without};
  }

  quenvor_test::TempDir dir_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::int64_t site_ = 0;
};

// 200 online monitors send a heartbeat each while another writer holds the lock: the one that
// came first waits for the lock, the other 199 wait for the database thread, and take one group,
// so the burst costs two commits (one per 32 heartbeats before).
TEST_F(HeartbeatWritesE2e, ABurstOfHeartbeatsWaitingTogetherSharesOneCommit) {
  constexpr int kMonitors = 200;
  std::vector<std::string> keys;
  for (int i = 0; i < kMonitors; ++i) {
    keys.push_back("qvmon_live__burst-" + std::to_string(i) + "-0123456789abcdefghijklmnopqrstuvwxyz");
    exec("INSERT INTO monitors (site_id, api_key_hash, status, last_seen_at) VALUES (" + std::to_string(site_) + ", '" +
         quenvor_base::digest::sha256_hex(keys.back()) + "', 'online', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
  }
  ASSERT_NO_FATAL_FAILURE(empty_log());
  std::vector<std::unique_ptr<quenvor_test::RawConnection>> connections;
  for (int i = 0; i < kMonitors; ++i) connections.push_back(std::make_unique<quenvor_test::RawConnection>(port_));
  ASSERT_TRUE(db_->execute_batch("BEGIN IMMEDIATE;"));
  for (int i = 0; i < kMonitors; ++i) connections[i]->send(heartbeat_request(keys[i], site_));
  // Well within the gateway's 5 s wait for the lock, long enough for it to read every request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(db_->execute_batch("ROLLBACK;"));
  int stored = 0;
  for (auto& c : connections) {
    c->set_timeout(std::chrono::seconds(15));
    stored += c->read_response().starts_with("HTTP/1.1 200") ? 1 : 0;
  }
  EXPECT_EQ(stored, kMonitors);
  EXPECT_EQ(crm_e2e::query_integer(*db_, "SELECT COUNT(*) FROM monitor_heartbeats"), kMonitors);
  const LogFrames log = read_log(file() + "-wal");
  EXPECT_GE(log.commits, 1);
  EXPECT_LE(log.commits, 3) << "the burst was split into " << log.commits << " commits";
}

// The UPDATE of a monitor that stays online writes its row and the index of its last time seen,
// and no page of an index on its status (the site's liveness, the status filter); one that
// comes back online rewrites them.
TEST_F(HeartbeatWritesE2e, AHeartbeatThatKeepsTheStatusLeavesTheStatusIndexesUntouched) {
  ASSERT_EQ(heartbeat(), 200);  // the devkit monitor comes online
  const std::set<std::uint32_t> status_pages = monitor_index_pages("status").first;
  ASSERT_FALSE(status_pages.empty());
  const std::set<std::uint32_t> seen_pages = monitor_index_pages("last_seen_at").first;
  ASSERT_EQ(seen_pages.size(), 1u);
  struct Case {
    const char* name;
    const char* before;  // the monitor's status before the heartbeat
    bool rewrites_status;
  };
  for (const Case& c : {Case{"stays online", "online", false}, Case{"comes back online", "offline", true}}) {
    SCOPED_TRACE(c.name);
    exec(std::string("UPDATE monitors SET status = '") + c.before + "'");
    ASSERT_NO_FATAL_FAILURE(age_heartbeats());
    ASSERT_NO_FATAL_FAILURE(empty_log());
    ASSERT_EQ(heartbeat(), 200);
    const LogFrames log = read_log(file() + "-wal");
    const std::set<std::uint32_t> written(log.pages.begin(), log.pages.end());
    EXPECT_EQ(log.commits, 1);
    EXPECT_TRUE(written.contains(*seen_pages.begin())) << "the last time seen was not written";
    for (std::uint32_t page : status_pages) EXPECT_EQ(written.contains(page), c.rewrites_status) << "page " << page;
  }
}

}  // namespace heartbeat_writes_e2e
