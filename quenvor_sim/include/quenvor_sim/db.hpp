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
// error naming the first failing column and the row's time ("battery_soc at
// 2024-03-01T02:30:00Z"). Reals may arrive as integers; anything else fails.
[[nodiscard]] Result<HistoricalSnapshot> row_to_snapshot(const std::vector<Cell>& row);

// How a day's battery_soc is told a fraction from percent. A reading within kSocStrayMargin of
// 0 to 1 (a 1.02 at full, a -0.01 at empty) is a stray whatever their number; up to
// kSocGlitches readings further out (a 3.0) are glitches; more than that, and the day is no
// fraction day (a day in percent lies further out nearly all day, even one near empty at 1 %).
inline constexpr float kSocStrayMargin = 0.05f;
inline constexpr std::size_t kSocGlitches = 3;

// A battery_soc reading outside 0 to 1, as recorded, and its time (unix seconds).
struct SocStray {
  std::int64_t timestamp = 0;
  float recorded = 0.0f;
};

// Reads a day's battery_soc as a fraction of full charge. Refuses the day when a reading is not
// a finite number, or when more than kSocGlitches lie further than kSocStrayMargin outside 0 to
// 1: the error names the column, the first such reading with its time, how many there are, the
// unit expected and, when all lie within -1 to 101 and a quarter of them that far above 1, that
// the day looks recorded in percent. Otherwise clamps every reading outside 0 to 1 into it, as
// the replay keeps its own state within 0 to 100 %, and returns those readings as recorded, in
// time order.
[[nodiscard]] Result<std::vector<SocStray>> clamp_soc_fraction(std::vector<HistoricalSnapshot>& day);

// Returns whether `e` is fetch_day's refusal of a row of the day ("Failed to parse snapshot
// row"): a finding about the data, where any other error is one of reaching or querying it.
[[nodiscard]] bool is_row_error(const Error& e);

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
