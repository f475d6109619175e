// The migration runner and the schema-inspection helpers.
#include "quenvor_crm_gateway/store/schema.hpp"
#include "quenvor_base/text.hpp"

#include <algorithm>
#include <set>

#include "quenvor_base/log.hpp"
#include "quenvor_base/time.hpp"
#include "schema_session.hpp"
#include "schema_text.hpp"

namespace quenvor_crm_gateway::store {

namespace {

// An absent default counts as no match. The search is for a substring because SQLite reports a
// default as its SQL text, so 'viewer' arrives with its quotes and an equality test would fail.
bool contains(const std::optional<std::string>& s, std::string_view what) {
  return s && s->find(what) != std::string::npos;
}

// The result points into cols, so it is valid only while that vector lives unchanged; nullptr
// means no such column. Names are compared exactly, including case.
const TableColumnInfo* find_column(const std::vector<TableColumnInfo>& cols, std::string_view name) {
  for (const auto& c : cols) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Lowercasing lets TEXT and text both pass, while another declared type such as VARCHAR does not.
bool is_text(const TableColumnInfo& c) { return quenvor_base::text::ascii_lower(c.declared_type) == "text"; }

// Lifts a database result into the SchemaError type so that apply_schema_with can return one error
// type for failed SQL and for unknown versions.
std::expected<void, SchemaError> sql_step(DbResult<void> r) {
  if (!r) return std::unexpected(SchemaError{SchemaError::Kind::kSql, std::move(r.error()), {}});
  return {};
}

// OR IGNORE makes a row that clashes with an existing unique key a silent no-op, so the first
// applied_at is kept.
DbResult<void> record_migration(Sql& sql, std::string_view version) {
  const std::string now =
      quenvor_base::time::format_rfc3339(quenvor_base::time::now_utc(), quenvor_base::time::Offset::PlusZero);
  auto r =
      sql.execute("INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (?1, ?2)", args(version, now));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// The order of this list is the order in which apply_schema_with runs the batches. A version
// string must stay unchanged once databases have recorded it, or the guard will report the old one
// as unknown.
const std::vector<Migration>& versioned_migrations() {
  static const std::vector<Migration> list = {{"002_monitor_enrollment_claims", schema_text::kMigration002}};
  return list;
}

// For unknown versions a and b the text is UnknownMigrations { unknown: ["a", "b"] }. Names are
// written without escaping.
std::string SchemaError::debug() const {
  if (kind == Kind::kSql) return "Sql(" + sql.to_string() + ")";
  std::string out = "UnknownMigrations { unknown: [";
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + unknown[i] + '"';
  }
  return out + "] }";
}

// Refuses a database that records a version this build doesn't list, which would mean its schema
// has moved past what the code knows. With 002 listed, applied versions 002 and 003 fail and name
// 003.
std::expected<void, SchemaError> guard_against_unknown_migrations(const std::vector<std::string>& applied,
                                                                  const std::vector<Migration>& migrations) {
  std::vector<std::string> unknown;
  for (const std::string& v : applied) {
    // The baseline is recorded in the same table but isn't part of the migrations list, so it has
    // to be exempted here.
    if (v == kBaselineVersion) continue;
    bool known = std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.first == v; });
    if (!known) unknown.push_back(v);
  }
  if (unknown.empty()) return {};
  // Sorting keeps the message the same whatever order the rows were read in.
  std::sort(unknown.begin(), unknown.end());
  return std::unexpected(SchemaError{SchemaError::Kind::kUnknownMigrations, {}, std::move(unknown)});
}

// Brings a database up to date and stops at the first error. The migration table must exist before
// its versions can be read, and the versions must pass the guard before the baseline or a
// migration changes anything else.
std::expected<void, SchemaError> apply_schema_with(Sql& sql, const std::vector<Migration>& migrations) {
  // The pragmas, then the migration table: one batch, one round trip on the remote backend.
  const std::string setup = "PRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=ON;\nPRAGMA busy_timeout=5000;\n" +
                            std::string(schema_text::kSchemaMigrations);
  // In SQLite, foreign_keys and busy_timeout belong to the connection and not to the database
  // file, so they are set on each run, even when no migration is due.
  if (auto r = sql_step(sql.execute_batch(setup)); !r) return r;
  auto rows = sql.query("SELECT version FROM schema_migrations");
  if (!rows) return sql_step(std::unexpected(std::move(rows.error())));
  std::vector<std::string> applied;
  for (const Row& row : *rows) {
    auto v = row.text(0);
    if (!v) return sql_step(std::unexpected(std::move(v.error())));
    applied.push_back(std::move(*v));
  }
  if (auto r = guard_against_unknown_migrations(applied, migrations); !r) return r;
  // Runs whether or not the baseline is already recorded, so its statements must tolerate a schema
  // that exists.
  if (auto r = sql_step(apply_baseline_schema(sql)); !r) return r;
  // A snapshot of the versions read before this run; the records written below are not added to
  // it.
  const std::set<std::string> have(applied.begin(), applied.end());
  if (!have.contains(std::string(kBaselineVersion))) {
    if (auto r = sql_step(record_migration(sql, kBaselineVersion)); !r) return r;
  }
  for (const auto& [version, batch] : migrations) {
    if (have.contains(std::string(version))) continue;
    quenvor_base::log::info("quenvor_crm_gateway::db::migrations", "applying CRM schema migration",
                            {quenvor_base::log::field("version", version)});
    // The version is recorded after its batch succeeds, so a failed batch is tried again on the
    // next run. A failure between the two steps also repeats the batch.
    if (auto r = sql_step(sql.execute_batch(batch)); !r) return r;
    if (auto r = sql_step(record_migration(sql, version)); !r) return r;
  }
  return {};
}

DbResult<std::vector<TableColumnInfo>> table_columns(Sql& sql, std::string_view table) {
  auto rows = sql.query("PRAGMA table_info(" + std::string(table) + ")");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<TableColumnInfo> out;
  for (const Row& row : *rows) out.push_back(column_from_row(row, 1));
  return out;
}

DbResult<std::optional<TableColumnInfo>> column_info(Sql& sql, std::string_view table, std::string_view column) {
  auto cols = table_columns(sql, table);
  if (!cols) return std::unexpected(std::move(cols.error()));
  // Copies the column out, because the pointer refers to the local vector.
  if (const TableColumnInfo* c = find_column(*cols, column)) return std::optional(*c);
  return std::optional<TableColumnInfo>{};
}

DbResult<bool> column_exists(Sql& sql, std::string_view table, std::string_view column) {
  auto c = column_info(sql, table, column);
  if (!c) return std::unexpected(std::move(c.error()));
  return c->has_value();
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, hence the lookup first. An existing column is left
// alone even if its definition differs. A missing table looks like a missing column, so the ALTER
// then returns the error.
DbResult<void> ensure_column(Sql& sql, std::string_view table, std::string_view column, std::string_view definition) {
  auto exists = column_exists(sql, table, column);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return {};
  return sql.execute_batch("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                           std::string(definition) + ";");
}

// Checks just the three columns named here; further columns in cols don't affect the answer.
bool users_schema_matches_data_model(const std::vector<TableColumnInfo>& cols) {
  const TableColumnInfo* role = find_column(cols, "role");
  const TableColumnInfo* created = find_column(cols, "created_at");
  const TableColumnInfo* updated = find_column(cols, "updated_at");
  if (role == nullptr || created == nullptr || updated == nullptr) return false;
  if (!is_text(*role) || !role->not_null || !contains(role->default_value, "viewer")) return false;
  for (const TableColumnInfo* c : {created, updated}) {
    if (!is_text(*c) || !c->not_null || !contains(c->default_value, "strftime")) return false;
  }
  return true;
}

// A state_hash or id column marks a different table layout and rejects it at once, even if the
// other columns fit. For state the primary key flag is required but not_null isn't examined, and
// expires_at needs no default.
bool oauth_states_schema_matches_data_model(const std::vector<TableColumnInfo>& cols) {
  if (find_column(cols, "state_hash") != nullptr || find_column(cols, "id") != nullptr) return false;
  const TableColumnInfo* state = find_column(cols, "state");
  const TableColumnInfo* created = find_column(cols, "created_at");
  const TableColumnInfo* expires = find_column(cols, "expires_at");
  if (state == nullptr || created == nullptr || expires == nullptr) return false;
  if (!is_text(*state) || !state->primary_key) return false;
  if (!is_text(*created) || !created->not_null || !contains(created->default_value, "strftime")) return false;
  return is_text(*expires) && expires->not_null;
}

}  // namespace quenvor_crm_gateway::store
