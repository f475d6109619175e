/*
 * Picks a reader for a database address: text that starts with file:, or non-empty text without
 * ://, goes to open_local, and the rest becomes a RemoteReader over an HTTP client. Each remote
 * fetch runs one query over the day's window and turns the rows into snapshots through
 * row_to_snapshot. Failures come back as Error values that carry the lower layer's message.
 */
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/libsql.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::db {

Result<std::unique_ptr<HistoricalDataReader>> open_local(const std::string& path);

namespace {

// A remote libSQL server over its HTTP protocol; the token travels only in the client's header.
class RemoteReader final : public HistoricalDataReader {
 public:
  explicit RemoteReader(std::unique_ptr<quenvor_base::libsql::Client> client) : client_(std::move(client)) {}

  // All or nothing: the first row that row_to_snapshot refuses ends the fetch with its error, and
  // the snapshots built so far are dropped.
  Result<std::vector<HistoricalSnapshot>> fetch_day(Date day) override {
    namespace libsql = quenvor_base::libsql;
    const auto [start, end] = day_window(day);
    libsql::Statement st{std::string(kDayQuery), {libsql::Value(start), libsql::Value(end)}, true};
    auto result = client_->execute(st);
    if (!result) return std::unexpected(Error{{"Failed to query historical_plant_data", result.error().message}});
    std::vector<HistoricalSnapshot> out;
    out.reserve(result->rows.size());
    std::vector<Cell> row;
    for (const auto& r : result->rows) {
      // The buffer is shared by all rows, so each cell is reset here; otherwise a Null cell would
      // keep the number of the row before.
      row.assign(r.size(), Cell{});
      for (std::size_t i = 0; i < r.size(); ++i) {
        // Text and blob cells pass on their type without their contents, so row_to_snapshot can
        // tell them from numbers but not read them.
        switch (r[i].index()) {
          case 0: row[i].type = Cell::Type::Null; break;
          case 1:
            row[i].type = Cell::Type::Integer;
            row[i].integer = std::get<std::int64_t>(r[i]);
            break;
          case 2:
            row[i].type = Cell::Type::Real;
            row[i].real = std::get<double>(r[i]);
            break;
          case 3: row[i].type = Cell::Type::Text; break;
          default: row[i].type = Cell::Type::Blob; break;
        }
      }
      auto snap = row_to_snapshot(row);
      if (!snap) return std::unexpected(std::move(snap.error()));
      out.push_back(*snap);
    }
    return out;
  }

 private:
  std::unique_ptr<quenvor_base::libsql::Client> client_;
};

}  // namespace

Result<std::unique_ptr<HistoricalDataReader>> open_reader(const std::string& url, const std::string& auth_token) {
  // Five characters are cut, the length of the prefix: file:sim.db opens sim.db.
  if (url.starts_with("file:")) return open_local(url.substr(5));
  // An empty text names no file (SQLite would open a throw-away database): the URL rule refuses it.
  if (!url.empty() && url.find("://") == std::string::npos) return open_local(url);
  auto http = quenvor_base::http::Client::create();
  if (!http) return std::unexpected(Error{{"Failed to build libsql remote connection", http.error().message}});
  quenvor_base::libsql::Config config;
  config.url = url;
  config.token = auth_token;
  config.connect_timeout = std::chrono::seconds(10);
  config.total_timeout = std::chrono::seconds(120);
  auto client = quenvor_base::libsql::Client::open(std::move(config), std::move(*http));
  if (!client) return std::unexpected(Error{{"Failed to build libsql remote connection", client.error().message}});
  return std::unique_ptr<HistoricalDataReader>(std::make_unique<RemoteReader>(std::move(*client)));
}

}  // namespace quenvor_sim::db
