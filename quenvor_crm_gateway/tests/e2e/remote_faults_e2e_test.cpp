// The real gateway binary on the remote backend, against the loopback libSQL stand-in with the
// faults a network and a real server produce switched on call by call: connections that die
// after the server ran a call, a server killed right after running one and started again,
// answers held past the client's time-out or of the wrong shape,
// a COMMIT SQLite refuses, streams that expire while the gateway is quiet, a gateway killed with
// a transaction open, and a second writer. No transaction may run twice, none stay open, and
// no committed request may be answered as failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "../../../quenvor_base/tests/http/peer.hpp"
#include "crm_support.hpp"
#include "quenvor_test_support.hpp"

namespace remote_faults_e2e {

namespace store = quenvor_crm_gateway::store;
using crm_e2e::Reply;
using gateway_e2e::Env;
using gateway_e2e::GatewayProcess;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "e2e-remote-faults-token-4c2d";
const std::string kMonitorKey = "qvmon_live__devkit-key-for-remote-faults-0123456789abcdef";
// Texts that only the calls carrying the COMMIT of these requests hold (their last writes).
const std::string kCustomerCommit = "customer.create";
const std::string kHeartbeatCommit = "INSERT INTO monitor_heartbeats";
const std::string kLoginCommit = "INSERT INTO oauth_states";
// Only the look-up of a COMMIT whose answer was lost holds this text (its fence mark).
const std::string kLookUp = "fence";
// Only a call that carries a COMMIT holds this text (its mark).
const std::string kCommit = "'commit')";

class RemoteFaultsE2e : public ::testing::Test {
 protected:
  // Starts the stand-in (`standin_args` after its file and token) and the gateway on it; with
  // `remote` false, the gateway alone on the same file (the embedded backend, for comparison).
  void start(std::vector<std::string> standin_args = {}, Env extra = {}, bool remote = true) {
    standin_args_ = {file(), kToken};
    standin_args_.insert(standin_args_.end(), standin_args.begin(), standin_args.end());
    if (remote) standin_ = std::make_unique<quenvor_test::PythonPeer>("../libsql/libsql_standin.py", standin_args_);
    env_ = Env{{"PATH", "/usr/bin:/bin"},
               {"QUENVOR_CRM_DEV_MODE", "1"},
               {"QUENVOR_CRM_DEVKIT_MONITOR_KEY", kMonitorKey},
               {"CRM_SESSION_KEY", "e2e-session-key-remote-faults-5b4a3928"},
               {"CRM_BIND_ADDR", "127.0.0.1:" + std::to_string(port_)}};
    if (remote) {
      env_["LIBSQL_URL"] = standin_->url("");
      env_["LIBSQL_TOKEN"] = kToken;
    } else {
      env_["CRM_DATABASE_URL"] = file();
    }
    for (auto& [k, v] : extra) env_[k] = v;
    restart();
    db_ = crm_e2e::open_db(file());
    ASSERT_TRUE(db_);
    admin_ = crm_e2e::add_service_caller(*db_, "admin@remote-faults.test", "admin");
    ASSERT_FALSE(admin_.empty());
    site_ = integer("SELECT id FROM sites WHERE name = 'QuenVOR RPi5 Devkit'");
  }

  void restart() {
    gateway_ = std::make_unique<GatewayProcess>(dir_.path(), env_, "gateway" + std::to_string(starts_++));
    ASSERT_TRUE(gateway_->wait_listening(port_)) << gateway_->err() << gateway_->out();
  }

  // Waits for the stand-in to die (a "kill" fault) and starts it again on its file and port.
  void restart_standin() {
    ASSERT_TRUE(standin_->wait_exit(std::chrono::seconds(10))) << "the stand-in was not killed";
    std::vector<std::string> args = standin_args_;
    args.push_back("port=" + std::to_string(standin_->port()));
    standin_ = std::make_unique<quenvor_test::PythonPeer>("../libsql/libsql_standin.py", args);
  }

  std::string file() const { return (dir_ / "remote.db").string(); }
  Reply telemetry(const std::string& observed_at, const std::string& grid_power_w) {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + kMonitorKey}, "POST", "/telemetry",
                             R"({"site_id":)" + std::to_string(site_) + R"(,"observed_at":")" + observed_at +
                                 R"(","grid_power_w":)" + grid_power_w + "}");
  }

  // Arms a fault of the stand-in for the next `count` calls whose body holds `match`.
  void arm(const std::string& fault, const std::string& match, int count = 1, double seconds = 0) {
    // `match` holds no quote or backslash: it goes into the JSON text as it is.
    arm_json(fault, R"(")" + match + R"(")", count, seconds);
  }
  // The same for calls that hold every text of `match`.
  void arm(const std::string& fault, const std::vector<std::string>& match) {
    std::string list;
    for (const auto& text : match) list += (list.empty() ? "[\"" : ",\"") + text + "\"";
    arm_json(fault, list + "]", 1, 0);
  }
  void arm_json(const std::string& fault, const std::string& match, int count, double seconds) {
    auto body = R"({"fault":")" + fault + R"(","match":)" + match + R"(,"count":)" + std::to_string(count) +
                R"(,"seconds":)" + std::to_string(seconds) + "}";
    auto r = raw_http::request(static_cast<std::uint16_t>(standin_->port()), "POST", "/control", {}, body);
    ASSERT_TRUE(r && r->status == 200);
  }
  void disarm() {
    auto r =
        raw_http::request(static_cast<std::uint16_t>(standin_->port()), "POST", "/control", {}, R"({"clear":true})");
    ASSERT_TRUE(r && r->status == 200);
  }
  Reply call(std::string_view method, const std::string& target, const std::string& body = "") {
    return crm_e2e::api_call(port_, {"Authorization: Bearer " + admin_}, method, target, body);
  }
  Reply add_customer(const std::string& name) { return call("POST", "/customers", R"({"name":")" + name + R"("})"); }
  Reply heartbeat() {
    return crm_e2e::api_call(
        port_, {"Authorization: Bearer " + kMonitorKey}, "POST", "/heartbeat",
        R"({"site_id":)" + std::to_string(site_) + R"(,"monitor_version":"1","uptime_seconds":5})");
  }
  std::int64_t integer(const std::string& q) { return crm_e2e::query_integer(*db_, q); }
  // Customers stored, and the audit entries of their creation.
  std::pair<std::int64_t, std::int64_t> customers() {
    return {integer("SELECT COUNT(*) FROM customers"),
            integer("SELECT COUNT(*) FROM audit_logs WHERE action = 'customer.create'")};
  }
  // Nothing holds the write lock on the server: no transaction was left open.
  void expect_write_lock_free() {
    auto other = store::open_local(file());
    ASSERT_TRUE(other);
    EXPECT_TRUE((*other)->execute_batch("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; ROLLBACK;"))
        << "a transaction is left open";
  }
  // No line of the gateway's log says a request or the liveness task failed.
  void expect_no_failure_logged() {
    const std::string out = gateway_->out();
    for (const char* failed : {"request rejected", "liveness refresh failed", "expiry sweep failed"}) {
      EXPECT_EQ(out.find(failed), std::string::npos) << out;
    }
  }

  quenvor_test::TempDir dir_;
  std::uint16_t port_ = gateway_e2e::free_port();
  std::unique_ptr<quenvor_test::PythonPeer> standin_;
  std::vector<std::string> standin_args_;
  Env env_;
  int starts_ = 0;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<store::Sql> db_;
  std::string admin_;
  std::int64_t site_ = 0;
};

// The same gateway and stand-in, counting the calls requests cost.
class RemoteCallsE2e : public RemoteFaultsE2e {
 protected:
  // Pipeline calls the stand-in answered so far.
  std::int64_t calls() {
    auto r = raw_http::request(static_cast<std::uint16_t>(standin_->port()), "GET", "/stats", {}, "");
    if (!r || r->status != 200) return -1;
    auto doc = quenvor_base::json::parse(r->body);
    return doc ? crm_e2e::member_int(*doc, "http_requests") : -1;
  }
  // The calls one request costs.
  std::int64_t calls_of(const std::function<Reply()>& request, int status) {
    const std::int64_t before = calls();
    auto r = request();
    EXPECT_EQ(r.status, status) << r.text;
    return calls() - before;
  }
};

}  // namespace

// A call whose connection dies after the server ran it (libcurl would send it again on a fresh
// connection), or whose answer is held past the time-out or comes in the wrong shape: the
// request is answered as what happened, committed, and stored once. A monitor is not told to
// retry a heartbeat that was stored.
TEST_F(RemoteFaultsE2e, ACommitWhoseAnswerIsLostIsAnsweredAsCommittedAndStoredOnce) {
  // A call's time-out, shorter than the answer held back, still longer than a wait for the lock.
  ASSERT_NO_FATAL_FAILURE(start({}, {{"QUENVOR_CRM_LIBSQL_TIMEOUT_MS", "6000"}}));
  struct Case {
    const char* fault;
    double seconds;
    // A fault for the call sent again after the first lost its answer (the server refusing the
    // baton it took in another way than an expired stream, say).
    const char* then = nullptr;
  };
  const Case cases[] = {{"drop", 0},        {"hold", 8},       {"no-results", 0},    {"bad-base-url", 0},
                        {"batch-short", 0}, {"batch-both", 0}, {"drop", 0, "refuse"}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.fault) + (c.then ? std::string(" then ") + c.then : "");
    SCOPED_TRACE(name);
    auto arm_both = [&](const std::string& match) {
      arm(c.fault, match, 1, c.seconds);
      if (c.then) arm(c.then, match);
    };
    const auto before = customers();
    arm_both(kCustomerCommit);
    auto added = add_customer("Customer " + name);
    EXPECT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(customers(), std::make_pair(before.first + 1, before.second + 1));

    const auto beats = integer("SELECT COUNT(*) FROM monitor_heartbeats");
    arm_both(kHeartbeatCommit);
    auto beat = heartbeat();
    EXPECT_EQ(beat.status, 200) << beat.text;
    EXPECT_EQ(integer("SELECT COUNT(*) FROM monitor_heartbeats"), beats + 1);
    // The heartbeat's rate limit counts from the stored one.
    db_->execute("UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')");
  }
  // Sign-in stores its state once, saved by nothing but its key: answered as the redirect.
  arm("drop", kLoginCommit);
  auto login = crm_e2e::api_call(port_, {}, "GET", "/auth/google/login");
  EXPECT_EQ(login.status / 100, 3) << login.status << " " << login.text;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM oauth_states"), 1);
  expect_no_failure_logged();
}

// The server killed right after it ran the call carrying a COMMIT, before it answered, and
// started again on its file: libcurl's own attempt on a fresh connection and the call sent
// again with its baton are both refused, yet the COMMIT ran. The request is answered as stored
// once the server is back, and stored once; so are the requests sent while it was down (two
// new customers and a list), which wait for it. A client told its request failed sends it
// again (an operator's retry, a monitor's next heartbeat): that stored a second copy.
TEST_F(RemoteFaultsE2e, ACommitRunByAServerKilledBeforeItAnsweredIsAnsweredAsStored) {
  ASSERT_NO_FATAL_FAILURE(start({}, {{"QUENVOR_CRM_LIBSQL_RESOLVE_MS", "10000"}}));
  using Request = std::function<Reply()>;
  using Stored = std::function<bool(const Reply&)>;
  const Stored created = [](const Reply& r) { return r.status == 201; };
  const Stored ok = [](const Reply& r) { return r.status == 200; };
  struct Case {
    const char* name;
    const std::string& commit;  // a text of its writes: the call holding it and a COMMIT is killed
    Request request;
    Stored stored;     // the answer says it was stored
    std::string rows;  // counts what it stores (none: a customer, counted with the others)
  };
  const Case cases[] = {
      {"a new customer", kCustomerCommit, [&] { return add_customer("Killed server's customer"); }, created, ""},
      {"a heartbeat", kHeartbeatCommit, [&] { return heartbeat(); }, ok, "SELECT COUNT(*) FROM monitor_heartbeats"},
      {"a sign-in", kLoginCommit, [&] { return crm_e2e::api_call(port_, {}, "GET", "/auth/google/login"); },
       [](const Reply& r) { return r.status / 100 == 3; }, "SELECT COUNT(*) FROM oauth_states"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = c.rows.empty() ? 0 : integer(c.rows);
    const auto customers_before = customers();
    arm("kill", std::vector<std::string>{c.commit, kCommit});
    std::vector<std::pair<Request, Stored>> sent = {
        {c.request, c.stored},
        {[&] { return add_customer(std::string("While down, ") + c.name + " 1"); }, created},
        {[&] { return add_customer(std::string("While down, ") + c.name + " 2"); }, created},
        {[&] { return call("GET", "/customers"); }, ok}};
    std::vector<std::future<Reply>> answers;
    answers.push_back(std::async(std::launch::async, sent[0].first));
    ASSERT_TRUE(standin_->wait_exit(std::chrono::seconds(10))) << "the stand-in was not killed";
    for (std::size_t i = 1; i < sent.size(); ++i) answers.push_back(std::async(std::launch::async, sent[i].first));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(restart_standin());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Reply answer = answers[i].get();
      EXPECT_TRUE(sent[i].second(answer)) << i << ": " << answer.status << " " << answer.text;
      if (!sent[i].second(answer)) (void)sent[i].first();  // sent again, as its client would
    }
    if (!c.rows.empty()) { EXPECT_EQ(integer(c.rows), before + 1) << "stored other than once"; }
    const std::int64_t added = c.rows.empty() ? 3 : 2;
    EXPECT_EQ(customers(), std::make_pair(customers_before.first + added, customers_before.second + added));
    // The heartbeat's rate limit counts from the stored one.
    db_->execute("UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')");
  }
  expect_write_lock_free();
}

// A COMMIT whose answer is lost is looked up (its mark, behind a fence of ours); the look-up
// writes nothing twice, so a bad answer to it, or none, is followed by another look, and the
// request is answered as what happened: committed, stored once.
TEST_F(RemoteFaultsE2e, ALostCommitIsLookedUpAgainAfterAnyFailureOfTheLookUp) {
  ASSERT_NO_FATAL_FAILURE(start({}, {{"QUENVOR_CRM_LIBSQL_TIMEOUT_MS", "6000"}}));
  for (const char* fault : {"no-results", "bad-base-url", "batch-both", "batch-short", "refuse", "drop"}) {
    SCOPED_TRACE(fault);
    const auto before = customers();
    arm("drop", kCustomerCommit);
    arm(fault, kLookUp);
    auto added = add_customer(std::string("Looked up after ") + fault);
    EXPECT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(customers(), std::make_pair(before.first + 1, before.second + 1));
  }
  expect_write_lock_free();
  expect_no_failure_logged();
}

// A look-up that never gets an answer ends at its bound (here 1.5 s), its calls' own
// time-outs (6 s) cut to it: the request is answered 503 "database_unavailable" and the gateway
// logs the outcome as unknown. The COMMIT did run: that customer is stored, once.
TEST_F(RemoteFaultsE2e, ALookUpThatNeverSucceedsEndsAtItsBound) {
  ASSERT_NO_FATAL_FAILURE(
      start({}, {{"QUENVOR_CRM_LIBSQL_TIMEOUT_MS", "6000"}, {"QUENVOR_CRM_LIBSQL_RESOLVE_MS", "1500"}}));
  for (const char* fault : {"hold", "refuse"}) {
    SCOPED_TRACE(fault);
    const auto before = customers();
    arm("drop", kCustomerCommit);
    arm(fault, kLookUp, 1000, 20);
    const auto sent = Clock::now();
    auto added = add_customer(std::string("Unknown after ") + fault);
    const auto waited = Clock::now() - sent;
    EXPECT_EQ(added.status, 503) << added.text;
    EXPECT_NE(added.text.find(R"("database_unavailable")"), std::string::npos) << added.text;
    EXPECT_LT(waited, std::chrono::milliseconds(4500)) << "the look-up outlasted its bound";
    ASSERT_NO_FATAL_FAILURE(disarm());
    EXPECT_EQ(customers(), std::make_pair(before.first + 1, before.second + 1));
    auto next = add_customer(std::string("After unknown ") + fault);
    EXPECT_EQ(next.status, 201) << next.text;
  }
  EXPECT_NE(gateway_->out().find("outcome of a COMMIT unknown"), std::string::npos) << gateway_->out();
  expect_write_lock_free();
}

// A COMMIT that SQLite refuses leaves its transaction open on the server until it is rolled
// back or its stream closed: the group fails, and the next, unrelated request does not.
TEST_F(RemoteFaultsE2e, ARefusedCommitFailsItsGroupAndNotTheNext) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto before = customers();
  arm("fail-commit", kCustomerCommit);
  auto refused = add_customer("Refused");
  EXPECT_EQ(refused.status, 503) << refused.text;
  EXPECT_EQ(customers(), before);
  expect_write_lock_free();
  auto next = add_customer("Next");
  EXPECT_EQ(next.status, 201) << next.text;
  EXPECT_EQ(customers(), std::make_pair(before.first + 1, before.second + 1));

  // The table of commit marks gone underneath (a restore from an older copy): the group that
  // meets it fails, and the next one makes it again.
  db_->execute("DROP TABLE remote_commit_marks");
  (void)add_customer("Without marks");
  auto again = add_customer("Marks again");
  EXPECT_EQ(again.status, 201) << again.text;
}

// An answer of the wrong shape to a call that took the write lock: the request fails, and the
// stream is closed on the server, so the next write does not wait on its lock.
TEST_F(RemoteFaultsE2e, AWrongShapedAnswerClosesItsStreamAndTheLockGoesWithIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* fault : {"no-results", "bad-base-url", "batch-both"}) {
    SCOPED_TRACE(fault);
    arm(fault, "INSERT INTO customers");
    auto spoiled = add_customer(std::string("Spoiled ") + fault);
    EXPECT_EQ(spoiled.status, 503) << spoiled.text;
    const auto start = Clock::now();
    auto next = add_customer(std::string("After ") + fault);
    EXPECT_EQ(next.status, 201) << next.text;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "waited on a lock left behind";
  }
  expect_write_lock_free();
}

// A call refused while the group's transaction is open, and the close that should end it
// refused as well (a network that comes and goes): the server keeps that stream's write lock
// until it expires it (here 1 s, past the 0.2 s its statements wait for a lock here, as 10 s
// are past a real server's 5 s), and the next request waits for it instead of failing, also
// once the start-up's wait for a dead gateway's lock (here 2 s) is over.
TEST_F(RemoteFaultsE2e, AStreamThatCouldNotBeClosedHoldsNoRequestBackAfterItsExpiry) {
  ASSERT_NO_FATAL_FAILURE(start({"expire-s=1", "busy-ms=200"}, {{"QUENVOR_CRM_LIBSQL_LOCK_WINDOW_MS", "2000"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  // A heartbeat's first call reads, and takes the lock; the second carries its writes.
  arm("refuse", kHeartbeatCommit);
  arm("refuse", "close");
  auto refused = heartbeat();
  EXPECT_EQ(refused.status, 503) << refused.text;
  auto next = add_customer("After the lost stream");
  EXPECT_EQ(next.status, 201) << next.text;
  expect_write_lock_free();
}

// Real servers close a stream idle for a while (here 0.5 s): a quiet gateway's next request,
// and the periodic tasks after a pause, still succeed.
TEST_F(RemoteFaultsE2e, RequestsAfterAQuietPauseOutliveTheServersStreamExpiry) {
  ASSERT_NO_FATAL_FAILURE(start({"expire-s=0.5"}, {{"QUENVOR_CRM_TASK_PERIOD_SECS", "1"}}));
  for (int pause = 0; pause < 2; ++pause) {
    SCOPED_TRACE(pause);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    auto beat = heartbeat();
    EXPECT_EQ(beat.status, 200) << beat.text;
    db_->execute("UPDATE monitor_heartbeats SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')");
    EXPECT_EQ(add_customer("After pause " + std::to_string(pause)).status, 201);
  }
  // Sweeps ran through the pauses.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  expect_no_failure_logged();
}

// A gateway killed while its transaction was open on the server: the server keeps that
// stream's write lock until the stream expires (here 1.5 s, past the 0.2 s its statements wait
// for a lock here), and the restarted gateway waits for it instead of giving up, within the
// window it gives a lost stream's lock (here 5 s).
TEST_F(RemoteFaultsE2e, ARestartAfterAKillWaitsForTheDeadGatewaysLockAndServes) {
  ASSERT_NO_FATAL_FAILURE(start({"expire-s=1.5", "busy-ms=200"}, {{"QUENVOR_CRM_LIBSQL_LOCK_WINDOW_MS", "5000"}}));
  arm("hold", "INSERT INTO customers", 1, 30);
  auto pending = std::async(std::launch::async, [&] { return add_customer("Killed"); });
  // The call ran (the lock is taken) and its answer is held: the gateway dies waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  gateway_->kill_now();
  (void)pending.get();
  const auto restarted = Clock::now();
  ASSERT_NO_FATAL_FAILURE(restart());
  const auto listening = Clock::now() - restarted;
  EXPECT_LT(listening, std::chrono::seconds(5));
  RecordProperty("listening_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(listening).count()));
  const auto before = customers();
  auto added = add_customer("After restart");
  EXPECT_EQ(added.status, 201) << added.text;
  EXPECT_EQ(customers(), std::make_pair(before.first + 1, before.second + 1));
}

// Another writer on the server holds the write lock for a second: a request that reads and
// then writes waits for it (as on the embedded backend) instead of failing on a lock upgrade.
TEST_F(RemoteFaultsE2e, ARequestThatReadsThenWritesWaitsForAnotherWriter) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto other = crm_e2e::open_db(file());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE; UPDATE sites SET updated_at = updated_at;"));
  auto beat = std::async(std::launch::async, [&] { return heartbeat(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(other->execute_batch("COMMIT;"));
  auto answered = beat.get();
  EXPECT_EQ(answered.status, 200) << answered.text;
}

// A reading past the 32-bit float range is infinite once narrowed: the embedded backend stores
// it, and so does the remote one (the protocol's numbers cannot carry it), and the readings
// that share its group are stored too.
TEST_F(RemoteFaultsE2e, AnInfiniteReadingIsStoredAndFailsNoReadingBesideIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kReadings = 24;
  std::vector<std::future<Reply>> sent;
  for (int i = 0; i < kReadings; ++i) {
    const std::string power = i == kReadings / 2 ? "1e39" : i == kReadings / 2 + 1 ? "-1e39" : std::to_string(i * 10);
    sent.push_back(std::async(std::launch::async, [&, i, power] {
      return crm_e2e::api_call(port_, {"Authorization: Bearer " + kMonitorKey}, "POST", "/telemetry",
                               R"({"site_id":)" + std::to_string(site_) + R"(,"observed_at":"2026-12-01T10:00:)" +
                                   (i < 10 ? "0" : "") + std::to_string(i) + R"(Z","grid_power_w":)" + power + "}");
    }));
  }
  for (auto& f : sent) {
    auto r = f.get();
    EXPECT_EQ(r.status, 201) << r.text;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings"), kReadings);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings WHERE grid_power_w = 9e999"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings WHERE grid_power_w = -9e999"), 1);
  // Read back, it is written as null, as a non-finite number always is.
  auto latest = call("GET", "/sites/" + std::to_string(site_) + "/telemetry?limit=100");
  EXPECT_EQ(latest.status, 200) << latest.text;
  EXPECT_NE(latest.text.find(R"("grid_power_w":null)"), std::string::npos) << latest.text;
  EXPECT_EQ(add_customer("After the readings").status, 201);
}

// A reading resent with the same bytes is answered with its stored id on either backend, also
// when its value is infinite once narrowed to 32 bits (1e39), which the remote server answers
// as null; two values that narrow to the same infinity are the same reading, the two
// infinities are not.
TEST_F(RemoteFaultsE2e, AResentInfiniteReadingIsAnsweredAlikeOnBothBackends) {
  struct Case {
    const char* first;
    const char* again;
    bool same;
  };
  const Case cases[] = {{"1e39", "1e39", true},   {"1e39", "2e39", true},   {"-1e39", "-1e39", true},
                        {"1e39", "-1e39", false}, {"-1e39", "1e39", false}, {"12.5", "12.5", true},
                        {"12.5", "13.5", false}};
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "embedded");
    ASSERT_NO_FATAL_FAILURE(start({}, {}, remote));
    int second = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.again);
      const std::string at = "2026-12-02T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z";
      ++second;
      auto stored = telemetry(at, c.first);
      ASSERT_EQ(stored.status, 201) << stored.text;
      auto resent = telemetry(at, c.again);
      if (c.same) {
        EXPECT_EQ(resent.status, 201) << resent.text;
        EXPECT_EQ(crm_e2e::member_int(resent.body, "telemetry_id"), crm_e2e::member_int(stored.body, "telemetry_id"));
      } else {
        EXPECT_EQ(resent.status, 409) << resent.text;
        EXPECT_EQ(resent.error_code(), "conflict");
      }
      EXPECT_EQ(integer("SELECT COUNT(*) FROM telemetry_readings WHERE observed_at = '" + at + "'"), 1);
    }
    gateway_.reset();
    standin_.reset();
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file() + suffix);
  }
}

// Reads take no write lock and keep their stream: health costs one call, an operator's list
// (the key's look-up, the page with its total, the key's last use written) at most three, one
// after another and after a write.
TEST_F(RemoteCallsE2e, HealthCostsOneCallAndAnOperatorsListThree) {
  // No periodic pass runs while the calls are counted.
  ASSERT_NO_FATAL_FAILURE(start({}, {{"QUENVOR_CRM_TASK_PERIOD_SECS", "3600"}}));
  ASSERT_EQ(add_customer("Listed").status, 201);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_LE(calls_of([&] { return crm_e2e::api_call(port_, {}, "GET", "/health"); }, 200), 1);
    EXPECT_LE(calls_of([&] { return crm_e2e::api_call(port_, {}, "GET", "/health"); }, 200), 1);
    EXPECT_LE(calls_of([&] { return call("GET", "/customers"); }, 200), 3);
    EXPECT_LE(calls_of([&] { return call("GET", "/sites"); }, 200), 3);
    EXPECT_LE(calls_of([&] { return call("GET", "/customers?limit=1&offset=0"); }, 200), 3);
    ASSERT_EQ(add_customer("Written " + std::to_string(round)).status, 201);
  }
  // What they read is what was committed last.
  auto listed = call("GET", "/customers");
  EXPECT_EQ(crm_e2e::member_int(listed.body, "total"), integer("SELECT COUNT(*) FROM customers"));
  expect_write_lock_free();
}

// Every list page is one call besides the caller's credential (its look-up and its last use):
// users and service keys (for an admin's session; the keys' owner is looked up first),
// devices (an operator's, a site's, a tenant's) and filtered customers and sites alike, each
// with the total of what it lists.
TEST_F(RemoteCallsE2e, EveryListPageIsOneCallBesidesTheCallersOwn) {
  ASSERT_NO_FATAL_FAILURE(start({}, {{"QUENVOR_CRM_TASK_PERIOD_SECS", "3600"}}));
  const std::int64_t customer = integer("SELECT customer_id FROM sites WHERE id = " + std::to_string(site_));
  const std::string tenant = crm_e2e::add_service_caller(*db_, "tenant@remote-faults.test", "viewer", customer);
  ASSERT_FALSE(tenant.empty());
  const std::string session = "qvr_sess_remote_calls" + std::string(43, 's');
  ASSERT_TRUE(
      db_->execute("INSERT INTO user_sessions (id, user_id, csrf_token_hash, expires_at) SELECT ?1, id, ?1, "
                   "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour') FROM users "
                   "WHERE email = 'admin@remote-faults.test'",
                   store::args(quenvor_base::digest::sha256_hex(session))));
  const std::string as_admin = "Cookie: quenvor_crm_session=" + session;
  const std::string as_operator = "Authorization: Bearer " + admin_;
  const std::string as_tenant = "Authorization: Bearer " + tenant;
  const std::string site = std::to_string(site_);
  struct Case {
    std::string target;
    const std::string* caller;
    std::string total;  // the count of what the page lists
    int calls = 3;
  };
  const std::vector<Case> cases = {
      {"/users", &as_admin, "SELECT COUNT(*) FROM users"},
      {"/users/admin@remote-faults.test/api-keys", &as_admin,
       "SELECT COUNT(*) FROM service_api_keys k JOIN users u ON u.id = k.user_id "
       "WHERE u.email = 'admin@remote-faults.test'",
       4},
      {"/devices", &as_operator, "SELECT COUNT(*) FROM devices WHERE archived_at IS NULL"},
      {"/sites/" + site + "/devices?type=controller", &as_operator,
       "SELECT COUNT(*) FROM devices WHERE archived_at IS NULL AND device_type = 'controller' AND site_id = " + site},
      {"/devices", &as_tenant,
       "SELECT COUNT(*) FROM devices d JOIN sites s ON s.id = d.site_id WHERE d.archived_at IS NULL "
       "AND s.customer_id = " +
           std::to_string(customer)},
      {"/customers/" + std::to_string(customer) + "/sites?monitor_status=online", &as_operator,
       "SELECT COUNT(DISTINCT s.id) FROM sites s JOIN monitors m ON m.site_id = s.id WHERE s.archived_at IS NULL "
       "AND m.archived_at IS NULL AND m.enabled = 1 AND m.status = 'online' AND s.customer_id = " +
           std::to_string(customer)},
      {"/customers?status=any&limit=1", &as_operator, "SELECT COUNT(*) FROM customers"},
  };
  ASSERT_EQ(heartbeat().status, 200);  // the devkit monitor online
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.caller->substr(0, c.caller->find(' ')));
    Reply listed;
    const std::int64_t spent = calls_of(
        [&] {
          listed = crm_e2e::api_call(port_, {*c.caller}, "GET", c.target);
          return listed;
        },
        200);
    EXPECT_LE(spent, c.calls);
    EXPECT_EQ(crm_e2e::member_int(listed.body, "total"), integer(c.total));
    EXPECT_GT(listed.items(), 0u) << listed.text;
  }
  expect_write_lock_free();
}

}  // namespace remote_faults_e2e
