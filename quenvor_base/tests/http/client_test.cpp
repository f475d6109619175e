/*
 * Runs the HTTP client against a python peer process on loopback and checks what comes back:
 * answers, failure kinds, connection reuse and the treatment of credentials. A test starts its
 * peer, whose constructor returns once the port is known, then makes a client, builds requests
 * from a bare URL and sends them. The peer's echo shows what went over the wire, and its request
 * count shows what never did. Most calls block the caller; one test uses the callback form and the
 * last one awaits calls inside an io_context. Failures arrive as values with a kind and a message,
 * so the tests look at both.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "peer.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/http_client_async.hpp"
#include "quenvor_test_support.hpp"

namespace http = quenvor_base::http;
using Kind = http::ClientError::Kind;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<http::Client> make_client(http::ClientOptions options = {}) {
  auto c = http::Client::create(std::move(options));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result. An ASSERT cannot stand here, because it returns void from its function.
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return *c;
}

// Sets nothing but the URL; callers change the other fields on the returned copy. Left alone it
// goes out as a GET, which the thread test below checks in the peer's echo.
http::ClientRequest get(std::string url) {
  http::ClientRequest r;
  r.url = std::move(url);
  return r;
}

// A loopback port of our own that never accepts. Not listening: connects are refused.
// Listening with a full accept queue (`full_backlog`): a further connect hangs in its handshake.
class UnservedPort {
 public:
  explicit UnservedPort(bool full_backlog) {
    // The port stays 0 in the address, so the kernel picks a free one at bind. Holding the socket
    // bound keeps other programs from taking that port while the test expects nobody to answer
    // there.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // Writes the chosen port back into the same address, which the filler sockets below then
    // connect to.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!full_backlog) return;
    // The smallest backlog, so that a few connects are enough to fill the queue.
    listen(fd_, 0);
    for (int i = 0; i < 4; ++i) {  // fill the queue; these never get accepted
      // Non-blocking, because a blocking connect would hang this constructor as soon as the queue
      // is full. The result of connect is not looked at: some complete, others stay in their
      // handshake.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  // The fillers stay open for the object's whole life, so the queue remains full until here.
  ~UnservedPort() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Asks the peer how many requests it took. The /count requests themselves are not in the number:
// the loopback test below gets 0 from a first call and then 3 after three more requests.
int hits(const http::Client& client, const quenvor_test::PythonPeer& peer) {
  auto r = client.send(get(peer.url("/count")));
  EXPECT_TRUE(r.has_value());
  // A failed count gives -1, which no expected count equals, so the caller's comparison fails too.
  return r ? std::stoi(r->body) : -1;
}

}  // namespace

TEST(HttpClient, AnswersCarryStatusHeadersAndBodyForEveryStatus) {
  quenvor_test::PythonPeer peer("peer.py");
  auto client = make_client();
  // Statuses such as 404 and 503 are answers like 200: the result holds a value and not a
  // ClientError.
  for (int status : {200, 201, 400, 404, 500, 503}) {
    auto r = client->send(get(peer.url("/status/" + std::to_string(status))));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "status " + std::to_string(status));
    // The lookup ignores case: the field arrives as "X-Test" and is found under two other
    // spellings. The pointer is checked first because the next line dereferences it.
    ASSERT_NE(r->header("x-TEST"), nullptr);
    EXPECT_EQ(*r->header("x-test"), "yes");  // the first of two
    // Repeated fields stay separate entries with the spelling the peer sent, although header()
    // gives only the first.
    EXPECT_EQ(std::count_if(r->headers.begin(), r->headers.end(), [](auto& h) { return h.name == "X-Test"; }), 2);
  }
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReusesTheConnection) {
  quenvor_test::PythonPeer peer("peer.py");
  auto client = make_client({.ca_file = {}, .user_agent = "probe/1"});

  http::ClientRequest post = get(peer.url("/echo?x=1"));
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}, {"X-Empty", ""}};
  post.body = R"({"a":1})";
  auto r = client->send(post);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_NE(r->body.find(R"("method": "POST")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("path": "/echo?x=1")"), std::string::npos);
  EXPECT_NE(r->body.find(R"(["Authorization", "Bearer abc"])"), std::string::npos);
  // An empty value needs care: libcurl reads "Name:" with nothing after it as an order to leave
  // the header out.
  EXPECT_NE(r->body.find(R"(["X-Empty", ""])"), std::string::npos);
  EXPECT_NE(r->body.find(R"(["User-Agent", "probe/1"])"), std::string::npos);
  // The echo is JSON, so the quotes of the 7-byte body come back escaped.
  EXPECT_NE(r->body.find(R"("body": "{\"a\":1}")"), std::string::npos);
  EXPECT_EQ(r->body.find("Expect"), std::string::npos);
  // The peer's view of the client's port identifies the connection. This takes the rest of the
  // body from that key on, so whatever follows it must match too. Without the key, substr throws
  // and the test fails.
  auto port_of = [](const std::string& body) { return body.substr(body.find("\"peer_port\"")); };
  std::string first_port = port_of(r->body);

  // A body without a content type goes without one (no form type added behind our back).
  http::ClientRequest put = get(peer.url("/echo"));
  put.method = "PUT";
  put.body = "plain";
  // The client was made with "probe/1"; the header given with the request is the one looked for in
  // the echo.
  put.headers = {{"User-Agent", "mine"}};
  r = client->send(put);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->body.find(R"("method": "PUT")"), std::string::npos);
  EXPECT_EQ(r->body.find("Content-Type"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"(["User-Agent", "mine"])"), std::string::npos);
  EXPECT_EQ(port_of(r->body), first_port) << "the kept-alive connection was not reused";

  http::ClientRequest del = get(peer.url("/echo"));
  del.method = "DELETE";
  r = client->send(del);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->body.find(R"("method": "DELETE")"), std::string::npos);

  // An answer to HEAD has no body even if its headers announce a length, so the client must not
  // wait for one.
  http::ClientRequest head = get(peer.url("/status/200"));
  head.method = "HEAD";
  r = client->send(head);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

// A kept connection that dies after the server took the request: libcurl sends an idempotent
// request again on a fresh connection by itself, but never one marked otherwise, which fails.
TEST(HttpClient, ARequestNotIdempotentIsNeverSentTwice) {
  for (bool idempotent : {false, true}) {
    // A new peer for each round, so the count starts from zero.
    quenvor_test::PythonPeer peer("peer.py");
    auto client = make_client();
    ASSERT_TRUE(client->send(get(peer.url("/echo"))));  // a connection to reuse
    http::ClientRequest post = get(peer.url("/vanish"));
    post.method = "POST";
    post.body = R"({"requests":[]})";
    post.idempotent = idempotent;
    auto r = client->send(post);
    // Both rounds end in an error, since the repeated request meets the same fate as the first.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::kTransport) << r.error().message;
    // Not idempotent: /echo and one /vanish make 2. Idempotent: /echo, /vanish and its repetition
    // make 3.
    EXPECT_EQ(hits(*client, peer), idempotent ? 3 : 2) << "requests the peer took, /echo included";
  }
  // Such requests still keep their connection between calls.
  quenvor_test::PythonPeer peer("peer.py");
  auto client = make_client();
  std::vector<std::string> ports;
  for (int i = 0; i < 2; ++i) {
    http::ClientRequest post = get(peer.url("/echo"));
    post.method = "POST";
    post.body = "once";
    post.idempotent = false;
    auto r = client->send(post);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_NE(r->body.find(R"("body": "once")"), std::string::npos) << r->body;
    ports.push_back(r->body.substr(r->body.find("\"peer_port\"")));
  }
  EXPECT_EQ(ports[0], ports[1]) << "the kept-alive connection was not reused";
}

// A kept connection whose server is killed after it took the request: libcurl's own attempt on
// a fresh connection is refused, but the request went out, so the call is no "couldn't
// connect" (which says nothing reached the server). Blocking and started calls alike.
TEST(HttpClient, ARequestSentBeforeItsServerDiedIsNotSortedAsNeverSent) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "send" : "start");
    quenvor_test::PythonPeer peer("peer.py");
    auto client = make_client();
    // Gives both ways of calling one shape. The started call hands its result to a promise on this
    // stack frame, and get() blocks until the callback has set it, so the captured reference stays
    // valid for the callback.
    auto call = [&](const http::ClientRequest& request) {
      if (blocking) return client->send(request);
      std::promise<http::ClientResult> answered;
      client->start(request, [&](http::ClientResult r) { answered.set_value(std::move(r)); });
      return answered.get_future().get();
    };
    ASSERT_TRUE(call(get(peer.url("/echo"))));  // a connection to reuse
    http::ClientRequest post = get(peer.url("/die"));
    post.method = "POST";
    post.body = R"({"requests":[]})";
    post.idempotent = false;
    auto r = call(post);
    ASSERT_FALSE(r.has_value());
    // The kind must tell this case from the refused call below: here the server may have acted on
    // the request, so a caller cannot take it as never delivered.
    EXPECT_EQ(r.error().kind, Kind::kTransport) << r.error().message;
    // Nothing listens there now: a call refused from the start sent nothing.
    r = call(post);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::kConnect) << r.error().message;
  }
}

// Blocking calls run on their callers' threads with handles handed from call to call: every
// thread gets its own answer, and nothing of one call's settings (method, size limit, headers)
// stays for the next one on that handle.
TEST(HttpClient, BlockingCallsFromManyThreadsKeepTheirOwnSettings) {
  quenvor_test::PythonPeer peer("peer.py");
  auto client = make_client();
  // 8 threads of 15 rounds with 4 calls each make 480 calls on one client.
  constexpr int kThreads = 8, kRounds = 15;
  // The threads only count their wrong answers; the single check follows after all of them are
  // joined.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Differs for each thread and round, so an answer handed to the wrong caller would show.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        http::ClientRequest head = get(peer.url("/big/10"));
        head.method = "HEAD";
        auto r = client->send(head);
        if (!r || r->status != 200 || !r->body.empty()) ++wrong;

        auto small = get(peer.url("/big/100"));
        small.max_response_bytes = 10;
        r = client->send(small);
        // error() is reached only when there is no value; a success already counts as wrong
        // through the first operand.
        if (r || r.error().kind != Kind::kTooLarge) ++wrong;

        http::ClientRequest put = get(peer.url("/echo"));
        put.method = "PUT";
        put.headers = {{"X-Id", id}};
        put.body = id;
        r = client->send(put);
        if (!r || r->body.find(R"("method": "PUT")") == std::string::npos ||
            r->body.find("[\"X-Id\", \"" + id + "\"]") == std::string::npos)
          ++wrong;

        // After a HEAD, a size limit and a custom method: a plain GET with its whole body and
        // no header of the call before.
        r = client->send(get(peer.url("/echo")));
        if (!r || r->body.find(R"("method": "GET")") == std::string::npos || r->body.find("X-Id") != std::string::npos)
          ++wrong;
      }
    });
  }
  // The threads use the client, the peer and the counter by reference, so they must end before
  // those go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HttpClient, RedirectsAreAnswersNotFollowed) {
  quenvor_test::PythonPeer peer("peer.py");
  auto client = make_client();
  auto r = client->send(get(peer.url("/redirect")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  ASSERT_NE(r->header("location"), nullptr);
  EXPECT_EQ(*r->header("location"), "/echo");
  // One request in total: the target in the location header was not fetched.
  EXPECT_EQ(hits(*client, peer), 1);
}

TEST(HttpClient, FailuresAreClassifiedAndTheirTextsHoldNoSecrets) {
  quenvor_test::PythonPeer peer("peer.py");
  UnservedPort closed(false);
  auto client = make_client();
  const std::string secret = "s3cr3t-token";

  // Puts the secret into a header and the body, while callers add it to the query, so a message
  // quoting one of these parts would be caught. Marked as carrying a credential, the requests are
  // still allowed because their URLs name 127.0.0.1.
  auto with_secret = [&](std::string url) {
    http::ClientRequest r = get(std::move(url));
    r.method = "POST";
    r.headers = {{"Authorization", "Bearer " + secret}};
    r.body = "password=" + secret;
    r.carries_credential = true;
    return r;
  };

  // The peer takes this request and does not answer in time, so the total limit of 300 ms ends it
  // as a time-out, not as a failed connect.
  auto hang = with_secret(peer.url("/hang?key=" + secret));
  hang.total_timeout = 300ms;
  auto r = client->send(hang);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTimeout) << r.error().message;
  EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  // On a kept connection too, whose reuse took no connect time: the request was sent.
  ASSERT_TRUE(client->send(get(peer.url("/echo"))));
  r = client->send(hang);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTimeout) << r.error().message;

  // Refused at once, since the port is bound but not listening. The message must name host and
  // port for diagnosis and yet leave out the query, which holds the secret.
  r = client->send(with_secret("http://127.0.0.1:" + std::to_string(closed.port()) + "/x?key=" + secret));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kConnect) << r.error().message;
  EXPECT_NE(r.error().message.find("127.0.0.1:" + std::to_string(closed.port())), std::string::npos)
      << r.error().message;
  EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;

  // Here the handshake never completes. Running out of connect time counts as kConnect and not as
  // kTimeout, since no request went out.
  UnservedPort full(true);
  auto stuck = with_secret("http://127.0.0.1:" + std::to_string(full.port()) + "/x");
  stuck.connect_timeout = 300ms;
  r = client->send(stuck);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kConnect) << r.error().message;
  EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;

  // The limit is inclusive: a body of 1000 bytes fails with a limit of 999 and passes with 1000.
  auto big = get(peer.url("/big/1000"));
  big.max_response_bytes = 999;
  r = client->send(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTooLarge);
  big.max_response_bytes = 1000;
  r = client->send(big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), 1000u);

  // Header injection and malformed requests are refused before anything is sent.
  struct Case {
    http::ClientRequest request;
    const char* why;
  };
  // The refused header value itself contains the secret, so the refusal may not quote it.
  auto injected = with_secret(peer.url("/echo"));
  injected.headers.push_back({"X-Forged", secret + "\r\nX-Other: 1"});
  auto bad_name = get(peer.url("/echo"));
  bad_name.headers.push_back({"Bad Name", "v"});
  auto bad_method = get(peer.url("/echo"));
  // A method with blanks and a line break would write its own request line if it were passed on.
  bad_method.method = "GET /x HTTP/1.1\r\n";
  std::vector<Case> refused = {
      {injected, "CR LF in a header value"}, {bad_name, "blank in a header name"},
      {bad_method, "malformed method"},      {get("ftp://127.0.0.1/x"), "another scheme"},
      {get("not a url"), "no URL"},          {get(""), "empty URL"},
  };
  for (auto& c : refused) {
    r = client->send(c.request);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().kind, Kind::kInvalidRequest) << c.why;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(hits(*client, peer), 5);  // the two hanging calls, /echo and the two large answers, no refused one
}

// A request marked as carrying a credential may use plain http only towards a loopback address or
// the exact name "localhost". Other names are refused before sending, even if they would resolve
// to loopback.
TEST(HttpClient, CredentialOverPlainHttpGoesOnlyToLiteralLoopback) {
  quenvor_test::PythonPeer peer("peer.py");
  auto client = make_client();
  // libcurl resolves "*.localhost" to loopback itself, so a wrongly sent request would arrive.
  std::string named = "http://app.localhost:" + std::to_string(peer.port()) + "/echo";

  http::ClientRequest r = get(named);
  r.headers = {{"Authorization", "Bearer t"}};
  r.carries_credential = true;
  auto refused = client->send(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kInvalidRequest);
  // Zero shows that the refusal came before the network; the kind alone would not prove that.
  EXPECT_EQ(hits(*client, peer), 0) << "something was sent";

  r.url = peer.url("/echo");  // literal loopback: allowed
  EXPECT_TRUE(client->send(r).has_value());
  r.url = "http://localhost:" + std::to_string(peer.port()) + "/echo";
  EXPECT_TRUE(client->send(r).has_value());
  r.url = named;  // without a credential the same URL is fine
  r.carries_credential = false;
  EXPECT_TRUE(client->send(r).has_value());
  // The three allowed requests: by address, by "localhost", and by the other name without a
  // credential.
  EXPECT_EQ(hits(*client, peer), 3);
}

TEST(HttpClient, PlainLoopbackUrls) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8080/x?y", true},
      {"http://127.255.1.2", true},
      {"HTTP://LOCALHOST:1/", true},
      {"http://[::1]:9000/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"https://127.0.0.1/", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://app.localhost/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://127.0.0.1:80@example.com/", false},
      {"http://example.com#@127.0.0.1/", false},
      {"http://example.com/127.0.0.1", false},
      {"http://[::2]/", false},
      {"http://127.0.0.256/", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_plain_loopback_url(c.url), c.loopback) << c.url;
}

TEST(HttpClient, TlsIsVerifiedAgainstTheGivenAuthorityOnly) {
  // Declared before the peer and so removed after it, which keeps the certificate files in place
  // while the peer runs.
  quenvor_test::TempDir dir;
  std::string d = dir.path().string();
  // Makes a throwaway authority, then a server key and a certificate signed by it. The
  // subjectAltName entry is needed because the client connects by IP address and checks it against
  // that entry. The steps are joined with &&, so the first failure stops the script and gives a
  // non-zero status.
  std::string script = "cd '" + d +
                       "' && "
                       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                       "-subj /CN=quenvor-test-ca 2>/dev/null && "
                       "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
                       "2>/dev/null && "
                       "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
                       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                       "-days 2 -extfile ext.cnf 2>/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  quenvor_test::PythonPeer peer("peer.py", {d + "/server.pem", d + "/server.key"});

  auto trusting = make_client({.ca_file = d + "/ca.pem"});
  auto r = trusting->send(get(peer.url("/status/200", "https")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);

  // Without a ca_file the authority made above is unknown, so the same server must be rejected.
  auto system_roots = make_client();
  r = system_roots->send(get(peer.url("/status/200", "https")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTls) << r.error().message;

  // The right authority, the wrong name: "localhost" is not in the certificate.
  r = trusting->send(get("https://localhost:" + std::to_string(peer.port()) + "/status/200"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTls) << r.error().message;

  // A missing authority file already fails when the client is created, not at its first request.
  auto missing = http::Client::create({.ca_file = d + "/nothing.pem"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::kTls);
}

TEST(HttpClient, AsyncSendLeavesTheExecutorFreeAndResumesOnIt) {
  quenvor_test::PythonPeer peer("peer.py");
  auto client = make_client();
  boost::asio::io_context io;
  std::atomic<int> done = 0;
  // A plain bool is enough: both coroutines that touch it run on the one thread inside io.run().
  bool timer_fired_first = false;
  // io.run() is called on this thread below, so this is where each coroutine must resume, whatever
  // thread finished the transfer.
  const auto io_thread = std::this_thread::get_id();

  // A hanging call and a timer on the one thread running the executor: the timer fires
  // while the call is still waiting.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = get(peer.url("/hang"));
        // Far longer than the 50 ms timer. If the await blocked the thread, the timer could not
        // fire first and the check on timer_fired_first would fail.
        r.total_timeout = 400ms;
        auto result = co_await http::async_send(*client, r);
        EXPECT_TRUE(std::this_thread::get_id() == io_thread);
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(timer_fired_first);
        ++done;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        timer_fired_first = true;
      },
      boost::asio::detached);
  // Twenty calls in flight at once, asking for statuses 200 to 219, so each coroutine can tell its
  // own answer from the others.
  for (int i = 0; i < 20; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto result = co_await http::async_send(*client, get(peer.url("/status/" + std::to_string(200 + i))));
          EXPECT_TRUE(std::this_thread::get_id() == io_thread);
          EXPECT_TRUE(result.has_value() && result->status == 200 + i);
          ++done;
        },
        boost::asio::detached);
  }
  // A refusal before sending completes through the executor as well.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto result = co_await http::async_send(*client, get("gopher://x"));
        EXPECT_FALSE(result.has_value());
        ++done;
      },
      boost::asio::detached);
  // Returns when no work is left. A waiting call must therefore keep the executor busy, or run()
  // would end before its result came.
  io.run();
  // The hanging call, the twenty status calls and the refused one make 22; the timer coroutine
  // does not count itself.
  EXPECT_EQ(done, 22);
}
