// Telemetry aggregation (5-minute and daily rows) and retention of heartbeats, readings and
// 5-minute aggregates.
//
// A pass runs as slices, each a closure of its own on the database thread, so requests are
// served between them: the readings not aggregated yet, a bounded number at a time in the order
// of their ids, then the prunes, one batch of 10,000 rows (of at most 2,000 sites) a slice, and
// the checkpoint. How far the aggregation got is kept in the database
// (`telemetry_aggregation_progress`), in the transaction of each slice, so a start picks up
// where the last pass (or another gateway on the same database) stopped and only the new
// readings cost. A database with 5-minute rows but no progress yet (a gateway that kept it in
// memory wrote them) is taken up from the newest reading its rows hold, read a bounded number of
// rows a slice; 5-minute rows an older gateway wrote without bringing their days up to date have
// those days recomputed first, each once. On a local file, a slice whose commit could bring the
// write-ahead log (as the connection's last commit left it, `Sql::wal_state`) to the size at
// which the connection checkpoints it inside a commit is preceded by a checkpoint of the log by
// itself; and the readings a slice takes follow the time slices take (`RetentionSlices`).
//
// A reading is added to the stored row of its bucket (each row records the newest reading it
// holds and, per metric, how many of its readings had a value); a bucket without a row starts
// one. In the same slice each changed 5-minute row moves its daily row by the difference between
// its new and its stored contribution (a daily row keeps, per metric, the sum and weight of its
// finite 5-minute means and how many were +inf and -inf). So the cost of a slice follows its
// readings, whatever sites and days they are spread over.
//
// The aggregates are those of a whole recomputation over the readings as they were before any
// prune (up to float rounding, +inf and -inf included): the prunes leave the aggregates of what
// they delete as they are, so a row outlives its sources with its whole history. Exceptions: a
// row written before the merge columns existed is recomputed from its readings when new ones
// arrive, and a late reading in a bucket before the 5-minute cutoff without a row is left out
// when its day's readings reach into that bucket (the prune may have taken the bucket's row,
// whose part in that day cannot be told apart).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::alerts {

struct RetentionDays {
  std::int64_t heartbeat = 30;
  std::int64_t telemetry = 90;
  std::int64_t aggregates = 365;
};

inline constexpr std::int64_t kRetentionBatch = 10000;

// How much one slice takes on.
struct RetentionSlices {
  // Readings aggregated into 5-minute rows: at most this many, the first slice `first` of them
  // (0: a quarter). On the local backend each slice that held the thread longer than `hold`
  // inside its closure makes the next one smaller in proportion (down to 50), one within it lets
  // the next grow (at most twice as large).
  std::int64_t readings = 1000;
  // For 5-minute rows an older gateway left without their days: rows read for their days, and
  // days recomputed, a slice.
  std::int64_t five_minute_rows = 20000;
  std::int64_t days = 32;
  std::int64_t seed_rows = 100000;  // 5-minute rows read for a progress not stored yet
  std::chrono::microseconds hold{15000};
  std::int64_t first = 0;
};

// One pass, slice by slice. Not thread-safe: the task runs one slice at a time, each in its own
// database-thread closure, and drops the pass after a failure (its next pass starts afresh: all
// that must last is in the database).
class RetentionPass {
 public:
  explicit RetentionPass(RetentionDays days, RetentionSlices slices = {});

  // Runs the next slice. Returns true while slices are left, false once the pass is done, or the
  // failing step's database error (already logged with the step's message).
  [[nodiscard]] store::GwResult<bool> run_slice(store::Sql& sql);

  // The next slice must run outside any transaction: a checkpoint (SQLite refuses it inside one
  // that has read); one that cannot run now is left to a later one and is no failure.
  [[nodiscard]] bool next_runs_alone() const;

  // The aggregation steps are done: the aggregates are those of a whole recomputation over the
  // readings up to the newest when the pass began (the prunes follow).
  [[nodiscard]] bool aggregated() const;

  // Slices run so far (checkpoints between them included, and the empty slice that hands the
  // thread back before each), the checkpoints run between slices, and the longest slice (its
  // time inside the closure).
  [[nodiscard]] int slices() const { return slices_; }
  [[nodiscard]] int checkpoints() const { return checkpoints_; }
  [[nodiscard]] std::chrono::nanoseconds longest_slice() const { return longest_; }
  // The readings the next aggregation slice would take: where the next pass may start.
  [[nodiscard]] std::int64_t next_readings() const { return take_; }

 private:
  enum class Step { kDaysBehind, kSeed, kFiveMinute, kHeartbeats, kReadings, kFiveMinuteRows, kCheckpoint, kDone };
  store::GwResult<void> step(store::Sql& sql);
  store::GwResult<void> days_behind(store::Sql& sql);
  store::GwResult<void> seed(store::Sql& sql);
  store::GwResult<void> five_minute(store::Sql& sql);
  store::GwResult<void> prune(store::Sql& sql);
  store::GwResult<void> checkpoint(store::Sql& sql);
  store::GwResult<void> checkpoint_between(store::Sql& sql);
  bool log_fills(store::Sql& sql);

  RetentionDays days_;
  RetentionSlices limits_;
  Step step_ = Step::kDaysBehind;
  std::vector<std::pair<std::int64_t, std::string>> behind_;  // days left to recompute ...
  std::int64_t behind_to_ = 0;                                // ... for the rows up to this id
  std::optional<std::int64_t> newest_;                        // newest source row of the running aggregation
  std::int64_t seed_from_ = 0;                                // 5-minute rows read so far for the seed ...
  std::int64_t seed_newest_ = 0;                              // ... and the newest reading they hold
  std::optional<std::string> cutoff_;                         // of the running prune
  std::int64_t deleted_ = 0;                                  // ... rows it deleted so far
  std::int64_t sites_done_ = 0;                               // ... the sites up to this id done (by site)
  std::int64_t last_site_ = 0;                                // ... of the newest site when it began
  std::int64_t take_;                                         // readings the next aggregation slice takes
  bool aggregating_ = false;                                  // the running slice aggregated readings
  bool checkpoint_next_ = false;                              // the next slice checkpoints the log ...
  bool checkpointed_ = false;                                 // ... the last one did
  std::optional<std::int64_t> frames_seen_;                   // in the log at the start of the last slice
  double growth_ = 0;                                         // ... its growth a slice, as seen
  double per_reading_ = 0;                                    // ... and a reading's part of it
  std::int64_t aggregated_ = 0;                               // readings the last slice aggregated
  std::optional<std::uint64_t> emptied_at_;  // the log's commits when a checkpoint copied all of it back
  int checkpoints_ = 0;
  int slices_ = 0;
  std::chrono::nanoseconds longest_{0};
};

// A whole pass run slice after slice on `sql` (tests, the bench). Returns success or the first
// step's error.
[[nodiscard]] store::GwResult<void> refresh_db_retention(store::Sql& sql, const RetentionDays& days,
                                                         RetentionSlices slices = {});

// The whole recomputation of both aggregate tables from their whole source tables in one
// statement each: what the passes are checked against.
[[nodiscard]] store::GwResult<void> materialize_all_aggregates(store::Sql& sql);

}  // namespace quenvor_crm_gateway::alerts
