#include "quenvor_crm_gateway/alerts/retention.hpp"

#include <sqlite3.h>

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

// New readings (above ?1) grouped by aggregate key, each bucket computed once per reading.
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
         " FROM telemetry_readings WHERE id > ?1 GROUP BY 1, 2, IFNULL(device_id, -1), IFNULL(monitor_id, -1) "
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

// One statement over the new readings (above ?1). A group whose stored row holds none of them
// yet (its newest reading is older than the group's oldest) has the group added to it: the cost
// follows the new readings, not the size of their buckets. Recomputed from all of their
// readings instead: the buckets of the other groups (no row, a row from before the merge
// columns, or a row that another gateway on the same database already brought further), those
// before ?3 (readings there may have been pruned) and the bucket straddling the cutoff ?2 (NULL:
// none).
const std::string& incremental_five_minute_sql() {
  static const std::string sql = [] {
    const std::string m =
        "m AS (SELECT g.*, a.id AS aid FROM g LEFT JOIN telemetry_5m_aggregates a ON a.bucket_start = g.b AND "
        "a.site_id = g.site_id AND IFNULL(a.device_id, -1) = IFNULL(g.device_id, -1) AND "
        "IFNULL(a.monitor_id, -1) = IFNULL(g.monitor_id, -1) AND a.last_reading_id < g.first_id)";
    const std::string dirty =
        "dirty(site_id, b) AS (SELECT site_id, b FROM m WHERE aid IS NULL OR b < ?3"
        // Site by site through the (site_id, observed_at) index: the planner would otherwise
        // walk the whole index even without a cutoff.
        " UNION SELECT r.site_id, " +
        bucket("r.observed_at") +
        " FROM sites s CROSS JOIN telemetry_readings r "
        "ON r.site_id = s.id AND r.observed_at >= ?2 AND r.observed_at < strftime('%Y-%m-%dT%H:%M', " +
        bucket("?2") + ", '+5 minutes') WHERE ?2 IS NOT NULL AND " + readable("r.observed_at") + ")";
    // The joined rows are exactly those of d.b, so it serves as their bucket: one bucket
    // computation per row, not two.
    const std::string recomputed =
        five_minute_select("r", "d.b") +
        " FROM dirty d JOIN telemetry_readings r ON r.site_id = d.site_id AND r.observed_at >= substr(d.b, 1, 16) "
        "AND r.observed_at < strftime('%Y-%m-%dT%H:%M', d.b, '+5 minutes') AND " +
        bucket("r.observed_at") + " = d.b GROUP BY 1, 2, 3, 4";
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
    merged +=
        " FROM m p JOIN telemetry_5m_aggregates a ON a.id = p.aid WHERE p.b >= ?3 AND NOT EXISTS "
        "(SELECT 1 FROM dirty d WHERE d.site_id = p.site_id AND d.b = p.b)";
    return "WITH " + fresh_groups() + ", " + m + ", " + dirty + " INSERT OR REPLACE INTO telemetry_5m_aggregates (" +
           five_minute_columns() + ") " + recomputed + " UNION ALL " + merged;
  }();
  return sql;
}

const std::string& full_daily_sql() {
  static const std::string sql = "INSERT OR REPLACE INTO telemetry_daily_aggregates (bucket_day, " +
                                 std::string(kColumns) + ") " + daily_select("a") +
                                 " FROM telemetry_5m_aggregates a GROUP BY 1, 2, 3, 4";
  return sql;
}

// Days of 5-minute rows written above id ?1 (a replaced row gets a new id) and the day
// straddling the 5-minute cutoff ?2 (NULL: none), each recomputed from all of its rows.
const std::string& incremental_daily_sql() {
  static const std::string sql =
      "WITH dirty(site_id, day) AS ("
      "SELECT DISTINCT site_id, substr(bucket_start, 1, 10) FROM telemetry_5m_aggregates WHERE id > ?1 "
      "UNION SELECT site_id, substr(bucket_start, 1, 10) FROM telemetry_5m_aggregates "
      "WHERE bucket_start >= substr(?2, 1, 10) AND bucket_start < date(?2, '+1 day')"
      ") INSERT OR REPLACE INTO telemetry_daily_aggregates (bucket_day, " +
      std::string(kColumns) + ") " + daily_select("a") +
      " FROM dirty d JOIN telemetry_5m_aggregates a ON a.site_id = d.site_id AND a.bucket_start >= d.day "
      "AND a.bucket_start < date(d.day, '+1 day') GROUP BY 1, 2, 3, 4";
  return sql;
}

store::DbResult<std::int64_t> max_id(store::Sql& sql, std::string_view table) {
  auto rows = sql.query("SELECT COALESCE(MAX(id), 0) FROM " + std::string(table));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->empty() ? 0 : rows->front().try_integer(0).value_or(0);
}

store::DbResult<std::string> cutoff(store::Sql& sql, std::string_view format, std::int64_t days) {
  auto rows = sql.query("SELECT strftime('" + std::string(format) + "', 'now', '-" + std::to_string(days) + " days')");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->empty() ? std::string() : rows->front().try_text(0).value_or("");
}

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
  std::int64_t days;
  std::string_view failure;
  std::string_view pruned;
};

store::GwResult<std::optional<std::string>> prune_step(store::Sql& sql, const Prune& p) {
  auto c = cutoff(sql, p.format, p.days);
  if (!c) return std::unexpected(failed(p.failure, std::move(c.error())).error());
  std::int64_t total = 0;
  for (;;) {
    const std::string t(p.table), col(p.column);
    const std::string old_rows =
        p.by_site ? "SELECT t.rowid FROM sites s CROSS JOIN " + t + " t ON t.site_id = s.id AND t." + col + " < ?1"
                  : "SELECT rowid FROM " + t + " WHERE " + col + " < ?1";
    auto n = sql.execute(
        "DELETE FROM " + t + " WHERE rowid IN (" + old_rows + " LIMIT " + std::to_string(kRetentionBatch) + ")",
        store::args(*c));
    if (!n) return std::unexpected(failed(p.failure, std::move(n.error())).error());
    total += *n;
    if (*n < kRetentionBatch) break;
  }
  if (total == 0) return std::optional<std::string>{};
  log::info(kLogTarget, p.pruned, {log::field("deleted", total), log::field("retention_days", p.days)});
  return std::optional<std::string>{std::move(*c)};
}

}  // namespace

store::GwResult<void> materialize_all_aggregates(store::Sql& sql) {
  if (auto r = sql.execute(full_five_minute_sql()); !r)
    return std::unexpected(store::GatewayError::database(std::move(r.error())));
  if (auto r = sql.execute(full_daily_sql()); !r)
    return std::unexpected(store::GatewayError::database(std::move(r.error())));
  return {};
}

store::GwResult<void> run_retention_step(store::Sql& sql, int step, const RetentionDays& days,
                                         RetentionProgress& progress) {
  switch (step) {
    case 0: {  // five-minute aggregates
      constexpr std::string_view kFailure = "CRM 5-minute telemetry aggregation failed";
      auto newest = max_id(sql, "telemetry_readings");
      if (!newest) return failed(kFailure, std::move(newest.error()));
      if (!progress.last_reading_id) {
        if (auto done = sql.execute(full_five_minute_sql()); !done) return failed(kFailure, std::move(done.error()));
      } else {
        // A day's margin past the telemetry cutoff: the prune compares time texts, which for a
        // reading stored with a UTC offset other than zero may differ from its bucket by hours.
        // Beyond the date range (a huge retention) nothing is old enough to have been pruned.
        auto floor = cutoff(sql, "%Y-%m-%dT%H:%M:%SZ", days.telemetry - 1);
        if (!floor) return failed(kFailure, std::move(floor.error()));
        auto done = sql.execute(incremental_five_minute_sql(),
                                store::args(*progress.last_reading_id, progress.telemetry_straddle, *floor));
        if (!done) return failed(kFailure, std::move(done.error()));
      }
      progress.last_reading_id = *newest;
      progress.telemetry_straddle.reset();
      return {};
    }
    case 1: {  // daily aggregates
      auto newest = max_id(sql, "telemetry_5m_aggregates");
      if (!newest) return failed("CRM daily telemetry aggregation failed", std::move(newest.error()));
      auto done = progress.last_5m_id ? sql.execute(incremental_daily_sql(),
                                                    store::args(*progress.last_5m_id, progress.aggregates_straddle))
                                      : sql.execute(full_daily_sql());
      if (!done) return failed("CRM daily telemetry aggregation failed", std::move(done.error()));
      progress.last_5m_id = *newest;
      progress.aggregates_straddle.reset();
      return {};
    }
    // Old rows, in bounded batches. A bucket or day straddling a cutoff is recomputed by the
    // next pass from the rows that remain.
    case 2: {
      const Prune p{"monitor_heartbeats",           "received_at",  true,
                    "%Y-%m-%dT%H:%M:%fZ",           days.heartbeat, "CRM heartbeat retention cleanup failed",
                    "Pruned old monitor heartbeats"};
      auto r = prune_step(sql, p);
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    }
    case 3: {
      const Prune p{"telemetry_readings",      "observed_at",  true,
                    "%Y-%m-%dT%H:%M:%fZ",      days.telemetry, "CRM raw telemetry retention cleanup failed",
                    "Pruned old raw telemetry"};
      auto r = prune_step(sql, p);
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r) progress.telemetry_straddle = std::move(**r);
      return {};
    }
    case 4: {
      const Prune p{"telemetry_5m_aggregates",
                    "bucket_start",
                    false,
                    "%Y-%m-%dT%H:%M:%SZ",
                    days.aggregates,
                    "CRM 5-minute telemetry retention cleanup failed",
                    "Pruned old 5-minute aggregates"};
      auto r = prune_step(sql, p);
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r) progress.aggregates_straddle = std::move(**r);
      return {};
    }
    default: {  // passive checkpoint; what it reports is of no use here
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
  }
}

store::GwResult<void> refresh_db_retention(store::Sql& sql, const RetentionDays& days, RetentionProgress& progress) {
  for (int step = 0; step < kRetentionSteps; ++step) {
    if (auto r = run_retention_step(sql, step, days, progress); !r) return r;
  }
  return {};
}

}  // namespace quenvor_crm_gateway::alerts
