#include "quenvor_base/libsql.hpp"

#include <charconv>
#include <cmath>

#include "quenvor_base/base64.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/json.hpp"

namespace quenvor_base::libsql {

namespace json = quenvor_base::json;

namespace {

Error make(Error::Kind kind, std::string message, std::string code = {}) {
  return Error{kind, std::move(message), std::move(code)};
}

Error protocol(std::string what) { return make(Error::Kind::kProtocol, "libSQL answer: " + std::move(what)); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Requests are written straight as text: a tree of values per statement cost more than the
// statements' own work on a busy stream.
void write_value(json::Writer& w, const Value& v) {
  w.begin_object();
  w.key("type");
  switch (v.index()) {
    case 0: w.string("null"); break;
    case 1:
      w.string("integer");
      w.key("value");
      w.string(std::to_string(std::get<std::int64_t>(v)));
      break;
    case 2:
      if (!std::isfinite(std::get<double>(v))) {
        w.string("null");  // NaN is NULL in SQLite; an infinity is written into the text
        break;
      }
      w.string("float");
      w.key("value");
      w.f64(std::get<double>(v));
      break;
    case 3:
      w.string("text");
      w.key("value");
      w.string(std::get<std::string>(v));
      break;
    default:
      w.string("blob");
      w.key("base64");
      w.string(base64::encode(std::get<Blob>(v).bytes));
  }
  w.end_object();
}

// The protocol's numbers cannot carry an infinity, but SQLite reads 9e999 as one: a parameter
// whose value is infinite is replaced in the text by "coalesce(?N, 9e999)" (its value is then
// sent as NULL), which gives SQLite the same real a bound infinity would. Returns the text to
// send, or none when no value is infinite (the text goes as it is).
std::optional<std::string> with_infinities(const std::string& sql, const std::vector<Value>& args) {
  auto infinite = [&](std::size_t n) {
    if (n == 0 || n > args.size()) return 0;
    const double* d = std::get_if<double>(&args[n - 1]);
    if (d == nullptr || !std::isinf(*d)) return 0;
    return *d > 0 ? 1 : -1;
  };
  bool any = false;
  for (std::size_t n = 1; n <= args.size() && !any; ++n) any = infinite(n) != 0;
  if (!any) return std::nullopt;
  std::string out;
  std::size_t next = 1;  // the number a bare "?" takes
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    // Literals, quoted names and comments are copied as they stand.
    std::size_t end = i + 1;
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      while (end < sql.size() && sql[end] != close) ++end;
      end = std::min(end + 1, sql.size());
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      end = sql.find('\n', i);
      end = end == std::string::npos ? sql.size() : end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      end = sql.find("*/", i + 2);
      end = end == std::string::npos ? sql.size() : end + 2;
    } else if (c == '?') {
      std::size_t n = next;
      while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') ++end;
      if (end > i + 1) std::from_chars(sql.data() + i + 1, sql.data() + end, n);
      next = std::max(next, n + 1);
      if (const int sign = infinite(n); sign != 0) {
        out += "coalesce(" + sql.substr(i, end - i) + (sign > 0 ? ", 9e999)" : ", -9e999)");
        i = end;
        continue;
      }
    }
    out.append(sql, i, end - i);
    i = end;
  }
  return out;
}

void write_statement(json::Writer& w, const Statement& s) {
  w.begin_object();
  w.key("sql");
  const std::optional<std::string> rewritten = with_infinities(s.sql, s.args);
  w.string(rewritten ? *rewritten : s.sql);
  w.key("args");
  w.begin_array();
  for (const Value& v : s.args) write_value(w, v);
  w.end_array();
  w.key("want_rows");
  w.boolean(s.want_rows);
  w.end_object();
}

const json::Value* member(const json::Value& o, std::string_view key) { return o.find(key); }

Result<std::int64_t> parse_i64_text(const json::Value* v, std::string_view what) {
  if (v == nullptr || !v->is_string()) return std::unexpected(protocol(std::string(what) + " is not an integer text"));
  const std::string& s = v->as_string();
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return std::unexpected(protocol(std::string(what) + " is not a 64-bit integer"));
  }
  return out;
}

Result<Value> decode_value(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(protocol("value is not an object"));
  const json::Value* type = member(v, "type");
  if (type == nullptr || !type->is_string()) return std::unexpected(protocol("value without type"));
  const std::string& t = type->as_string();
  if (t == "null") return Value{};
  if (t == "integer") {
    auto i = parse_i64_text(member(v, "value"), "integer value");
    if (!i) return std::unexpected(i.error());
    return Value(*i);
  }
  if (t == "float") {
    const json::Value* f = member(v, "value");
    // Servers write a real that is not finite as null.
    if (f != nullptr && f->is_null()) return Value(std::nan(""));
    if (f == nullptr || !f->is_number()) return std::unexpected(protocol("float value is not a number"));
    return Value(f->as_number());
  }
  if (t == "text") {
    const json::Value* s = member(v, "value");
    if (s == nullptr || !s->is_string()) return std::unexpected(protocol("text value is not a string"));
    return Value(s->as_string());
  }
  if (t == "blob") {
    const json::Value* b = member(v, "base64");
    if (b == nullptr || !b->is_string()) return std::unexpected(protocol("blob value without base64"));
    std::string text = b->as_string();
    while (text.size() % 4 != 0) text += '=';
    auto bytes = base64::decode(text);
    if (!bytes) return std::unexpected(protocol("blob value is not base64"));
    return Value(Blob{std::move(*bytes)});
  }
  return std::unexpected(protocol("unknown value type"));
}

Result<ExecuteResult> decode_execute(const json::Value& result) {
  if (!result.is_object()) return std::unexpected(protocol("execute result is not an object"));
  ExecuteResult out;
  const json::Value* cols = member(result, "cols");
  const json::Value* rows = member(result, "rows");
  const json::Value* affected = member(result, "affected_row_count");
  if (cols == nullptr || !cols->is_array()) return std::unexpected(protocol("execute result without cols"));
  if (rows == nullptr || !rows->is_array()) return std::unexpected(protocol("execute result without rows"));
  if (affected == nullptr || affected->kind() != json::Value::Kind::UInt) {
    return std::unexpected(protocol("execute result without affected_row_count"));
  }
  for (const json::Value& c : cols->as_array()) {
    if (!c.is_object()) return std::unexpected(protocol("column is not an object"));
    const json::Value* name = member(c, "name");
    if (name != nullptr && !name->is_null() && !name->is_string()) return std::unexpected(protocol("column name"));
    out.columns.push_back(name != nullptr && name->is_string() ? name->as_string() : std::string());
  }
  out.rows.reserve(rows->as_array().size());
  for (const json::Value& r : rows->as_array()) {
    if (!r.is_array() || r.as_array().size() != out.columns.size()) {
      return std::unexpected(protocol("row does not match the columns"));
    }
    std::vector<Value> values;
    values.reserve(out.columns.size());
    for (const json::Value& v : r.as_array()) {
      auto d = decode_value(v);
      if (!d) return std::unexpected(d.error());
      values.push_back(std::move(*d));
    }
    out.rows.push_back(std::move(values));
  }
  if (affected->as_uint() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(protocol("affected_row_count"));
  out.affected_row_count = static_cast<std::int64_t>(affected->as_uint());
  const json::Value* rowid = member(result, "last_insert_rowid");
  if (rowid != nullptr && !rowid->is_null()) {
    auto id = parse_i64_text(rowid, "last_insert_rowid");
    if (!id) return std::unexpected(id.error());
    out.last_insert_rowid = *id;
  }
  return out;
}

// The server's error object {"message": ..., "code": ...} as a kSql error; none when it has no
// message text.
std::optional<Error> sql_error(const json::Value* err) {
  const json::Value* msg = err != nullptr && err->is_object() ? err->find("message") : nullptr;
  if (msg == nullptr || !msg->is_string()) return std::nullopt;
  const json::Value* code = err->find("code");
  if (code != nullptr && !code->is_null() && !code->is_string()) return std::nullopt;
  return make(Error::Kind::kSql, msg->as_string(),
              code != nullptr && code->is_string() ? code->as_string() : std::string());
}

void write_condition(json::Writer& w, const Condition& c) {
  w.begin_object();
  w.key("type");
  switch (c.kind) {
    case Condition::Kind::kOk:
    case Condition::Kind::kError:
      w.string(c.kind == Condition::Kind::kOk ? "ok" : "error");
      w.key("step");
      w.u64(static_cast<std::uint64_t>(c.step));
      break;
    case Condition::Kind::kNot:
      w.string("not");
      w.key("cond");
      write_condition(w, c.operands.at(0));
      break;
    case Condition::Kind::kAnd:
    case Condition::Kind::kOr:
      w.string(c.kind == Condition::Kind::kAnd ? "and" : "or");
      w.key("conds");
      w.begin_array();
      for (const Condition& x : c.operands) write_condition(w, x);
      w.end_array();
      break;
  }
  w.end_object();
}

// A pipeline request without a statement: {"type": TYPE} and, when given, "sql".
std::string plain_request(std::string_view type, std::optional<std::string_view> sql = std::nullopt) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(type);
  if (sql) {
    w.key("sql");
    w.string(*sql);
  }
  w.end_object();
  return out;
}

// Whether `c` holds on the outcomes of the steps before `before`; none when it names a step that
// is not before it (the caller's mistake, refused before anything is sent).
std::optional<bool> holds(const Condition& c, const std::vector<StepOutcome>& outcomes, std::size_t before) {
  switch (c.kind) {
    case Condition::Kind::kOk:
    case Condition::Kind::kError: {
      if (c.step >= before || c.step >= outcomes.size()) return std::nullopt;
      const auto want = c.kind == Condition::Kind::kOk ? StepOutcome::State::kOk : StepOutcome::State::kFailed;
      return outcomes[c.step].state == want;
    }
    case Condition::Kind::kNot: {
      if (c.operands.size() != 1) return std::nullopt;
      auto v = holds(c.operands.front(), outcomes, before);
      if (!v) return std::nullopt;
      return !*v;
    }
    case Condition::Kind::kAnd:
    case Condition::Kind::kOr: {
      const bool is_and = c.kind == Condition::Kind::kAnd;
      bool out = is_and;
      for (const Condition& x : c.operands) {
        auto v = holds(x, outcomes, before);
        if (!v) return std::nullopt;
        out = is_and ? (out && *v) : (out || *v);
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> normalize_url(std::string_view url) {
  std::string out;
  if (starts_with(url, "libsql://")) {
    out = "https://" + std::string(url.substr(9));
  } else if (starts_with(url, "https://") || starts_with(url, "http://")) {
    out = std::string(url);
  } else {
    return std::unexpected(make(Error::Kind::kConfig, "libSQL URL must start with libsql://, https:// or http://"));
  }
  const std::size_t host = out.find("://") + 3;
  while (out.size() > host && out.back() == '/') out.pop_back();
  if (out.size() <= host || out[host] == '/')
    return std::unexpected(make(Error::Kind::kConfig, "libSQL URL has no host"));
  return out;
}

// The error code of a non-2xx answer's body ({"message": ..., "code": ...}), or empty.
std::string answer_code(std::string_view body) {
  auto doc = json::parse(body);
  const json::Value* code = doc && doc->is_object() ? doc->find("code") : nullptr;
  return code != nullptr && code->is_string() ? code->as_string() : std::string();
}

// Whether a refusal says the server holds no stream for the baton sent (expired, closed, or the
// baton already taken): it ran nothing of the call.
bool refuses_baton(const http::ClientResponse& answer, std::string_view code) {
  return answer.status == 400 && (code.starts_with("STREAM_") || code.starts_with("BATON_"));
}

// Whether a call that failed this way may have reached the server (and run there): the HTTP
// client sorts a call whose body went out on any attempt as neither of these.
bool may_have_arrived(const http::ClientError& e) {
  using K = http::ClientError::Kind;
  return e.kind != K::kConnect && e.kind != K::kInvalidRequest && e.kind != K::kTls;
}

struct Client::State {
  Config config;
  std::string base;       // configured base URL
  std::string next_base;  // where the stream lives (the server's base_url), else `base`
  std::optional<std::string> baton;
  std::shared_ptr<const http::Client> http;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Cuts the call's time-outs to what is left before the deadline; false when nothing is left.
  bool fit(http::ClientRequest& req) const {
    req.connect_timeout = config.connect_timeout;
    req.total_timeout = config.total_timeout;
    if (!deadline) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    req.total_timeout = std::min(req.total_timeout, left);
    req.connect_timeout = std::min(req.connect_timeout, req.total_timeout);
    return true;
  }

  // Sends one HTTP call within the deadline.
  std::expected<http::ClientResponse, http::ClientError> send_within(http::ClientRequest& req) const {
    if (!fit(req)) {
      return std::unexpected(http::ClientError{http::ClientError::Kind::kInvalidRequest, "deadline passed"});
    }
    return http->send(req);
  }

  // Sends one request of the pipeline (its JSON text), and with `close_after` the stream's
  // close in the same call; returns the request's response object (the "response" of an "ok"
  // result), or the failure.
  Result<json::Value> send(std::string_view request, std::string_view expect_type, bool close_after = false) {
    auto results = post(request, close_after);
    if (!results) return std::unexpected(std::move(results.error()));
    if (close_after) {
      auto closed = answer_of(std::move(results->back()), "close");
      if (!closed) return std::unexpected(std::move(closed.error()));
    }
    return answer_of(std::move(results->front()), expect_type);
  }

  http::ClientRequest pipeline_call(std::string_view request, bool close_after,
                                    const std::optional<std::string>& with) const {
    std::string body;
    {
      json::Writer w(body);
      w.begin_object();
      w.key("baton");
      if (with) {
        w.string(*with);
      } else {
        w.null();
      }
      w.key("requests");
      w.begin_array();
      w.raw(request);
      if (close_after) w.raw(plain_request("close"));
      w.end_array();
      w.end_object();
    }
    http::ClientRequest req;
    req.method = "POST";
    req.url = next_base + "/v2/pipeline";
    req.headers.push_back({"content-type", "application/json"});
    if (!config.token.empty()) {
      req.headers.push_back({"authorization", "Bearer " + config.token});
      req.carries_credential = true;
    }
    req.body = std::move(body);
    // The server runs what it gets; only this client decides what may be sent again.
    req.idempotent = false;
    return req;
  }

  // Posts the request (and the close) in one HTTP call and returns the results (not yet read),
  // one per request, or the failure of the call.
  Result<std::vector<json::Value>> post(std::string_view request, bool close_after) {
    const std::optional<std::string> sent = baton;
    const std::size_t expected = close_after ? 2 : 1;
    http::ClientRequest req = pipeline_call(request, close_after, sent);
    auto answer = send_within(req);
    if (!answer && sent) {
      // The server takes a baton once: sent again, the call runs now if the first never
      // arrived, and is refused if it did.
      const bool first_may_have_run = may_have_arrived(answer.error());
      auto again = send_within(req);
      if (!again) {
        drop();
        return std::unexpected(lost(answer.error().message, first_may_have_run || may_have_arrived(again.error())));
      }
      const bool refused = again->status < 200 || again->status > 299;
      if (refused && first_may_have_run) {
        // However the second is refused, the first may have run: a baton refused was taken by
        // it, or lost with a server that restarted after running it.
        const std::string code = answer_code(again->body);
        const bool taken = refuses_baton(*again, code);
        if (!taken) close_quietly(sent);
        drop();
        return std::unexpected(
            lost(answer.error().message + (taken ? "; sent again, the server no longer held its stream (" + code + ")"
                                                 : "; sent again, answered HTTP " + std::to_string(again->status)),
                 true));
      }
      answer = std::move(again);
    } else if (!answer) {
      drop();
      return std::unexpected(lost(answer.error().message, may_have_arrived(answer.error())));
    }
    if (answer->status == 401 || answer->status == 403) {
      drop();
      return std::unexpected(
          make(Error::Kind::kAuth, "libSQL server refused the token (HTTP " + std::to_string(answer->status) + ")"));
    }
    if (answer->status < 200 || answer->status > 299) {
      const std::string code = answer_code(answer->body);
      if (refuses_baton(*answer, code)) {
        drop();
        return std::unexpected(
            make(Error::Kind::kStream, "libSQL server no longer holds the stream (" + code + ")", code));
      }
      // A server error may come after the call ran; a refused call ran nothing, so its stream,
      // and any transaction open on it, is still there to close.
      Error e = make(Error::Kind::kHttp, "libSQL server answered HTTP " + std::to_string(answer->status));
      e.may_have_run = answer->status >= 500;
      close_quietly(sent);
      drop();
      return std::unexpected(std::move(e));
    }
    auto parsed = json::parse(answer->body);
    if (!parsed || !parsed->is_object()) return wrong_envelope("not a JSON object", nullptr);
    const json::Value* b = parsed->find("baton");
    const json::Value* base_url = parsed->find("base_url");
    auto found = parsed->as_object().find("results");
    json::Value* results = found == parsed->as_object().end() ? nullptr : &found->second;
    if (b == nullptr || !(b->is_null() || b->is_string())) return wrong_envelope("baton", nullptr);
    if (base_url != nullptr && !(base_url->is_null() || base_url->is_string())) return wrong_envelope("base_url", b);
    if (results == nullptr || !results->is_array() || results->as_array().size() != expected) {
      return wrong_envelope("results", b);
    }
    std::optional<std::string> nb;
    if (base_url != nullptr && base_url->is_string() && b->is_string()) {
      auto normalized = normalize_url(base_url->as_string());
      if (!normalized) return wrong_envelope("base_url", b);
      nb = std::move(*normalized);
    }
    if (b->is_string()) {
      baton = b->as_string();
      if (nb) next_base = std::move(*nb);
    } else {
      drop();
    }
    return std::move(results->as_array());
  }

  // One result of the pipeline: its response object of type `expect_type`, or the server's
  // error (kSql), or kProtocol.
  Result<json::Value> answer_of(json::Value result, std::string_view expect_type) {
    if (!result.is_object()) return abandon("result");
    const json::Value* type = result.find("type");
    if (type == nullptr || !type->is_string()) return abandon("result type");
    if (type->as_string() == "error") {
      auto e = sql_error(result.find("error"));
      if (!e) return abandon("error without message");
      return std::unexpected(std::move(*e));
    }
    if (type->as_string() != "ok") return abandon("result type");
    auto found = result.as_object().find("response");
    if (found == result.as_object().end() || !found->second.is_object()) return abandon("response");
    const json::Value* rtype = found->second.find("type");
    if (rtype == nullptr || !rtype->is_string() || rtype->as_string() != expect_type) return abandon("response type");
    return std::move(found->second);
  }

  // For an answer of the wrong shape: the server ran the call, and any transaction it left open
  // keeps its locks until the stream is closed. Closes it where its baton is known, drops it
  // here and returns the protocol error.
  std::unexpected<Error> abandon(std::string what) {
    close_quietly(baton);
    return fail_protocol(std::move(what));
  }

  // The same for an envelope of the wrong shape, with the baton it held (if it is readable).
  std::unexpected<Error> wrong_envelope(std::string what, const json::Value* answered) {
    if (answered != nullptr && answered->is_string()) close_quietly(answered->as_string());
    return fail_protocol(std::move(what));
  }

  // Drops the stream (its state is unknown now) and returns the protocol error.
  std::unexpected<Error> fail_protocol(std::string what) {
    drop();
    Error e = protocol(std::move(what));
    e.may_have_run = true;
    return std::unexpected(std::move(e));
  }

  // Closes the stream of `with` on the server in one call whose outcome does not matter: a
  // stream that is gone already is what was wanted.
  void close_quietly(const std::optional<std::string>& with) const {
    if (!with) return;
    http::ClientRequest req = pipeline_call(plain_request("close"), false, with);
    (void)send_within(req);
  }

  void drop() {
    baton.reset();
    next_base = base;
  }

  static Error lost(const std::string& why, bool may_have_run) {
    Error e = make(Error::Kind::kTransport, "libSQL server: " + why);
    e.may_have_run = may_have_run;
    return e;
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::open(Config config, std::shared_ptr<const http::Client> http) {
  auto base = normalize_url(config.url);
  if (!base) return std::unexpected(base.error());
  if (!config.token.empty() && starts_with(*base, "http://") && !http::is_plain_loopback_url(*base)) {
    return std::unexpected(
        make(Error::Kind::kConfig, "refusing to send the libSQL token over plain http to a non-loopback host"));
  }
  if (!http) return std::unexpected(make(Error::Kind::kConfig, "libSQL client needs an HTTP client"));
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  state->base = *base;
  state->next_base = *base;
  state->http = std::move(http);
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

Result<ExecuteResult> Client::execute(const Statement& statement) {
  std::string req;
  {
    json::Writer w(req);
    w.begin_object();
    w.key("type");
    w.string("execute");
    w.key("stmt");
    write_statement(w, statement);
    w.end_object();
  }
  auto response = state_->send(req, "execute");
  if (!response) return std::unexpected(std::move(response.error()));
  const json::Value* result = response->find("result");
  if (result == nullptr) return std::unexpected(protocol("execute response without result"));
  return decode_execute(*result);
}

Result<void> Client::sequence(std::string_view sql) {
  auto response = state_->send(plain_request("sequence", sql), "sequence");
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

Result<void> Client::close() {
  if (!state_->baton) return {};
  auto response = state_->send(plain_request("close"), "close");
  state_->drop();
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

Result<std::vector<StepOutcome>> Client::batch(const std::vector<BatchStep>& steps, bool close_stream) {
  // Conditions are checked before sending: each may name only earlier steps.
  std::vector<StepOutcome> probe(steps.size());
  std::string req;
  json::Writer w(req);
  w.begin_object();
  w.key("type");
  w.string("batch");
  w.key("batch");
  w.begin_object();
  w.key("steps");
  w.begin_array();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].condition && !holds(*steps[i].condition, probe, i)) {
      return std::unexpected(
          make(Error::Kind::kConfig, "batch step " + std::to_string(i) + " has a condition on a later step"));
    }
    w.begin_object();
    w.key("stmt");
    write_statement(w, steps[i].stmt);
    if (steps[i].condition) {
      w.key("condition");
      write_condition(w, *steps[i].condition);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  auto response = state_->send(req, "batch", close_stream);
  if (!response) return std::unexpected(std::move(response.error()));
  const json::Value* result = response->find("result");
  const json::Value* results = result != nullptr && result->is_object() ? result->find("step_results") : nullptr;
  const json::Value* errors = result != nullptr && result->is_object() ? result->find("step_errors") : nullptr;
  if (results == nullptr || errors == nullptr || !results->is_array() || !errors->is_array() ||
      results->as_array().size() != steps.size() || errors->as_array().size() != steps.size()) {
    return std::unexpected(state_->abandon("batch result is not one outcome per step").error());
  }
  // Each step: a result, an error, or neither (skipped); which one must agree with its
  // condition on the outcomes reported before it.
  std::vector<StepOutcome> out(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json::Value& r = results->as_array()[i];
    const json::Value& e = errors->as_array()[i];
    const std::string at = "batch step " + std::to_string(i) + ": ";
    if (!r.is_null() && !e.is_null())
      return std::unexpected(state_->abandon(at + "both a result and an error").error());
    if (!r.is_null()) {
      auto decoded = decode_execute(r);
      if (!decoded) {
        (void)state_->abandon({});
        decoded.error().may_have_run = true;
        return std::unexpected(std::move(decoded.error()));
      }
      out[i].state = StepOutcome::State::kOk;
      out[i].result = std::move(*decoded);
    } else if (!e.is_null()) {
      auto err = sql_error(&e);
      if (!err) return std::unexpected(state_->abandon(at + "error without message").error());
      out[i].state = StepOutcome::State::kFailed;
      out[i].error = std::move(*err);
    }
    const bool should_run = !steps[i].condition || *holds(*steps[i].condition, out, i);
    if (should_run != (out[i].state != StepOutcome::State::kSkipped)) {
      return std::unexpected(
          state_->abandon(at + (should_run ? "skipped though its condition held" : "ran though its condition failed"))
              .error());
    }
  }
  return out;
}

bool Client::has_stream() const { return state_->baton.has_value(); }

void Client::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  state_->deadline = deadline;
}

}  // namespace quenvor_base::libsql
