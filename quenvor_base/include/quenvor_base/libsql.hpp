// A client of a remote libSQL server over its HTTP protocol (Hrana over HTTP, "/v2/pipeline").
//
// One `Client` is one stream on the server: the baton the server returns is sent with the next
// request, so a transaction opened with "BEGIN" spans the following calls. The token travels as
// `authorization: Bearer ...`, over https, or over plain http only to a literal loopback host;
// it never appears in an error text. Every answer is checked strictly against the protocol's
// shape; anything else is a protocol error.
//
// No call reaches the server twice by accident: the HTTP layer never re-sends a call on its own.
// A call that carried a baton and got no answer is sent once more with the same baton: the server
// takes a baton once, so it runs the call then if the first never arrived, and refuses it if the
// first did (the error then says the call may have run). A stream the server no longer holds
// (expired after a pause, closed, its baton used) is kStream: nothing of that call ran. Whenever a
// stream is given up on after a failure, the client first closes it on the server where it still
// can, so an open transaction there does not keep its locks.
//
// A `Client` is not thread-safe: one stream serves one caller at a time (the database thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenvor_base::http {
class Client;
}

namespace quenvor_base::libsql {

// A blob value: raw bytes.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One SQL value: NULL (monostate), integer, real, text or blob. Plain value. A real that is not
// finite is sent as SQLite stores it (NaN as NULL, an infinity as an infinite real), and one the
// server reads back as infinite comes as NaN, since the protocol's numbers cannot carry it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A statement with positional arguments (?1, ?2, ... in order).
struct Statement {
  std::string sql;
  std::vector<Value> args;
  bool want_rows = true;
};

// What one statement produced.
struct ExecuteResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::int64_t affected_row_count = 0;
  std::optional<std::int64_t> last_insert_rowid;
};

// Why a call failed. Plain value; `message` never holds the token.
struct Error {
  enum class Kind {
    kConfig,     // bad URL, or the token would travel over plain http to a non-loopback host
    kTransport,  // no answer (connect, time-out, TLS, ...)
    kAuth,       // HTTP 401 or 403
    kHttp,       // any other non-2xx answer
    kProtocol,   // the answer does not have the protocol's shape
    kSql,        // the server ran the statement and SQLite refused it
    kStream,     // the server no longer holds the stream (expired, closed, baton used): ran nothing
  };
  Kind kind = Kind::kTransport;
  std::string message;
  // The server's error code for kSql (e.g. "SQLITE_CONSTRAINT") or kStream, else empty.
  std::string code;
  // The server may have run the call although its answer is not known (lost, timed out, of the
  // wrong shape, a server error): what it did must be found out, not assumed either way.
  bool may_have_run = false;
};

template <class T>
using Result = std::expected<T, Error>;

// When a step of a batch runs, on the outcomes of earlier steps of the same batch. Plain value.
struct Condition {
  enum class Kind { kOk, kError, kNot, kAnd, kOr };
  Kind kind = Kind::kOk;
  std::size_t step = 0;             // kOk, kError: an earlier step's index
  std::vector<Condition> operands;  // kNot: one; kAnd, kOr: any number

  [[nodiscard]] static Condition ok(std::size_t step) { return {Kind::kOk, step, {}}; }
  [[nodiscard]] static Condition failed(std::size_t step) { return {Kind::kError, step, {}}; }
  [[nodiscard]] static Condition negate(Condition c) { return {Kind::kNot, 0, {std::move(c)}}; }
  [[nodiscard]] static Condition all(std::vector<Condition> cs) { return {Kind::kAnd, 0, std::move(cs)}; }
};

// One step of a batch: a statement and, when set, the condition it runs on.
struct BatchStep {
  Statement stmt;
  std::optional<Condition> condition;
};

// What one step of a batch came to.
struct StepOutcome {
  enum class State { kOk, kFailed, kSkipped };
  State state = State::kSkipped;
  ExecuteResult result;  // kOk
  Error error;           // kFailed (kSql)
};

struct Config {
  // "libsql://host", "https://host[:port][/path]" or "http://127.0.0.1:port" (loopback only
  // when a token is given).
  std::string url;
  // Bearer token; empty sends no authorization header.
  std::string token;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
};

// Returns the base URL a libSQL URL names ("libsql://h" -> "https://h"), without a trailing
// "/", or a kConfig error for any other scheme.
[[nodiscard]] Result<std::string> normalize_url(std::string_view url);

class Client {
 public:
  // Checks the configuration (no request is sent). Returns the client, or kConfig.
  [[nodiscard]] static Result<std::unique_ptr<Client>> open(Config config, std::shared_ptr<const http::Client> http);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Runs one statement on the stream. Returns its result, or the failure (kSql when SQLite
  // refused it; the stream stays usable).
  [[nodiscard]] Result<ExecuteResult> execute(const Statement& statement);

  // Runs a text of several statements without arguments, stopping at the first failure.
  [[nodiscard]] Result<void> sequence(std::string_view sql);

  // Runs the steps as one batch in one HTTP call, each only when its condition holds on the
  // outcomes of the steps before it; with `close_stream` the same call then closes the stream
  // (rolling back whatever the steps left open). Returns every step's outcome, or the failure of
  // the whole call: an answer whose outcomes are not one per step, or contradict the conditions
  // (a step run whose condition failed, or skipped whose condition held), is kProtocol.
  [[nodiscard]] Result<std::vector<StepOutcome>> batch(const std::vector<BatchStep>& steps, bool close_stream = false);

  // Closes the stream on the server (an open transaction is rolled back there). The next call
  // opens a new stream.
  [[nodiscard]] Result<void> close();

  // True while the server holds a stream for this client (a baton is held).
  bool has_stream() const;

  // Until cleared (none), every HTTP call of this client ends by `deadline`: its time-outs are
  // cut to the time left, and a call due after it fails at once (kTransport, ran nothing).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  struct State;  // internal

 private:
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenvor_base::libsql
