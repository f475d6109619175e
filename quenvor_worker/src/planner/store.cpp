/*
 * Keeps the planner's last state as a single SQLite row, so a plan can be stored and later taken
 * up again if it still holds. Storing validates the record, turns the plan, diagnostics and health
 * into JSON text and upserts the row. Loading reads the columns strictly by type, parses the JSON,
 * compares the columns that repeat plan or health values with the parsed ones, and applies the
 * same validation. A missing or unusable row is an ordinary load result with a reason, while a
 * failure of the database itself is returned as an error.
 */
#include "quenvor_worker/planner/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <limits>

#include "quenvor_base/json_time.hpp"
#include "quenvor_base/text.hpp"

namespace quenvor_worker::planner::store {

namespace json = quenvor_base::json;
namespace qtime = quenvor_base::time;

namespace {

using Kind = PlannerStateInvalid::Kind;

std::unexpected<PlannerStateInvalid> invalid(Kind kind, std::string message = {}) {
  return std::unexpected(PlannerStateInvalid{kind, std::move(message)});
}

// The unusable row travels as a value inside a successful result, so callers can tell it from a
// database failure. The message stays empty; only invalid advisories carry one.
PlannerStateLoad load_invalid(Kind kind) { return PlannerStateLoad{PlannerStateLoad::Invalid{{kind, {}}}}; }

// Whole Unix seconds as an instant, when the instant type can hold them.
std::optional<UtcTime> utc_from_seconds(std::int64_t s) {
  // The division gives 9223372036, so an accepted count times 1'000'000'000 nanoseconds still fits
  // a signed 64-bit integer. The test comes before the conversion because chrono does not check
  // for overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (s < -kLimit || s > kLimit) return std::nullopt;
  return UtcTime(std::chrono::seconds(s));
}

// A column that cannot be read as its type.
struct BadColumn {};

// SQLite would convert silently on a typed read, for example text '12abc' to 12, so the stored
// type is tested first. NULL fails here too.
std::int64_t int_column(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  if (!c.isInteger()) throw BadColumn{};
  return c.getInt64();
}

// NULL has to be tested first, because the strict reader would reject it.
std::optional<std::int64_t> nullable_int_column(SQLite::Statement& q, int i) {
  if (q.getColumn(i).isNull()) return std::nullopt;
  return int_column(q, i);
}

// SQLite does not verify that stored text is valid UTF-8, so that is checked here before the
// string reaches the JSON parser or a record.
std::string text_column(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  if (!c.isText()) throw BadColumn{};
  std::string s = c.getString();
  if (!quenvor_base::text::is_valid_utf8(s)) throw BadColumn{};
  return s;
}

std::optional<std::string> nullable_text_column(SQLite::Statement& q, int i) {
  if (q.getColumn(i).isNull()) return std::nullopt;
  return text_column(q, i);
}

// The column order is a contract with `read_row`, which reads by position from 0 to 18. A column
// added or moved here has to change there too.
constexpr const char* kSelect =
    "SELECT profile_id, profile_version, profile_sha256, structural_signature, planner_backend, "
    "advisory_plan_json, diagnostics_json, health_json, health_status, created_at, expires_at, revision, "
    "updated_at, forecast_fingerprint_version, forecast_selected_at, effective_load_sha256, effective_pv_sha256, "
    "source_plan_id, source_job_id FROM planner_state WHERE singleton = 1";

// `singleton` is the literal 1, so ?1 is the profile id and each write lands on the same row. The
// conflict clause overwrites all the other columns, NULLs included, so nothing of the previous
// state survives an update.
constexpr const char* kUpsert =
    "INSERT INTO planner_state (singleton, profile_id, profile_version, profile_sha256, structural_signature, "
    "planner_backend, advisory_plan_json, diagnostics_json, health_json, health_status, created_at, expires_at, "
    "revision, updated_at, forecast_fingerprint_version, forecast_selected_at, effective_load_sha256, "
    "effective_pv_sha256, source_plan_id, source_job_id) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
    "ON CONFLICT(singleton) DO UPDATE SET profile_id = excluded.profile_id, "
    "profile_version = excluded.profile_version, profile_sha256 = excluded.profile_sha256, "
    "structural_signature = excluded.structural_signature, planner_backend = excluded.planner_backend, "
    "advisory_plan_json = excluded.advisory_plan_json, diagnostics_json = excluded.diagnostics_json, "
    "health_json = excluded.health_json, health_status = excluded.health_status, "
    "created_at = excluded.created_at, expires_at = excluded.expires_at, revision = excluded.revision, "
    "updated_at = excluded.updated_at, forecast_fingerprint_version = excluded.forecast_fingerprint_version, "
    "forecast_selected_at = excluded.forecast_selected_at, effective_load_sha256 = excluded.effective_load_sha256, "
    "effective_pv_sha256 = excluded.effective_pv_sha256, source_plan_id = excluded.source_plan_id, "
    "source_job_id = excluded.source_job_id";

// The row's nineteen values as read.
struct Row {
  // The id and the version are NULL together or set together; `validate_record` refuses one
  // without the other.
  std::optional<std::int64_t> profile_id;
  std::optional<std::int64_t> profile_version;
  std::string profile_sha256;
  std::string structural_signature;
  std::string planner_backend;
  std::string advisory_plan_json;
  std::string diagnostics_json;
  std::string health_json;
  // Repeats the status held inside `health_json`; `check_row` requires the two to agree.
  std::string health_status;
  // This time, `expires_at` and `revision` repeat values of the plan's JSON and are compared with
  // it on load.
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
  std::int64_t forecast_fingerprint_version = 0;
  std::int64_t forecast_selected_at = 0;
  std::string effective_load_sha256;
  std::string effective_pv_sha256;
  std::optional<std::string> source_plan_id;
  std::string source_job_id;
};

// Positions follow `kSelect`. The first column of the wrong type throws `BadColumn`, which
// abandons the whole row.
Row read_row(SQLite::Statement& q) {
  Row r;
  r.profile_id = nullable_int_column(q, 0);
  r.profile_version = nullable_int_column(q, 1);
  r.profile_sha256 = text_column(q, 2);
  r.structural_signature = text_column(q, 3);
  r.planner_backend = text_column(q, 4);
  r.advisory_plan_json = text_column(q, 5);
  r.diagnostics_json = text_column(q, 6);
  r.health_json = text_column(q, 7);
  r.health_status = text_column(q, 8);
  r.created_at = int_column(q, 9);
  r.expires_at = int_column(q, 10);
  r.revision = int_column(q, 11);
  r.updated_at = int_column(q, 12);
  r.forecast_fingerprint_version = int_column(q, 13);
  r.forecast_selected_at = int_column(q, 14);
  r.effective_load_sha256 = text_column(q, 15);
  r.effective_pv_sha256 = text_column(q, 16);
  r.source_plan_id = nullable_text_column(q, 17);
  r.source_job_id = text_column(q, 18);
  return r;
}

// The profile is compared before any JSON is parsed, so a row left by another profile is reported
// as a mismatch even when its contents no longer parse. The later checks go from parsing, through
// the repeated columns, to the rules shared with storing.
PlannerStateLoad check_row(Row row, const service::ProfileIdentity& expected, UtcTime now) {
  if (row.profile_id != expected.profile_id || row.profile_version != expected.profile_version ||
      row.profile_sha256 != expected.profile_sha256) {
    return load_invalid(Kind::ProfileMismatch);
  }
  auto plan = json::from_str<quenvor_types::planning::AdvisoryPlan>(row.advisory_plan_json);
  if (!plan) return load_invalid(Kind::MalformedJson);
  auto diagnostics = json::from_str<StoredPlannerDiagnostics>(row.diagnostics_json);
  if (!diagnostics) return load_invalid(Kind::MalformedJson);
  auto health = json::from_str<PlannerStateHealth>(row.health_json);
  if (!health) return load_invalid(Kind::MalformedJson);
  // A status text other than these two words matches neither side and is refused, as is a known
  // word that disagrees with the JSON.
  const bool status_matches = (row.health_status == "healthy" && health->kind == PlannerStateHealth::Kind::Healthy) ||
                              (row.health_status == "degraded" && health->kind == PlannerStateHealth::Kind::Degraded);
  if (!status_matches) return load_invalid(Kind::InconsistentIdentity);
  const auto updated_at = utc_from_seconds(row.updated_at);
  if (!updated_at) return load_invalid(Kind::InconsistentTimestamps);
  const auto selected_at = utc_from_seconds(row.forecast_selected_at);
  if (!selected_at) return load_invalid(Kind::MissingLineage);
  // Must come before the unsigned cast below: -1 would become 18446744073709551615 and could equal
  // a plan revision of that size.
  if (row.revision < 0) return load_invalid(Kind::InconsistentRevision);

  PlannerStateRecord record;
  record.profile_id = row.profile_id;
  record.profile_version = row.profile_version;
  record.profile_sha256 = std::move(row.profile_sha256);
  record.structural_signature = std::move(row.structural_signature);
  record.planner_backend = std::move(row.planner_backend);
  record.health = std::move(*health);
  record.advisory_plan = std::move(*plan);
  record.diagnostics = std::move(*diagnostics);
  // A plain cast would wrap, turning 259 into 3, the one version `validate_record` accepts. Values
  // outside 0 to 255 become 0 instead, which it refuses as unsupported.
  record.lineage.forecast_fingerprint_version =
      row.forecast_fingerprint_version >= 0 && row.forecast_fingerprint_version <= 255
          ? static_cast<std::uint8_t>(row.forecast_fingerprint_version)
          : 0;
  record.lineage.forecast_selected_at = *selected_at;
  record.lineage.effective_load_sha256 = std::move(row.effective_load_sha256);
  record.lineage.effective_pv_sha256 = std::move(row.effective_pv_sha256);
  record.lineage.source_plan_id = std::move(row.source_plan_id);
  record.lineage.source_job_id = std::move(row.source_job_id);
  record.updated_at = *updated_at;

  // Refers into `record`, so it must not be used once the record is moved into the result.
  const auto& p = record.advisory_plan;
  // The columns hold whole seconds, so the plan's times are reduced with the same function used
  // for storing before they are compared. Presence is tested first, because both times are
  // optional.
  if (!p.created_at || qtime::unix_seconds(*p.created_at) != row.created_at || !p.expires_at ||
      qtime::unix_seconds(*p.expires_at) != row.expires_at) {
    return load_invalid(Kind::InconsistentTimestamps);
  }
  if (p.revision != static_cast<std::uint64_t>(row.revision)) return load_invalid(Kind::InconsistentRevision);
  if (auto r = validate_record(record, now, expected); !r) {
    return PlannerStateLoad{PlannerStateLoad::Invalid{std::move(r.error())}};
  }
  return PlannerStateLoad{PlannerStateLoad::Valid{std::move(record)}};
}

}  // namespace

// The values are positional and must follow the order in which the struct declares its members.
// The plan is left out, since it is stored in its own column.
StoredPlannerDiagnostics StoredPlannerDiagnostics::from_output(const PlannerOutput& output) {
  return {output.backend,   output.structural_signature, output.solve_milliseconds,
          output.objective, output.topology_build_count, output.warm_start};
}

// The reverse of `from_output`: the caller supplies the plan, which the diagnostics do not hold,
// and the other values are copied back.
PlannerOutput StoredPlannerDiagnostics::to_output(quenvor_types::planning::AdvisoryPlan plan) const {
  PlannerOutput out;
  out.plan = std::move(plan);
  out.structural_signature = structural_signature;
  out.backend = backend;
  out.solve_milliseconds = solve_milliseconds;
  out.objective = objective;
  out.topology_build_count = topology_build_count;
  out.warm_start = warm_start;
  return out;
}

std::string PlannerStateInvalid::to_string() const {
  // Indexed by the numeric value of the kind, so the names must keep the enum's order and a new
  // kind needs its name at the same place; otherwise the lookup gives a wrong name or reads past
  // the end.
  static constexpr std::string_view kNames[] = {"MalformedJson",
                                                "MalformedColumn",
                                                "InvalidAdvisory",
                                                "InconsistentIdentity",
                                                "InconsistentTimestamps",
                                                "InconsistentRevision",
                                                "InconsistentSignature",
                                                "UnsupportedFingerprintVersion",
                                                "MissingLineage",
                                                "FutureCreated",
                                                "Expired",
                                                "ProfileMismatch"};
  const std::string_view name = kNames[static_cast<std::size_t>(kind)];
  if (kind == Kind::InvalidAdvisory) return fmt::format("{}({})", name, json::debug_quoted(message));
  return std::string(name);
}

// Stops at the first broken rule, so the order decides which kind is reported when several apply.
// Loading passes the current time and the expected profile; storing passes the record's own update
// time and identity.
std::expected<void, PlannerStateInvalid> validate_record(const PlannerStateRecord& record, UtcTime now,
                                                         const service::ProfileIdentity& expected) {
  const auto& plan = record.advisory_plan;
  if (record.profile_id.has_value() != record.profile_version.has_value() ||
      record.profile_sha256 != plan.profile_sha256) {
    return invalid(Kind::InconsistentIdentity);
  }
  if (record.identity() != expected) return invalid(Kind::ProfileMismatch);
  if (auto r = plan.validate(); !r) return invalid(Kind::InvalidAdvisory, r.error().to_string());
  // Also establishes that both times are present, which the dereferences below rely on. Creation
  // must be strictly before expiry, while an update at the very moment of creation is accepted.
  if (!plan.created_at || !plan.expires_at || !(*plan.created_at < *plan.expires_at) ||
      record.updated_at < *plan.created_at) {
    return invalid(Kind::InconsistentTimestamps);
  }
  // The plan is valid from its creation up to but not including its expiry: with creation at 100 s
  // and expiry at 200 s, it passes at 100 and 199, is too early at 99 and expired at 200.
  if (*plan.created_at > now) return invalid(Kind::FutureCreated);
  if (!(*plan.expires_at > now)) return invalid(Kind::Expired);
  // Signature and backend are held both in the record and in its diagnostics; both copies must
  // agree and be non-empty.
  if (record.structural_signature.empty() || record.planner_backend.empty() ||
      record.structural_signature != record.diagnostics.structural_signature ||
      record.planner_backend != record.diagnostics.backend) {
    return invalid(Kind::InconsistentSignature);
  }
  if (record.lineage.forecast_fingerprint_version != 3) return invalid(Kind::UnsupportedFingerprintVersion);
  // The source job is required, but the source plan id may be absent and is not checked.
  if (!service::is_lower_hex_sha256(record.lineage.effective_load_sha256) ||
      !service::is_lower_hex_sha256(record.lineage.effective_pv_sha256) || record.lineage.source_job_id.empty()) {
    return invalid(Kind::MissingLineage);
  }
  return {};
}

DbResult<PlannerStateLoad> load_planner_state(SQLite::Database& db, const service::ProfileIdentity& expected,
                                              UtcTime now) {
  // Declared outside the `try` so that the statement is finalised before the row's JSON is parsed
  // and checked.
  Row row;
  try {
    SQLite::Statement query(db, kSelect);
    if (!query.executeStep()) return PlannerStateLoad{PlannerStateLoad::Missing{}};
    // The inner handler has to catch `BadColumn` before the outer catch-all does, or a badly typed
    // column would be reported as a database error instead of an invalid state.
    try {
      row = read_row(query);
    } catch (const BadColumn&) { return load_invalid(Kind::MalformedColumn); }
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
  return check_row(std::move(row), expected, now);
}

// Validating against the record's own update time asks whether the plan was live when the state
// was made, not whether it still is by the clock. The identity is compared with itself, so
// matching the active profile is left to the load.
DbResult<void> persist_planner_state(SQLite::Database& db, const PlannerStateRecord& record) {
  if (auto r = validate_record(record, record.updated_at, record.identity()); !r) {
    return std::unexpected(
        quenvor_base::db::make_error(fmt::format("invalid planner state: {}", r.error().to_string())));
  }
  const auto& plan = record.advisory_plan;
  const std::string plan_json = json::to_string(plan);
  const std::string diagnostics_json = json::to_string(record.diagnostics);
  const std::string health_json = json::to_string(record.health);
  // These words must stay the ones `check_row` compares with, or the stored row is refused on
  // load.
  const char* status = record.health.kind == PlannerStateHealth::Kind::Healthy ? "healthy" : "degraded";
  // SQLite integers are signed 64-bit; a larger revision would be stored as a negative number,
  // which loading refuses.
  if (plan.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(quenvor_base::db::make_error("out of range integral type conversion attempted"));
  }
  try {
    SQLite::Statement q(db, kUpsert);
    // `bind` with only an index stores NULL, which reads back as an absent value.
    if (record.profile_id) q.bind(1, *record.profile_id);
    else q.bind(1);
    if (record.profile_version) q.bind(2, *record.profile_version);
    else q.bind(2);
    q.bind(3, record.profile_sha256);
    q.bind(4, record.structural_signature);
    q.bind(5, record.planner_backend);
    q.bind(6, plan_json);
    q.bind(7, diagnostics_json);
    q.bind(8, health_json);
    q.bind(9, status);
    // The dereferences here and on the expiry rely on `validate_record` having refused a plan
    // without either time.
    q.bind(10, static_cast<std::int64_t>(qtime::unix_seconds(*plan.created_at)));
    q.bind(11, static_cast<std::int64_t>(qtime::unix_seconds(*plan.expires_at)));
    q.bind(12, static_cast<std::int64_t>(plan.revision));
    q.bind(13, static_cast<std::int64_t>(qtime::unix_seconds(record.updated_at)));
    q.bind(14, static_cast<std::int64_t>(record.lineage.forecast_fingerprint_version));
    q.bind(15, static_cast<std::int64_t>(qtime::unix_seconds(record.lineage.forecast_selected_at)));
    q.bind(16, record.lineage.effective_load_sha256);
    q.bind(17, record.lineage.effective_pv_sha256);
    if (record.lineage.source_plan_id) q.bind(18, *record.lineage.source_plan_id);
    else q.bind(18);
    q.bind(19, record.lineage.source_job_id);
    q.exec();
  } catch (...) { return std::unexpected(quenvor_base::db::detail::current_exception_error()); }
  return {};
}

// The quoted names are the keys inside `diagnostics_json`, so changing one affects rows already
// stored. The spec is built on first use and lives until the program ends, which makes returning a
// reference valid.
const json::RecordSpec<StoredPlannerDiagnostics>& json_spec(json::Tag<StoredPlannerDiagnostics>) {
  using D = StoredPlannerDiagnostics;
  static const auto spec = json::record<D>(
      "StoredPlannerDiagnostics",
      {json::field<&D::backend>("backend"), json::field<&D::structural_signature>("structural_signature"),
       json::field<&D::solve_milliseconds>("solve_milliseconds"), json::field<&D::objective>("objective"),
       json::field<&D::topology_build_count>("topology_build_count"), json::field<&D::warm_start>("warm_start")});
  return spec;
}

// The "status" key selects the variant: "healthy" has no further fields, "degraded" adds the
// reason and the failed revision. The same two words are stored in the `health_status` column.
const json::TaggedSpec<PlannerStateHealth>& json_spec(json::Tag<PlannerStateHealth>) {
  using H = PlannerStateHealth;
  static const auto spec = json::tagged<&H::kind>(
      "PlannerStateHealth", "status",
      {json::unit_variant<H>("healthy"),
       json::struct_variant<H>(
           "degraded", "PlannerStateHealth", "Degraded",
           {json::field<&H::reason>("reason"), json::field<&H::failed_revision>("failed_revision")})});
  return spec;
}

}  // namespace quenvor_worker::planner::store
