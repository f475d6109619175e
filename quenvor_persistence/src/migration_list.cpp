// The node database's migration list. The main service shares this schema: never edit an entry
// that has shipped; add a new version instead.
//
// The runner drops lines that are exactly BEGIN, COMMIT, BEGIN TRANSACTION or a foreign-key
// pragma, so a trigger's BEGIN must never stand on a line of its own.

#include "quenvor_persistence/migrations.hpp"

#include <array>

namespace quenvor_persistence::migrations {
namespace {

// A message goes when its session is deleted, but the cascade works only while foreign keys are
// on, which run_migrations sees to at its end. The index on (session_id, seq) lets one session's
// messages be read in seq order without a sort. It is not unique, so the schema accepts two
// messages with the same seq.
constexpr std::string_view k001 = R"sql(CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    tool_calls_json TEXT,
    seq INTEGER NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, seq);
)sql";

// The CHECK and the primary key together hold this table to one row: a second row with singleton 1
// breaks the key, and one with 2 breaks the CHECK. No row is seeded, so a reader must expect an
// empty table until a configuration is written.
constexpr std::string_view k002 = R"sql(CREATE TABLE IF NOT EXISTS installation_config (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    config_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// The created_at default is an expression evaluated at each insert, not once when the table is
// made. AUTOINCREMENT keeps the id of a deleted row from being used again. Nothing makes
// block_start_ts unique, so several intervals may start at the same time.
constexpr std::string_view k003 = R"sql(CREATE TABLE IF NOT EXISTS site2_tracking_intervals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    block_start_ts INTEGER NOT NULL,
    site2_import_wh REAL NOT NULL,
    site1_export_wh REAL NOT NULL,
    delta_wh REAL NOT NULL,
    samples INTEGER NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE INDEX IF NOT EXISTS idx_site2_intervals_block ON site2_tracking_intervals(block_start_ts DESC);
)sql";

// SQLite's ADD COLUMN has no IF NOT EXISTS form, so running this twice fails with a duplicate
// column; the version record prevents that. Rows already stored read back as mode 'site2_matched'
// with NULL in the three price columns, so readers have to handle missing prices.
constexpr std::string_view k004 =
    R"sql(ALTER TABLE site2_tracking_intervals ADD COLUMN mode TEXT DEFAULT 'site2_matched';
ALTER TABLE site2_tracking_intervals ADD COLUMN spot_price_czk REAL;
ALTER TABLE site2_tracking_intervals ADD COLUMN effective_sell_czk REAL;
ALTER TABLE site2_tracking_intervals ADD COLUMN effective_buy_site2_czk REAL;

CREATE INDEX IF NOT EXISTS idx_site2_intervals_mode ON site2_tracking_intervals(mode);
)sql";

// Existing rows read back as 0.0. The index is partial: a row with 12.5 is in it, while rows with
// 0.0 or NULL are not, which keeps it small. SQLite can use it only for a query whose own
// condition implies battery_discharge_wh > 0.
constexpr std::string_view k005 =
    R"sql(ALTER TABLE site2_tracking_intervals ADD COLUMN battery_discharge_wh REAL DEFAULT 0.0;

CREATE INDEX IF NOT EXISTS idx_site2_intervals_battery_discharge
    ON site2_tracking_intervals(battery_discharge_wh) WHERE battery_discharge_wh > 0;
)sql";

// One row, id 1, holds the mode, and a fresh node starts in 'dry_run', not 'live'. INSERT OR
// IGNORE leaves a row that is already there untouched, so a mode chosen earlier survives. A
// further mode would need the table rebuilt, because its CHECK lists the permitted values.
constexpr std::string_view k006 = R"sql(CREATE TABLE IF NOT EXISTS execution_mode (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    mode TEXT NOT NULL CHECK (mode IN ('simulation', 'dry_run', 'live')),
    set_at INTEGER NOT NULL,
    set_by TEXT NOT NULL
);

INSERT OR IGNORE INTO execution_mode (id, mode, set_at, set_by)
VALUES (1, 'dry_run', unixepoch(), 'migration');
)sql";

// The mode column has no CHECK here, unlike execution_mode, so a new mode would not require
// rebuilding this table. Both indexes run newest first, one by time of logging and one by block
// start, and neither is unique, so a block may have many entries.
constexpr std::string_view k007 = R"sql(CREATE TABLE IF NOT EXISTS dry_run_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    block_start INTEGER NOT NULL,
    mode TEXT NOT NULL,
    ha_entity TEXT NOT NULL,
    ha_value TEXT NOT NULL,
    reason TEXT
);

CREATE INDEX IF NOT EXISTS idx_dry_run_log_ts ON dry_run_log(ts DESC);
CREATE INDEX IF NOT EXISTS idx_dry_run_log_block ON dry_run_log(block_start DESC);
)sql";

// The partial unique index permits one row with active = 1 and any number with 0. Changing the
// active profile therefore has to clear the old row first: with Balanced (2) active, setting 3 to
// active before clearing 2 fails. The presets use fixed ids 1 to 6, and OR IGNORE skips one whose
// id is taken. It would also skip Balanced if another profile were already active.
constexpr std::string_view k008 = R"sql(CREATE TABLE IF NOT EXISTS profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    source TEXT NOT NULL,
    is_preset INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 0,
    goal TEXT NOT NULL,
    components TEXT,
    notes TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_profiles_active ON profiles(active) WHERE active = 1;
CREATE INDEX IF NOT EXISTS idx_profiles_preset ON profiles(is_preset);

INSERT OR IGNORE INTO profiles (id, name, created_at, source, is_preset, active, goal, components, notes) VALUES
    (1, 'Conservative', unixepoch(), 'preset', 1, 0,
     '{"primary":"minimize_grid_import","secondary":"maximize_self_consumption"}', NULL,
     'Minimize grid dependency, prioritize self-consumption over arbitrage'),
    (2, 'Balanced', unixepoch(), 'preset', 1, 1,
     '{"primary":"balanced_savings","secondary":"backup_readiness"}', NULL,
     'Balance spot arbitrage with backup reserve (default active profile)'),
    (3, 'Peak Earner', unixepoch(), 'preset', 1, 0,
     '{"primary":"maximize_arbitrage","secondary":"minimize_cycles"}', NULL,
     'Aggressive spot trading, full battery cycling on high spreads'),
    (4, 'Export Block Daytime', unixepoch(), 'preset', 1, 0,
     '{"primary":"export_blocking","secondary":"minimize_grid_import"}', NULL,
     'Reduce site-2 import by prioritizing discharge during peak site-2 demand'),
    (5, 'Morning Feed-in Priority', unixepoch(), 'preset', 1, 0,
     '{"primary":"maximize_feedin","secondary":"balanced_savings"}', NULL,
     'Optimize for feed-in tariff windows (morning solar export bonus)'),
    (6, 'Backup Reserve', unixepoch(), 'preset', 1, 0,
     '{"primary":"backup_readiness","secondary":"minimize_grid_import"}', NULL,
     'Maintain high SOC for grid outage resilience, minimal cycling');
)sql";

// These tables are created without IF NOT EXISTS, so a second run is an error and the version
// record must be right. Results have no cascade: with foreign keys on, a run's results must be
// deleted before the run itself. The finish time and totals are nullable, so a 'running' row can
// be stored before they are known. The results key allows one row per run and timestamp.
constexpr std::string_view k009 = R"sql(CREATE TABLE simulation_runs (
    run_id TEXT PRIMARY KEY,
    profile_id INTEGER NOT NULL REFERENCES profiles(id),
    date_from INTEGER NOT NULL,
    date_to INTEGER NOT NULL,
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    status TEXT NOT NULL CHECK (status IN ('running', 'done', 'failed')),
    blocks_done INTEGER NOT NULL DEFAULT 0,
    blocks_total INTEGER NOT NULL DEFAULT 0,
    total_import_cost_czk REAL,
    total_export_rev_czk REAL,
    net_cost_czk REAL,
    baseline_net_cost_czk REAL,
    savings_pct REAL,
    battery_cycles_est REAL,
    notes TEXT
);

CREATE TABLE simulation_results (
    run_id TEXT NOT NULL REFERENCES simulation_runs(run_id),
    timestamp INTEGER NOT NULL,
    mode TEXT NOT NULL,
    soc REAL NOT NULL,
    pv_power_w REAL NOT NULL,
    house_load_w REAL NOT NULL,
    battery_power_w REAL NOT NULL,
    import_w REAL NOT NULL,
    export_w REAL NOT NULL,
    import_cost_czk REAL NOT NULL,
    export_rev_czk REAL NOT NULL,
    PRIMARY KEY (run_id, timestamp)
);

CREATE INDEX idx_simulation_results_run_id ON simulation_results(run_id);
CREATE INDEX idx_simulation_runs_status ON simulation_runs(status);
)sql";

// Blocks and insights are deleted with their plan. Slots run from 0 to 143, so a plan has at most
// 144 blocks; spread over the default 36 hours that would be 15 minutes each, though the schema
// does not tie the slot limit to horizon_hours. The CHECK lists are part of the table definition,
// which is why 013 and 016 rebuild two of these tables to add a value.
constexpr std::string_view k010 = R"sql(CREATE TABLE forward_plans (
    id TEXT PRIMARY KEY,
    triggered_by TEXT NOT NULL CHECK (triggered_by IN ('midnight', 'ote_update', 'soc_delta', 'manual')),
    plan_date TEXT NOT NULL,
    horizon_hours INTEGER NOT NULL DEFAULT 36,
    is_draft INTEGER NOT NULL DEFAULT 0,
    is_cloudy_day INTEGER NOT NULL DEFAULT 0,
    solar_kwh_forecast REAL,
    created_at INTEGER NOT NULL,
    reviewed_at INTEGER
);

CREATE TABLE forward_plan_blocks (
    plan_id TEXT NOT NULL REFERENCES forward_plans(id) ON DELETE CASCADE,
    slot INTEGER NOT NULL CHECK (slot >= 0 AND slot <= 143),
    block_type TEXT NOT NULL CHECK (block_type IN ('charge', 'discharge', 'idle', 'grid_export')),
    confidence TEXT NOT NULL CHECK (confidence IN ('high', 'medium', 'low')),
    source TEXT NOT NULL CHECK (source IN ('forecast', 'price', 'manual')),
    soc_target REAL,
    actual_soc_start REAL,
    actual_soc_end REAL,
    actual_net_cost_czk REAL,
    PRIMARY KEY (plan_id, slot)
);

CREATE TABLE forward_plan_insights (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_id TEXT NOT NULL REFERENCES forward_plans(id) ON DELETE CASCADE,
    insight_type TEXT NOT NULL,
    message TEXT NOT NULL,
    severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'critical')),
    created_at INTEGER NOT NULL
);

CREATE INDEX idx_forward_plans_plan_date ON forward_plans(plan_date);
CREATE INDEX idx_forward_plans_created_at ON forward_plans(created_at DESC);
CREATE INDEX idx_forward_plan_blocks_plan_id ON forward_plan_blocks(plan_id);
CREATE INDEX idx_forward_plan_insights_plan_id ON forward_plan_insights(plan_id);
CREATE INDEX idx_forward_plan_insights_created_at ON forward_plan_insights(created_at DESC);
)sql";

// The constant default gives every profile already stored, the presets from 008 among them, a
// threshold of 10.0 without an UPDATE. The column is still nullable, so an explicit NULL is
// accepted. The legacy probe for level 11 looks for this column.
constexpr std::string_view k011 = R"sql(ALTER TABLE profiles ADD COLUMN cloudy_threshold_kwh REAL DEFAULT 10.0;
)sql";

// Deleting a session deletes its iterations, but the profiles and simulation runs they name have
// no cascade: with foreign keys on, those rows cannot be deleted while an iteration points at
// them. base_profile_id is required from the start, whereas best_profile_id may stay NULL while no
// best is known. SQLite has no separate boolean type, so kept is stored as a number.
constexpr std::string_view k012 = R"sql(CREATE TABLE autotune_sessions (
    session_id TEXT PRIMARY KEY,
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    status TEXT NOT NULL CHECK (status IN ('running', 'converged', 'stopped', 'failed')),
    window_from INTEGER NOT NULL,
    window_to INTEGER NOT NULL,
    max_iters INTEGER NOT NULL,
    cycle_penalty_czk REAL NOT NULL DEFAULT 0.5,
    base_profile_id INTEGER NOT NULL REFERENCES profiles(id),
    best_profile_id INTEGER REFERENCES profiles(id),
    baseline_cost_czk REAL,
    notes TEXT
);

CREATE TABLE autotune_iterations (
    session_id TEXT NOT NULL REFERENCES autotune_sessions(session_id) ON DELETE CASCADE,
    iteration INTEGER NOT NULL,
    candidate_profile_id INTEGER NOT NULL REFERENCES profiles(id),
    simulation_run_id TEXT NOT NULL REFERENCES simulation_runs(run_id),
    net_cost_czk REAL NOT NULL,
    battery_cycles_est REAL NOT NULL,
    adjusted_cost_czk REAL NOT NULL,
    baseline_cost_czk REAL,
    savings_pct REAL,
    kept BOOLEAN NOT NULL,
    agent_reasoning TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (session_id, iteration)
);

CREATE INDEX idx_autotune_sessions_status ON autotune_sessions(status);
CREATE INDEX idx_autotune_iterations_kept ON autotune_iterations(session_id, kept);
)sql";

// Rebuild: SQLite cannot widen a CHECK constraint in place.
constexpr std::string_view k013 = R"sql(PRAGMA foreign_keys = OFF;
BEGIN TRANSACTION;

CREATE TABLE forward_plans_new (
    id TEXT PRIMARY KEY,
    triggered_by TEXT NOT NULL CHECK (triggered_by IN ('midnight', 'ote_update', 'soc_delta', 'forecast_update', 'manual')),
    plan_date TEXT NOT NULL,
    horizon_hours INTEGER NOT NULL DEFAULT 36,
    is_draft INTEGER NOT NULL DEFAULT 0,
    is_cloudy_day INTEGER NOT NULL DEFAULT 0,
    solar_kwh_forecast REAL,
    created_at INTEGER NOT NULL,
    reviewed_at INTEGER
);

INSERT INTO forward_plans_new SELECT * FROM forward_plans;

DROP TABLE forward_plans;

ALTER TABLE forward_plans_new RENAME TO forward_plans;

CREATE INDEX idx_forward_plans_plan_date ON forward_plans(plan_date);
CREATE INDEX idx_forward_plans_created_at ON forward_plans(created_at DESC);

COMMIT;
PRAGMA foreign_keys = ON;
)sql";

// SQLite adds one column per ALTER TABLE, hence four statements. Plans already stored get NULL in
// all four. This has to come after 013, whose INSERT ... SELECT * copies into a table of nine
// columns and would fail if forward_plans already had thirteen.
constexpr std::string_view k014 = R"sql(ALTER TABLE forward_plans ADD COLUMN actual_solar_kwh REAL;
ALTER TABLE forward_plans ADD COLUMN actual_import_cost_czk REAL;
ALTER TABLE forward_plans ADD COLUMN actual_export_rev_czk REAL;
ALTER TABLE forward_plans ADD COLUMN plan_accuracy_pct REAL;
)sql";

// An INTEGER PRIMARY KEY is SQLite's row id itself, so there is one sample per timestamp and a
// plain second insert for the same timestamp fails. Each reading is NOT NULL, so a sample with a
// value missing cannot be stored. The schema does not limit the sign of the power columns.
constexpr std::string_view k015 = R"sql(CREATE TABLE IF NOT EXISTS historical_plant_data (
    timestamp INTEGER PRIMARY KEY,
    battery_soc REAL NOT NULL,
    pv_power_w REAL NOT NULL,
    battery_power_w REAL NOT NULL,
    grid_power_w REAL NOT NULL,
    house_load_w REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_historical_plant_data_timestamp ON historical_plant_data(timestamp);
)sql";

constexpr std::string_view k016 = R"sql(PRAGMA foreign_keys = OFF;

CREATE TABLE forward_plan_blocks_new (
    plan_id TEXT NOT NULL REFERENCES forward_plans(id) ON DELETE CASCADE,
    slot INTEGER NOT NULL CHECK (slot >= 0 AND slot <= 143),
    block_type TEXT NOT NULL CHECK (block_type IN ('charge', 'discharge', 'idle', 'grid_export', 'feed_in')),
    confidence TEXT NOT NULL CHECK (confidence IN ('high', 'medium', 'low')),
    source TEXT NOT NULL CHECK (source IN ('forecast', 'price', 'manual')),
    soc_target REAL,
    actual_soc_start REAL,
    actual_soc_end REAL,
    actual_net_cost_czk REAL,
    PRIMARY KEY (plan_id, slot)
);

INSERT INTO forward_plan_blocks_new (
    plan_id, slot, block_type, confidence, source, soc_target,
    actual_soc_start, actual_soc_end, actual_net_cost_czk
)
SELECT
    plan_id, slot, block_type, confidence, source, soc_target,
    actual_soc_start, actual_soc_end, actual_net_cost_czk
FROM forward_plan_blocks;

DROP TABLE forward_plan_blocks;

ALTER TABLE forward_plan_blocks_new RENAME TO forward_plan_blocks;

CREATE INDEX idx_forward_plan_blocks_plan_id ON forward_plan_blocks(plan_id);

PRAGMA foreign_keys = ON;
)sql";

// Existing profiles get NULL. A profile with deleted_at set is still a row, so simulation runs and
// autotune sessions that refer to it stay valid. The index for the active profile looks at active
// alone, so such a row keeps the single active place until active is cleared too.
constexpr std::string_view k017 = R"sql(ALTER TABLE profiles ADD COLUMN deleted_at INTEGER;

CREATE INDEX IF NOT EXISTS idx_profiles_deleted_at ON profiles(deleted_at);
)sql";

// The second index makes (job_type, dedupe_key) unique among queued, running and succeeded jobs. A
// succeeded 'simulation' job with key "a" thus blocks another with that key, while a failed one
// does not, so failed work can be queued again as a new row. The DROP comes first because IF NOT
// EXISTS compares the name only and would keep an index of that name with another condition.
constexpr std::string_view k018 = R"sql(CREATE TABLE IF NOT EXISTS worker_jobs (
    id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL CHECK (job_type IN ('forward_plan', 'simulation', 'autotune')),
    dedupe_key TEXT NOT NULL,
    payload TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded', 'failed')),
    created_at INTEGER NOT NULL,
    requested_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER,
    finished_at INTEGER,
    error TEXT,
    result TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_worker_jobs_active_dedupe
    ON worker_jobs(job_type, dedupe_key) WHERE status IN ('queued', 'running');

DROP INDEX IF EXISTS idx_worker_jobs_dedupe;

CREATE UNIQUE INDEX IF NOT EXISTS idx_worker_jobs_dedupe
    ON worker_jobs(job_type, dedupe_key) WHERE status IN ('queued', 'running', 'succeeded');

CREATE INDEX IF NOT EXISTS idx_worker_jobs_status_requested ON worker_jobs(status, requested_at);
)sql";

// Gives idx_worker_jobs_dedupe this exact condition whatever the index of that name covered
// before. The CREATE fails if two stored jobs in these statuses already share a type and key; the
// transaction then rolls back, so the dropped index returns as well.
constexpr std::string_view k019 = R"sql(DROP INDEX IF EXISTS idx_worker_jobs_dedupe;

CREATE UNIQUE INDEX IF NOT EXISTS idx_worker_jobs_dedupe
    ON worker_jobs(job_type, dedupe_key) WHERE status IN ('queued', 'running', 'succeeded');
)sql";

// The times here are TEXT, so sorting and expiry tests compare characters: they follow time only
// if all writers use one format and one offset. A test such as expires_at < now never matches
// NULL, so entries without an expiry are not selected by it.
constexpr std::string_view k020 = R"sql(CREATE TABLE IF NOT EXISTS agent_memory (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    content TEXT NOT NULL,
    source TEXT NOT NULL,
    metadata_json TEXT,
    created_at TEXT NOT NULL,
    expires_at TEXT,
    last_seen_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_agent_memory_kind_created_at ON agent_memory(kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_memory_expires_at ON agent_memory(expires_at);
)sql";

// AUTOINCREMENT ids keep rising even after the newest row is deleted, so id gives the order of
// insertion where two entries have the same ts. The before and after texts are nullable, which
// leaves room for an action that has no earlier or later state to record.
constexpr std::string_view k021 = R"sql(CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    target TEXT,
    before_json TEXT,
    after_json TEXT,
    reason TEXT,
    request_id TEXT
);

CREATE INDEX IF NOT EXISTS idx_audit_log_ts ON audit_log(ts);
)sql";

// A single row, id 1, seeded as not engaged, so a reader finds a state straight after migration.
// OR IGNORE matters here: if the row already exists with engaged = 1, the migration leaves it
// engaged. Later changes have to update that row, since a second one breaks the key or the CHECK.
constexpr std::string_view k022 = R"sql(CREATE TABLE IF NOT EXISTS emergency_stop (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    engaged INTEGER NOT NULL CHECK (engaged IN (0, 1)),
    set_at INTEGER NOT NULL,
    set_by TEXT NOT NULL
);

INSERT OR IGNORE INTO emergency_stop (id, engaged, set_at, set_by)
VALUES (1, 0, unixepoch(), 'migration');
)sql";

// NOT NULL is spelled out because SQLite otherwise admits NULL in a TEXT primary key. The value
// cannot be NULL either, so an unset key shows as a missing row. This table marks level 23, the
// highest level the legacy probes can detect.
constexpr std::string_view k023 = R"sql(CREATE TABLE IF NOT EXISTS app_state (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// Rebuilds worker_jobs to accept the three forecast job types, then adds the forecast tables. The
// order matters: the old indexes vanish with the old table and are made again after the rename,
// and forecast_trials comes later so its reference is to the final table. One model per site and
// series may be 'active', so the current one must be demoted before another is promoted. The
// backtest index holds only predictions not yet evaluated, and a row leaves it once evaluated_at
// is set.
constexpr std::string_view k024 = R"sql(PRAGMA foreign_keys = OFF;

CREATE TABLE worker_jobs_024 (
    id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL CHECK (job_type IN ('forward_plan', 'simulation', 'autotune', 'forecast_fit', 'forecast_predict', 'forecast_tune')),
    dedupe_key TEXT NOT NULL,
    payload TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded', 'failed')),
    created_at INTEGER NOT NULL,
    requested_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER,
    finished_at INTEGER,
    error TEXT,
    result TEXT
);

INSERT INTO worker_jobs_024 (
    id, job_type, dedupe_key, payload, status, created_at, requested_at,
    attempts, started_at, finished_at, error, result
)
SELECT
    id, job_type, dedupe_key, payload, status, created_at, requested_at,
    attempts, started_at, finished_at, error, result
FROM worker_jobs;

DROP TABLE worker_jobs;

ALTER TABLE worker_jobs_024 RENAME TO worker_jobs;

CREATE UNIQUE INDEX idx_worker_jobs_active_dedupe
    ON worker_jobs(job_type, dedupe_key) WHERE status IN ('queued', 'running');
CREATE UNIQUE INDEX idx_worker_jobs_dedupe
    ON worker_jobs(job_type, dedupe_key) WHERE status IN ('queued', 'running', 'succeeded');
CREATE INDEX idx_worker_jobs_status_requested ON worker_jobs(status, requested_at);

CREATE TABLE forecast_models (
    id TEXT PRIMARY KEY,
    site_id TEXT NOT NULL,
    series_kind TEXT NOT NULL CHECK (series_kind IN ('load', 'pv')),
    format_version INTEGER NOT NULL,
    model_schema_hash TEXT NOT NULL,
    profile_sha256 TEXT NOT NULL,
    model_json TEXT NOT NULL,
    model_sha256 TEXT NOT NULL,
    training_start INTEGER NOT NULL,
    training_end INTEGER NOT NULL,
    sample_count INTEGER NOT NULL CHECK (sample_count >= 0),
    mae_watts REAL NOT NULL,
    rmse_watts REAL NOT NULL,
    baseline_mae_watts REAL NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('candidate', 'active', 'rejected')),
    created_at INTEGER NOT NULL,
    promoted_at INTEGER
);

CREATE UNIQUE INDEX idx_forecast_models_one_active
    ON forecast_models(site_id, series_kind) WHERE status = 'active';
CREATE INDEX idx_forecast_models_site_kind_created
    ON forecast_models(site_id, series_kind, created_at DESC);

CREATE TABLE forecast_trials (
    id TEXT PRIMARY KEY,
    tune_job_id TEXT NOT NULL REFERENCES worker_jobs(id),
    model_id TEXT NOT NULL REFERENCES forecast_models(id),
    site_id TEXT NOT NULL,
    series_kind TEXT NOT NULL CHECK (series_kind IN ('load', 'pv')),
    history_days INTEGER NOT NULL CHECK (history_days > 0),
    window_start INTEGER NOT NULL,
    window_end INTEGER NOT NULL,
    config_sha256 TEXT NOT NULL,
    sample_count INTEGER NOT NULL CHECK (sample_count >= 0),
    mae_watts REAL NOT NULL,
    rmse_watts REAL NOT NULL,
    baseline_mae_watts REAL NOT NULL,
    decision TEXT NOT NULL CHECK (decision IN ('accepted', 'rejected')),
    created_at INTEGER NOT NULL,
    UNIQUE (tune_job_id, history_days, config_sha256)
);

CREATE INDEX idx_forecast_trials_site_kind_created
    ON forecast_trials(site_id, series_kind, created_at DESC);

CREATE TABLE forecast_predictions (
    id TEXT PRIMARY KEY,
    site_id TEXT NOT NULL,
    series_kind TEXT NOT NULL CHECK (series_kind IN ('load', 'pv')),
    model_id TEXT NOT NULL REFERENCES forecast_models(id),
    envelope_json TEXT NOT NULL,
    horizon_start INTEGER NOT NULL,
    horizon_slots INTEGER NOT NULL CHECK (horizon_slots > 0),
    slot_duration_seconds INTEGER NOT NULL CHECK (slot_duration_seconds > 0),
    created_at INTEGER NOT NULL,
    fresh_until INTEGER NOT NULL,
    realized_mae_watts REAL,
    realized_rmse_watts REAL,
    evaluated_at INTEGER
);

CREATE INDEX idx_forecast_predictions_site_kind_horizon
    ON forecast_predictions(site_id, series_kind, horizon_start DESC);
CREATE INDEX idx_forecast_predictions_due_backtest
    ON forecast_predictions(evaluated_at, horizon_start, horizon_slots, slot_duration_seconds)
    WHERE evaluated_at IS NULL;

PRAGMA foreign_keys = ON;
)sql";

// The key and the CHECK on series_kind together allow at most two rows per plan, one for 'load'
// and one for 'pv', and they are deleted with the plan. The two source ids are plain text and not
// foreign keys, so a prediction or model can be deleted without touching these rows. A NULL
// primary_failure is accepted as well as the seven listed codes.
constexpr std::string_view k025 = R"sql(CREATE TABLE forward_plan_forecast_inputs (
    plan_id TEXT NOT NULL REFERENCES forward_plans(id) ON DELETE CASCADE,
    series_kind TEXT NOT NULL CHECK (series_kind IN ('load', 'pv')),
    envelope_json TEXT NOT NULL,
    selected_at INTEGER NOT NULL,
    source_prediction_id TEXT,
    source_model_id TEXT,
    primary_failure TEXT CHECK (
        primary_failure IS NULL OR primary_failure IN (
            'missing_model', 'stale_artifact', 'incompatible_artifact', 'failed_inference',
            'missing_input', 'non_finite_output', 'misaligned_output'
        )
    ),
    PRIMARY KEY (plan_id, series_kind)
);

CREATE INDEX idx_forward_plan_forecast_inputs_latest
    ON forward_plan_forecast_inputs(selected_at DESC, plan_id, series_kind);
)sql";

// This index is not unique and has no status condition, so it also covers failed jobs, which both
// dedupe indexes leave out. The newest job for a type and key can be read from its first matching
// entry.
constexpr std::string_view k026 = R"sql(CREATE INDEX IF NOT EXISTS idx_worker_jobs_terminal_dedupe
    ON worker_jobs(job_type, dedupe_key, requested_at DESC);
)sql";

// ADD COLUMN with NOT NULL needs a non-null default, and the 1 makes plans already stored
// eligible. planner_state holds one row. Its last CHECK wants profile_id and profile_version both
// set or both NULL: 7 with NULL compares 0 to 1 and is refused. An expiry equal to created_at is
// refused too. The forecast fingerprint version is fixed at 3, so moving to another number takes a
// migration that rebuilds the table.
constexpr std::string_view k027 =
    R"sql(ALTER TABLE forward_plans ADD COLUMN activation_eligible INTEGER NOT NULL DEFAULT 1
    CHECK (activation_eligible IN (0, 1));

CREATE TABLE planner_state (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    profile_id INTEGER,
    profile_version INTEGER,
    profile_sha256 TEXT NOT NULL CHECK (length(profile_sha256) = 64),
    structural_signature TEXT NOT NULL CHECK (length(structural_signature) > 0),
    planner_backend TEXT NOT NULL CHECK (length(planner_backend) > 0),
    advisory_plan_json TEXT NOT NULL CHECK (length(advisory_plan_json) > 1),
    diagnostics_json TEXT NOT NULL CHECK (length(diagnostics_json) > 1),
    health_json TEXT NOT NULL CHECK (length(health_json) > 1),
    health_status TEXT NOT NULL CHECK (health_status IN ('healthy', 'degraded')),
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL CHECK (expires_at > created_at),
    revision INTEGER NOT NULL CHECK (revision >= 0),
    updated_at INTEGER NOT NULL CHECK (updated_at >= created_at),
    forecast_fingerprint_version INTEGER NOT NULL CHECK (forecast_fingerprint_version = 3),
    forecast_selected_at INTEGER NOT NULL,
    effective_load_sha256 TEXT NOT NULL CHECK (length(effective_load_sha256) = 64),
    effective_pv_sha256 TEXT NOT NULL CHECK (length(effective_pv_sha256) = 64),
    source_plan_id TEXT CHECK (source_plan_id IS NULL OR length(source_plan_id) > 0),
    source_job_id TEXT NOT NULL CHECK (length(source_job_id) > 0),
    CHECK ((profile_id IS NULL) = (profile_version IS NULL))
);

CREATE INDEX idx_planner_state_expiry ON planner_state(expires_at, updated_at);
)sql";

// Existing blocks get an empty object, which satisfies the CHECK. Valid JSON of another type, such
// as '[]', is refused, so readers can rely on an object. This must follow 016, whose rebuild
// copies a named list of columns and would lose this one.
constexpr std::string_view k028 =
    R"sql(ALTER TABLE forward_plan_blocks ADD COLUMN device_dispatch_json TEXT NOT NULL DEFAULT '{}'
    CHECK (json_valid(device_dispatch_json) AND json_type(device_dispatch_json) = 'object');
)sql";

// On a node that already has a proposals table, IF NOT EXISTS leaves it as it is, and
// apply_migration then checks that the twelve expected columns are there. If one is missing, the
// migration rolls back and is not recorded. The index serves searches by status and expiry, which
// compare TEXT times as characters.
constexpr std::string_view k029 = R"sql(CREATE TABLE IF NOT EXISTS proposals (
    id TEXT PRIMARY KEY NOT NULL,
    kind_json TEXT NOT NULL,
    reasoning TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'applying', 'approved', 'rejected', 'expired', 'failed')),
    submitted_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    before_state_json TEXT,
    after_state_json TEXT,
    approved_at TEXT,
    execution_result_json TEXT,
    payload_hash TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_proposals_status_expiry ON proposals(status, expires_at);
)sql";

// Rebuild for nodes whose earlier form of 029 did not allow 'expired'.
constexpr std::string_view k030 = R"sql(PRAGMA foreign_keys = OFF;

CREATE TABLE proposals_v030 (
    id TEXT PRIMARY KEY NOT NULL,
    kind_json TEXT NOT NULL,
    reasoning TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'applying', 'approved', 'rejected', 'expired', 'failed')),
    submitted_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    before_state_json TEXT,
    after_state_json TEXT,
    approved_at TEXT,
    execution_result_json TEXT,
    payload_hash TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO proposals_v030 (
    id, kind_json, reasoning, status, submitted_at, expires_at, before_state_json,
    after_state_json, approved_at, execution_result_json, payload_hash, updated_at
)
SELECT
    id, kind_json, reasoning, status, submitted_at, expires_at, before_state_json,
    after_state_json, approved_at, execution_result_json, payload_hash, updated_at
FROM proposals;

DROP TABLE proposals;

ALTER TABLE proposals_v030 RENAME TO proposals;

CREATE INDEX idx_proposals_status_expiry ON proposals(status, expires_at);

PRAGMA foreign_keys = ON;
)sql";

// The lease CHECK ties status to lease: the four in-progress statuses need both lease columns set,
// the others need at least one NULL. A move from 'activating' to 'activated' must therefore clear
// the lease in the same UPDATE. The unique index on the constant (1) gives every in-progress row
// the same key, so the whole table can hold one. Two triggers refuse changes to events, so
// acknowledgements go into their own table. They also mean a mistaken event can only be followed
// by another, never edited.
constexpr std::string_view k031 = R"sql(CREATE TABLE managed_profile_intents (
    intent_id TEXT PRIMARY KEY NOT NULL,
    node_id TEXT NOT NULL,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    envelope_sha256 TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    signature TEXT NOT NULL,
    profile_revision_id TEXT NOT NULL,
    profile_git_sha TEXT NOT NULL,
    profile_sha256 TEXT NOT NULL,
    expected_active_profile_sha256 TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN (
        'pending', 'staged', 'activating', 'activated', 'rolling_back',
        'shadow_staged', 'rolled_back', 'failed', 'rejected'
    )),
    result_code TEXT,
    generation_path TEXT,
    lease_owner TEXT,
    lease_expires_at_unix INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (node_id, sequence),
    CHECK (
        (status IN ('pending', 'staged', 'activating', 'rolling_back'))
        = (lease_owner IS NOT NULL AND lease_expires_at_unix IS NOT NULL)
    )
);

CREATE UNIQUE INDEX idx_managed_profile_single_pending
    ON managed_profile_intents((1))
    WHERE status IN ('pending', 'staged', 'activating', 'rolling_back');

CREATE TABLE managed_profile_events (
    event_id TEXT PRIMARY KEY NOT NULL,
    intent_id TEXT,
    event_type TEXT NOT NULL,
    profile_sha256 TEXT,
    failure_code TEXT,
    detail_json TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE managed_profile_rejections (
    rejection_key TEXT PRIMARY KEY NOT NULL,
    intent_id TEXT NOT NULL,
    envelope_sha256 TEXT NOT NULL,
    failure_code TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (intent_id, envelope_sha256)
);

CREATE INDEX idx_managed_profile_events_intent_created
    ON managed_profile_events(intent_id, created_at, event_id);

CREATE TABLE managed_profile_event_acks (
    event_id TEXT PRIMARY KEY NOT NULL REFERENCES managed_profile_events(event_id),
    reported_at TEXT NOT NULL
);

CREATE TRIGGER managed_profile_events_no_update BEFORE UPDATE ON managed_profile_events BEGIN
    SELECT RAISE(ABORT, 'managed profile events are immutable');
END;

CREATE TRIGGER managed_profile_events_no_delete BEFORE DELETE ON managed_profile_events BEGIN
    SELECT RAISE(ABORT, 'managed profile events are immutable');
END;

CREATE TABLE managed_profile_state (
    singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
    trust_domain_id TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    high_water_sequence INTEGER NOT NULL DEFAULT 0 CHECK (high_water_sequence >= 0),
    active_revision_id TEXT,
    active_git_sha TEXT,
    active_profile_sha256 TEXT,
    active_generation_path TEXT,
    staged_revision_id TEXT,
    staged_git_sha TEXT,
    staged_profile_sha256 TEXT,
    staged_generation_path TEXT,
    previous_revision_id TEXT,
    previous_git_sha TEXT,
    previous_profile_sha256 TEXT,
    previous_generation_path TEXT,
    pending_intent_id TEXT UNIQUE REFERENCES managed_profile_intents(intent_id),
    management_last_error TEXT,
    updated_at TEXT NOT NULL
);
)sql";

// Migrations run in this order, so a new one goes last and the array size rises with it. Versions
// are three digits with no gaps, because legacy_applied_versions turns level 9 into "009" and caps
// the level at the length of this list.
constexpr std::array<Migration, 31> kMigrations = {{
    {"001", k001}, {"002", k002}, {"003", k003}, {"004", k004}, {"005", k005}, {"006", k006}, {"007", k007},
    {"008", k008}, {"009", k009}, {"010", k010}, {"011", k011}, {"012", k012}, {"013", k013}, {"014", k014},
    {"015", k015}, {"016", k016}, {"017", k017}, {"018", k018}, {"019", k019}, {"020", k020}, {"021", k021},
    {"022", k022}, {"023", k023}, {"024", k024}, {"025", k025}, {"026", k026}, {"027", k027}, {"028", k028},
    {"029", k029}, {"030", k030}, {"031", k031},
}};

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it and the SQL text
// views it leads to.
std::span<const Migration> migration_list() { return kMigrations; }

}  // namespace quenvor_persistence::migrations
