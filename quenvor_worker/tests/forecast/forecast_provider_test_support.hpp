// Fixtures of the forecast selection tests: a migrated node database with an installation
// configuration, stored models and predictions, plant history and external PV rows.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quenvor_base/json.hpp"
#include "quenvor_base/json_time.hpp"
#include "quenvor_persistence/migrations.hpp"
#include "quenvor_test_support.hpp"
#include "quenvor_worker/forecast.hpp"
#include "quenvor_worker/forecast_provider.hpp"
#include "quenvor_worker/forecast_provider_async.hpp"
#include "quenvor_worker/forecast_store.hpp"

namespace forecast_provider_test {

namespace fp = quenvor_worker::forecast_provider;
namespace fs = quenvor_worker::forecast_store;
namespace time = quenvor_base::time;
using quenvor_base::time::UtcTime;
using quenvor_types::forecast::ForecastEnvelope;
using quenvor_types::forecast::ForecastFallbackReason;
using quenvor_types::forecast::ForecastProvenance;
using quenvor_types::forecast::ForecastQualityLevel;
using quenvor_types::forecast::ForecastSeriesKind;
using std::chrono::year_month_day;

// Hours, minutes and seconds are added as durations to UTC midnight, so they may run past their
// usual range: utc(2025, 3, 9, 24) is the midnight that starts 10 March.
inline UtcTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return UtcTime(sys_days{year{y} / month{m} / day{d}}) + hours(hh) + minutes(mm) + seconds(ss);
}

using quenvor_test::run;

// The site_id here must stay equal to the "site-a" literals in model() and prediction(), otherwise
// the stored rows belong to another site than the configured one.
inline constexpr const char* kConfig =
    R"({"site_id":"site-a","latitude":50.08,"longitude":14.42,)"
    R"("pv_arrays":[{"name":"roof","declination_deg":35.0,"azimuth_deg":180.0,"kwp":5.5}]})";

// 2025-03-10 in Prague: local midnight is 2025-03-09T23:00:00Z.
inline constexpr year_month_day kPlanDate{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(10)};
inline const UtcTime kHorizonStart = utc(2025, 3, 9, 23);
// The selection instant of the tests and a moment shortly after it.
inline const UtcTime kSelected = utc(2025, 3, 9, 10, 15);
// This is 90 seconds after kSelected; both instants lie before kHorizonStart, so a selection is
// made for a day that has not begun yet.
inline const UtcTime kNow = utc(2025, 3, 9, 10, 16, 30);

class ProviderDb : public ::testing::Test {
 protected:
  // solar_forecast is created by hand with a plain CREATE TABLE, which throws if the table exists
  // already, so it has to come after the migrations and cannot be moved into them without dropping
  // this line. When the ASSERT fails, conn_ stays null and the test body is not run.
  void SetUp() override {
    auto c = quenvor_persistence::migrations::init_db_at_path(dir_ / "chat.db");
    ASSERT_TRUE(c) << c.error().to_string();
    conn_ = *c;
    exec("CREATE TABLE solar_forecast (timestamp INTEGER PRIMARY KEY, power_w REAL NOT NULL)");
    set_config(kConfig);
  }
  void TearDown() override { conn_.reset(); }

  // Runs the callable on the connection and hands back its value. The check covers the outer call:
  // when the callable itself returns an expected, as in verify(), that inner result goes to the
  // caller unchecked.
  template <class F>
  auto with_db(F f) {
    auto r = conn_->call_sync(std::move(f));
    EXPECT_TRUE(r) << r.error().to_string();
    // A callable without a return value, like the one in exec(), leaves nothing to unwrap, so the
    // return has to be compiled out for it.
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
  }
  void exec(const std::string& sql) {
    with_db([&](SQLite::Database& db) { db.exec(sql); });
  }
  // The row has the fixed key 1, so a second call replaces the configuration. Models built earlier
  // keep the profile hash they were given, which is how a test can make them stale.
  void set_config(const std::string& json) {
    with_db([&](SQLite::Database& db) {
      SQLite::Statement q(db,
                          "INSERT OR REPLACE INTO installation_config (singleton, config_json, created_at, updated_at) "
                          "VALUES (1, ?1, 'now', 'now')");
      q.bind(1, json);
      q.exec();
    });
  }
  // Parses the configuration as it is stored now, so the result follows the latest set_config()
  // call.
  fp::ForecastIdentity identity() {
    auto id = fp::parse_forecast_identity(with_db(
        [](SQLite::Database& db) { return db.execAndGet("SELECT config_json FROM installation_config").getString(); }));
    EXPECT_TRUE(id);
    return *id;
  }

  // A well-formed model of the kind for the configured identity (900-second slots).
  fs::ModelRecord model(ForecastSeriesKind kind, std::string id, std::string status = "active") {
    quenvor_types::forecast::BehaviorModel m;
    m.kind = kind;
    m.slot_duration_seconds = 900;
    // 96 slots of 900 seconds make 86400 seconds, one day, so the weekday table needs 7 * 96 = 672
    // entries and the global one 96.
    m.weekday_slot_watts.assign(7 * 96, 400.0);
    m.global_slot_watts.assign(96, 400.0);
    m.quality = {100, 10.0, 12.0, 20.0, ForecastQualityLevel::Accepted};
    fs::ModelRecord r;
    r.id = std::move(id);
    r.site_id = "site-a";
    r.series_kind = kind;
    r.model_schema_hash = std::string(fs::kModelSchemaHash);
    // Read from the database at this moment, so a configuration must be stored before a model is
    // built.
    r.profile_sha256 = identity().profile_sha256;
    r.model_json = quenvor_worker::forecast::to_artifact_json(m);
    // The hash is taken over the exact text in model_json and so must follow it. A test that edits
    // model_json later has to hash again, or the two no longer match.
    r.model_sha256 = fp::sha256_hex(r.model_json);
    r.training_start = utc(2025, 2, 1);
    r.training_end = utc(2025, 3, 8, 23, 45);
    r.sample_count = 100;
    r.quality = m.quality;
    r.status = std::move(status);
    r.created_at = time::unix_seconds(utc(2025, 3, 9));
    return r;
  }
  void insert(const fs::ModelRecord& r) {
    with_db([&](SQLite::Database& db) { return fs::insert_model(db, r); });
  }

  // The envelope a predict job writes for the plan horizon.
  ForecastEnvelope envelope(ForecastSeriesKind kind, const std::string& model_id, double base = 300.0) {
    ForecastEnvelope e;
    e.kind = kind;
    // Values rise by one watt per slot, 300 to 395 with the default base, so a shifted or
    // reordered series shows up in a comparison.
    for (int i = 0; i < 96; ++i) e.values_watts.push_back(base + i);
    e.horizon_start = kHorizonStart;
    e.horizon_slots = 96;
    e.slot_duration_seconds = 900;
    e.generated_at = utc(2025, 3, 9);
    // Freshness ends with the horizon: 96 * 900 = 86400 seconds after the start, at
    // 2025-03-10T23:00:00Z.
    e.fresh_until = kHorizonStart + std::chrono::seconds(86400);
    // artifact_id ties the envelope to the stored model row, while model_id further down is a
    // fixed text shared by the envelopes of both kinds.
    e.artifact_id = model_id;
    e.artifact_version = "1";
    e.model_id = "weekday-slot-behavior";
    e.model_version = "1";
    e.provenance = ForecastProvenance::BehaviorModel;
    e.quality = {100, 10.0, 12.0, 20.0, ForecastQualityLevel::Accepted};
    return e;
  }
  // The row's horizon, slot and time columns are copied from the envelope, so both agree. The
  // model id is passed separately, which lets a test make the row and its envelope name different
  // models.
  fs::PredictionRecord prediction(const ForecastEnvelope& e, std::string id, const std::string& model_id) {
    fs::PredictionRecord p;
    p.id = std::move(id);
    p.site_id = "site-a";
    p.series_kind = e.kind;
    p.model_id = model_id;
    p.envelope_json = quenvor_base::json::to_string(e);
    p.horizon_start = time::unix_seconds(e.horizon_start);
    p.horizon_slots = e.horizon_slots;
    p.slot_duration_seconds = e.slot_duration_seconds;
    p.created_at = time::unix_seconds(e.generated_at);
    p.fresh_until = time::unix_seconds(e.fresh_until);
    return p;
  }
  void insert(const fs::PredictionRecord& p) {
    with_db([&](SQLite::Database& db) { return fs::insert_prediction(db, p); });
  }
  // An active model of each kind with a valid prediction for the plan horizon.
  void store_good_predictions() {
    insert(model(ForecastSeriesKind::Load, "forecast-model-load"));
    insert(model(ForecastSeriesKind::Pv, "forecast-model-pv"));
    insert(prediction(envelope(ForecastSeriesKind::Load, "forecast-model-load"), "forecast-prediction-load",
                      "forecast-model-load"));
    // With base 0 the PV series runs from 0 to 95 W and cannot be mistaken for the load series.
    insert(prediction(envelope(ForecastSeriesKind::Pv, "forecast-model-pv", 0.0), "forecast-prediction-pv",
                      "forecast-model-pv"));
  }

  // One `historical_plant_data` row.
  void history(std::int64_t ts, double load_w) {
    // Only the load varies; a second call for the same timestamp replaces the reading.
    exec(
        fmt::format("INSERT OR REPLACE INTO historical_plant_data (timestamp, battery_soc, pv_power_w, "
                    "battery_power_w, grid_power_w, house_load_w) VALUES ({}, 50, 0, 0, 0, {})",
                    ts, load_w));
  }
  // `count` external rows from the horizon start, one per slot.
  void external_rows(int count, double watts = 1000.0) {
    const auto start = time::unix_seconds(kHorizonStart);
    for (int i = 0; i < count; ++i) {
      // With a count of 3 the rows are 1000, 1001 and 1002 W at 23:00, 23:15 and 23:30 UTC. A
      // count below 96 leaves the end of the horizon uncovered.
      exec(fmt::format("INSERT OR REPLACE INTO solar_forecast VALUES ({}, {})", start + 900LL * i, watts + i));
    }
  }

  // Both instants are passed in, so the tests do not depend on the wall clock.
  std::expected<fp::ResolvedForecasts, fp::ForecastResolveError> resolve(UtcTime selected_at, UtcTime now,
                                                                         year_month_day date = kPlanDate) {
    return run(fp::resolve_planner_forecasts_for_selection_at(*conn_, date, zone_, selected_at, now));
  }
  // Checks an earlier resolve() result against the database as it is now; a test can change rows
  // between the two calls to see whether the selection still holds.
  std::expected<bool, fp::ForecastIdentityError> verify(const fp::ResolvedForecasts& r, UtcTime selected_at,
                                                        UtcTime now, year_month_day date = kPlanDate) {
    return with_db([&](SQLite::Database& db) {
      SQLite::Transaction tx(db);
      auto out = fp::verify_effective_forecasts_current_tx(db, date, r.identity, r.forecasts, selected_at, now);
      // The commit is made whatever the check answered; without it the transaction would roll back
      // when it leaves scope.
      tx.commit();
      return out;
    });
  }

  // Declared before conn_ so that it is destroyed after it: the directory has to outlive the open
  // database inside it.
  quenvor_test::TempDir dir_;
  std::shared_ptr<quenvor_base::db::Connection> conn_;
  // kHorizonStart is the local midnight of kPlanDate only while this zone is one hour ahead of UTC
  // on that date.
  quenvor_base::zone::Zone zone_ = quenvor_base::zone::default_zone();
};

}  // namespace forecast_provider_test
