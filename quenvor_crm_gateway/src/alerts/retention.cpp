#include "quenvor_crm_gateway/alerts/retention.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_crm_gateway/app/error.hpp"

namespace quenvor_crm_gateway::alerts {

namespace log = quenvor_base::log;

namespace {

using app::kLogTarget;

// The 5-minute bucket of a time text: its UTC hour with the minute cut down to a multiple of 5.
std::string bucket(std::string_view x) {
  const std::string t(x);
  return "(strftime('%Y-%m-%dT%H:', " + t + ") || printf('%02d', (CAST(strftime('%M', " + t +
         ") AS INTEGER) / 5) * 5) || ':00Z')";
}

// A reading whose time the database cannot read has no bucket: it is left out.
std::string readable(std::string_view x) { return "strftime('%M', " + std::string(x) + ") IS NOT NULL"; }

constexpr std::string_view kColumns =
    "site_id, device_id, monitor_id, sample_count, first_observed_at, last_observed_at, avg_battery_soc_percent, "
    "avg_export_limit_w, avg_grid_power_w, avg_export_control_margin_w, avg_pv_power_w, avg_house_load_w";
constexpr std::string_view kMetrics[] = {"battery_soc_percent",     "export_limit_w", "grid_power_w",
                                         "export_control_margin_w", "pv_power_w",     "house_load_w"};

// A 5-minute row also keeps what merging later readings into it needs: the newest reading it
// holds and, per metric, how many of its readings had a value.
const std::string& five_minute_columns() {
  static const std::string cols = [] {
    std::string c = "bucket_start, " + std::string(kColumns) + ", last_reading_id";
    for (auto m : kMetrics) c += ", count_" + std::string(m);
    return c;
  }();
  return cols;
}

// A daily row also keeps, per metric, what its 5-minute rows contribute to its mean: the sum and
// the weight (sample counts) of the finite means, and how many means are +inf and -inf.
const std::string& daily_columns() {
  static const std::string cols = [] {
    std::string c = "bucket_day, " + std::string(kColumns);
    for (auto m : kMetrics) {
      const std::string k(m);
      c += ", sum_" + k + ", weight_" + k + ", pos_inf_" + k + ", neg_inf_" + k;
    }
    return c;
  }();
  return cols;
}

// What a 5-minute mean `avg` over `n` readings contributes to its day, in the order of the
// daily row's columns. 1e999 is +inf to the database; a NULL mean contributes nothing.
std::string contribution(const std::string& avg, const std::string& n, int part) {
  const std::string finite = avg + " > -1e999 AND " + avg + " < 1e999";
  switch (part) {
    case 0: return "(CASE WHEN " + finite + " THEN " + avg + " * " + n + " ELSE 0 END)";
    case 1: return "(CASE WHEN " + finite + " THEN " + n + " ELSE 0 END)";
    case 2: return "(CASE WHEN " + avg + " = 1e999 THEN 1 ELSE 0 END)";
    default: return "(CASE WHEN " + avg + " = -1e999 THEN 1 ELSE 0 END)";
  }
}

// The daily mean from the contributions, as the weighted mean of the 5-minute means gives it:
// +inf and -inf together have no mean, either alone is the mean.
std::string daily_mean(const std::string& sum, const std::string& weight, const std::string& pos,
                       const std::string& neg) {
  return "(CASE WHEN " + pos + " > 0 AND " + neg + " > 0 THEN NULL WHEN " + pos + " > 0 THEN 1e999 WHEN " + neg +
         " > 0 THEN -1e999 WHEN " + weight + " > 0 THEN " + sum + " / " + weight + " END)";
}

// `bucket_of` is the bucket expression of the selected rows.
std::string five_minute_select(std::string_view r, const std::string& bucket_of) {
  const std::string p = std::string(r) + ".";
  std::string s = "SELECT " + bucket_of + ", " + p + "site_id, " + p + "device_id, " + p +
                  "monitor_id, COUNT(*), MIN(" + p + "observed_at), MAX(" + p + "observed_at)";
  for (auto m : kMetrics) s += ", AVG(" + p + std::string(m) + ")";
  s += ", MAX(" + p + "id)";
  for (auto m : kMetrics) s += ", COUNT(" + p + std::string(m) + ")";
  return s;
}

// What readings `r` add to a row: their count, times, newest id and, per metric, count and sum.
std::string added_columns(std::string_view r) {
  const std::string p = std::string(r) + ".";
  std::string s =
      "COUNT(*) AS n, MIN(" + p + "observed_at) AS lo, MAX(" + p + "observed_at) AS hi, MAX(" + p + "id) AS top";
  for (auto m : kMetrics) {
    const std::string k(m);
    s += ", COUNT(" + p + k + ") AS c_" + k + ", SUM(" + p + k + ") AS s_" + k;
  }
  return s;
}

std::string same_key(std::string_view a, std::string_view b) {
  const std::string x(a), y(b);
  return x + ".site_id = " + y + ".site_id AND IFNULL(" + x + ".device_id, -1) = IFNULL(" + y +
         ".device_id, -1) AND IFNULL(" + x + ".monitor_id, -1) = IFNULL(" + y + ".monitor_id, -1)";
}

// The changes of a 5-minute slice, read by its two statements: one row per aggregate row the
// slice's readings (above ?1 up to ?2) change, with its stored values (o_*) and its new ones. A
// table of the connection's own, emptied by every slice that fills it.
//
// The readings are grouped by aggregate key (keyed by the bucket first: grouping by `site_id`
// first would walk its index over the whole table). `how` tells what becomes of each group:
//  2: its row holds none of them yet (its newest reading is older than the group's oldest): the
//     group is added to it, so the cost follows the readings, not the size of their buckets;
//  3: its row holds some of them already (another gateway's slice): the readings above the
//     row's newest are added, found by id;
//  0: its row was written before the merge columns: recomputed from all of the bucket's readings
//     up to ?2, found site by site through the (site_id, observed_at) index;
//  1: no row: the group starts one, unless the bucket lies before the 5-minute cutoff (?3, a
//     'now' modifier) and its day has a row whose readings reach into the bucket (by their time
//     texts): the 5-minute prune may have taken the bucket's row, whose part in that day cannot
//     be told apart from what the new readings would make of it (-1: left out). A bucket that
//     starts before the cutoff but lies outside its day's readings never had a row.
// A row is never recomputed from what the prune left of its readings: it keeps its whole history.
const std::string& changes_sql() {
  static const std::string sql = [] {
    std::string g = "g AS (SELECT " + bucket("observed_at") + " AS b, site_id, device_id, monitor_id, " +
                    added_columns("telemetry_readings") +
                    ", MIN(id) AS first_id FROM telemetry_readings WHERE id > ?1 AND id <= ?2 GROUP BY 1, 2, "
                    "IFNULL(device_id, -1), IFNULL(monitor_id, -1) HAVING b IS NOT NULL)";
    const std::string f = "f(kept) AS (SELECT IFNULL(strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?3), ''))";
    const std::string m =
        "m AS MATERIALIZED (SELECT g.*, a.id AS aid, a.last_reading_id AS al, CASE "
        "WHEN a.id IS NULL THEN CASE WHEN g.b >= f.kept OR NOT EXISTS (SELECT 1 FROM telemetry_daily_aggregates d "
        "WHERE d.bucket_day = strftime('%Y-%m-%dT00:00:00Z', g.b) AND " +
        same_key("d", "g") +
        " AND d.first_observed_at < strftime('%Y-%m-%dT%H:%M', g.b, '+5 minutes') AND d.last_observed_at >= "
        "substr(g.b, 1, 16)) THEN 1 ELSE -1 END WHEN a.last_reading_id IS NULL THEN 0 WHEN a.last_reading_id < g.first_id THEN 2 "
        "WHEN a.last_reading_id < g.top THEN 3 ELSE -1 END AS how FROM g CROSS JOIN f "
        "LEFT JOIN telemetry_5m_aggregates a ON a.bucket_start = g.b AND " +
        same_key("a", "g") + ")";
    const std::string x =
        "x AS (SELECT d.aid, " + added_columns("r") +
        " FROM m d CROSS JOIN telemetry_readings r ON r.site_id = d.site_id AND r.observed_at >= substr(d.b, 1, 16) "
        "AND r.observed_at < strftime('%Y-%m-%dT%H:%M', d.b, '+5 minutes') AND " +
        bucket("r.observed_at") + " = d.b AND " + same_key("r", "d") +
        " AND r.id <= ?2 WHERE d.how = 0 GROUP BY d.aid UNION ALL SELECT d.aid, " + added_columns("r") +
        " FROM m d CROSS JOIN telemetry_readings r ON r.id > d.al AND r.id <= ?2 AND " + same_key("r", "d") + " AND " +
        bucket("r.observed_at") + " = d.b WHERE d.how = 3 GROUP BY d.aid)";
    std::string added = "n, lo, hi, top";
    for (auto metric : kMetrics) added += ", c_" + std::string(metric) + ", s_" + std::string(metric);
    std::string from_x;
    for (auto col : {"n", "lo", "hi", "top"}) from_x += std::string(", x.") + col;
    for (auto metric : kMetrics) from_x += ", x.c_" + std::string(metric) + ", x.s_" + std::string(metric);
    const std::string s = "s AS (SELECT b, site_id, device_id, monitor_id, how, aid, " + added +
                          " FROM m WHERE how IN (1, 2) UNION ALL SELECT m.b, m.site_id, m.device_id, m.monitor_id, "
                          "m.how, m.aid" +
                          from_x + " FROM m JOIN x ON x.aid = m.aid)";
    // Added to the stored row (how 2 and 3) or in place of it.
    std::string t =
        "t AS (SELECT s.b, s.site_id, s.device_id, s.monitor_id, a.sample_count AS o_n, "
        "CASE WHEN s.how >= 2 THEN a.sample_count + s.n ELSE s.n END AS n, "
        "CASE WHEN s.how >= 2 THEN MIN(a.first_observed_at, s.lo) ELSE s.lo END AS lo, "
        "CASE WHEN s.how >= 2 THEN MAX(a.last_observed_at, s.hi) ELSE s.hi END AS hi, s.top AS top";
    for (auto metric : kMetrics) {
      const std::string k(metric);
      const std::string ac = "a.count_" + k, aa = "a.avg_" + k, c = "s.c_" + k, v = "s.s_" + k;
      // A count with no mean is a sum that was no number (+inf and -inf): it stays so, as the
      // database's own average of all the readings would.
      t += ", a.avg_" + k + " AS o_" + k + ", CASE WHEN s.how >= 2 THEN CASE WHEN (" + ac + " > 0 AND " + aa +
           " IS NULL) OR (" + c + " > 0 AND " + v + " IS NULL) THEN NULL WHEN " + ac + " + " + c +
           " > 0 THEN (IFNULL(" + aa + " * " + ac + ", 0) + IFNULL(" + v + ", 0)) / (" + ac + " + " + c +
           ") END WHEN " + c + " > 0 THEN " + v + " / " + c + " END AS avg_" + k + ", CASE WHEN s.how >= 2 THEN " + ac +
           " + " + c + " ELSE " + c + " END AS c_" + k;
    }
    t += " FROM s LEFT JOIN telemetry_5m_aggregates a ON a.id = s.aid)";
    return "WITH " + g + ", " + f + ", " + m + ", " + x + ", " + s + ", " + t +
           " INSERT INTO temp.retention_changes SELECT * FROM t";
  }();
  return sql;
}

const std::string kChangesTable = [] {
  std::string c =
      "CREATE TEMP TABLE IF NOT EXISTS retention_changes (b TEXT, site_id INTEGER, device_id INTEGER, monitor_id "
      "INTEGER, o_n INTEGER, n INTEGER, lo TEXT, hi TEXT, top INTEGER";
  for (auto m : kMetrics) {
    const std::string k(m);
    c += ", o_" + k + " REAL, avg_" + k + " REAL, c_" + k + " INTEGER";
  }
  return c + ")";
}();

// The 5-minute rows the slice changes, each written in place: a row that is there keeps its id
// and its index entries (its key does not change), so only the table's pages are written, not
// one page of each index a row (the rows of 10,000 sites lie in as many places of the site index).
const std::string& five_minute_slice_sql() {
  static const std::string sql = [] {
    std::string s = "INSERT INTO telemetry_5m_aggregates (" + five_minute_columns() +
                    ") SELECT b, site_id, device_id, monitor_id, n, lo, hi";
    std::string set =
        " ON CONFLICT (bucket_start, site_id, IFNULL(device_id, -1), IFNULL(monitor_id, -1)) DO UPDATE SET "
        "sample_count = excluded.sample_count, first_observed_at = excluded.first_observed_at, last_observed_at = "
        "excluded.last_observed_at, last_reading_id = excluded.last_reading_id";
    for (auto m : kMetrics) {
      const std::string k(m);
      s += ", avg_" + k;
      set += ", avg_" + k + " = excluded.avg_" + k + ", count_" + k + " = excluded.count_" + k;
    }
    s += ", top";
    for (auto m : kMetrics) s += ", c_" + std::string(m);
    return s + " FROM temp.retention_changes WHERE true" + set;
  }();
  return sql;
}

// The daily rows of the 5-minute rows the slice changes, moved by the difference between each
// row's new and stored contribution (run before those rows are written). A daily row from before
// the contribution columns gets them from its mean and sample count.
const std::string& daily_slice_sql() {
  static const std::string sql = [] {
    std::string s = "INSERT INTO telemetry_daily_aggregates (" + daily_columns() +
                    ") SELECT strftime('%Y-%m-%dT00:00:00Z', b), site_id, device_id, monitor_id, "
                    "SUM(n - IFNULL(o_n, 0)), MIN(lo), MAX(hi)";
    std::string sums, set =
                          " ON CONFLICT (bucket_day, site_id, IFNULL(device_id, -1), IFNULL(monitor_id, -1)) DO "
                          "UPDATE SET sample_count = sample_count + excluded.sample_count, first_observed_at = "
                          "MIN(first_observed_at, excluded.first_observed_at), last_observed_at = "
                          "MAX(last_observed_at, excluded.last_observed_at)";
    std::string means;
    for (auto metric : kMetrics) {
      const std::string k(metric);
      std::string d[4], total[4];
      const char* names[4] = {"sum_", "weight_", "pos_inf_", "neg_inf_"};
      for (int part = 0; part < 4; ++part) {
        d[part] = "SUM(" + contribution("avg_" + k, "n", part) + " - " + contribution("o_" + k, "o_n", part) + ")";
        const std::string col = names[part] + k;
        total[part] =
            "(IFNULL(" + col + ", " + contribution("avg_" + k, "sample_count", part) + ") + excluded." + col + ")";
        sums += ", " + d[part];
        set += ", " + col + " = " + total[part];
      }
      s += ", " + daily_mean(d[0], d[1], d[2], d[3]);
      means += ", avg_" + k + " = " + daily_mean(total[0], total[1], total[2], total[3]);
    }
    return s + sums +
           " FROM temp.retention_changes WHERE true GROUP BY 1, site_id, IFNULL(device_id, -1), IFNULL(monitor_id, -1)" +
           set + means;
  }();
  return sql;
}

const std::string& full_five_minute_sql() {
  static const std::string sql = "INSERT OR REPLACE INTO telemetry_5m_aggregates (" + five_minute_columns() + ") " +
                                 five_minute_select("r", bucket("r.observed_at")) +
                                 " FROM telemetry_readings r WHERE " + readable("r.observed_at") +
                                 " GROUP BY 1, 2, 3, 4";
  return sql;
}

// The days of the 5-minute rows `a`, recomputed from all of them: the 5-minute means weighted by
// their sample counts (rows without a mean carry no weight), and the contributions behind them.
std::string daily_select(std::string_view a) {
  const std::string p = std::string(a) + ".";
  std::string s = "SELECT strftime('%Y-%m-%dT00:00:00Z', " + p + "bucket_start), " + p + "site_id, " + p +
                  "device_id, " + p + "monitor_id, SUM(" + p + "sample_count), MIN(" + p + "first_observed_at), MAX(" +
                  p + "last_observed_at)";
  for (auto m : kMetrics) {
    const std::string avg = p + "avg_" + std::string(m);
    s += ", SUM(CASE WHEN " + avg + " IS NOT NULL THEN " + avg + " * " + p +
         "sample_count END) / NULLIF(SUM(CASE WHEN " + avg + " IS NOT NULL THEN " + p + "sample_count ELSE 0 END), 0)";
  }
  for (auto m : kMetrics) {
    for (int part = 0; part < 4; ++part)
      s += ", SUM(" + contribution(p + "avg_" + std::string(m), p + "sample_count", part) + ")";
  }
  return s;
}

const std::string& full_daily_sql() {
  static const std::string sql = "INSERT OR REPLACE INTO telemetry_daily_aggregates (" + daily_columns() + ") " +
                                 daily_select("a") + " FROM telemetry_5m_aggregates a GROUP BY 1, 2, 3, 4";
  return sql;
}

// The days of the (site, day) pairs bound as ?2, ?3, ... (`pairs` of them), each recomputed from
// all of its 5-minute rows; a day that starts before the 5-minute cutoff (?1, a 'now' modifier)
// and has a row keeps it: the prune took some of its 5-minute rows.
std::string daily_of_days_sql(std::size_t pairs) {
  std::string values;
  for (std::size_t i = 0; i < pairs; ++i) {
    values += (i ? ", (?" : "(?") + std::to_string(2 + 2 * i) + ", ?" + std::to_string(3 + 2 * i) + ")";
  }
  return "WITH dirty(site_id, day) AS (VALUES " + values + ") INSERT OR REPLACE INTO telemetry_daily_aggregates (" +
         daily_columns() + ") " + daily_select("a") +
         " FROM dirty d JOIN telemetry_5m_aggregates a ON a.site_id = d.site_id AND a.bucket_start >= d.day "
         "AND a.bucket_start < date(d.day, '+1 day') GROUP BY 1, 2, 3, 4 HAVING strftime('%Y-%m-%dT00:00:00Z', a.bucket_start) >= "
         "IFNULL(strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?1), '') OR NOT EXISTS (SELECT 1 FROM "
         "telemetry_daily_aggregates o WHERE o.bucket_day = strftime('%Y-%m-%dT00:00:00Z', a.bucket_start) AND " +
         same_key("o", "a") + ")";
}

// How far the aggregation got: readings up to `last_id` are in their 5-minute rows
// ("telemetry_readings"), 5-minute rows up to `last_id` in their daily rows
// ("telemetry_5m_aggregates"). Written in the transaction of the slice that got there; never
// moved back (two gateways on one database share it). A 5-minute slice moves its daily rows in
// its own transaction, so it brings the second to the newest 5-minute row; rows above it were
// written by an older gateway that recomputed days in a step of their own.
constexpr std::string_view kReadingsSource = "telemetry_readings";
constexpr std::string_view kFiveMinuteSource = "telemetry_5m_aggregates";

store::Changes save_progress(store::Sql& sql, std::string_view source, std::int64_t last_id) {
  return sql.execute(
      "INSERT INTO telemetry_aggregation_progress (source, last_id) VALUES (?1, ?2) "
      "ON CONFLICT(source) DO UPDATE SET last_id = MAX(last_id, excluded.last_id)",
      store::args(source, last_id));
}

// Readings up to `last_reading` in their rows, and every 5-minute row in its day.
store::Changes save_both_progresses(store::Sql& sql, std::int64_t last_reading) {
  return sql.execute(
      "INSERT INTO telemetry_aggregation_progress (source, last_id) SELECT ?1, ?2 "
      "UNION ALL SELECT ?3, IFNULL(MAX(id), 0) FROM telemetry_5m_aggregates WHERE true "
      "ON CONFLICT(source) DO UPDATE SET last_id = MAX(last_id, excluded.last_id)",
      store::args(kReadingsSource, last_reading, kFiveMinuteSource));
}

store::DbResult<std::string> cutoff(store::Sql& sql, std::string_view format, std::int64_t days) {
  auto rows = sql.query("SELECT strftime('" + std::string(format) + "', 'now', '-" + std::to_string(days) + " days')");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->empty() ? std::string() : rows->front().try_text(0).value_or("");
}

std::string days_back(std::int64_t days) { return "-" + std::to_string(days) + " days"; }

store::GwResult<void> failed(std::string_view message, quenvor_base::db::DbError error) {
  log::error(kLogTarget, message, {log::field("error", error.to_string())});
  return std::unexpected(store::GatewayError::database(std::move(error)));
}

// The write-ahead log cannot be checkpointed at the moment: another connection checkpoints
// (busy), or this connection's own transaction has read (locked). Both backends carry SQLite's code.
bool cannot_run_now(const quenvor_base::db::DbError& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

struct Prune {
  std::string_view table;
  std::string_view column;
  // Rows carry a site (NOT NULL, cascading): found site by site through the table's
  // (site_id, time) index instead of a scan of the whole table.
  bool by_site;
  std::string_view format;
  std::string_view failure;
  std::string_view pruned;
};

constexpr std::string_view kFiveMinuteFailure = "CRM 5-minute telemetry aggregation failed";
constexpr std::string_view kDailyFailure = "CRM daily telemetry aggregation failed";

// The fewest readings a slice takes however long slices run.
constexpr std::int64_t kFewestReadings = 50;

// The sites a prune by site looks up a slice: each lookup is an index seek (some 7 µs on a
// fleet of 10,000 sites with a day of readings each), so a slice stays within the hold.
constexpr std::int64_t kPruneSites = 2000;

}  // namespace

RetentionPass::RetentionPass(RetentionDays days, RetentionSlices slices)
    : days_(days),
      limits_(slices),
      take_(std::clamp<std::int64_t>(slices.first > 0 ? slices.first : slices.readings / 4, 1,
                                     std::max<std::int64_t>(slices.readings, 1))) {}

bool RetentionPass::next_runs_alone() const { return checkpoint_next_ || step_ == Step::kCheckpoint; }

bool RetentionPass::aggregated() const { return step_ >= Step::kHeartbeats; }

store::GwResult<bool> RetentionPass::run_slice(store::Sql& sql) {
  const auto start = std::chrono::steady_clock::now();
  const bool between = std::exchange(checkpoint_next_, false);
  // The slice after a checkpoint runs its step whatever the log holds: a checkpoint that a
  // reader kept from copying all of it back leaves the log as it was.
  const bool after_checkpoint = std::exchange(checkpointed_, between);
  aggregating_ = false;
  // The connection checkpoints the log inside the commit that brings it to its automatic size
  // (1,000 frames by default), several times that commit's own time: when this slice's commit
  // could bring it there, the log as the last commit left it is checkpointed by itself first.
  // A remote server keeps its own log.
  if (!between && !after_checkpoint && step_ < Step::kCheckpoint && log_fills(sql)) {
    checkpoint_next_ = true;
    ++slices_;
    return true;
  }
  auto done = between ? checkpoint_between(sql) : step(sql);
  const std::chrono::nanoseconds took_ns = std::chrono::steady_clock::now() - start;
  longest_ = std::max(longest_, took_ns);
  ++slices_;
  if (!done) return std::unexpected(std::move(done.error()));
  aggregated_ = aggregating_ ? take_ : 0;
  // A slice that ran longer than `hold` makes the next one smaller in proportion; one within it
  // lets the next grow again (at most twice as large), up to the configured size. On the remote
  // backend a slice's time is mostly its round trips, whatever its size.
  if (aggregating_ && sql.backend() == store::Backend::kLocal) {
    const double took = std::chrono::duration<double>(took_ns).count();
    const double room = std::chrono::duration<double>(limits_.hold).count();
    const double scale = took > 0 ? std::min(room / took, 2.0) : 2.0;
    const std::int64_t most = std::max<std::int64_t>(limits_.readings, 1);
    take_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(take_) * scale),
                                     std::min(kFewestReadings, most), most);
  }
  return step_ != Step::kDone;
}

store::GwResult<void> RetentionPass::step(store::Sql& sql) {
  switch (step_) {
    case Step::kDaysBehind: return days_behind(sql);
    case Step::kSeed: return seed(sql);
    case Step::kFiveMinute: return five_minute(sql);
    case Step::kHeartbeats:
    case Step::kReadings:
    case Step::kFiveMinuteRows: return prune(sql);
    case Step::kCheckpoint: return checkpoint(sql);
    case Step::kDone: return {};
  }
  return {};
}

// 5-minute rows above the daily progress (an older gateway wrote them and stopped before their
// days): their (site, day) pairs are gathered a bounded number of rows a slice, then each day
// recomputed once from its 5-minute rows, a bounded number of days a slice, and the progress
// moved past them by the slice of the last days.
store::GwResult<void> RetentionPass::days_behind(store::Sql& sql) {
  if (!behind_.empty()) {
    const std::size_t n = std::min<std::size_t>(behind_.size(), std::max<std::int64_t>(limits_.days, 1));
    store::Args a = store::args(days_back(days_.aggregates));
    for (std::size_t i = 0; i < n; ++i) {
      a.push_back(behind_.back().first);
      a.push_back(behind_.back().second);
      behind_.pop_back();
    }
    if (auto done = sql.execute(daily_of_days_sql(n), a); !done) return failed(kDailyFailure, done.error());
    if (behind_.empty()) {
      if (auto saved = save_progress(sql, kFiveMinuteSource, behind_to_); !saved) {
        return failed(kDailyFailure, saved.error());
      }
    }
    return {};
  }
  auto rows = sql.query(
      "WITH p(w) AS (SELECT IFNULL((SELECT last_id FROM telemetry_aggregation_progress WHERE source = ?1), 0)) "
      "SELECT site_id, substr(bucket_start, 1, 10), MAX(id) FROM (SELECT id, site_id, bucket_start FROM "
      "telemetry_5m_aggregates WHERE id > (SELECT w FROM p) ORDER BY id LIMIT ?2) GROUP BY 1, 2",
      store::args(kFiveMinuteSource, std::max<std::int64_t>(limits_.five_minute_rows, 1)));
  if (!rows) return failed(kDailyFailure, std::move(rows.error()));
  if (rows->empty()) {
    step_ = Step::kFiveMinute;
    return {};
  }
  for (const store::Row& r : *rows) {
    behind_.emplace_back(r.try_integer(0).value_or(0), r.try_text(1).value_or(""));
    behind_to_ = std::max(behind_to_, r.try_integer(2).value_or(0));
  }
  return {};
}

// A database that has 5-minute rows but no progress yet (written by a gateway that kept it in
// memory): every reading up to the newest one its rows hold is in them, since that gateway's
// aggregation read each reading up to its newest in the one statement that wrote the rows.
store::GwResult<void> RetentionPass::seed(store::Sql& sql) {
  auto row = sql.query_row(
      "SELECT MAX(last_reading_id), MAX(id), COUNT(*) FROM (SELECT id, last_reading_id FROM telemetry_5m_aggregates "
      "WHERE id > ?1 ORDER BY id LIMIT ?2)",
      store::args(seed_from_, std::max<std::int64_t>(limits_.seed_rows, 1)));
  if (!row) return failed(kFiveMinuteFailure, std::move(row.error()));
  if (*row && (*row)->try_integer(2).value_or(0) > 0) {
    seed_newest_ = std::max(seed_newest_, (*row)->try_integer(0).value_or(0));
    seed_from_ = (*row)->try_integer(1).value_or(seed_from_);
    return {};
  }
  if (auto saved = save_progress(sql, kReadingsSource, seed_newest_); !saved) {
    return failed(kFiveMinuteFailure, saved.error());
  }
  step_ = Step::kFiveMinute;
  return {};
}

// The readings not aggregated yet, a bounded number a slice in the order of their ids: their
// daily rows are moved, then their 5-minute rows written, in the slice's transaction.
store::GwResult<void> RetentionPass::five_minute(store::Sql& sql) {
  // Where the aggregation stands, the newest reading when the step began (read by its first
  // slice: readings that come later wait for the next pass) and the end of this slice.
  auto row = sql.query_row(
      "WITH s(w, t) AS (SELECT (SELECT last_id FROM telemetry_aggregation_progress WHERE source = ?1), "
      "IFNULL(?2, (SELECT IFNULL(MAX(id), 0) FROM telemetry_readings))) "
      "SELECT w, t, (SELECT id FROM telemetry_readings WHERE id > s.w AND id <= s.t ORDER BY id LIMIT 1 OFFSET ?3) "
      "FROM s",
      store::args(kReadingsSource, newest_, take_ - 1));
  if (!row) return failed(kFiveMinuteFailure, std::move(row.error()));
  if (!*row) return failed(kFiveMinuteFailure, store::make_error("the progress query returned no row"));
  const std::optional<std::int64_t> from = (*row)->try_integer(0);
  if (!from) {
    step_ = Step::kSeed;
    return {};
  }
  newest_ = (*row)->try_integer(1).value_or(0);
  if (*from < *newest_) {
    const std::int64_t to = (*row)->try_integer(2).value_or(*newest_);
    const store::Args a = store::args(*from, to, days_back(days_.aggregates));
    if (auto done = sql.execute(kChangesTable); !done) return failed(kFiveMinuteFailure, done.error());
    if (auto done = sql.execute(changes_sql(), a); !done) return failed(kFiveMinuteFailure, done.error());
    if (auto days = sql.execute(daily_slice_sql()); !days) return failed(kDailyFailure, days.error());
    if (auto done = sql.execute(five_minute_slice_sql()); !done) return failed(kFiveMinuteFailure, done.error());
    if (auto done = sql.execute("DELETE FROM temp.retention_changes"); !done) {
      return failed(kFiveMinuteFailure, done.error());
    }
    if (auto saved = save_both_progresses(sql, to); !saved) return failed(kFiveMinuteFailure, saved.error());
    aggregating_ = true;
    if (to < *newest_) return {};
  }
  newest_.reset();
  step_ = Step::kHeartbeats;
  return {};
}

// Old rows, one batch of at most 10,000 a slice. The aggregates of what goes stay as they are:
// they were computed from the whole of it.
store::GwResult<void> RetentionPass::prune(store::Sql& sql) {
  const Prune heartbeats{"monitor_heartbeats",
                         "received_at",
                         true,
                         "%Y-%m-%dT%H:%M:%fZ",
                         "CRM heartbeat retention cleanup failed",
                         "Pruned old monitor heartbeats"};
  const Prune readings{"telemetry_readings",
                       "observed_at",
                       true,
                       "%Y-%m-%dT%H:%M:%fZ",
                       "CRM raw telemetry retention cleanup failed",
                       "Pruned old raw telemetry"};
  const Prune five_minute{"telemetry_5m_aggregates",
                          "bucket_start",
                          false,
                          "%Y-%m-%dT%H:%M:%SZ",
                          "CRM 5-minute telemetry retention cleanup failed",
                          "Pruned old 5-minute aggregates"};
  const Prune& p = step_ == Step::kHeartbeats ? heartbeats : step_ == Step::kReadings ? readings : five_minute;
  const std::int64_t days = step_ == Step::kHeartbeats ? days_.heartbeat
                            : step_ == Step::kReadings ? days_.telemetry
                                                       : days_.aggregates;
  if (!cutoff_) {
    auto c = cutoff(sql, p.format, days);
    if (!c) return failed(p.failure, std::move(c.error()));
    sites_done_ = 0;
    last_site_ = 0;
    if (p.by_site) {
      auto ids = sql.query_row("SELECT IFNULL(MIN(id), 1) - 1, IFNULL(MAX(id), 0) FROM sites");
      if (!ids) return failed(p.failure, std::move(ids.error()));
      if (*ids) {
        sites_done_ = (*ids)->try_integer(0).value_or(0);
        last_site_ = (*ids)->try_integer(1).value_or(0);
      }
    }
    cutoff_ = std::move(*c);
    deleted_ = 0;
  }
  const std::string t(p.table), col(p.column);
  // By site: the sites of ids in (?2, ?3], a bounded number of lookups a slice.
  const std::string old_rows = p.by_site
                                   ? "SELECT t.rowid FROM sites s CROSS JOIN " + t + " t ON t.site_id = s.id AND t." +
                                         col + " < ?1 WHERE s.id > ?2 AND s.id <= ?3"
                                   : "SELECT rowid FROM " + t + " WHERE " + col + " < ?1";
  const std::int64_t sites_to = sites_done_ + kPruneSites;
  auto n = sql.execute(
      "DELETE FROM " + t + " WHERE rowid IN (" + old_rows + " LIMIT " + std::to_string(kRetentionBatch) + ")",
      p.by_site ? store::args(*cutoff_, sites_done_, sites_to) : store::args(*cutoff_));
  if (!n) return failed(p.failure, n.error());
  deleted_ += *n;
  if (*n >= kRetentionBatch) return {};
  if (p.by_site && sites_to < last_site_) {
    sites_done_ = sites_to;
    return {};
  }
  if (deleted_ > 0) {
    log::info(kLogTarget, p.pruned, {log::field("deleted", deleted_), log::field("retention_days", days)});
  }
  cutoff_.reset();
  step_ = step_ == Step::kHeartbeats ? Step::kReadings
          : step_ == Step::kReadings ? Step::kFiveMinuteRows
                                     : Step::kCheckpoint;
  return {};
}

// A passive checkpoint; what it reports is of no use here.
store::GwResult<void> RetentionPass::checkpoint(store::Sql& sql) {
  step_ = Step::kDone;
  auto r = sql.query("PRAGMA wal_checkpoint(PASSIVE);");
  if (!r && cannot_run_now(r.error())) {
    // Another connection is checkpointing, or this one is inside a transaction: nothing is
    // wrong, and the next pass checkpoints again.
    log::debug(kLogTarget, "CRM WAL checkpoint deferred", {log::field("error", r.error().to_string())});
    return {};
  }
  if (!r) return failed("CRM WAL checkpoint failed", std::move(r.error()));
  return {};
}

// Whether the log, as the last commit left it, would reach the automatic size with a slice's
// growth. That growth (other writers' commits between slices included) is the most seen from
// one slice to the next, lowered by a tenth at each slice that adds less (and, for the
// aggregation, the most a reading added times the readings the slice takes); before any is
// seen, half the automatic size. A log that shrank was started afresh in between (after
// a checkpoint of all of it, its frames stand until the next commit: it is taken as empty) and
// tells nothing.
bool RetentionPass::log_fills(store::Sql& sql) {
  const std::optional<store::Sql::WalState> log = sql.wal_state();
  if (!log || log->checkpoint_at <= 0) {
    frames_seen_.reset();
    return false;
  }
  const std::int64_t frames = log->commits == emptied_at_ ? 0 : log->frames;
  if (frames_seen_ && frames >= *frames_seen_) {
    const double added = static_cast<double>(frames - *frames_seen_);
    growth_ = std::max(added, growth_ * 0.9);
    if (aggregated_ > 0) per_reading_ = std::max(added / static_cast<double>(aggregated_), per_reading_ * 0.9);
  } else if (!frames_seen_ && growth_ == 0) {
    growth_ = static_cast<double>(log->checkpoint_at) / 2;
  }
  frames_seen_ = frames;
  // An aggregation slice may take twice the readings of the last one.
  const double next =
      step_ == Step::kFiveMinute ? std::max(growth_, per_reading_ * static_cast<double>(take_)) : growth_;
  return frames > 0 && static_cast<double>(frames) + next >= static_cast<double>(log->checkpoint_at);
}

// A passive checkpoint between two slices; one that cannot run now is left to the next.
store::GwResult<void> RetentionPass::checkpoint_between(store::Sql& sql) {
  // Rows: whether it was blocked, the frames in the log (-1 outside WAL mode), those copied back.
  auto r = sql.query_row("PRAGMA wal_checkpoint(PASSIVE)");
  if (!r && cannot_run_now(r.error())) return {};
  if (!r) return failed("CRM WAL checkpoint failed", std::move(r.error()));
  ++checkpoints_;
  // All of it copied back: the next commit starts the log afresh.
  const std::int64_t frames = *r ? (*r)->try_integer(1).value_or(-1) : -1;
  const std::optional<store::Sql::WalState> log = sql.wal_state();
  if (frames >= 0 && (*r)->try_integer(2) == frames && log) {
    emptied_at_ = log->commits;
    frames_seen_ = 0;
  }
  return {};
}

store::GwResult<void> refresh_db_retention(store::Sql& sql, const RetentionDays& days, RetentionSlices slices) {
  RetentionPass pass(days, slices);
  for (;;) {
    auto more = pass.run_slice(sql);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

store::GwResult<void> materialize_all_aggregates(store::Sql& sql) {
  if (auto r = sql.execute(full_five_minute_sql()); !r)
    return std::unexpected(store::GatewayError::database(r.error()));
  if (auto r = sql.execute(full_daily_sql()); !r) return std::unexpected(store::GatewayError::database(r.error()));
  return {};
}

}  // namespace quenvor_crm_gateway::alerts
