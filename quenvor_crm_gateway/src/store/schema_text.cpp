/*
 * Holds the SQLite statements that create the schema and joins the pieces that more than one step
 * uses. A table layout meant for sharing is kept as a bare body, from its opening to its closing
 * parenthesis, so that one text serves both the first creation and a rebuild under another table
 * name. baseline() puts those bodies into a template with @...@ markers on its first call and
 * returns the same string from then on. alerts_table() and monitors_table() give bodies that vary
 * from the baseline. The header's extern declarations give the constants it names external
 * linkage, so the include has to stay above them.
 */
#include "schema_text.hpp"

namespace quenvor_crm_gateway::store::schema_text {

// A macro and not a constant, because the compiler must join it with the raw literals around it.
// The spaces around NOW matter: without them it would be read as a literal suffix or run into the
// R. The outer parentheses belong to the SQL, since SQLite takes an expression as a DEFAULT only
// in parentheses. The value is UTC text of fixed width with milliseconds, such as
// 2024-01-02T03:04:05.678Z, so comparing or indexing it as text also orders it by time.
#define NOW "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"

// The version is the key, so a second row for the same version is refused. applied_at has no
// default and must be given by whoever inserts the row.
const std::string_view kSchemaMigrations = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
  version TEXT PRIMARY KEY,
  applied_at TEXT NOT NULL
);)";

// Starts with a space and ends without a semicolon, so the caller puts the CREATE TABLE and name
// before it and the semicolon after. UNIQUE on email compares exact text; uniqueness regardless of
// case comes from the baseline's index on LOWER(email), which a rebuilt table needs as well. With
// foreign keys enforced, RESTRICT keeps a customer from being deleted while a user row still
// points to it; a null tenant_customer_id points to none.
const std::string_view kUsersTable = R"( (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT UNIQUE NOT NULL,
  display_name TEXT,
  role TEXT NOT NULL DEFAULT 'viewer' CHECK (role IN ('admin', 'maintainer', 'viewer')),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  tenant_customer_id INTEGER REFERENCES customers(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  last_login_at TEXT
))";

// A body like the one for users. state is the key, so the same value cannot be stored twice, and
// expires_at has no default, so each insert must supply it.
const std::string_view kOauthStatesTable = R"( (
  state TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  expires_at TEXT NOT NULL,
  consumed_at TEXT,
  redirect_after_login TEXT
))";

// The two aggregate levels, identical but for their name and bucket column.
constexpr const char* kAggregatesTemplate = R"(CREATE TABLE IF NOT EXISTS @AGG@ (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  @BUCKET@ TEXT NOT NULL,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  monitor_id INTEGER REFERENCES monitors(id) ON DELETE SET NULL,
  sample_count INTEGER NOT NULL,
  first_observed_at TEXT NOT NULL,
  last_observed_at TEXT NOT NULL,
  avg_battery_soc_percent REAL,
  avg_export_limit_w REAL,
  avg_grid_power_w REAL,
  avg_export_control_margin_w REAL,
  avg_pv_power_w REAL,
  avg_house_load_w REAL
);
CREATE UNIQUE INDEX IF NOT EXISTS @AGG@_bucket_key_unique ON @AGG@(@BUCKET@, site_id, IFNULL(device_id, -1), IFNULL(monitor_id, -1));
CREATE INDEX IF NOT EXISTS @AGG@_site_bucket_idx ON @AGG@(site_id, @BUCKET@ DESC);
CREATE INDEX IF NOT EXISTS @AGG@_device_bucket_idx ON @AGG@(device_id, @BUCKET@ DESC);

)";

// How far the retention task's aggregation got (one row per source table), so that a start goes
// on from there instead of recomputing every aggregate.
constexpr const char* kAggregationProgressTable = R"(CREATE TABLE IF NOT EXISTS telemetry_aggregation_progress (
  source TEXT PRIMARY KEY,
  last_id INTEGER NOT NULL
);

)";

// SQL text, not a C++ list: the quotes and commas go as they are into the IN list of the alerts
// CHECK, so a word added here needs its own single quotes.
const std::string_view kBaselineAlertTypes =
    "'monitor_offline', 'monitor_recovered', 'monitor_error', 'export_limit_exceeded'";

// Stops right after the opening parenthesis of the IN list; the last parenthesis before the quote
// only ends the raw literal. alert_type has no NOT NULL, and a CHECK that yields null passes, so a
// row without a type is accepted. Deleting a site removes its alerts, while deleting a monitor
// keeps them with monitor_id set to null.
const std::string_view kAlertsTableHead = R"( (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  monitor_id INTEGER REFERENCES monitors(id) ON DELETE SET NULL,
  site_id INTEGER REFERENCES sites(id) ON DELETE CASCADE,
  alert_type TEXT CHECK (alert_type IN ()";

// The first two parentheses close the IN list and the CHECK left open by the head, so the two
// texts must be changed together. status is required and starts as 'pending', whereas the
// mattermost_ and email_ columns have no default and stay null until something writes them.
// dedupe_key carries no unique constraint, so the database itself accepts alerts that share one.
const std::string_view kAlertsTableTail = R"()),
  severity TEXT NOT NULL DEFAULT 'warning' CHECK (severity IN ('info', 'warning', 'critical')),
  dedupe_key TEXT,
  title TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'sent', 'failed', 'suppressed')),
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT,
  sent_at TEXT,
  last_error TEXT,
  mattermost_status TEXT CHECK (mattermost_status IS NULL OR mattermost_status IN ('pending', 'sent', 'failed', 'suppressed')),
  mattermost_retry_count INTEGER,
  mattermost_next_attempt_at TEXT,
  mattermost_sent_at TEXT,
  mattermost_last_error TEXT,
  email_status TEXT CHECK (email_status IS NULL OR email_status IN ('pending', 'sent', 'failed', 'suppressed')),
  email_retry_count INTEGER,
  email_next_attempt_at TEXT,
  email_sent_at TEXT,
  email_last_error TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
))";

// Leaves out node_id, which monitors_table() adds. Keep the closing parenthesis on a line of its
// own with a plain column before it, because that function inserts its column at the last line
// break. api_key_hash is unique, so a key must be taken from one monitor before another can get
// it. last_heartbeat_id is a plain number without a foreign key.
const std::string_view kMonitorsBaselineTable = R"( (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT 'Primary monitor',
  api_key_hash TEXT NOT NULL UNIQUE,
  key_rotated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('online', 'stale', 'offline', 'unknown', 'disabled')),
  last_seen_at TEXT,
  last_heartbeat_id INTEGER,
  monitor_version TEXT,
  quenvor_version TEXT,
  capabilities_json TEXT NOT NULL DEFAULT '[]',
  last_error_code TEXT,
  last_error_message TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  archived_at TEXT
))";

// IF NOT EXISTS leaves an older table as it is, so a column added here reaches new databases only;
// existing ones need an upgrade step. The unique indexes on (id, site_id) of monitors and profile
// revisions serve as parent keys: SQLite needs them for the two-column foreign keys, which make a
// deployment intent's monitor and revision belong to the intent's own site. The immutable_
// triggers refuse updates and deletes, so a later change must be a new row. Their bodies contain
// semicolons, so this text cannot be cut into statements at each semicolon.
constexpr const char* kBaselineTemplate =
    R"(CREATE TABLE IF NOT EXISTS customers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  email TEXT,
  phone TEXT,
  company TEXT,
  notes TEXT,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived')),
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT,
  archived_at TEXT
);

CREATE TABLE IF NOT EXISTS sites (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  address TEXT,
  latitude REAL,
  longitude REAL,
  install_kind TEXT NOT NULL DEFAULT 'new' CHECK (install_kind IN ('legacy', 'new', 'hybrid')),
  lifecycle_status TEXT NOT NULL DEFAULT 'active' CHECK (lifecycle_status IN ('planning', 'active', 'maintenance', 'retired')),
  timezone TEXT NOT NULL DEFAULT 'Europe/Prague',
  notes TEXT,
  max_export_limit_w REAL NOT NULL DEFAULT 0 CHECK (max_export_limit_w >= 0),
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  archived_at TEXT
);

CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  device_type TEXT NOT NULL CHECK (device_type IN ('controller', 'inverter', 'battery', 'meter', 'sensor', 'gateway', 'other')),
  serial TEXT,
  model TEXT,
  vendor TEXT,
  firmware TEXT,
  role TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  archived_at TEXT
);

)"
    "@MONITORS@"
    R"(
CREATE TABLE IF NOT EXISTS monitor_heartbeats (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  monitor_id INTEGER NOT NULL REFERENCES monitors(id) ON DELETE CASCADE,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  received_at TEXT NOT NULL DEFAULT )" NOW R"(,
  monitor_version TEXT NOT NULL,
  quenvor_version TEXT,
  uptime_seconds INTEGER NOT NULL,
  capabilities_json TEXT NOT NULL DEFAULT '[]',
  error_code TEXT,
  error_message TEXT,
  remote_addr TEXT,
  user_agent TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS monitors_id_site_unique_idx ON monitors(id, site_id);
CREATE INDEX IF NOT EXISTS monitor_heartbeats_monitor_received_idx ON monitor_heartbeats(monitor_id, received_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS monitor_heartbeats_site_received_idx ON monitor_heartbeats(site_id, received_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS monitor_status_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  monitor_id INTEGER NOT NULL REFERENCES monitors(id) ON DELETE CASCADE,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  from_status TEXT,
  to_status TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE INDEX IF NOT EXISTS monitor_status_events_monitor_idx ON monitor_status_events(monitor_id, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS telemetry_readings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  monitor_id INTEGER REFERENCES monitors(id) ON DELETE SET NULL,
  observed_at TEXT NOT NULL,
  received_at TEXT NOT NULL DEFAULT )" NOW R"(,
  battery_soc_percent REAL,
  inverter_mode TEXT,
  export_limit_w REAL,
  grid_power_w REAL,
  export_control_state TEXT,
  export_control_margin_w REAL,
  pv_power_w REAL,
  house_load_w REAL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS telemetry_readings_site_observed_idx ON telemetry_readings(site_id, observed_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS telemetry_readings_device_observed_idx ON telemetry_readings(device_id, observed_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS telemetry_readings_monitor_observed_idx ON telemetry_readings(monitor_id, observed_at DESC, id DESC);

)"
    "@AGGREGATES@"
    R"()"
    "@ALERTS@"
    R"(CREATE INDEX IF NOT EXISTS alerts_monitor_created_idx ON alerts(monitor_id, created_at DESC, id DESC);

)"
    "@USERS@"
    R"(UPDATE users SET email = LOWER(TRIM(email)) WHERE email IS NOT LOWER(TRIM(email));
CREATE UNIQUE INDEX IF NOT EXISTS users_email_lower_unique_idx ON users(LOWER(email));

CREATE TABLE IF NOT EXISTS user_sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  csrf_token_hash TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  expires_at TEXT NOT NULL,
  last_seen_at TEXT,
  user_agent TEXT,
  ip_addr TEXT,
  revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS user_sessions_user_idx ON user_sessions(user_id);
CREATE INDEX IF NOT EXISTS user_sessions_expires_idx ON user_sessions(expires_at);

)"
    "@OAUTH@"
    R"(
CREATE TABLE IF NOT EXISTS service_api_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT,
  prefix TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  last_used_at TEXT,
  revoked_at TEXT,
  expires_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS service_api_keys_key_hash_unique_idx ON service_api_keys(key_hash);
CREATE INDEX IF NOT EXISTS service_api_keys_user_idx ON service_api_keys(user_id, id);
CREATE INDEX IF NOT EXISTS service_api_keys_user_active_idx ON service_api_keys(user_id, active, revoked_at);

CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  actor_user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  actor_email TEXT NOT NULL,
  action TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  customer_id INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  site_id INTEGER REFERENCES sites(id) ON DELETE SET NULL,
  request_id TEXT NOT NULL,
  ip_addr TEXT,
  user_agent TEXT,
  before_json TEXT,
  after_json TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE INDEX IF NOT EXISTS audit_logs_actor_idx ON audit_logs(actor_user_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS audit_logs_resource_idx ON audit_logs(resource_type, resource_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS audit_logs_customer_idx ON audit_logs(customer_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS audit_logs_site_idx ON audit_logs(site_id, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS installation_profile_revisions (
  id TEXT PRIMARY KEY,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE RESTRICT,
  revision_ordinal INTEGER NOT NULL CHECK (revision_ordinal > 0),
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  git_sha TEXT NOT NULL CHECK (length(git_sha) = 40),
  profile_sha256 TEXT NOT NULL CHECK (length(profile_sha256) = 64),
  profile_toml TEXT NOT NULL,
  created_by_user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
  approved_by_user_id INTEGER REFERENCES users(id) ON DELETE RESTRICT,
  approved_at TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE UNIQUE INDEX IF NOT EXISTS profile_revisions_site_git_hash_unique_idx ON installation_profile_revisions(site_id, git_sha, profile_sha256);
CREATE UNIQUE INDEX IF NOT EXISTS profile_revisions_id_site_unique_idx ON installation_profile_revisions(id, site_id);
CREATE UNIQUE INDEX IF NOT EXISTS profile_revisions_site_ordinal_unique_idx ON installation_profile_revisions(site_id, revision_ordinal);
CREATE INDEX IF NOT EXISTS profile_revisions_site_created_idx ON installation_profile_revisions(site_id, created_at DESC, id DESC);
CREATE TRIGGER IF NOT EXISTS profile_revisions_immutable_update BEFORE UPDATE ON installation_profile_revisions
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'installation profile revisions are immutable'); END;
CREATE TRIGGER IF NOT EXISTS profile_revisions_immutable_delete BEFORE DELETE ON installation_profile_revisions
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'installation profile revisions are immutable'); END;

CREATE TABLE IF NOT EXISTS profile_revision_approval_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  revision_id TEXT NOT NULL,
  site_id INTEGER NOT NULL,
  decision TEXT NOT NULL CHECK (decision IN ('approved', 'revoked')),
  actor_user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  FOREIGN KEY (revision_id, site_id) REFERENCES installation_profile_revisions(id, site_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS profile_revision_approval_events_revision_idx ON profile_revision_approval_events(revision_id, id DESC);
CREATE TRIGGER IF NOT EXISTS profile_revision_approval_events_immutable_update BEFORE UPDATE ON profile_revision_approval_events
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'profile revision approval events are append-only'); END;
CREATE TRIGGER IF NOT EXISTS profile_revision_approval_events_immutable_delete BEFORE DELETE ON profile_revision_approval_events
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'profile revision approval events are append-only'); END;

CREATE TABLE IF NOT EXISTS site_managed_deployment_entitlements (
  site_id INTEGER PRIMARY KEY REFERENCES sites(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  valid_from TEXT,
  valid_until TEXT,
  updated_by_user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
);

CREATE TABLE IF NOT EXISTS profile_deployment_intents (
  id TEXT PRIMARY KEY,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE RESTRICT,
  monitor_id INTEGER NOT NULL REFERENCES monitors(id) ON DELETE RESTRICT,
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  profile_revision_id TEXT NOT NULL REFERENCES installation_profile_revisions(id) ON DELETE RESTRICT,
  direction TEXT NOT NULL CHECK (direction IN ('upgrade', 'downgrade')),
  expected_active_revision_id TEXT NOT NULL,
  expected_active_profile_sha256 TEXT NOT NULL CHECK (length(expected_active_profile_sha256) = 64),
  key_id TEXT NOT NULL,
  signature_base64url TEXT NOT NULL,
  canonical_payload BLOB NOT NULL,
  payload_json TEXT NOT NULL,
  issued_at_unix INTEGER NOT NULL,
  expires_at_unix INTEGER NOT NULL,
  created_by_user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  FOREIGN KEY (monitor_id, site_id) REFERENCES monitors(id, site_id) ON DELETE RESTRICT,
  FOREIGN KEY (profile_revision_id, site_id) REFERENCES installation_profile_revisions(id, site_id) ON DELETE RESTRICT,
  UNIQUE (monitor_id, sequence)
);
CREATE INDEX IF NOT EXISTS profile_deployment_intents_site_created_idx ON profile_deployment_intents(site_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS profile_deployment_intents_monitor_sequence_idx ON profile_deployment_intents(monitor_id, sequence DESC);
CREATE TRIGGER IF NOT EXISTS profile_deployment_intents_immutable_update BEFORE UPDATE ON profile_deployment_intents
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'profile deployment intents are immutable'); END;
CREATE TRIGGER IF NOT EXISTS profile_deployment_intents_immutable_delete BEFORE DELETE ON profile_deployment_intents
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'profile deployment intents are immutable'); END;

CREATE TABLE IF NOT EXISTS profile_deployment_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  intent_id TEXT NOT NULL REFERENCES profile_deployment_intents(id) ON DELETE RESTRICT,
  source TEXT NOT NULL CHECK (source IN ('crm', 'node')),
  event_type TEXT NOT NULL CHECK (event_type IN ('issued', 'cancelled', 'received', 'rejected', 'staged', 'staged_only', 'applying', 'verifying', 'succeeded', 'failed', 'rolling_back', 'rolled_back', 'expired')),
  reported_profile_sha256 TEXT,
  failure_code TEXT,
  detail_json TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE INDEX IF NOT EXISTS profile_deployment_events_intent_idx ON profile_deployment_events(intent_id, created_at, id);
CREATE TRIGGER IF NOT EXISTS profile_deployment_events_immutable_update BEFORE UPDATE ON profile_deployment_events
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'profile deployment events are append-only'); END;
CREATE TRIGGER IF NOT EXISTS profile_deployment_events_immutable_delete BEFORE DELETE ON profile_deployment_events
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'profile deployment events are append-only'); END;

CREATE TABLE IF NOT EXISTS deployment_signing_key_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  trust_domain_id TEXT NOT NULL,
  key_id TEXT NOT NULL,
  event_type TEXT NOT NULL CHECK (event_type IN ('trusted', 'activated', 'retired', 'revoked')),
  public_key_base64url TEXT NOT NULL,
  effective_at TEXT NOT NULL,
  actor_user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE INDEX IF NOT EXISTS deployment_signing_key_events_domain_idx ON deployment_signing_key_events(trust_domain_id, created_at, id);
CREATE TRIGGER IF NOT EXISTS deployment_signing_key_events_immutable_update BEFORE UPDATE ON deployment_signing_key_events
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'deployment signing key events are append-only'); END;
CREATE TRIGGER IF NOT EXISTS deployment_signing_key_events_immutable_delete BEFORE DELETE ON deployment_signing_key_events
FOR EACH ROW BEGIN SELECT RAISE(ABORT, 'deployment signing key events are append-only'); END;
)";

// Kept out of the baseline because CREATE TABLE IF NOT EXISTS does not add columns to an older
// table, and creating an index on a missing column fails and would stop the batch there. SQLite
// drops a table's indexes together with the table, so after a rebuild of alerts, users or
// oauth_states these have to be created again; IF NOT EXISTS lets the text run repeatedly.
const std::string_view kBaselineLateIndexes =
    R"(CREATE INDEX IF NOT EXISTS alerts_status_next_attempt_idx ON alerts(status, next_attempt_at);
CREATE INDEX IF NOT EXISTS alerts_site_created_idx ON alerts(site_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS alerts_dedupe_idx ON alerts(dedupe_key, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS users_active_idx ON users(active);
CREATE INDEX IF NOT EXISTS users_tenant_customer_idx ON users(tenant_customer_id);
CREATE INDEX IF NOT EXISTS oauth_states_expires_idx ON oauth_states(expires_at);
)";

// The table refers to sites, users and monitors, which the baseline creates. Deleting the monitor
// that used a claim keeps the claim and clears the link, but a user who created one cannot be
// deleted while it exists. The last index is partial: it holds only claims neither consumed nor
// revoked, a row leaves it when either column is set, and SQLite can use it only for queries whose
// conditions imply both nulls. The two leading comment lines are part of the SQL, so their line
// breaks must stay.
const std::string_view kMigration002 = R"(-- Single-use enrollment claim codes for monitor agents.
-- Only the SHA-256 of a claim code is stored.
CREATE TABLE IF NOT EXISTS monitor_enrollment_claims (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  claim_code_hash TEXT NOT NULL UNIQUE,
  monitor_name TEXT,
  created_by_user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
  expires_at TEXT NOT NULL,
  consumed_at TEXT,
  consumed_monitor_id INTEGER REFERENCES monitors(id) ON DELETE SET NULL,
  revoked_at TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE UNIQUE INDEX IF NOT EXISTS monitor_enrollment_claims_hash_unique_idx ON monitor_enrollment_claims(claim_code_hash);
CREATE INDEX IF NOT EXISTS monitor_enrollment_claims_site_idx ON monitor_enrollment_claims(site_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS monitor_enrollment_claims_open_idx ON monitor_enrollment_claims(expires_at) WHERE consumed_at IS NULL AND revoked_at IS NULL;
)";

#undef NOW

namespace {

// Works on its own copy of the text and returns it unchanged when the marker does not occur. The
// marker must not be empty: an empty one matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view marker, const std::string& with) {
  // The search goes on behind the inserted text, so a marker inside the replacement is not
  // expanded again. With "t" for @AGG@ in "@AGG@_x ON @AGG@", the first hit at 0 gives "t_x ON
  // @AGG@", the search resumes at 1 and finds the second at 7.
  for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + with.size())) {
    text.replace(pos, marker.size(), with);
  }
  return text;
}

}  // namespace

// The types go in unescaped, so they must come from the program and not from input. "'a', 'b'"
// yields CHECK (alert_type IN ('a', 'b')). An empty list would make a table that refuses every
// row, as IN over an empty list is false in SQLite, even for null.
std::string alerts_table(std::string_view types) {
  return std::string(kAlertsTableHead) + std::string(types) + std::string(kAlertsTableTail);
}

std::string monitors_table() {
  std::string t(kMonitorsBaselineTable);
  // The last line break is the one before the closing parenthesis, so "archived_at TEXT" is
  // followed by a comma and the node_id line, and the parenthesis stays last. That is also where
  // ALTER TABLE ADD COLUMN would put the column, so rebuilt and altered tables agree in column
  // order.
  t.insert(t.rfind('\n'), ",\n  node_id TEXT");
  return t;
}

// The text is built once, on the first call, and the language makes that initialisation
// thread-safe. Callers share the one string and may keep the reference while the program runs.
const std::string& baseline() {
  static const std::string text = [] {
    std::string t = kBaselineTemplate;
    // The template's e-mail update and the index on LOWER(email) come right after this marker, so
    // the table exists by then. The update turns " Bob@X " into "bob@x" and leaves rows already in
    // that form alone; two rows that end up equal make it fail on the unique column.
    t = replace_all(t, "@USERS@", "CREATE TABLE IF NOT EXISTS users" + std::string(kUsersTable) + ";\n");
    t = replace_all(t, "@OAUTH@", "CREATE TABLE IF NOT EXISTS oauth_states" + std::string(kOauthStatesTable) + ";\n");
    // Sets the type list for a newly created table only. An existing one keeps its CHECK, which
    // SQLite cannot alter in place, hence the rebuild with alerts_table().
    t = replace_all(t, "@ALERTS@", "CREATE TABLE IF NOT EXISTS alerts" + alerts_table(kBaselineAlertTypes) + ";\n");
    // The table name goes into the index names too, because those must be unique in the whole
    // database: @AGG@_site_bucket_idx becomes telemetry_5m_aggregates_site_bucket_idx and
    // telemetry_daily_aggregates_site_bucket_idx. The unique index maps null device and monitor
    // ids to -1, since SQLite treats nulls as distinct: two rows for one bucket of site 7 without
    // device or monitor both give (bucket, 7, -1, -1), and the second is refused. Ids the database
    // assigns are positive, so -1 does not meet a real one.
    const std::string aggregates =
        replace_all(replace_all(kAggregatesTemplate, "@AGG@", "telemetry_5m_aggregates"), "@BUCKET@", "bucket_start") +
        replace_all(replace_all(kAggregatesTemplate, "@AGG@", "telemetry_daily_aggregates"), "@BUCKET@", "bucket_day");
    t = replace_all(t, "@AGGREGATES@", aggregates + kAggregationProgressTable);
    // Uses the layout without node_id, so a new database also gets that column from the upgrade
    // and not from here. The heartbeat table and the (id, site_id) index on monitors follow the
    // marker in the template.
    t = replace_all(t, "@MONITORS@",
                    "CREATE TABLE IF NOT EXISTS monitors" + std::string(kMonitorsBaselineTable) + ";\n");
    return t;
  }();
  return text;
}

}  // namespace quenvor_crm_gateway::store::schema_text
