#include <array>

#include "list_counts.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

namespace {

// Liveness per site over non-archived monitors: the first status of enabled monitors in the
// order online, stale, offline, unknown; the latest last_seen_at of any of them.
constexpr std::string_view kLivenessSelect =
    "SELECT site_id, CASE "
    "WHEN SUM(CASE WHEN enabled = 1 AND status = 'online' THEN 1 ELSE 0 END) > 0 THEN 'online' "
    "WHEN SUM(CASE WHEN enabled = 1 AND status = 'stale' THEN 1 ELSE 0 END) > 0 THEN 'stale' "
    "WHEN SUM(CASE WHEN enabled = 1 AND status = 'offline' THEN 1 ELSE 0 END) > 0 THEN 'offline' "
    "WHEN SUM(CASE WHEN enabled = 1 AND status = 'unknown' THEN 1 ELSE 0 END) > 0 THEN 'unknown' "
    "ELSE NULL END AS monitor_status, MAX(last_seen_at) AS last_seen_at FROM monitors WHERE archived_at IS NULL";

constexpr std::string_view kSiteLastSeen =
    "(SELECT MAX(m.last_seen_at) FROM monitors m WHERE m.site_id = sites.id AND m.archived_at IS NULL)";

// The statuses a site's liveness takes, in the order they win: a site is as live as its best
// enabled monitor.
constexpr std::array<std::string_view, 4> kLivenessOrder = {"online", "stale", "offline", "unknown"};

// The position of the filter's status in kLivenessOrder; none without a status to match.
std::optional<std::size_t> liveness_rank(LivenessFilter f) {
  switch (f) {
    case LivenessFilter::kOnline: return 0;
    case LivenessFilter::kStale: return 1;
    case LivenessFilter::kOffline: return 2;
    case LivenessFilter::kUnknown: return 3;
    case LivenessFilter::kNone:
    case LivenessFilter::kUnmatched: return std::nullopt;
  }
  return std::nullopt;
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// The sites whose liveness is the status of `rank`, read from the monitors of that status: each
// site once, by its first such monitor (by id), when none of its monitors has a better status.
// Ordered by site id as the index holds them, so a page reads its candidates only.
std::string sites_by_monitor_status(std::size_t rank) {
  const std::string status = quoted(kLivenessOrder[rank]);
  std::string better;
  for (std::size_t i = 0; i < rank; ++i) better += (i == 0 ? "" : ", ") + quoted(kLivenessOrder[i]);
  // One look at the few monitors of the candidate's site (`+` keeps the status out of that
  // index lookup, which would otherwise take one per status).
  return " FROM monitors lm INDEXED BY monitors_liveness_idx CROSS JOIN sites ON sites.id = lm.site_id "
         "WHERE lm.status = " +
         status +
         " AND lm.enabled = 1 AND lm.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM monitors h INDEXED BY "
         "monitors_site_liveness_idx WHERE h.site_id = lm.site_id AND h.enabled = 1 AND h.archived_at IS NULL AND (" +
         (better.empty() ? "" : "+h.status IN (" + better + ") OR ") + "(h.status = " + status +
         " AND h.id < lm.id))) AND ";
}

// How a list of sites is read: the page's source and conditions, and its total.
struct SiteListPlan {
  std::string from;         // " FROM ... WHERE ...", the conditions included
  std::string order;        // the page's ORDER BY column
  std::string liveness;     // the page's liveness column
  std::string count;        // the total
  bool count_takes_filter;  // whether the total binds the filter's parameters
};

SiteListPlan site_list_plan(const SiteListQuery& q, bool pattern, const std::string& site_conditions) {
  const auto rank = liveness_rank(q.liveness);
  const bool by_site_columns = q.lifecycle_status || q.install_kind;
  // The total of a filter on the site's own columns or its liveness, kept as the rows are written.
  const std::optional<std::string> counted =
      (by_site_columns || rank) && q.liveness != LivenessFilter::kUnmatched
          ? counted_site_total(q, pattern, rank ? std::optional(kLivenessOrder[*rank]) : std::nullopt)
          : std::nullopt;
  // A customer's sites are few: read them, and each one's liveness. So are the sites of a
  // status other than online: read them from their monitors. Online is most of a fleet, so its
  // sites are found among those of the lifecycle or kind filter, when there is one.
  if (rank && !q.customer_id && (*rank > 0 || !by_site_columns)) {
    const std::string from = sites_by_monitor_status(*rank) + site_conditions;
    const std::string liveness = quoted(kLivenessOrder[*rank]);
    return {from, "lm.site_id", liveness, counted.value_or("SELECT COUNT(*)" + from), true};
  }
  // The index whose entries of the filter's values are in id order, and which holds every column
  // the total tests.
  std::string index;
  if (!q.customer_id && q.lifecycle_status) {
    index = q.install_kind ? "sites_lifecycle_kind_list_idx" : "sites_lifecycle_list_idx";
  } else if (!q.customer_id && q.install_kind) {
    index = "sites_kind_list_idx";
  }
  std::string conditions = site_conditions;
  if (rank) {
    conditions += " AND (" + std::string(kSiteLivenessStatus) + ") = " + quoted(kLivenessOrder[*rank]);
  } else if (q.liveness == LivenessFilter::kUnmatched) {
    conditions += " AND 1 = 0";
  }
  SiteListPlan plan{" FROM sites" + (index.empty() ? "" : " INDEXED BY " + index) + " WHERE " + conditions, "sites.id",
                    std::string(kSiteLivenessStatus), "", true};
  if (counted) {
    plan.count = *counted;
  } else if (!index.empty() && !pattern) {
    plan.count = "SELECT COUNT(*) FROM sites INDEXED BY " + index + " WHERE " + conditions;
  } else if (!index.empty() || q.customer_id || pattern || q.liveness != LivenessFilter::kNone) {
    // A customer's sites, or every name for a name search: the index that holds both.
    plan.count = "SELECT COUNT(*) FROM sites INDEXED BY sites_list_idx WHERE " + conditions;
  } else {
    // No filter: all sites but the archived ones (few), whose index holds only them.
    plan.count = "SELECT (SELECT COUNT(*) FROM sites) - (SELECT COUNT(*) FROM sites WHERE archived_at IS NOT NULL)";
    plan.count_takes_filter = false;
  }
  return plan;
}

std::string qualified_site_columns() {
  // The site column list with each column taken from `sites` (the monitors have their own last_seen_at).
  std::string out;
  std::string_view cols = kSiteColumns;
  std::size_t pos = 0;
  while (pos < cols.size()) {
    auto comma = cols.find(", ", pos);
    std::string_view item = cols.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (!out.empty()) out += ", ";
    out += "sites.";
    out += item;
    if (comma == std::string_view::npos) break;
    pos = comma + 2;
  }
  return out;
}

std::optional<float> narrow(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

}  // namespace

DbResult<models::Site> site_from_row(const Row& row, const FieldCipher& cipher) {
  auto address = row.opt_text(3);
  auto created = row.opt_text(10);
  auto updated = row.opt_text(11);
  auto id = row.integer(0);
  auto customer = row.integer(1);
  auto name = row.text(2);
  auto lat = row.opt_real(4);
  auto lon = row.opt_real(5);
  auto kind = row.text(6);
  auto lifecycle = row.opt_text(7);
  auto tz = row.opt_text(8);
  auto notes = row.opt_text(9);
  auto archived = row.opt_text(12);
  auto limit = row.opt_real(13);
  auto managed = row.opt_text(14);
  for (const DbError* e :
       {address ? nullptr : &address.error(), created ? nullptr : &created.error(),
        updated ? nullptr : &updated.error(), id ? nullptr : &id.error(), customer ? nullptr : &customer.error(),
        name ? nullptr : &name.error(), lat ? nullptr : &lat.error(), lon ? nullptr : &lon.error(),
        kind ? nullptr : &kind.error(), lifecycle ? nullptr : &lifecycle.error(), tz ? nullptr : &tz.error(),
        notes ? nullptr : &notes.error(), archived ? nullptr : &archived.error(), limit ? nullptr : &limit.error(),
        managed ? nullptr : &managed.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  models::Site s;
  s.id = *id;
  s.customer_id = *customer;
  s.name = *name;
  if (*address) s.address = cipher.decrypt_or_fallback(**address);
  s.latitude = *lat;
  s.longitude = *lon;
  s.install_kind = *kind;
  s.lifecycle_status = lifecycle->value_or("active");
  s.timezone = tz->value_or("Europe/Prague");
  s.notes = *notes;
  s.created_at = created->value_or("");
  s.updated_at = updated->value_or(s.created_at);
  s.archived_at = *archived;
  s.max_export_limit_w = static_cast<float>(limit->value_or(0.0));
  s.managed_installation_id = *managed;
  return s;
}

DbResult<models::Site> site_from_row_with_liveness(const Row& row, const FieldCipher& cipher) {
  auto s = site_from_row(row, cipher);
  if (!s) return s;
  s->monitor_status = row.try_text(15);
  s->last_seen_at = row.try_text(16);
  return s;
}

DbResult<bool> site_exists(Sql& sql, std::int64_t site_id) {
  auto row = sql.query_row("SELECT 1 FROM sites WHERE id = ?1", args(site_id));
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

DbResult<std::optional<std::int64_t>> site_customer_id(Sql& sql, std::int64_t site_id) {
  auto row = sql.query_row("SELECT customer_id FROM sites WHERE id = ?1", args(site_id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return (*row)->try_integer(0);
}

DbResult<Page<models::Site>> list_sites(Sql& sql, const FieldCipher& cipher, const SiteListQuery& q, std::int64_t limit,
                                        std::int64_t offset) {
  const std::optional<std::string> pattern = like_pattern(q.q);
  Args filter = args(q.customer_id, q.lifecycle_status, q.install_kind, pattern);
  const std::string site_conditions = "sites.archived_at IS NULL AND " +
                                      when_set(q.customer_id.has_value(), "sites.customer_id = ?1", "?1") + " AND " +
                                      when_set(q.lifecycle_status.has_value(), "sites.lifecycle_status = ?2", "?2") +
                                      " AND " + when_set(q.install_kind.has_value(), "sites.install_kind = ?3", "?3") +
                                      " AND " + when_set(pattern.has_value(), "LOWER(sites.name) LIKE ?4", "?4");
  // Every filter but a name search is read from an index that yields its rows in id order, and
  // its total is counted from the index entries of the matching rows alone (a site found through
  // its monitors is looked up by its id): see site_list_plan.
  const SiteListPlan plan = site_list_plan(q, pattern.has_value(), site_conditions);
  Args page_args = filter;
  page_args.push_back(arg(limit));
  page_args.push_back(arg(offset));
  // The page and its total in one statement (one round trip to a remote server); the page reads
  // its own rows and the liveness of those sites only. Only a page past the end, which has no row
  // to carry the total, counts on its own.
  auto rows =
      sql.query("SELECT " + qualified_site_columns() + ", " + plan.liveness + ", " + std::string(kSiteLastSeen) +
                    ", (" + plan.count + ")" + plan.from + " ORDER BY " + plan.order + " ASC LIMIT ?5 OFFSET ?6",
                page_args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto total =
      page_total(*rows, offset, [&] { return sql.query_row(plan.count, plan.count_takes_filter ? filter : Args{}); });
  if (!total) return std::unexpected(std::move(total.error()));
  Page<models::Site> page;
  page.total = *total;
  for (const Row& r : *rows) {
    auto s = site_from_row_with_liveness(r, cipher);
    if (!s) return std::unexpected(std::move(s.error()));
    page.items.push_back(std::move(*s));
  }
  return page;
}

DbResult<std::optional<models::Site>> get_site(Sql& sql, const FieldCipher& cipher, std::int64_t id) {
  auto row = sql.query_row("SELECT " + std::string(kSiteColumns) + " FROM sites WHERE id = ?1", args(id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<models::Site>{};
  auto s = site_from_row(**row, cipher);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional(std::move(*s));
}

DbResult<std::map<std::int64_t, SiteLiveness>> list_site_monitor_liveness(Sql& sql,
                                                                          std::optional<std::int64_t> site_id) {
  auto rows =
      sql.query(std::string(kLivenessSelect) + " AND (?1 IS NULL OR site_id = ?1) GROUP BY site_id", args(site_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::int64_t, SiteLiveness> out;
  for (const Row& r : *rows) {
    auto id = r.try_integer(0);
    if (!id) continue;
    out[*id] = {r.try_text(1), r.try_text(2)};
  }
  return out;
}

DbResult<responses::TelemetryReading> row_to_telemetry_reading(const Row& row) {
  auto id = row.integer(0);
  auto site = row.integer(1);
  auto device = row.opt_integer(2);
  auto monitor = row.opt_integer(3);
  auto observed = row.text(4);
  auto received = row.text(5);
  auto soc = row.opt_real(6);
  auto mode = row.opt_text(7);
  auto limit = row.opt_real(8);
  auto grid = row.opt_real(9);
  auto state = row.opt_text(10);
  auto margin = row.opt_real(11);
  auto pv = row.opt_real(12);
  auto load = row.opt_real(13);
  auto raw = row.opt_text(14);
  for (const DbError* e :
       {id ? nullptr : &id.error(), site ? nullptr : &site.error(), device ? nullptr : &device.error(),
        monitor ? nullptr : &monitor.error(), observed ? nullptr : &observed.error(),
        received ? nullptr : &received.error(), soc ? nullptr : &soc.error(), mode ? nullptr : &mode.error(),
        limit ? nullptr : &limit.error(), grid ? nullptr : &grid.error(), state ? nullptr : &state.error(),
        margin ? nullptr : &margin.error(), pv ? nullptr : &pv.error(), load ? nullptr : &load.error(),
        raw ? nullptr : &raw.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  responses::TelemetryReading t;
  t.id = *id;
  t.site_id = *site;
  t.device_id = *device;
  t.monitor_id = *monitor;
  t.observed_at = *observed;
  t.received_at = *received;
  t.battery_soc_percent = narrow(*soc);
  t.inverter_mode = *mode;
  t.export_limit_w = narrow(*limit);
  t.grid_power_w = narrow(*grid);
  t.export_control_state = *state;
  t.export_control_margin_w = narrow(*margin);
  t.pv_power_w = narrow(*pv);
  t.house_load_w = narrow(*load);
  if (*raw) {
    if (auto v = quenvor_base::json::parse(**raw)) t.raw_json = std::move(*v);
  }
  return t;
}

namespace {

DbResult<Page<responses::TelemetryReading>> list_telemetry(Sql& sql, std::string_view column, std::int64_t id,
                                                           std::int64_t limit, std::int64_t offset) {
  auto count =
      sql.query_row("SELECT COUNT(*) FROM telemetry_readings WHERE " + std::string(column) + " = ?1", args(id));
  if (!count) return std::unexpected(std::move(count.error()));
  Page<responses::TelemetryReading> page;
  page.total = std::max<std::int64_t>(*count ? (*count)->try_integer(0).value_or(0) : 0, 0);
  auto rows = sql.query("SELECT " + std::string(kTelemetryColumns) + " FROM telemetry_readings WHERE " +
                            std::string(column) + " = ?1 ORDER BY observed_at DESC, id DESC LIMIT ?2 OFFSET ?3",
                        args(id, limit, offset));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A row that cannot be read is left out rather than failing the page.
  for (const Row& r : *rows) {
    if (auto t = row_to_telemetry_reading(r)) page.items.push_back(std::move(*t));
  }
  return page;
}

}  // namespace

DbResult<Page<responses::TelemetryReading>> list_site_telemetry(Sql& sql, std::int64_t site_id, std::int64_t limit,
                                                                std::int64_t offset) {
  return list_telemetry(sql, "site_id", site_id, limit, offset);
}

DbResult<Page<responses::TelemetryReading>> list_device_telemetry(Sql& sql, std::int64_t device_id, std::int64_t limit,
                                                                  std::int64_t offset) {
  return list_telemetry(sql, "device_id", device_id, limit, offset);
}

const quenvor_base::json::RecordSpec<LatestSiteTelemetrySummary>& json_spec(
    quenvor_base::json::Tag<LatestSiteTelemetrySummary>) {
  namespace json = quenvor_base::json;
  using S = LatestSiteTelemetrySummary;
  static const auto spec =
      json::record<S>("LatestSiteTelemetrySummary", {
                                                        json::field<&S::site_id>("site_id"),
                                                        json::field<&S::customer_id>("customer_id"),
                                                        json::field<&S::site_name>("site_name"),
                                                        json::field<&S::latest>("latest"),
                                                        json::field<&S::max_export_limit_w>("max_export_limit_w"),
                                                        json::field<&S::export_limit_exceeded>("export_limit_exceeded"),
                                                    });
  return spec;
}

const quenvor_base::json::RecordSpec<LatestSiteTelemetryResponse>& json_spec(
    quenvor_base::json::Tag<LatestSiteTelemetryResponse>) {
  namespace json = quenvor_base::json;
  using R = LatestSiteTelemetryResponse;
  static const auto spec = json::record<R>("LatestSiteTelemetryResponse", {
                                                                              json::field<&R::items>("items"),
                                                                              json::field<&R::total>("total"),
                                                                          });
  return spec;
}

DbResult<LatestSiteTelemetryResponse> list_latest_site_telemetry(Sql& sql, std::optional<std::int64_t> customer_id) {
  // The reading columns come first, in the order `row_to_telemetry_reading` reads, with the
  // site's own id in the site column. Each site finds its newest reading through the
  // (site_id, observed_at DESC, id DESC) index instead of ranking every stored reading.
  auto rows = sql.query(
      "SELECT latest.id, sites.id, latest.device_id, latest.monitor_id, latest.observed_at, latest.received_at, "
      "latest.battery_soc_percent, latest.inverter_mode, latest.export_limit_w, latest.grid_power_w, "
      "latest.export_control_state, latest.export_control_margin_w, latest.pv_power_w, latest.house_load_w, "
      "latest.raw_json, sites.customer_id, sites.name, COALESCE(sites.max_export_limit_w, 0) AS max_export_limit_w, "
      "CASE WHEN latest.export_limit_w IS NOT NULL AND latest.export_limit_w > COALESCE(sites.max_export_limit_w, 0) "
      "THEN 1 ELSE 0 END AS export_limit_exceeded "
      "FROM sites LEFT JOIN telemetry_readings AS latest ON latest.id = ("
      "SELECT newest.id FROM telemetry_readings AS newest WHERE newest.site_id = sites.id "
      "ORDER BY newest.observed_at DESC, newest.id DESC LIMIT 1) "
      "WHERE ?1 IS NULL OR sites.customer_id = ?1 ORDER BY sites.id ASC",
      args(customer_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  LatestSiteTelemetryResponse out;
  out.items.reserve(rows->size());
  for (const Row& r : *rows) {
    auto reading_id = r.opt_integer(0);
    auto site = r.integer(1);
    auto customer = r.integer(15);
    auto name = r.text(16);
    if (!reading_id || !site || !customer || !name) continue;
    LatestSiteTelemetrySummary s;
    s.site_id = *site;
    s.customer_id = *customer;
    s.site_name = std::move(*name);
    s.max_export_limit_w = static_cast<float>(r.try_real(17).value_or(0.0));
    s.export_limit_exceeded = r.try_integer(18).value_or(0) != 0;
    if (*reading_id) {
      if (auto t = row_to_telemetry_reading(r)) s.latest = std::move(*t);
    }
    out.items.push_back(std::move(s));
  }
  out.total = out.items.size();
  return out;
}

}  // namespace quenvor_crm_gateway::store
