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

// How far outside 0 to 1 a battery_soc can lie and still be a fraction's stray reading: half a
// charge. A day in percent lies beyond it for most of the day (unless its battery sat under
// 1.5 % that long); a fraction day only in glitches.
inline constexpr float kSocStrayReach = 0.5f;

// A battery_soc reading outside 0 to 1, as recorded, and its time (unix seconds).
struct SocStray {
  std::int64_t timestamp = 0;
  float recorded = 0.0f;
};

// Reads a day's battery_soc as a fraction of full charge. Refuses the day when a reading is not
// a number or when more than half of them lie further than kSocStrayReach outside 0 to 1: the
// error names the column, the first reading outside 0 to 1 with its time, how many rows are
// outside, the unit expected and, when most lie above 1.5 and all within -1 to 101, that the day
// looks recorded in percent. Otherwise clamps every reading outside 0 to 1 into it, as the replay
// keeps its own state within 0 to 100 %, and returns those readings as recorded, in time order.
[[nodiscard]] Result<std::vector<SocStray>> clamp_soc_fraction(std::vector<HistoricalSnapshot>& day);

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
