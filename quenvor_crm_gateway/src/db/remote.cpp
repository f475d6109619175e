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

// The remote backend: one stream of the libSQL client.
class RemoteSql final : public Sql {
 public:
  explicit RemoteSql(std::unique_ptr<libsql::Client> client) : client_(std::move(client)) {}
  ~RemoteSql() override { (void)client_->close(); }

  DbResult<Rows> query(std::string_view sql, const Args& a) override {
    auto r = client_->execute(libsql::Statement{std::string(sql), a, true});
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    Rows rows;
    rows.reserve(r->rows.size());
    for (auto& values : r->rows) rows.emplace_back(std::move(values));
    return rows;
  }

  DbResult<std::int64_t> execute(std::string_view sql, const Args& a) override {
    auto r = client_->execute(libsql::Statement{std::string(sql), a, false});
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    return r->affected_row_count;
  }

  DbResult<void> execute_batch(std::string_view sql) override {
    auto r = client_->sequence(sql);
    if (!r) return std::unexpected(from_libsql(std::move(r.error())));
    return {};
  }

  Backend backend() const override { return Backend::kRemote; }

 private:
  std::unique_ptr<libsql::Client> client_;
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
  if (!location.libsql_url.empty()) {
    libsql::Config config;
    config.url = location.libsql_url;
    config.token = location.libsql_token;
    return open_remote(std::move(config));
  }
  return open_local(location.database_url);
}

}  // namespace quenvor_crm_gateway::store
