#include "quenvor_crm_gateway/alerts/retention.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <utility>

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

// The slice's readings (above ?1 up to ?2) grouped by aggregate key, each bucket computed once
// per reading.
// Keyed by the bucket first: grouping by `site_id` first would walk its index over the whole table.
std::string fresh_groups() {
  std::string s = "g AS (SELECT " + bucket("observed_at") +
                  " AS b, site_id, device_id, monitor_id, COUNT(*) AS n, MIN(observed_at) AS lo, "
                  "MAX(observed_at) AS hi, MIN(id) AS first_id, MAX(id) AS top";
  for (auto m : kMetrics) {
    const std::string k(m);
    s += ", COUNT(" + k + ") AS c_" + k + ", SUM(" + k + ") AS s_" + k;
  }
  return s +
         " FROM telemetry_readings WHERE id > ?1 AND id <= ?2 GROUP BY 1, 2, IFNULL(device_id, -1), IFNULL(monitor_id, -1) "
         "HAVING b IS NOT NULL)";
}

std::string daily_select(std::string_view a) {
  const std::string p = std::string(a) + ".";
  std::string s = "SELECT strftime('%Y-%m-%dT00:00:00Z', " + p + "bucket_start), " + p + "site_id, " + p +
                  "device_id, " + p + "monitor_id, SUM(" + p + "sample_count), MIN(" + p + "first_observed_at), MAX(" +
                  p + "last_observed_at)";
  // The 5-minute means weighted by their sample counts; rows without a mean carry no weight.
  for (auto m : kMetrics) {
    const std::string avg = p + "avg_" + std::string(m);
    s += ", SUM(CASE WHEN " + avg + " IS NOT NULL THEN " + avg + " * " + p +
         "sample_count END) / NULLIF(SUM(CASE WHEN " + avg + " IS NOT NULL THEN " + p + "sample_count ELSE 0 END), 0)";
  }
  return s;
}

const std::string& full_five_minute_sql() {
  static const std::string sql = "INSERT OR REPLACE INTO telemetry_5m_aggregates (" + five_minute_columns() + ") " +
                                 five_minute_select("r", bucket("r.observed_at")) +
                                 " FROM telemetry_readings r WHERE " + readable("r.observed_at") +
                                 " GROUP BY 1, 2, 3, 4";
  return sql;
}

// The buckets of `dirty(site_id, b)` recomputed from all of their readings, found site by site
// through the (site_id, observed_at) index. The joined rows are exactly those of d.b, so it serves
// as their bucket: one bucket computation per row, not two.
const std::string& recomputed_sql() {
  static const std::string sql =
      five_minute_select("r", "d.b") +
      " FROM dirty d JOIN telemetry_readings r ON r.site_id = d.site_id AND r.observed_at >= substr(d.b, 1, 16) "
      "AND r.observed_at < strftime('%Y-%m-%dT%H:%M', d.b, '+5 minutes') AND " +
      bucket("r.observed_at") + " = d.b GROUP BY 1, 2, 3, 4";
  return sql;
}

// The slice's readings: those above ?1 up to ?2. A group with a stored row that holds none of them
// yet (its newest reading is older than the group's oldest) has the group added to it, and a
// group whose bucket has no row starts one: the cost follows the slice's readings, not the size
// of their buckets. Recomputed from all of their readings instead: the buckets of the other
// groups (a row from before the merge columns, or one that holds some of the slice's readings
// already: another gateway, or a bucket recomputed while they arrived), those before the floor
// ?3 (readings there may have been pruned), and those without a row before ?4 (the 5-minute
// prune may have taken it). ?3 and ?4 are 'now' modifiers; beyond the date range (a huge
// retention) nothing is old enough.
const std::string& five_minute_slice_sql() {
  static const std::string sql = [] {
    const std::string floors =
        "f(floor, kept) AS (SELECT IFNULL(strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?3), ''), "
        "IFNULL(strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?4), ''))";
    // how: 0 recompute, 1 start a row, 2 add to the row.
    const std::string m =
        "m AS (SELECT g.*, a.id AS aid, CASE WHEN a.id IS NULL THEN g.b >= f.floor AND g.b >= f.kept "
        "WHEN a.last_reading_id < g.first_id AND g.b >= f.floor THEN 2 ELSE 0 END AS how FROM g CROSS JOIN f "
        "LEFT JOIN telemetry_5m_aggregates a ON a.bucket_start = g.b AND a.site_id = g.site_id AND "
        "IFNULL(a.device_id, -1) = IFNULL(g.device_id, -1) AND IFNULL(a.monitor_id, -1) = IFNULL(g.monitor_id, -1))";
    const std::string dirty = "dirty(site_id, b) AS (SELECT DISTINCT site_id, b FROM m WHERE how = 0)";
    const std::string untouched = "NOT EXISTS (SELECT 1 FROM dirty d WHERE d.site_id = p.site_id AND d.b = p.b)";
    std::string merged =
        "SELECT a.bucket_start, a.site_id, a.device_id, a.monitor_id, a.sample_count + p.n, "
        "MIN(a.first_observed_at, p.lo), MAX(a.last_observed_at, p.hi)";
    for (auto metric : kMetrics) {
      const std::string k(metric);
      // The stored mean times its count gives back the stored sum.
      merged += ", CASE WHEN a.count_" + k + " + p.c_" + k + " > 0 THEN (IFNULL(a.avg_" + k + " * a.count_" + k +
                ", 0) + IFNULL(p.s_" + k + ", 0)) / (a.count_" + k + " + p.c_" + k + ") END";
    }
    merged += ", p.top";
    for (auto metric : kMetrics) merged += ", a.count_" + std::string(metric) + " + p.c_" + std::string(metric);
    merged += " FROM m p JOIN telemetry_5m_aggregates a ON a.id = p.aid WHERE p.how = 2 AND " + untouched;
    // SUM / COUNT is how the database computes AVG, so a row started here equals a recomputed one.
    std::string started = "SELECT p.b, p.site_id, p.device_id, p.monitor_id, p.n, p.lo, p.hi";
    for (auto metric : kMetrics) {
      const std::string k(metric);
      started += ", CASE WHEN p.c_" + k + " > 0 THEN p.s_" + k + " / p.c_" + k + " END";
    }
    started += ", p.top";
    for (auto metric : kMetrics) started += ", p.c_" + std::string(metric);
    started += " FROM m p WHERE p.how = 1 AND " + untouched;
    return "WITH " + fresh_groups() + ", " + floors + ", " + m + ", " + dirty +
           " INSERT OR REPLACE INTO telemetry_5m_aggregates (" + five_minute_columns() + ") " + recomputed_sql() +
           " UNION ALL " + merged + " UNION ALL " + started;
  }();
  return sql;
}

// The buckets holding readings at or after the raw-telemetry cutoff ?1 that the prune just cut,
// site by site through the (site_id, observed_at) index, recomputed from the readings left.
const std::string& five_minute_straddle_sql() {
  static const std::string sql =
      "WITH dirty(site_id, b) AS (SELECT DISTINCT r.site_id, " + bucket("r.observed_at") +
      " FROM sites s CROSS JOIN telemetry_readings r ON r.site_id = s.id AND r.observed_at >= ?1 AND "
      "r.observed_at < strftime('%Y-%m-%dT%H:%M', " +
      bucket("?1") + ", '+5 minutes') WHERE " + readable("r.observed_at") +
      ") INSERT OR REPLACE INTO telemetry_5m_aggregates (" + five_minute_columns() + ") " + recomputed_sql();
  return sql;
}

const std::string& full_daily_sql() {
  static const std::string sql = "INSERT OR REPLACE INTO telemetry_daily_aggregates (bucket_day, " +
                                 std::string(kColumns) + ") " + daily_select("a") +
                                 " FROM telemetry_5m_aggregates a GROUP BY 1, 2, 3, 4";
  return sql;
}

// The days of `dirty(site_id, day)`, each recomputed from all of its 5-minute rows.
std::string daily_of_dirty_sql(const std::string& dirty) {
  return "WITH dirty(site_id, day) AS (" + dirty + ") INSERT OR REPLACE INTO telemetry_daily_aggregates (bucket_day, " +
         std::string(kColumns) + ") " + daily_select("a") +
         " FROM dirty d JOIN telemetry_5m_aggregates a ON a.site_id = d.site_id AND a.bucket_start >= d.day "
         "AND a.bucket_start < date(d.day, '+1 day') GROUP BY 1, 2, 3, 4";
}

// Days of the 5-minute rows written above id ?1 up to ?2 (a replaced row gets a new id).
const std::string& daily_slice_sql() {
  static const std::string sql = daily_of_dirty_sql(
      "SELECT DISTINCT site_id, substr(bucket_start, 1, 10) FROM telemetry_5m_aggregates WHERE id > ?1 AND id <= ?2");
  return sql;
}

// The day holding the 5-minute cutoff ?1 that the prune just cut, for every site with rows left in it.
const std::string& daily_straddle_sql() {
  static const std::string sql = daily_of_dirty_sql(
      "SELECT DISTINCT site_id, substr(bucket_start, 1, 10) FROM telemetry_5m_aggregates "
      "WHERE bucket_start >= substr(?1, 1, 10) AND bucket_start < date(?1, '+1 day')");
  return sql;
}

// How far the aggregation got: readings up to `last_id` are in their 5-minute rows
// ("telemetry_readings"), 5-minute rows up to `last_id` in their daily rows
// ("telemetry_5m_aggregates"). Written in the transaction of the slice that got there; never
// moved back (two gateways on one database share it).
constexpr std::string_view kReadingsSource = "telemetry_readings";
constexpr std::string_view kFiveMinuteSource = "telemetry_5m_aggregates";

store::Changes save_progress(store::Sql& sql, std::string_view source, std::int64_t last_id) {
  return sql.execute(
      "INSERT INTO telemetry_aggregation_progress (source, last_id) VALUES (?1, ?2) "
      "ON CONFLICT(source) DO UPDATE SET last_id = MAX(last_id, excluded.last_id)",
      store::args(source, last_id));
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
  // Recomputes what straddles the cutoff ?1 (none for heartbeats).
  const std::string* straddle;
};

constexpr std::string_view kFiveMinuteFailure = "CRM 5-minute telemetry aggregation failed";
constexpr std::string_view kDailyFailure = "CRM daily telemetry aggregation failed";

}  // namespace

RetentionPass::RetentionPass(RetentionDays days, bool after_start, RetentionSlices slices)
    : days_(days), after_start_(after_start), limits_(slices) {}

bool RetentionPass::next_runs_alone() const { return step_ == Step::kCheckpoint; }

bool RetentionPass::aggregated() const { return step_ >= Step::kHeartbeats; }

store::GwResult<bool> RetentionPass::run_slice(store::Sql& sql) {
  const auto start = std::chrono::steady_clock::now();
  auto done = step(sql);
  longest_ = std::max<std::chrono::nanoseconds>(longest_, std::chrono::steady_clock::now() - start);
  ++slices_;
  if (!done) return std::unexpected(std::move(done.error()));
  return step_ != Step::kDone;
}

store::GwResult<void> RetentionPass::step(store::Sql& sql) {
  switch (step_) {
    case Step::kSeed: return seed(sql);
    case Step::kFiveMinute: return five_minute(sql);
    case Step::kDaily: return daily(sql);
    case Step::kHeartbeats:
    case Step::kReadings:
    case Step::kFiveMinuteRows: return prune(sql);
    case Step::kCheckpoint: return checkpoint(sql);
    case Step::kDone: return {};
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

store::GwResult<void> RetentionPass::five_minute(store::Sql& sql) {
  // Where the aggregation stands, the newest reading when the step began (read by its first
  // slice: readings that come later wait for the next pass) and the end of this slice.
  auto row = sql.query_row(
      "WITH s(w, t) AS (SELECT (SELECT last_id FROM telemetry_aggregation_progress WHERE source = ?1), "
      "IFNULL(?2, (SELECT IFNULL(MAX(id), 0) FROM telemetry_readings))) "
      "SELECT w, t, (SELECT id FROM telemetry_readings WHERE id > s.w AND id <= s.t ORDER BY id LIMIT 1 OFFSET ?3) "
      "FROM s",
      store::args(kReadingsSource, newest_, std::max<std::int64_t>(limits_.readings, 1) - 1));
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
    // A day's margin past the telemetry cutoff: the prune compares time texts, which for a
    // reading stored with a UTC offset other than zero may differ from its bucket by hours.
    auto done = sql.execute(five_minute_slice_sql(),
                            store::args(*from, to, days_back(days_.telemetry - 1), days_back(days_.aggregates)));
    if (!done) return failed(kFiveMinuteFailure, done.error());
    if (auto saved = save_progress(sql, kReadingsSource, to); !saved) return failed(kFiveMinuteFailure, saved.error());
    if (to < *newest_) return {};
  }
  newest_.reset();
  step_ = Step::kDaily;
  return {};
}

store::GwResult<void> RetentionPass::daily(store::Sql& sql) {
  auto row = sql.query_row(
      "SELECT IFNULL((SELECT last_id FROM telemetry_aggregation_progress WHERE source = ?1), 0), "
      "IFNULL(?2, (SELECT IFNULL(MAX(id), 0) FROM telemetry_5m_aggregates))",
      store::args(kFiveMinuteSource, newest_));
  if (!row) return failed(kDailyFailure, std::move(row.error()));
  const std::int64_t from = *row ? (*row)->try_integer(0).value_or(0) : 0;
  newest_ = *row ? (*row)->try_integer(1).value_or(0) : 0;
  if (from < *newest_) {
    // The slice ends before the row that would bring a day too many (each costs its rows).
    auto rows = sql.query(
        "SELECT id, site_id, substr(bucket_start, 1, 10) FROM telemetry_5m_aggregates WHERE id > ?1 AND id <= ?2 "
        "ORDER BY id LIMIT ?3",
        store::args(from, *newest_, std::max<std::int64_t>(limits_.five_minute_rows, 1)));
    if (!rows) return failed(kDailyFailure, std::move(rows.error()));
    std::int64_t to = *newest_;
    if (static_cast<std::int64_t>(rows->size()) >= limits_.five_minute_rows)
      to = rows->back().try_integer(0).value_or(to);
    std::set<std::pair<std::int64_t, std::string>> days;
    for (const store::Row& r : *rows) {
      auto day = std::make_pair(r.try_integer(1).value_or(0), r.try_text(2).value_or(""));
      if (!days.contains(day) && static_cast<std::int64_t>(days.size()) >= std::max<std::int64_t>(limits_.days, 1)) {
        to = r.try_integer(0).value_or(to) - 1;
        break;
      }
      days.insert(std::move(day));
    }
    auto done = sql.execute(daily_slice_sql(), store::args(from, to));
    if (!done) return failed(kDailyFailure, done.error());
    if (auto saved = save_progress(sql, kFiveMinuteSource, to); !saved) return failed(kDailyFailure, saved.error());
    if (to < *newest_) return {};
  }
  newest_.reset();
  step_ = Step::kHeartbeats;
  return {};
}

// Old rows, one batch of at most 10,000 a slice. A bucket or day straddling a cutoff is
// recomputed by the slice of the last batch, from the rows that remain.
store::GwResult<void> RetentionPass::prune(store::Sql& sql) {
  const Prune heartbeats{"monitor_heartbeats",
                         "received_at",
                         true,
                         "%Y-%m-%dT%H:%M:%fZ",
                         "CRM heartbeat retention cleanup failed",
                         "Pruned old monitor heartbeats",
                         nullptr};
  const Prune readings{"telemetry_readings",
                       "observed_at",
                       true,
                       "%Y-%m-%dT%H:%M:%fZ",
                       "CRM raw telemetry retention cleanup failed",
                       "Pruned old raw telemetry",
                       &five_minute_straddle_sql()};
  const Prune five_minute{"telemetry_5m_aggregates",
                          "bucket_start",
                          false,
                          "%Y-%m-%dT%H:%M:%SZ",
                          "CRM 5-minute telemetry retention cleanup failed",
                          "Pruned old 5-minute aggregates",
                          &daily_straddle_sql()};
  const Prune& p = step_ == Step::kHeartbeats ? heartbeats : step_ == Step::kReadings ? readings : five_minute;
  const std::int64_t days = step_ == Step::kHeartbeats ? days_.heartbeat
                            : step_ == Step::kReadings ? days_.telemetry
                                                       : days_.aggregates;
  if (!cutoff_) {
    auto c = cutoff(sql, p.format, days);
    if (!c) return failed(p.failure, std::move(c.error()));
    cutoff_ = std::move(*c);
    deleted_ = 0;
  }
  const std::string t(p.table), col(p.column);
  const std::string old_rows =
      p.by_site ? "SELECT t.rowid FROM sites s CROSS JOIN " + t + " t ON t.site_id = s.id AND t." + col + " < ?1"
                : "SELECT rowid FROM " + t + " WHERE " + col + " < ?1";
  auto n = sql.execute(
      "DELETE FROM " + t + " WHERE rowid IN (" + old_rows + " LIMIT " + std::to_string(kRetentionBatch) + ")",
      store::args(*cutoff_));
  if (!n) return failed(p.failure, n.error());
  deleted_ += *n;
  if (*n >= kRetentionBatch) return {};
  if (deleted_ > 0) {
    log::info(kLogTarget, p.pruned, {log::field("deleted", deleted_), log::field("retention_days", days)});
  }
  if (p.straddle != nullptr && (deleted_ > 0 || after_start_)) {
    if (auto done = sql.execute(*p.straddle, store::args(*cutoff_)); !done) return failed(p.failure, done.error());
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

store::GwResult<void> refresh_db_retention(store::Sql& sql, const RetentionDays& days, bool after_start,
                                           RetentionSlices slices) {
  RetentionPass pass(days, after_start, slices);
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
