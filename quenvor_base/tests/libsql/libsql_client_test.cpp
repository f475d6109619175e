#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "http/peer.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/libsql.hpp"
#include "quenvor_test_support.hpp"

namespace {

namespace libsql = quenvor_base::libsql;
using quenvor_test::PythonPeer;

constexpr const char* kToken = "tok-ABC123-secret";

// One HTTP client serves the database calls as well as the control and statistics requests. It is
// created on first use and kept for the whole run, so its connections can outlive a single test.
std::shared_ptr<const quenvor_base::http::Client> http() {
  static auto client = *quenvor_base::http::Client::create();
  return client;
}

// A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then gets a null pointer. The error text is evaluated on failure alone, when
// there is an error to read.
std::unique_ptr<libsql::Client> open(const std::string& url, const std::string& token = kToken) {
  auto c = libsql::Client::open(libsql::Config{url, token}, http());
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : nullptr;
}

// Arms a fault of the stand-in (`body` as its "/control" takes it).
void arm(const PythonPeer& standin, const std::string& body) {
  quenvor_base::http::ClientRequest req;
  req.method = "POST";
  req.url = standin.url("/control");
  req.body = body;
  auto r = http()->send(req);
  // A fault that was not accepted is recorded here, since the failure it causes later in the test
  // would not show the reason.
  EXPECT_TRUE(r && r->status == 200);
}

TEST(LibsqlUrl, SchemesAndTheTokenOverPlainHttp) {
  // The libsql scheme becomes https and the final slash goes, while the next line shows that a
  // port and a path are kept.
  EXPECT_EQ(*libsql::normalize_url("libsql://db.example.test/"), "https://db.example.test");
  EXPECT_EQ(*libsql::normalize_url("https://db.example.test:8443/base"), "https://db.example.test:8443/base");
  // An unsupported scheme, no scheme at all and a URL without a host are refused as configuration
  // errors.
  for (const char* bad : {"ws://db.example.test", "db.example.test", "https://"}) {
    auto r = libsql::normalize_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, libsql::Error::Kind::kConfig);
  }
  // The token would cross the network unencrypted, so open refuses before a request is made. The
  // message must not contain the token either, as errors tend to end up in logs.
  auto refused = libsql::Client::open(libsql::Config{"http://db.example.test:8080", kToken}, http());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, libsql::Error::Kind::kConfig);
  EXPECT_EQ(refused.error().message.find(kToken), std::string::npos);
  // Without a token plain http anywhere is the caller's choice; to loopback it always is.
  EXPECT_TRUE(libsql::Client::open(libsql::Config{"http://db.example.test:8080", ""}, http()));
  EXPECT_TRUE(libsql::Client::open(libsql::Config{"http://127.0.0.1:1", kToken}, http()));
}

TEST(LibsqlClient, ValuesRoundTripAndATransactionSpansCallsOnOneStream) {
  quenvor_test::TempDir dir;
  PythonPeer peer("../libsql/libsql_standin.py", {(dir / "db").string(), kToken});
  auto c = open(peer.url(""));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sequence("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n);"));
  // The integer is -(2^53 + 1), which a double cannot hold, so it comes back intact only if it
  // never passes through one. The string has a two-byte character, a quote and a newline. The blob
  // needs its explicit length of 3, because it starts with a zero byte that would otherwise end
  // it.
  const std::vector<libsql::Value> values = {std::int64_t{-9007199254740993}, 1.5, std::string("zł\"\n"),
                                             libsql::Blob{std::string("\0\x01\xff", 3)}, std::monostate{}};
  auto ins = c->execute({"INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", values, false});
  ASSERT_TRUE(ins) << ins.error().message;
  EXPECT_EQ(ins->affected_row_count, 1);
  EXPECT_EQ(ins->last_insert_rowid, 1);
  auto sel = c->execute({"SELECT i, r, s, b, n FROM t", {}, true});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->columns, (std::vector<std::string>{"i", "r", "s", "b", "n"}));
  ASSERT_EQ(sel->rows.size(), 1u);
  EXPECT_EQ(sel->rows[0], values);

  // Reals that are not finite, which the protocol's numbers cannot carry, are stored as a bound
  // double would be: NaN as NULL, infinities as infinite reals (read back, they come as NaN).
  const double inf = std::numeric_limits<double>::infinity();
  // The question marks inside the quoted text and the SQL comment are not parameters. The two bare
  // ones take values 1 and 2, so r is inf and n is -inf, and ?3 puts the NaN into i. Miscounting
  // would shift the values into the wrong columns.
  auto odd = c->execute(
      {"INSERT INTO t (s, r, n, i) VALUES ('a ? in text' /* ?2 */, ?, ?, ?3)", {inf, -inf, std::nan("")}, false});
  ASSERT_TRUE(odd) << odd.error().message;
  // The comparisons run in the database, where 9e999 overflows to infinity, so they show what was
  // stored. The plain r at the end shows what a read returns instead.
  auto seen_odd = c->execute({"SELECT s, r = 9e999, n = -9e999, i IS NULL, r FROM t WHERE s LIKE 'a ?%'", {}, true});
  ASSERT_TRUE(seen_odd) << seen_odd.error().message;
  ASSERT_EQ(seen_odd->rows.size(), 1u);
  EXPECT_EQ(seen_odd->rows[0][0], libsql::Value(std::string("a ? in text")));
  EXPECT_EQ(seen_odd->rows[0][1], libsql::Value(std::int64_t{1}));
  EXPECT_EQ(seen_odd->rows[0][2], libsql::Value(std::int64_t{1}));
  EXPECT_EQ(seen_odd->rows[0][3], libsql::Value(std::int64_t{1}));
  ASSERT_TRUE(std::holds_alternative<double>(seen_odd->rows[0][4]));
  EXPECT_TRUE(std::isnan(std::get<double>(seen_odd->rows[0][4])));
  // Removing the row brings the table back to one row, which the counts below rely on.
  ASSERT_TRUE(c->execute({"DELETE FROM t WHERE s LIKE 'a ?%'", {}, false}));

  // BEGIN, INSERT and ROLLBACK are separate calls, so they form one transaction only if the client
  // continues the same stream.
  ASSERT_TRUE(c->execute({"BEGIN", {}, false}));
  ASSERT_TRUE(c->execute({"INSERT INTO t (i) VALUES (2)", {}, false}));
  // A second client has its own stream and therefore stands outside the open transaction. It
  // counts 1 row, not 2.
  auto other = open(peer.url(""));
  auto seen = other->execute({"SELECT COUNT(*) FROM t", {}, true});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rows[0][0], libsql::Value(std::int64_t{1})) << "uncommitted row is not visible elsewhere";
  ASSERT_TRUE(c->execute({"ROLLBACK", {}, false}));
  auto after = c->execute({"SELECT COUNT(*) FROM t", {}, true});
  EXPECT_EQ(after->rows[0][0], libsql::Value(std::int64_t{1}));

  // An SQL error is an answer from a working server, so the client keeps its stream after it,
  // unlike after a malformed answer or a lost connection.
  auto bad = c->execute({"INSERT INTO nowhere VALUES (1)", {}, false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, libsql::Error::Kind::kSql);
  EXPECT_NE(bad.error().message.find("no such table"), std::string::npos);
  EXPECT_TRUE(c->execute({"SELECT 1", {}, true})) << "the stream survives a refused statement";
  EXPECT_TRUE(c->close());
  EXPECT_FALSE(c->has_stream());
}

// Separates three causes by error kind: a token the server does not accept, an answer that breaks
// the protocol, and a server that cannot be reached. The first and last are also searched for the
// token.
TEST(LibsqlClient, RefusedTokenAndMalformedAnswersAreErrorsWithoutTheToken) {
  quenvor_test::TempDir dir;
  PythonPeer peer("../libsql/libsql_standin.py", {(dir / "db").string(), "another-token"});
  auto c = open(peer.url(""));
  auto r = c->execute({"SELECT 1", {}, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, libsql::Error::Kind::kAuth);
  EXPECT_EQ(r.error().message.find(kToken), std::string::npos);

  for (const char* mode : {"no-results", "bad-integer", "short-row"}) {
    PythonPeer spoiled("../libsql/libsql_standin.py", {(dir / mode).string(), kToken, mode});
    auto s = open(spoiled.url(""));
    auto answer = s->execute({"SELECT 1, 2", {}, true});
    ASSERT_FALSE(answer) << mode;
    EXPECT_EQ(answer.error().kind, libsql::Error::Kind::kProtocol) << mode << ": " << answer.error().message;
  }
  auto nobody = open("http://127.0.0.1:1");
  auto down = nobody->execute({"SELECT 1", {}, true});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, libsql::Error::Kind::kTransport);
  EXPECT_EQ(down.error().message.find(kToken), std::string::npos);
}

// A batch succeeds as a call even when a step fails, because the failure is kept in that step's
// outcome. The call as a whole fails when the answer cannot be matched to the steps sent.
TEST(LibsqlClient, BatchStepsRunOnTheirConditionsAndWrongShapedOutcomesFailTheCall) {
  quenvor_test::TempDir dir;
  PythonPeer peer("../libsql/libsql_standin.py", {(dir / "db").string(), kToken});
  auto c = open(peer.url(""));
  ASSERT_TRUE(c->sequence("CREATE TABLE t (v TEXT UNIQUE);"));
  using C = libsql::Condition;
  using S = libsql::StepOutcome::State;
  // Builds a step without parameters; leaving out the condition makes it run unconditionally.
  auto step = [](std::string sql, std::optional<C> cond = std::nullopt) {
    return libsql::BatchStep{libsql::Statement{std::move(sql), {}, false}, std::move(cond)};
  };
  // Conditions refer to steps by index from 0. Step 1 breaks the UNIQUE rule, so step 2, which
  // needs it to succeed, is skipped. Step 3 needs 0 to succeed and 1 not to, so it runs, and step
  // 4 runs because 1 failed. The table then holds 'a' and 'after', which gives the count of 2
  // checked below.
  const std::vector<libsql::BatchStep> steps = {
      step("INSERT INTO t VALUES ('a')"),
      step("INSERT INTO t VALUES ('a')", C::ok(0)),
      step("INSERT INTO t VALUES ('skipped')", C::ok(1)),
      step("INSERT INTO t VALUES ('after')", C::all({C::ok(0), C::negate(C::ok(1))})),
      {libsql::Statement{"SELECT COUNT(*) FROM t", {}, true}, C::failed(1)},
  };
  auto out = c->batch(steps);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), steps.size());
  const std::vector<S> states = {S::kOk, S::kFailed, S::kSkipped, S::kOk, S::kOk};
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ((*out)[i].state, states[i]) << i;
  EXPECT_EQ((*out)[1].error.kind, libsql::Error::Kind::kSql);
  EXPECT_NE((*out)[1].error.message.find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ((*out)[1].error.code, "SQLITE_CONSTRAINT_UNIQUE");
  EXPECT_EQ((*out)[3].result.affected_row_count, 1);
  EXPECT_EQ((*out)[4].result.rows.at(0).at(0), libsql::Value(std::int64_t{2}));

  // A condition may name only an earlier step: refused before anything is sent.
  auto later = c->batch({step("SELECT 1", C::ok(1)), step("SELECT 2")});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, libsql::Error::Kind::kConfig);

  for (const char* mode : {"batch-short", "batch-all-skipped", "batch-both"}) {
    PythonPeer spoiled("../libsql/libsql_standin.py", {(dir / mode).string(), kToken, mode});
    auto s = open(spoiled.url(""));
    // The first step has no condition and the second depends on it. The spoiled answers are
    // reported as one protocol error for the call, not as outcomes of single steps.
    auto answer = s->batch({step("SELECT 1"), step("SELECT 2", C::ok(0))});
    ASSERT_FALSE(answer) << mode;
    EXPECT_EQ(answer.error().kind, libsql::Error::Kind::kProtocol) << mode << ": " << answer.error().message;
    EXPECT_FALSE(s->has_stream()) << mode << ": a stream in an unknown state is not kept";
  }
}

// A deadline cuts every call to what is left of it, whatever the configured time-out, and a
// call due after it is not sent at all; cleared, calls take their own time-out again.
TEST(LibsqlClient, ADeadlineEndsEveryCallByItsTime) {
  quenvor_test::TempDir dir;
  PythonPeer peer("../libsql/libsql_standin.py", {(dir / "db").string(), kToken});
  auto control = [&](const std::string& body) { arm(peer, body); };
  // Reads the server's request counter, with -1 when it cannot be read. Reading it does not raise
  // it, so two readings can be compared directly.
  auto requests = [&] {
    quenvor_base::http::ClientRequest req;
    req.url = peer.url("/stats");
    auto r = http()->send(req);
    auto doc = quenvor_base::json::parse(r ? r->body : std::string("{}"));
    return doc && doc->find("http_requests") ? doc->find("http_requests")->as_number() : -1.0;
  };
  libsql::Config config{peer.url(""), kToken};
  // Far longer than the 300 ms deadline, so an early return can be credited to the deadline and
  // not to this time-out.
  config.total_timeout = std::chrono::milliseconds(20000);
  auto opened = libsql::Client::open(config, http());
  ASSERT_TRUE(opened);
  auto& c = *opened;
  const libsql::BatchStep held{{"SELECT 'held'", {}, true}, std::nullopt};
  // The hold matches the text 'held' and applies once, so the last batch of this test, which sends
  // the same statement, is answered normally.
  control(R"({"fault":"hold","match":"held","count":1,"seconds":10})");
  const auto start = std::chrono::steady_clock::now();
  c->set_deadline(start + std::chrono::milliseconds(300));
  auto cut = c->batch({held});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, libsql::Error::Kind::kTransport);
  // The request had gone out when the wait ended, and the client cannot know whether the server
  // acted on it.
  EXPECT_TRUE(cut.error().may_have_run);
  // The limit of 5 s leaves room for a slow machine and is still below the 10 s hold and the 20 s
  // time-out.
  EXPECT_LT(waited, std::chrono::seconds(5)) << "the call took its own 20 s time-out";

  const double sent = requests();
  // A deadline already in the past. The fault is used up, so only the request counter can show
  // that nothing was sent, and may_have_run is false because the statement never left.
  c->set_deadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  auto late = c->batch({held});
  ASSERT_FALSE(late);
  EXPECT_FALSE(late.error().may_have_run);
  EXPECT_EQ(requests(), sent) << "a call due after the deadline was sent";

  c->set_deadline(std::nullopt);
  EXPECT_TRUE(c->batch({held}));
}

// The server is killed right after it ran a call, on a kept connection: libcurl's own attempt
// on a fresh one is refused, and so is the call sent again with the stream's baton. The call
// may have run (it did), whether it carried a baton or began a stream; started again on the
// same file, the server holds its row once and the client goes on on a fresh stream.
TEST(LibsqlClient, ACallTheServerRanBeforeItWasKilledMayHaveRun) {
  for (bool with_baton : {true, false}) {
    SCOPED_TRACE(with_baton ? "with a baton" : "beginning a stream");
    quenvor_test::TempDir dir;
    const std::string db = (dir / "db").string();
    // Held by pointer so that the killed process can be replaced by a second one while the client
    // stays the same.
    auto standin = std::make_unique<PythonPeer>("../libsql/libsql_standin.py", std::vector<std::string>{db, kToken});
    const std::string url = standin->url("");
    auto c = open(url);
    // Creates the table and also leaves the client with an open stream and a kept connection.
    ASSERT_TRUE(c->sequence("CREATE TABLE t (x TEXT);"));
    if (!with_baton) {
      ASSERT_TRUE(c->close());  // the connection stays, the stream goes
    }
    // Makes sure the loop really covers both starting points before the fault is armed.
    ASSERT_EQ(c->has_stream(), with_baton);
    arm(*standin, R"({"fault":"kill","match":"killed-row","count":1})");
    auto r = c->batch({{{"INSERT INTO t VALUES ('killed-row')", {}, false}, std::nullopt}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, libsql::Error::Kind::kTransport) << r.error().message;
    EXPECT_TRUE(r.error().may_have_run) << r.error().message;
    EXPECT_FALSE(c->has_stream());
    // The old process must be gone before its successor takes over the same port and database
    // file.
    ASSERT_TRUE(standin->wait_exit(std::chrono::seconds(5)));
    // The client still holds the old address, so the new server has to listen on the same port.
    standin = std::make_unique<PythonPeer>(
        "../libsql/libsql_standin.py", std::vector<std::string>{db, kToken, "port=" + std::to_string(standin->port())});
    auto rows = c->execute({"SELECT COUNT(*) FROM t WHERE x = 'killed-row'", {}, true});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->rows.size(), 1u);
    // One row means that the statement took effect although the call was reported as failed, and
    // that it was not applied a second time.
    EXPECT_EQ(rows->rows[0][0], libsql::Value(std::int64_t{1}));
  }
}

TEST(LibsqlStandin, CountsRequestsAndStatementsAndDelaysEachAnswer) {
  quenvor_test::TempDir dir;
  PythonPeer peer("../libsql/libsql_standin.py", {(dir / "db").string(), kToken, "delay-ms=40"});
  auto counts = [&] {
    quenvor_base::http::ClientRequest req;
    req.url = peer.url("/stats");
    auto r = http()->send(req);
    EXPECT_TRUE(r && r->status == 200);
    auto doc = quenvor_base::json::parse(r ? r->body : std::string("{}"));
    return std::pair{doc->find("http_requests")->as_number(), doc->find("statements")->as_number()};
  };
  auto c = open(peer.url(""));
  const auto before = counts();
  const auto start = std::chrono::steady_clock::now();
  // Two statements in one batch travel in one request, so the request counter rises by 1 and the
  // statement counter by 2.
  ASSERT_TRUE(c->batch({{{"SELECT 1", {}, true}, std::nullopt}, {{"SELECT 2", {}, true}, std::nullopt}}));
  // Only the lower bound is checked, because the time above 40 ms depends on the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  const auto after = counts();
  EXPECT_EQ(after.first - before.first, 1);
  EXPECT_EQ(after.second - before.second, 2);
}

}  // namespace
