// Reads a plant's recorded history (table `historical_plant_data`) one UTC day at a time.
//
// A reader owns one database connection for its life and is used from one thread at a time
// (not thread-safe). Failures carry the fixed outer messages "Failed to build libsql remote
// connection", "Failed to connect to libsql database", "Failed to query historical_plant_data",
// "Failed to advance row cursor" and "Failed to parse snapshot row" over the client's error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quenvor_sim/error.hpp"
#include "quenvor_sim/types.hpp"

namespace quenvor_sim::db {

// The day query; the column order is part of the contract.
inline constexpr std::string_view kDayQuery =
    "SELECT timestamp, battery_soc, pv_power_w, battery_power_w, grid_power_w, house_load_w "
    "FROM historical_plant_data WHERE timestamp >= ?1 AND timestamp < ?2 ORDER BY timestamp ASC";

// The names of the day query's columns, in order.
inline constexpr std::string_view kColumns[6] = {"timestamp",       "battery_soc",  "pv_power_w",
                                                 "battery_power_w", "grid_power_w", "house_load_w"};

// One result cell as the clients deliver it.
struct Cell {
  // SQLite's own type codes (SQLITE_INTEGER ... SQLITE_NULL), so that the local reader takes
  // them as they come and errors name them like SQLite does.
  enum class Type { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
  Type type = Type::Null;
  std::int64_t integer = 0;
  double real = 0.0;
};

// Returns the snapshot of one row of the day query, or "Failed to parse snapshot row" over an
// error naming the first failing column. Reals may arrive as integers; anything else fails.
[[nodiscard]] Result<HistoricalSnapshot> row_to_snapshot(const std::vector<Cell>& row);

// How far a recorded battery_soc may lie outside 0 to 1 and still be read as a fraction: one
// percentage point, room for the rounding of whoever divided stored energy by capacity at full
// or empty. A history in percent exceeds it with any reading above 1.01 %.
inline constexpr float kSocFractionTolerance = 0.01f;

// Returns success when every battery_soc of the day lies within 0 to 1 give or take the
// tolerance (values inside it are kept as recorded), or an error naming the column, the first
// value outside with its time, how many rows are outside, the unit expected and, when every
// value lies within 0 to 100 and most lie above 1, that the day looks recorded in percent.
[[nodiscard]] Result<void> check_soc_fraction(const std::vector<HistoricalSnapshot>& day);

// Returns [start, end) of the UTC day in unix seconds.
std::pair<std::int64_t, std::int64_t> day_window(Date day);

// The history of one plant.
class HistoricalDataReader {
 public:
  virtual ~HistoricalDataReader() = default;
  // Returns every row of the UTC day in ascending timestamp order (empty when there is none),
  // or the first error; no partial result.
  [[nodiscard]] virtual Result<std::vector<HistoricalSnapshot>> fetch_day(Date day) = 0;
};

// Returns a reader of the database at `url` with the bearer `auth_token`: "file:PATH" (or a
// plain path) opens a local SQLite file read-only; "libsql://", "https://" and "http://" (the
// last only to a loopback host) reach a remote libSQL server; an empty URL is refused as any
// other URL without one of those schemes. The token is never put into an error text.
[[nodiscard]] Result<std::unique_ptr<HistoricalDataReader>> open_reader(const std::string& url,
                                                                        const std::string& auth_token);

}  // namespace quenvor_sim::db
