/*
 * Reads one day of plant readings from a local SQLite file into snapshots. open_local creates the
 * reader, and its fetch_day asks for the span given by day_window, copies each row into cells and
 * has row_to_snapshot check and convert them. The first row that fails ends the day with an error
 * that is_row_error can tell apart from a failed query. Exceptions from the SQLite wrapper are
 * caught where they arise and returned as errors.
 */
#include "quenvor_sim/db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <optional>

#include "quenvor_base/sqlite.hpp"
#include "quenvor_base/time.hpp"

namespace quenvor_sim::db {

namespace {

// fetch_day casts SQLite's type codes straight to Cell::Type, and type_name casts them back. If
// the values ever differed, columns would be misread, so the build stops instead.
static_assert(static_cast<int>(Cell::Type::Integer) == SQLITE_INTEGER &&
              static_cast<int>(Cell::Type::Real) == SQLITE_FLOAT && static_cast<int>(Cell::Type::Text) == SQLITE_TEXT &&
              static_cast<int>(Cell::Type::Blob) == SQLITE_BLOB && static_cast<int>(Cell::Type::Null) == SQLITE_NULL);

std::string type_name(Cell::Type t) {
  return std::string(quenvor_base::db::column_type_name(static_cast<int>(t), quenvor_base::db::TypeNameCase::Upper));
}

// Serves as message and as marker: column_error puts it first and is_row_error compares against
// it.
constexpr std::string_view kRowError = "Failed to parse snapshot row";

// The row's time, once read, lets a reader find the row among a day's hundreds.
Error column_error(std::size_t i, const std::string& what, std::optional<std::int64_t> timestamp = std::nullopt) {
  namespace t = quenvor_base::time;
  std::string column(kColumns[i]);
  if (timestamp) column += " at " + t::format_rfc3339(t::from_unix_seconds(*timestamp), t::Offset::Z);
  return Error{{std::string(kRowError), std::move(column), what}};
}

// A local SQLite file, opened read-only.
class SqliteReader final : public HistoricalDataReader {
 public:
  explicit SqliteReader(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

  // A day without rows gives an empty vector, not an error; callers decide what a gap means.
  Result<std::vector<HistoricalSnapshot>> fetch_day(Date day) override {
    const auto [start, end] = day_window(day);
    // Held by pointer so that the statement can be built inside the try block and still be stepped
    // after it.
    std::unique_ptr<SQLite::Statement> stmt;
    try {
      stmt = std::make_unique<SQLite::Statement>(*db_, std::string(kDayQuery));
      stmt->bind(1, static_cast<std::int64_t>(start));
      stmt->bind(2, static_cast<std::int64_t>(end));
    } catch (const std::exception& e) {
      return std::unexpected(Error{{"Failed to query historical_plant_data", e.what()}});
    }
    std::vector<HistoricalSnapshot> out;
    // One buffer serves all rows, and only the type and the matching number are overwritten. A
    // number from an earlier row may linger, so a cell's type must be checked before its value is
    // read.
    std::vector<Cell> row(6);
    while (true) {
      bool more = false;
      try {
        more = stmt->executeStep();
      } catch (const std::exception& e) { return std::unexpected(Error{{"Failed to advance row cursor", e.what()}}); }
      if (!more) break;
      for (int i = 0; i < 6; ++i) {
        const auto col = stmt->getColumn(i);
        Cell& c = row[static_cast<std::size_t>(i)];
        c.type = static_cast<Cell::Type>(col.getType());
        if (c.type == Cell::Type::Integer) c.integer = col.getInt64();
        if (c.type == Cell::Type::Real) c.real = col.getDouble();
      }
      auto snap = row_to_snapshot(row);
      if (!snap) return std::unexpected(std::move(snap.error()));
      out.push_back(*snap);
    }
    return out;
  }

 private:
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace

Result<HistoricalSnapshot> row_to_snapshot(const std::vector<Cell>& row) {
  HistoricalSnapshot s;
  // The size doubles as the index of the first absent column: a row of four cells names column 4,
  // counted from zero.
  if (row.size() < 6) return std::unexpected(column_error(row.size(), "column missing from the row"));
  if (row[0].type != Cell::Type::Integer) {
    return std::unexpected(column_error(0, "expected an INTEGER, found " + type_name(row[0].type)));
  }
  s.timestamp = row[0].integer;
  // The order must match the selected columns after the timestamp, as cell i fills target i - 1;
  // cell 3 goes to battery_power_w.
  float* targets[5] = {&s.battery_soc, &s.pv_power_w, &s.battery_power_w, &s.grid_power_w, &s.house_load_w};
  for (std::size_t i = 1; i < 6; ++i) {
    const Cell& c = row[i];
    // Either numeric type is accepted, since a whole number may be stored as an integer, and is
    // narrowed to float. NULL, text and blob cells fail with the row's time in the error.
    if (c.type == Cell::Type::Real) *targets[i - 1] = static_cast<float>(c.real);
    else if (c.type == Cell::Type::Integer) *targets[i - 1] = static_cast<float>(static_cast<double>(c.integer));
    else return std::unexpected(column_error(i, "expected a REAL, found " + type_name(c.type), s.timestamp));
  }
  return s;
}

bool is_row_error(const Error& e) { return e.message() == kRowError; }

// Counts whole UTC days since 1970 and turns them into seconds. 1970-01-02 is day 1 and gives
// 86400 and 172800, the second being the start of the next day.
std::pair<std::int64_t, std::int64_t> day_window(Date day) {
  const std::int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
  return {days * 86400, days * 86400 + 86400};
}

// Read-only mode does not create a missing file, so a wrong path fails here instead of yielding an
// empty database.
Result<std::unique_ptr<HistoricalDataReader>> open_local(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY);
    return std::unique_ptr<HistoricalDataReader>(std::make_unique<SqliteReader>(std::move(db)));
  } catch (const std::exception& e) {
    return std::unexpected(Error{{"Failed to connect to libsql database", e.what()}});
  }
}

}  // namespace quenvor_sim::db
