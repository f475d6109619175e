/*
 * Chooses and opens a database connection, and adapts a remote libSQL client to the Sql interface.
 * open_connection picks the backend from the location; open_remote builds the HTTP client, the
 * libSQL client on top of it, and the RemoteSql that owns the latter. Each statement passes
 * through prepare first, which sets up a new stream and follows transactions by the leading word
 * of the SQL text. Failures travel back as DbError values.
 */
#include "quenvor_base/http_client.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::store {

namespace db = quenvor_base::db;
namespace libsql = quenvor_base::libsql;

namespace {

DbError from_libsql(libsql::Error e) {
  DbError out = db::make_error(std::move(e.message));
  return out;
}

// Matches the first word without regard to the case of the SQL, but `word` itself must be given in
// upper case. For "  commit;" and COMMIT, b is 2 and after is 8, where the ';' closes the word;
// "BEGINNING" does not match BEGIN because an 'N' follows.
bool starts_with_word(std::string_view sql, std::string_view word) {
  const auto b = sql.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos || sql.size() - b < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = sql[b + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  const std::size_t after = b + word.size();
  return after == sql.size() || sql[after] == ' ' || sql[after] == ';' || sql[after] == '\n';
}

// The remote backend: one stream of the libSQL client. A stream is one connection on the
// server, so its settings are made again whenever a new stream begins; a transaction cannot
// survive the loss of its stream, so statements after such a loss fail instead of running
// outside it.
class RemoteSql final : public Sql {
 public:
  explicit RemoteSql(std::unique_ptr<libsql::Client> client) : client_(std::move(client)) {}
  ~RemoteSql() override { (void)client_->close(); }

  DbResult<Rows> query(std::string_view sql, const Args& a) override {
    if (auto ready = prepare(sql); !ready) return std::unexpected(std::move(ready.error()));
    auto r = client_->execute(libsql::Statement{std::string(sql), a, true});
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    Rows rows;
    rows.reserve(r->rows.size());
    for (auto& values : r->rows) rows.emplace_back(std::move(values));
    return rows;
  }

  DbResult<std::int64_t> execute(std::string_view sql, const Args& a) override {
    if (auto ready = prepare(sql); !ready) return std::unexpected(std::move(ready.error()));
    auto r = client_->execute(libsql::Statement{std::string(sql), a, false});
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    return r->affected_row_count;
  }

  DbResult<void> execute_batch(std::string_view sql) override {
    if (auto ready = prepare(sql); !ready) return std::unexpected(std::move(ready.error()));
    auto r = client_->sequence(sql);
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    return {};
  }

  Backend backend() const override { return Backend::kRemote; }

 private:
  DbResult<void> prepare(std::string_view sql) {
    // ROLLBACK TO returns to a savepoint and leaves the transaction open, so "ROLLBACK TO sp1"
    // does not count as an end.
    const bool ends = starts_with_word(sql, "COMMIT") || starts_with_word(sql, "END") ||
                      (starts_with_word(sql, "ROLLBACK") && sql.find(" TO ") == std::string_view::npos);
    if (!client_->has_stream()) {
      // The stream took its transaction with it. An ordinary statement is refused here, since on a
      // new stream it would commit on its own; a statement that ends the transaction is let
      // through.
      if (in_transaction_) {
        in_transaction_ = false;
        if (!ends) return std::unexpected(db::make_error("libSQL stream lost inside a transaction"));
      }
      // SQLite ignores a change of foreign_keys inside a transaction, so this must reach the new
      // stream before any BEGIN does. The busy timeout is in milliseconds, so 5 seconds.
      auto set = client_->sequence("PRAGMA foreign_keys=ON;\nPRAGMA busy_timeout=5000;");
      if (!set) return std::unexpected(from_libsql(std::move(set.error())));
    }
    if (starts_with_word(sql, "BEGIN")) in_transaction_ = true;
    if (ends) in_transaction_ = false;
    return {};
  }

  std::unique_ptr<libsql::Client> client_;
  bool in_transaction_ = false;
};

}  // namespace

DbResult<std::unique_ptr<Sql>> open_remote(libsql::Config config) {
  auto http = quenvor_base::http::Client::create();
  if (!http) return std::unexpected(db::make_error("HTTP client: " + http.error().message));
  auto client = libsql::Client::open(std::move(config), std::move(*http));
  if (!client) return std::unexpected(from_libsql(std::move(client.error())));
  return std::unique_ptr<Sql>(std::make_unique<RemoteSql>(std::move(*client)));
}

DbResult<std::unique_ptr<Sql>> open_connection(const DbLocation& location) {
  // A libSQL URL takes precedence: database_url is read only when this one is empty.
  if (!location.libsql_url.empty()) {
    libsql::Config config;
    config.url = location.libsql_url;
    config.token = location.libsql_token;
    return open_remote(std::move(config));
  }
  return open_local(location.database_url);
}

}  // namespace quenvor_crm_gateway::store
