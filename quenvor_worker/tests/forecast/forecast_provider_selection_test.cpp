/*
 * Checks how a plan gets its load and PV forecasts from the database and what happens when a
 * source is unusable. resolve reads the installation identity, works out the horizon and judges
 * the newest stored prediction for each series. A refused series moves to a fallback: the rolling
 * average for load; external rows, then clear-sky geometry, then zeros for PV. The refusal is kept
 * as primary_failure, and the reason for the last step down as fallback_reason. The database tests
 * alter stored rows with SQL and then resolve again.
 */
#include <cmath>
#include <functional>

#include "forecast_provider_test_support.hpp"

namespace forecast_provider_test {
namespace {

using R = ForecastFallbackReason;
using quenvor_worker::forecast_selection_context;

// ---- Identity and selection instant ----------------------------------------------------------

TEST(ForecastProviderIdentity, ParsesSiteGeometryAndDigest) {
  auto id = fp::parse_forecast_identity(kConfig);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->site_id, "site-a");
  // The digest covers the raw text, not the parsed values, so a later comparison notices an edit
  // of the formatting too.
  EXPECT_EQ(id->profile_sha256, fp::sha256_hex(kConfig));
  EXPECT_EQ(id->latitude, 50.08);
  EXPECT_EQ(id->longitude, 14.42);
  EXPECT_EQ(id->pv_kwp, 5.5);

  // Same content, other white space: another digest.
  auto spaced = fp::parse_forecast_identity(std::string(kConfig) + " ");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->profile_sha256, id->profile_sha256);

  struct Case {
    const char* json;
    const char* site;  // nullptr: corrupt
    std::optional<double> pv_kwp;
    const char* error;
  };
  // A missing site_id becomes local-site, but an empty or non-string one is corrupt. pv_kwp is the
  // sum over the arrays, 2.0 + 1.5 = 3.5, and a total that is not positive is left unset. In the
  // last row both fields are bad; site_id is reported because it is checked first.
  const Case cases[] = {
      {R"({"latitude":1.0})", "local-site", std::nullopt, nullptr},
      {R"({"pv_arrays":[]})", "local-site", std::nullopt, nullptr},
      {R"({"pv_arrays":[{"name":"a","declination_deg":0,"azimuth_deg":0,"kwp":0.0}]})", "local-site", std::nullopt,
       nullptr},
      {R"({"pv_arrays":[{"name":"a","declination_deg":0,"azimuth_deg":0,"kwp":-2.0}]})", "local-site", std::nullopt,
       nullptr},
      {R"({"site_id":"x","pv_arrays":[{"name":"a","declination_deg":0,"azimuth_deg":0,"kwp":2.0},)"
       R"({"name":"b","declination_deg":0,"azimuth_deg":0,"kwp":1.5}]})",
       "x", 3.5, nullptr},
      {R"({"site_id":""})", nullptr, std::nullopt,
       "installation identity is corrupt: site_id must be a non-empty string"},
      {R"({"site_id":5,"latitude":"bad"})", nullptr, std::nullopt,
       "installation identity is corrupt: site_id must be a non-empty string"},
  };
  for (const auto& c : cases) {
    auto r = fp::parse_forecast_identity(c.json);
    if (c.site) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(r->site_id, c.site) << c.json;
      EXPECT_EQ(r->pv_kwp, c.pv_kwp) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().to_string(), c.error) << c.json;
    }
  }
  auto not_json = fp::parse_forecast_identity("{oops");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, fp::ForecastIdentityError::Kind::Corrupt);
  auto bad_config = fp::parse_forecast_identity(R"({"latitude":"north"})");
  ASSERT_FALSE(bad_config);
  EXPECT_EQ(bad_config.error().kind, fp::ForecastIdentityError::Kind::Corrupt);
}

TEST(ForecastProviderIdentity, SelectionInstantIsTheStartOfTheQuarterHour) {
  using std::chrono::milliseconds;
  EXPECT_EQ(forecast_selection_context(utc(2025, 3, 9, 10, 14, 59) + milliseconds(999)), utc(2025, 3, 9, 10));
  EXPECT_EQ(forecast_selection_context(utc(2025, 3, 9, 10, 15)), utc(2025, 3, 9, 10, 15));
  // Before 1970 the count is negative. Division that rounds towards zero would give 00:00 on 1
  // January; rounding down gives 23:45 of the day before.
  EXPECT_EQ(forecast_selection_context(utc(1970, 1, 1) - std::chrono::nanoseconds(1)), utc(1969, 12, 31, 23, 45));
}

TEST_F(ProviderDb, IdentityIsReadFromTheSingletonRow) {
  auto id = run(fp::load_forecast_identity(*conn_));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, identity());
  exec("DELETE FROM installation_config");
  auto missing = run(fp::load_forecast_identity(*conn_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "installation identity is missing");
  // The identity has no fallback. It is part of the fingerprint, so resolve fails as a whole
  // instead of choosing forecasts without it.
  auto resolved = resolve(kSelected, kNow);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().to_string(), "installation identity is missing");

  exec("DROP TABLE installation_config");
  auto broken = run(fp::load_forecast_identity(*conn_));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(),
            "installation identity database failed: Error(\"no such table: installation_config\")");
  // The direct SQLite call passes the message on unwrapped, while the connection used above puts
  // it inside Error(...).
  auto sync = with_db([](SQLite::Database& db) { return fp::load_forecast_identity_conn(db); });
  EXPECT_EQ(sync.error().to_string(), "installation identity database failed: no such table: installation_config");
}

// ---- Behaviour-model predictions --------------------------------------------------------------

TEST_F(ProviderDb, ValidPredictionsAreUsedForBothSeries) {
  store_good_predictions();
  auto r = resolve(kSelected, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& load = r->forecasts.load;
  EXPECT_EQ(load.envelope, envelope(ForecastSeriesKind::Load, "forecast-model-load"));
  EXPECT_EQ(load.source_prediction_id, "forecast-prediction-load");
  EXPECT_EQ(load.source_model_id, "forecast-model-load");
  EXPECT_EQ(load.source_model_sha256, model(ForecastSeriesKind::Load, "forecast-model-load").model_sha256);
  EXPECT_EQ(load.primary_failure, std::nullopt);
  EXPECT_EQ(r->forecasts.pv.source_prediction_id, "forecast-prediction-pv");
  EXPECT_EQ(r->forecasts.pv.envelope.provenance, ForecastProvenance::BehaviorModel);

  // The newest prediction of the horizon wins.
  auto newer = envelope(ForecastSeriesKind::Load, "forecast-model-load", 700.0);
  newer.generated_at += std::chrono::seconds(60);
  insert(prediction(newer, "forecast-prediction-load-2", "forecast-model-load"));
  EXPECT_EQ(resolve(kSelected, kNow)->forecasts.load.source_prediction_id, "forecast-prediction-load-2");
}

TEST_F(ProviderDb, EachFailedCheckGivesItsReason) {
  store_good_predictions();
  const auto id = identity();
  // A candidate joins a prediction row with its model row. The cases copy this one and spoil one
  // aspect, so the reason can be traced to that change.
  fs::PredictionCandidate good{prediction(envelope(ForecastSeriesKind::Load, "forecast-model-load"),
                                          "forecast-prediction-load", "forecast-model-load"),
                               model(ForecastSeriesKind::Load, "forecast-model-load")};
  auto judge = [&](const fs::PredictionCandidate& c, UtcTime now = kNow) {
    return fp::select_behavior_candidate(c, id, ForecastSeriesKind::Load, kHorizonStart, 96, 900, now);
  };
  // If the untouched candidate were refused, the refusals below would prove nothing.
  ASSERT_TRUE(judge(good));

  auto with_envelope = [&](const std::function<void(ForecastEnvelope&)>& edit) {
    auto c = good;
    auto e = envelope(ForecastSeriesKind::Load, "forecast-model-load");
    edit(e);
    c.prediction.envelope_json = quenvor_base::json::to_string(e);
    return c;
  };
  auto with_text = [&](std::string text) {
    auto c = good;
    c.prediction.envelope_json = std::move(text);
    return c;
  };
  auto edited = [&](const std::function<void(fs::PredictionCandidate&)>& edit) {
    auto c = good;
    edit(c);
    return c;
  };
  const std::string json = good.prediction.envelope_json;
  const auto first_value = json.find("[300.0");
  ASSERT_NE(first_value, std::string::npos);
  // Swaps the first number in the text: the part up to and including [ is kept and the six
  // characters of [300.0 are skipped, so [300.0, becomes [1e400,. This is done in the text because
  // 1e400 does not fit into a double.
  auto with_first_value = [&](const char* text) {
    return with_text(json.substr(0, first_value + 1) + text + json.substr(first_value + 6));
  };

  struct Case {
    const char* name;
    fs::PredictionCandidate candidate;
    R reason;
  };
  // The reasons fall into groups. A mismatch of site, series, model or checksum is incompatible, a
  // wrong start or length is misaligned, and bad numbers are non-finite, which includes negative
  // ones. 1e400 overflows a double; 1e39 fits a double but exceeds the float maximum of about
  // 3.4e38. Text cut in half counts as failed inference.
  const Case cases[] = {
      {"prediction site", edited([](auto& c) { c.prediction.site_id = "other"; }), R::IncompatibleArtifact},
      {"prediction kind", edited([](auto& c) { c.prediction.series_kind = ForecastSeriesKind::Pv; }),
       R::IncompatibleArtifact},
      {"model site", edited([](auto& c) { c.model.site_id = "other"; }), R::IncompatibleArtifact},
      {"model profile", edited([](auto& c) { c.model.profile_sha256 = std::string(64, '0'); }),
       R::IncompatibleArtifact},
      {"format version", edited([](auto& c) { c.model.format_version = 2; }), R::IncompatibleArtifact},
      {"schema hash", edited([](auto& c) { c.model.model_schema_hash = std::string(64, 'f'); }),
       R::IncompatibleArtifact},
      {"status", edited([](auto& c) { c.model.status = "rejected"; }), R::IncompatibleArtifact},
      {"model id", edited([](auto& c) { c.prediction.model_id = "forecast-model-x"; }), R::IncompatibleArtifact},
      {"checksum", edited([](auto& c) { c.model.model_json += " "; }), R::IncompatibleArtifact},
      {"artifact", edited([](auto& c) {
         // The checksum is renewed so that the digest check passes and the unreadable artifact
         // itself is what gets refused.
         c.model.model_json = "{}";
         c.model.model_sha256 = fp::sha256_hex("{}");
       }),
       R::IncompatibleArtifact},
      {"dimensions", edited([](auto& c) {
         auto m = *quenvor_worker::forecast::from_artifact_json(c.model.model_json);
         // This leaves 95 global slots instead of 96, again with a matching checksum, so the
         // refusal comes from the table size.
         m.global_slot_watts.pop_back();
         c.model.model_json = quenvor_worker::forecast::to_artifact_json(m);
         c.model.model_sha256 = fp::sha256_hex(c.model.model_json);
       }),
       R::IncompatibleArtifact},
      {"prediction slot length", edited([](auto& c) { c.prediction.slot_duration_seconds = 1800; }),
       R::IncompatibleArtifact},
      {"prediction horizon", edited([](auto& c) { c.prediction.horizon_start += 1; }), R::MisalignedOutput},
      {"1e400", with_first_value("1e400"), R::NonFiniteOutput},
      {"1e39", with_first_value("1e39"), R::NonFiniteOutput},
      {"truncated", with_text(json.substr(0, json.size() / 2)), R::FailedInference},
      {"provenance", with_envelope([](auto& e) {
         e.provenance = ForecastProvenance::RollingAverage;
         e.fallback_reason = R::MissingModel;
       }),
       R::IncompatibleArtifact},
      {"envelope model id", with_envelope([](auto& e) { e.model_id = "other"; }), R::IncompatibleArtifact},
      {"generated_at", with_envelope([](auto& e) { e.generated_at += std::chrono::seconds(1); }),
       R::IncompatibleArtifact},
      {"horizon ns", with_envelope([](auto& e) { e.horizon_start += std::chrono::nanoseconds(1); }),
       R::MisalignedOutput},
      {"95 values", with_envelope([](auto& e) { e.values_watts.pop_back(); }), R::MisalignedOutput},
      {"negative", with_envelope([](auto& e) { e.values_watts[4] = -1.0; }), R::NonFiniteOutput},
      {"freshness order", edited([&](auto& c) {
         // Envelope and row get the same empty freshness window. If one of them kept its old time,
         // the mismatch between the two could be reported instead of the wrong order.
         auto e = envelope(ForecastSeriesKind::Load, "forecast-model-load");
         e.fresh_until = e.generated_at;
         c.prediction.envelope_json = quenvor_base::json::to_string(e);
         c.prediction.fresh_until = c.prediction.created_at;
       }),
       R::FailedInference},
  };
  for (const auto& c : cases) {
    auto r = judge(c.candidate);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.reason) << c.name;
  }
  // Stale at and after fresh_until.
  EXPECT_EQ(judge(good, kHorizonStart + std::chrono::seconds(86400)).error(), R::StaleArtifact);
  // The window has a lower end too: almost a day before the horizon the prediction is not yet
  // usable, and the same reason is given.
  EXPECT_EQ(judge(good, utc(2025, 3, 8, 23, 59)).error(), R::StaleArtifact);
}

TEST(ForecastProviderStore, StoreFailuresMapToReasons) {
  using K = fs::LifecycleError::Kind;
  // A store error turns into one of three reasons: no active model is missing, metadata that does
  // not match is incompatible, and the rest, from a lost lease to a database error, is failed
  // inference.
  const std::pair<K, R> cases[] = {
      {K::MissingActiveModel, R::MissingModel},
      {K::FormatVersion, R::IncompatibleArtifact},
      {K::SchemaMismatch, R::IncompatibleArtifact},
      {K::SiteMismatch, R::IncompatibleArtifact},
      {K::SeriesKindMismatch, R::IncompatibleArtifact},
      {K::ProfileMismatch, R::IncompatibleArtifact},
      {K::ChecksumMismatch, R::IncompatibleArtifact},
      {K::LostLease, R::FailedInference},
      {K::WrongJobKind, R::FailedInference},
      {K::CorruptArtifact, R::FailedInference},
      {K::Model, R::FailedInference},
      {K::Database, R::FailedInference},
  };
  for (const auto& [kind, reason] : cases) EXPECT_EQ(fp::map_store_failure(fs::LifecycleError::of(kind)), reason);
}

// ---- Fallbacks --------------------------------------------------------------------------------

TEST_F(ProviderDb, RefusedPredictionsFallBackToHistoryAndExternalRows) {
  // Only a prediction for another horizon: missing_model for the plan's.
  insert(model(ForecastSeriesKind::Load, "forecast-model-load"));
  auto other = envelope(ForecastSeriesKind::Load, "forecast-model-load");
  // One slot later is enough for the prediction not to be found: the horizon start has to match
  // exactly.
  other.horizon_start += std::chrono::seconds(900);
  insert(prediction(other, "forecast-prediction-other", "forecast-model-load"));
  // Three days of history at 02:00 UTC, the slot 8.
  for (int d = 0; d < 3; ++d) history(time::unix_seconds(utc(2025, 3, 6 + d, 2)), 800.0 + 100.0 * d);
  external_rows(96);

  auto r = resolve(kSelected, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& load = r->forecasts.load;
  EXPECT_EQ(load.envelope.provenance, ForecastProvenance::RollingAverage);
  EXPECT_EQ(load.envelope.model_id, "rolling-average");
  EXPECT_EQ(load.envelope.artifact_id, "rolling-average-v1");
  EXPECT_EQ(load.envelope.fallback_reason, R::MissingModel);
  EXPECT_EQ(load.primary_failure, R::MissingModel);
  EXPECT_EQ(load.source_prediction_id, std::nullopt);
  ASSERT_EQ(load.envelope.values_watts.size(), 96u);
  // Slot 8 averages 800, 900 and 1000 W to 900 W. Slot 9 has no rows and takes the default of 500
  // W.
  EXPECT_EQ(load.envelope.values_watts[8], 900.0);
  EXPECT_EQ(load.envelope.values_watts[9], 500.0);
  EXPECT_EQ(load.envelope.generated_at, kSelected);
  EXPECT_EQ(load.envelope.fresh_until, kHorizonStart + std::chrono::seconds(86400));
  EXPECT_EQ(load.envelope.quality.level, ForecastQualityLevel::Unavailable);
  EXPECT_EQ(load.envelope.horizon_start, kHorizonStart);
  EXPECT_TRUE(load.envelope.validate());

  const auto& pv = r->forecasts.pv;
  EXPECT_EQ(pv.envelope.provenance, ForecastProvenance::ExternalProvider);
  EXPECT_EQ(pv.envelope.model_id, "external-provider");
  EXPECT_EQ(pv.envelope.artifact_id, "external-provider-v1");
  EXPECT_EQ(pv.envelope.fallback_reason, R::MissingModel);
  EXPECT_EQ(pv.primary_failure, R::MissingModel);
  EXPECT_EQ(pv.envelope.values_watts[95], 1095.0);
}

TEST_F(ProviderDb, UnusableExternalRowsFallBackToSiteGeometry) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    R reason;
  };
  const auto start = time::unix_seconds(kHorizonStart);
  // The cases spoil the external rows in different ways: a gap, a row one second off the grid with
  // the count still 96, a negative value at one slot, and no table. One bad row discards the whole
  // series; it is not patched.
  const Case cases[] = {
      {"95 rows", [&] { external_rows(95); }, R::MissingInput},
      {"shifted row",
       [&] {
         external_rows(96);
         exec(
             fmt::format("UPDATE solar_forecast SET timestamp = timestamp + 1 WHERE timestamp = {}", start + 900 * 40));
       },
       R::MisalignedOutput},
      {"negative",
       [&] {
         external_rows(96);
         exec(fmt::format("UPDATE solar_forecast SET power_w = -1 WHERE timestamp = {}", start + 900 * 3));
       },
       R::NonFiniteOutput},
      {"no table", [&] { exec("DROP TABLE solar_forecast"); }, R::MissingInput},
  };
  for (const auto& c : cases) {
    // Earlier cases leave rows behind and the last one drops the table, so it is built afresh for
    // each case.
    exec("DROP TABLE IF EXISTS solar_forecast");
    exec("CREATE TABLE solar_forecast (timestamp INTEGER PRIMARY KEY, power_w REAL NOT NULL)");
    // For the first case the row inserted after setup brings the table to 96 rows, but it sits at
    // start + 86400, the first moment past the horizon.
    c.setup();
    // An external row past the horizon's end does not count.
    if (std::string(c.name) == "95 rows") exec(fmt::format("INSERT INTO solar_forecast VALUES ({}, 5)", start + 86400));
    auto r = resolve(kSelected, kNow);
    ASSERT_TRUE(r) << c.name;
    const auto& pv = r->forecasts.pv;
    EXPECT_EQ(pv.envelope.provenance, ForecastProvenance::ClearSkyFallback) << c.name;
    EXPECT_EQ(pv.envelope.model_id, "clear-sky-site-geometry") << c.name;
    EXPECT_EQ(pv.envelope.fallback_reason, c.reason) << c.name;
    // Two reasons are kept: primary_failure tells why no prediction was used, fallback_reason why
    // the external rows were passed over.
    EXPECT_EQ(pv.primary_failure, R::MissingModel) << c.name;
  }

  // Without arrays there is no kWp: zeros.
  set_config(R"({"site_id":"site-a","latitude":50.08,"longitude":14.42})");
  auto r = resolve(kSelected, kNow);
  ASSERT_TRUE(r);
  // Clear-sky values scale with kWp, so without one the last step is a series of zeros, which
  // promises no solar power.
  EXPECT_EQ(r->forecasts.pv.envelope.provenance, ForecastProvenance::DeterministicSiteFallback);
  EXPECT_EQ(r->forecasts.pv.envelope.model_id, "zero-safe-site-fallback");
  EXPECT_EQ(r->forecasts.pv.envelope.values_watts, std::vector<double>(96, 0.0));
}

TEST_F(ProviderDb, StoreFailureWhileFetchingFallsBackPerSeries) {
  exec("PRAGMA foreign_keys = OFF");
  exec("DROP TABLE forecast_predictions");
  external_rows(96);
  // A failing store is not passed on as an error. It becomes FailedInference for both series, and
  // the fallbacks go on from there. No history is stored, so load is 500 W throughout.
  auto r = resolve(kSelected, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->forecasts.load.primary_failure, R::FailedInference);
  EXPECT_EQ(r->forecasts.load.envelope.values_watts, std::vector<double>(96, 500.0));
  EXPECT_EQ(r->forecasts.pv.primary_failure, R::FailedInference);
  EXPECT_EQ(r->forecasts.pv.envelope.provenance, ForecastProvenance::ExternalProvider);
}

TEST_F(ProviderDb, SeriesAreDecidedIndependently) {
  store_good_predictions();
  exec("UPDATE forecast_models SET status = 'rejected' WHERE id = 'forecast-model-pv'");
  auto r = resolve(kSelected, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->forecasts.load.source_prediction_id, "forecast-prediction-load");
  EXPECT_EQ(r->forecasts.pv.primary_failure, R::IncompatibleArtifact);
  // No external rows were stored, so PV goes two steps down while load keeps its prediction.
  EXPECT_EQ(r->forecasts.pv.envelope.provenance, ForecastProvenance::ClearSkyFallback);
  EXPECT_EQ(r->forecasts.pv.envelope.fallback_reason, R::MissingInput);
}

TEST(ForecastProviderFallback, LoadValuesAreUsedOnlyWhenExact) {
  std::vector<float> good(96, 321.5f);
  // A negative zero is not treated as a negative value. If it were, the whole history would be
  // replaced by 500 W.
  good[3] = -0.0f;
  EXPECT_EQ(fp::exact_load_values(good, 96)[0], 321.5);
  EXPECT_EQ(fp::exact_load_values(good, 96)[3], 0.0);
  auto nan = good;
  nan[10] = std::nanf("");
  // A 23-hour day has 92 slots, and 97 is one too many. One NaN or a wrong length discards the
  // history as a whole; it is neither padded nor cut.
  const std::vector<float> short_history(92, 321.5f), long_history(97, 321.5f);
  for (const auto& bad : {nan, short_history, long_history}) {
    EXPECT_EQ(fp::exact_load_values(bad, 96), std::vector<double>(96, 500.0));
  }
}

TEST(ForecastProviderFallback, FreshnessOfAFallbackCoversTheHorizon) {
  const UtcTime m = utc(2025, 3, 9, 23);
  // fresh_until is the later of the horizon's end and one slot after the selection. Here the end
  // is far later, so it decides.
  auto early = fp::fallback_selection(ForecastSeriesKind::Load, std::vector<double>(96, 1.0), m, 96, 900,
                                      utc(2025, 3, 9, 10, 15), ForecastProvenance::RollingAverage, R::MissingModel);
  EXPECT_EQ(early.envelope.fresh_until, m + std::chrono::seconds(86400));
  EXPECT_EQ(early.envelope.generated_at, utc(2025, 3, 9, 10, 15));
  // Selected 600 s before the end, the forecast would be fresh for ten minutes; one slot of 900 s
  // carries it 300 s past the end.
  const UtcTime late_selection = m + std::chrono::seconds(86400 - 600);
  auto late = fp::fallback_selection(ForecastSeriesKind::Load, std::vector<double>(96, 1.0), m, 96, 900, late_selection,
                                     ForecastProvenance::RollingAverage, R::MissingModel);
  EXPECT_EQ(late.envelope.fresh_until, late_selection + std::chrono::seconds(900));
  // With no slots and no slot length both candidates equal m. The result is still one second after
  // generated_at, so the window is not empty.
  auto tiny = fp::fallback_selection(ForecastSeriesKind::Pv, {}, m, 0, 0, m, ForecastProvenance::ExternalProvider,
                                     R::StaleArtifact);
  EXPECT_EQ(tiny.envelope.fresh_until, m + std::chrono::seconds(1));
  // BehaviorModel marks a stored prediction. A fallback with that provenance is a programming
  // error and ends the process.
  EXPECT_DEATH(fp::fallback_selection(ForecastSeriesKind::Pv, {}, m, 0, 0, m, ForecastProvenance::BehaviorModel,
                                      R::StaleArtifact),
               "behavior_model");
}

TEST(ForecastProviderFallback, ClearSkyFollowsTheSun) {
  // 21 June: n = 172, declination 23.44 sin(2π·456/365).
  const double n = 172.0;
  const double declination = 23.44 * std::sin(2.0 * M_PI * (n + 284.0) / 365.0);
  // The latitude equals the sun's declination and the longitude is 0, so at 12:00 UTC the sun
  // stands straight overhead. The sine of its elevation is 1 and 4.0 kWp gives the full 4000 W.
  // The tight tolerance holds because the position is taken at the start of the slot.
  fp::ForecastIdentity site{"s", std::string(64, 'a'), declination, 0.0, 4.0};
  auto noon =
      fp::site_pv_fallback(site, utc(2025, 6, 21, 12), 1, 900, utc(2025, 6, 21), R::MissingModel, R::MissingInput);
  EXPECT_EQ(noon.envelope.provenance, ForecastProvenance::ClearSkyFallback);
  EXPECT_NEAR(noon.envelope.values_watts[0], 4000.0, 1e-9);

  // A whole day at Prague: night slots are 0, the day is positive.
  auto day = fp::clear_sky_values(50.08, 14.42, 5.5, utc(2025, 6, 21), 96, 900);
  EXPECT_EQ(day[0], 0.0);      // 00:00 UTC
  EXPECT_EQ(day[92], 0.0);     // 23:00 UTC
  EXPECT_GT(day[44], 4000.0);  // 11:00 UTC, near local solar noon
  for (double v : day) EXPECT_GE(v, 0.0);

  // A latitude beyond 90, a longitude beyond -180 and NaN give no solar position. The site has a
  // kWp, yet the result is zeros, and both reasons passed in are kept.
  for (auto [lat, lon] : {std::pair{91.0, 14.0}, std::pair{50.0, -181.0}, std::pair{std::nan(""), 14.0}}) {
    fp::ForecastIdentity bad{"s", std::string(64, 'a'), lat, lon, 4.0};
    auto zeros =
        fp::site_pv_fallback(bad, utc(2025, 6, 21), 96, 900, utc(2025, 6, 20), R::StaleArtifact, R::MissingInput);
    EXPECT_EQ(zeros.envelope.provenance, ForecastProvenance::DeterministicSiteFallback);
    EXPECT_EQ(zeros.envelope.values_watts, std::vector<double>(96, 0.0));
    EXPECT_EQ(zeros.primary_failure, R::StaleArtifact);
    EXPECT_EQ(zeros.envelope.fallback_reason, R::MissingInput);
  }
}

TEST_F(ProviderDb, HorizonStartsAtLocalMidnightAlsoOnClockChangeDays) {
  // 2025-03-30: Prague skips 02:00-03:00; the local day has 23 hours, the horizon 96 slots.
  const year_month_day dst{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(30)};
  auto r = resolve(kSelected, kNow, dst);
  ASSERT_TRUE(r);
  // Midnight in Prague is still winter time, UTC+1, hence 23:00 UTC. The 96 slots last 24 hours,
  // one more than the local day, and end at 01:00 summer time on 31 March.
  EXPECT_EQ(r->forecasts.load.envelope.horizon_start, utc(2025, 3, 29, 23));
  EXPECT_EQ(r->forecasts.load.envelope.horizon_slots, 96u);
  EXPECT_EQ(r->forecasts.pv.envelope.horizon_start, utc(2025, 3, 29, 23));

  // A zone whose clocks skip midnight has no horizon on that date.
  auto santiago = quenvor_base::zone::Zone::load("America/Santiago");
  ASSERT_TRUE(santiago);
  const year_month_day skipped{std::chrono::year(2024), std::chrono::month(9), std::chrono::day(8)};
  // Clocks there go from 00:00 to 01:00 on this date, so there is no midnight to start from. This
  // is an error for the whole request, with no fallback.
  auto none = run(fp::resolve_planner_forecasts_for_selection_at(*conn_, skipped, *santiago, kSelected, kNow));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, fp::ForecastResolveError::Kind::Horizon);
  EXPECT_EQ(none.error().to_string(), "ambiguous local midnight for 2024-09-08 in America/Santiago");
}

}  // namespace
}  // namespace forecast_provider_test
