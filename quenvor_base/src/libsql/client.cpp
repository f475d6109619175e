#include "quenvor_base/libsql.hpp"

#include <charconv>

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

json::Value encode_value(const Value& v) {
  json::Object o;
  switch (v.index()) {
    case 0: o["type"] = "null"; break;
    case 1:
      o["type"] = "integer";
      o["value"] = std::to_string(std::get<std::int64_t>(v));
      break;
    case 2:
      o["type"] = "float";
      o["value"] = std::get<double>(v);
      break;
    case 3:
      o["type"] = "text";
      o["value"] = std::get<std::string>(v);
      break;
    default:
      o["type"] = "blob";
      o["base64"] = base64::encode(std::get<Blob>(v).bytes);
  }
  return o;
}

json::Value encode_statement(const Statement& s) {
  json::Array a;
  a.reserve(s.args.size());
  for (const Value& v : s.args) a.push_back(encode_value(v));
  json::Object stmt;
  stmt["sql"] = s.sql;
  stmt["args"] = std::move(a);
  stmt["want_rows"] = s.want_rows;
  return stmt;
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
  if (affected->as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(protocol("affected_row_count"));
  out.affected_row_count = static_cast<std::int64_t>(affected->as_uint());
  const json::Value* rowid = member(result, "last_insert_rowid");
  if (rowid != nullptr && !rowid->is_null()) {
    auto id = parse_i64_text(rowid, "last_insert_rowid");
    if (!id) return std::unexpected(id.error());
    out.last_insert_rowid = *id;
  }
  return out;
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
  if (out.size() <= host || out[host] == '/') return std::unexpected(make(Error::Kind::kConfig, "libSQL URL has no host"));
  return out;
}

struct Client::State {
  Config config;
  std::string base;       // configured base URL
  std::string next_base;  // where the stream lives (the server's base_url), else `base`
  std::optional<std::string> baton;
  std::shared_ptr<const http::Client> http;

  // Sends one request of the pipeline and returns its response object (the "response" of an
  // "ok" result), or the failure.
  Result<json::Value> send(json::Value request, std::string_view expect_type) {
    json::Object body;
    body["baton"] = baton ? json::Value(*baton) : json::Value(nullptr);
    body["requests"] = json::Array{std::move(request)};
    http::ClientRequest req;
    req.method = "POST";
    req.url = next_base + "/v2/pipeline";
    req.headers.push_back({"content-type", "application/json"});
    if (!config.token.empty()) {
      req.headers.push_back({"authorization", "Bearer " + config.token});
      req.carries_credential = true;
    }
    req.body = json::to_string(json::Value(std::move(body)));
    req.connect_timeout = config.connect_timeout;
    req.total_timeout = config.total_timeout;
    auto answer = http->send(req);
    if (!answer) {
      baton.reset();
      next_base = base;
      return std::unexpected(make(Error::Kind::kTransport, "libSQL server: " + answer.error().message));
    }
    if (answer->status == 401 || answer->status == 403) {
      baton.reset();
      next_base = base;
      return std::unexpected(make(Error::Kind::kAuth, "libSQL server refused the token (HTTP " +
                                                          std::to_string(answer->status) + ")"));
    }
    if (answer->status < 200 || answer->status > 299) {
      baton.reset();
      next_base = base;
      return std::unexpected(make(Error::Kind::kHttp, "libSQL server answered HTTP " + std::to_string(answer->status)));
    }
    auto parsed = json::parse(answer->body);
    if (!parsed || !parsed->is_object()) return fail_protocol("not a JSON object");
    const json::Value* b = parsed->find("baton");
    const json::Value* base_url = parsed->find("base_url");
    const json::Value* results = parsed->find("results");
    if (b == nullptr || !(b->is_null() || b->is_string())) return fail_protocol("baton");
    if (base_url != nullptr && !(base_url->is_null() || base_url->is_string())) return fail_protocol("base_url");
    if (results == nullptr || !results->is_array() || results->as_array().size() != 1) return fail_protocol("results");
    if (b->is_string()) {
      baton = b->as_string();
    } else {
      baton.reset();
    }
    if (base_url != nullptr && base_url->is_string() && baton) {
      auto nb = normalize_url(base_url->as_string());
      if (!nb) return fail_protocol("base_url");
      next_base = *nb;
    } else if (!baton) {
      next_base = base;
    }
    const json::Value& result = results->as_array().front();
    if (!result.is_object()) return fail_protocol("result");
    const json::Value* type = result.find("type");
    if (type == nullptr || !type->is_string()) return fail_protocol("result type");
    if (type->as_string() == "error") {
      const json::Value* err = result.find("error");
      const json::Value* msg = err != nullptr ? err->find("message") : nullptr;
      if (msg == nullptr || !msg->is_string()) return fail_protocol("error without message");
      const json::Value* code = err->find("code");
      std::string code_text = code != nullptr && code->is_string() ? code->as_string() : std::string();
      return std::unexpected(make(Error::Kind::kSql, msg->as_string(), std::move(code_text)));
    }
    if (type->as_string() != "ok") return fail_protocol("result type");
    const json::Value* response = result.find("response");
    if (response == nullptr || !response->is_object()) return fail_protocol("response");
    const json::Value* rtype = response->find("type");
    if (rtype == nullptr || !rtype->is_string() || rtype->as_string() != expect_type) return fail_protocol("response type");
    return *response;
  }

  Result<json::Value> fail_protocol(std::string what) {
    baton.reset();
    next_base = base;
    return std::unexpected(protocol(std::move(what)));
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::open(Config config, std::shared_ptr<const http::Client> http) {
  auto base = normalize_url(config.url);
  if (!base) return std::unexpected(base.error());
  if (!config.token.empty() && starts_with(*base, "http://") && !http::is_plain_loopback_url(*base)) {
    return std::unexpected(make(Error::Kind::kConfig,
                                "refusing to send the libSQL token over plain http to a non-loopback host"));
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
  json::Object req;
  req["type"] = "execute";
  req["stmt"] = encode_statement(statement);
  auto response = state_->send(std::move(req), "execute");
  if (!response) return std::unexpected(std::move(response.error()));
  const json::Value* result = response->find("result");
  if (result == nullptr) return std::unexpected(protocol("execute response without result"));
  return decode_execute(*result);
}

Result<void> Client::sequence(std::string_view sql) {
  json::Object req;
  req["type"] = "sequence";
  req["sql"] = std::string(sql);
  auto response = state_->send(std::move(req), "sequence");
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

Result<void> Client::close() {
  if (!state_->baton) return {};
  json::Object req;
  req["type"] = "close";
  auto response = state_->send(std::move(req), "close");
  state_->baton.reset();
  state_->next_base = state_->base;
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

bool Client::has_stream() const { return state_->baton.has_value(); }

}  // namespace quenvor_base::libsql
