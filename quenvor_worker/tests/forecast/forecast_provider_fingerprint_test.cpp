/*
 * Pins down the fingerprint of a forecast choice and the check that tells whether a queued choice
 * is still current. A selection and its identity are written as canonical JSON and hashed, once
 * for load and once for PV. The database tests resolve a selection, change a stored row or move
 * the clock, and let verify select again for the same instant. Two times run through them: the
 * instant that bounds the history, and the current time used for freshness.
 */
#include "forecast_provider_test_support.hpp"

namespace forecast_provider_test {
namespace {

using R = ForecastFallbackReason;
using std::chrono::seconds;

// There is no longitude, so the document has to show an absent value as null.
fp::ForecastIdentity small_identity() { return {"site-a", std::string(64, 'a'), 50.08, std::nullopt, 5.5}; }

fp::ForecastSelection small_selection() {
  return fp::fallback_selection(ForecastSeriesKind::Load, {500.0, 0.25}, utc(2025, 3, 9, 23), 2, 900, kSelected,
                                ForecastProvenance::RollingAverage, R::MissingModel);
}

TEST(ForecastProviderFingerprint, Sha256HexIsTheStandardDigest) {
  EXPECT_EQ(fp::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fp::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ForecastProviderFingerprint, DocumentBytesAreCanonical) {
  // Keys are sorted at each level, there is no white space, absent values appear as null and whole
  // watt values keep their .0. fresh_until is 23:00 plus two slots of 900 s, 23:30. A change to
  // one byte of this text changes the fingerprints, and choices made before it would no longer
  // count as current.
  const std::string expected =
      R"({"envelope":{"artifact_id":"rolling-average-v1","artifact_version":"1","fallback_reason":"missing_model",)"
      R"("fresh_until":"2025-03-09T23:30:00Z","generated_at":"2025-03-09T10:15:00Z","horizon_slots":2,)"
      R"("horizon_start":"2025-03-09T23:00:00Z","kind":"load","model_id":"rolling-average","model_version":"1",)"
      R"("provenance":"rolling_average","quality":{"baseline_mae_watts":0.0,"level":"unavailable","mae_watts":0.0,)"
      R"("rmse_watts":0.0,"sample_count":0},"slot_duration_seconds":900,"values_watts":[500.0,0.25]},)"
      R"("identity":{"latitude":50.08,"longitude":null,"profile_sha256":")" +
      std::string(64, 'a') +
      R"(","pv_kwp":5.5,"site_id":"site-a"},"primary_failure":"missing_model","source_model_id":null,)"
      R"("source_model_sha256":null,"source_prediction_id":null})";
  EXPECT_EQ(quenvor_base::json::to_canonical_string(fp::selection_document(small_identity(), small_selection())),
            expected);
  // SHA-256 of the text above, computed independently.
  EXPECT_EQ(fp::selection_sha256(small_identity(), small_selection()),
            "e9d0a0520d223c3c0706830ea96fc5c563725f4b72c9d925ff9f73ea130f75ea");

  // A prediction's selection names its sources.
  auto used = small_selection();
  used.source_prediction_id = "forecast-prediction-1";
  used.source_model_id = "forecast-model-1";
  used.source_model_sha256 = std::string(64, 'b');
  used.primary_failure.reset();
  const auto doc = quenvor_base::json::to_canonical_string(fp::selection_document(small_identity(), used));
  EXPECT_NE(doc.find(R"("primary_failure":null,"source_model_id":"forecast-model-1","source_model_sha256":")"),
            std::string::npos);
  EXPECT_NE(doc.find(R"("source_prediction_id":"forecast-prediction-1"})"), std::string::npos);
}

TEST(ForecastProviderFingerprint, DependsOnValuesOnly) {
  const auto id = small_identity();
  const auto base = fp::selection_sha256(id, small_selection());

  // Filled in another order: same fingerprint.
  fp::ForecastSelection reordered;
  // The source fields stay unset, as in a fallback. The other fields must repeat what
  // fallback_selection fills in, so a new hashed field has to be set here as well.
  reordered.primary_failure = R::MissingModel;
  reordered.envelope.fallback_reason = R::MissingModel;
  reordered.envelope.values_watts = {500.0, 0.25};
  reordered.envelope.quality = small_selection().envelope.quality;
  reordered.envelope.provenance = ForecastProvenance::RollingAverage;
  reordered.envelope.model_version = "1";
  reordered.envelope.model_id = "rolling-average";
  reordered.envelope.artifact_version = "1";
  reordered.envelope.artifact_id = "rolling-average-v1";
  reordered.envelope.fresh_until = utc(2025, 3, 9, 23, 30);
  reordered.envelope.generated_at = kSelected;
  reordered.envelope.slot_duration_seconds = 900;
  reordered.envelope.horizon_slots = 2;
  reordered.envelope.horizon_start = utc(2025, 3, 9, 23);
  reordered.envelope.kind = ForecastSeriesKind::Load;
  EXPECT_EQ(fp::selection_sha256(id, reordered), base);

  auto value = small_selection();
  value.envelope.values_watts[1] = 0.5;
  auto fresh = small_selection();
  // One nanosecond is enough: timestamps enter the document without being rounded to seconds.
  fresh.envelope.fresh_until += std::chrono::nanoseconds(1);
  auto failure = small_selection();
  // The envelope keeps missing_model as its own reason, so this shows that primary_failure is
  // hashed separately.
  failure.primary_failure = R::StaleArtifact;
  // Moving the instant to 10:30 changes generated_at but not fresh_until, which remains the
  // horizon's end. A currency check must therefore select again for the stored instant, not for
  // the current quarter-hour.
  auto later = fp::fallback_selection(ForecastSeriesKind::Load, {500.0, 0.25}, utc(2025, 3, 9, 23), 2, 900,
                                      kSelected + seconds(900), ForecastProvenance::RollingAverage, R::MissingModel);
  auto other_kwp = id;
  other_kwp.pv_kwp = 5.6;
  for (const auto& changed :
       {fp::selection_sha256(id, value), fp::selection_sha256(id, fresh), fp::selection_sha256(id, failure),
        fp::selection_sha256(id, later), fp::selection_sha256(other_kwp, small_selection())}) {
    EXPECT_NE(changed, base);
    EXPECT_TRUE(quenvor_base::digest::is_lower_hex_sha256(changed));
  }
  const auto pair = fp::effective_forecast_fingerprint(id, {small_selection(), value});
  EXPECT_EQ(pair.load_sha256, base);
  EXPECT_EQ(pair.pv_sha256, fp::selection_sha256(id, value));
}

// ---- Currency check ---------------------------------------------------------------------------

TEST_F(ProviderDb, UnchangedInputsAreCurrentAndANewPredictionIsNot) {
  store_good_predictions();
  auto chosen = resolve(kSelected, kNow);
  ASSERT_TRUE(chosen);
  // Two minutes later nothing relevant has changed. verify answers with a result that holds a
  // bool, so false and an error are different outcomes.
  EXPECT_EQ(verify(*chosen, kSelected, kNow + seconds(120)), true);

  // Re-selecting for the same instant gives the same fingerprint.
  auto again = resolve(kSelected, kNow + seconds(60));
  EXPECT_EQ(fp::effective_forecast_fingerprint(again->identity, again->forecasts),
            fp::effective_forecast_fingerprint(chosen->identity, chosen->forecasts));

  // Storing a newer PV prediction for the same horizon after the choice makes a repeated selection
  // pick it, and the fingerprint changes.
  auto newer = envelope(ForecastSeriesKind::Pv, "forecast-model-pv", 10.0);
  newer.generated_at += seconds(30);
  insert(prediction(newer, "forecast-prediction-pv-2", "forecast-model-pv"));
  EXPECT_EQ(verify(*chosen, kSelected, kNow + seconds(120)), false);
}

TEST_F(ProviderDb, FreshnessIsCheckedBeforeAnythingIsRead) {
  auto chosen = resolve(kSelected, kNow);
  ASSERT_TRUE(chosen);
  // With the row gone, reading the identity would give an error, so a plain false shows that the
  // freshness test came first. fresh_until itself is already outside the window, and so is a
  // moment before the selection instant.
  exec("DELETE FROM installation_config");
  // Not fresh: false without reading the (now missing) identity.
  EXPECT_EQ(verify(*chosen, kSelected, chosen->forecasts.load.envelope.fresh_until), false);
  EXPECT_EQ(verify(*chosen, kSelected, kSelected - std::chrono::nanoseconds(1)), false);
  // Inside the window the identity is read, and its absence is an error, not a false.
  auto missing = verify(*chosen, kSelected, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "installation identity is missing");
}

TEST_F(ProviderDb, ChangedConfigurationOrExternalRowsAreNotCurrent) {
  external_rows(96);
  auto chosen = resolve(kSelected, kNow);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->forecasts.pv.envelope.provenance, ForecastProvenance::ExternalProvider);
  EXPECT_EQ(verify(*chosen, kSelected, kNow), true);

  exec(fmt::format("UPDATE solar_forecast SET power_w = 1.0 WHERE timestamp = {}", time::unix_seconds(kHorizonStart)));
  EXPECT_EQ(verify(*chosen, kSelected, kNow), false);

  auto rechosen = resolve(kSelected, kNow);
  EXPECT_EQ(verify(*rechosen, kSelected, kNow), true);
  // The added line break leaves the settings the same, but profile_sha256 is taken over the raw
  // text.
  set_config(std::string(kConfig) + "\n");
  EXPECT_EQ(verify(*rechosen, kSelected, kNow), false);
}

// A node that records plant history every five minutes keeps planning on the rolling average:
// rows recorded after the selection instant, while the job is queued, checked, planned and
// stored, leave the fingerprint unchanged.
TEST_F(ProviderDb, HistoryRecordedAfterTheSelectionInstantKeepsTheFallbackCurrent) {
  // Plan the current local day, so that today's history lies inside the averaged window.
  const year_month_day today{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(9)};
  // The time is 40 seconds past the quarter-hour. The instant is cut back to 10:15:00 and stays
  // there, while now moves on in the steps below.
  const UtcTime now = utc(2025, 3, 9, 10, 15, 40);
  const UtcTime selected = quenvor_worker::forecast_selection_context(now);
  ASSERT_EQ(selected, utc(2025, 3, 9, 10, 15));
  const std::int64_t s = time::unix_seconds(selected);
  // Three days of five-minute history up to the selection instant.
  std::string rows = "BEGIN;";
  // The loop stops before the instant and gives 864 rows. Loads run from 400 W to 1090 W, so the
  // averages differ between neighbouring slots and from the default load.
  for (std::int64_t ts = s - 3 * 86400; ts < s; ts += 300) {
    rows += fmt::format(
        "INSERT INTO historical_plant_data (timestamp, battery_soc, pv_power_w, battery_power_w, "
        "grid_power_w, house_load_w) VALUES ({}, 50, 0, 0, 0, {});",
        ts, 400.0 + static_cast<double>(ts % 7200) / 10.0);
  }
  exec(rows + "COMMIT;");
  external_rows(96);

  // Enqueue.
  auto enqueued = resolve(selected, now, today);
  ASSERT_TRUE(enqueued);
  // If a stored prediction were used, history would have no effect and the steps below would show
  // nothing.
  ASSERT_EQ(enqueued->forecasts.load.envelope.provenance, ForecastProvenance::RollingAverage);
  const auto queued = fp::effective_forecast_fingerprint(enqueued->identity, enqueued->forecasts);

  // The job starts: a new row, then the job's own currency check re-selects for the stored instant.
  history(s, 2500.0);
  // The new row is stamped exactly at the instant. The averaged window excludes that bound, so the
  // result stays the same.
  auto processing = resolve(selected, now + seconds(25), today);
  ASSERT_TRUE(processing);
  EXPECT_EQ(fp::effective_forecast_fingerprint(processing->identity, processing->forecasts), queued);

  // Planning takes a while; more rows arrive before the plan is stored.
  history(s + 300, 3100.0);
  history(s + 600, 90.0);
  // It is now 10:26, past both new rows at 10:20 and 10:25, but the window still ends at 10:15.
  EXPECT_EQ(verify(*processing, selected, now + seconds(620), today), true);

  // A row stamped before the instant that only arrives now does change the choice.
  history(s - 60, 7000.0);
  // 10:14 lies inside the window, so the average of its slot moves.
  EXPECT_EQ(verify(*processing, selected, now + seconds(630), today), false);

  // The next quarter-hour's selection takes the new rows in and is stable in its turn.
  const UtcTime next = selected + seconds(900);
  // With the bound at 10:30 the rows from 10:15, 10:20 and 10:25 count. The row at 10:32 added
  // afterwards does not.
  auto replanned = resolve(next, next + seconds(10), today);
  ASSERT_TRUE(replanned);
  EXPECT_NE(fp::effective_forecast_fingerprint(replanned->identity, replanned->forecasts), queued);
  history(time::unix_seconds(next) + 120, 5000.0);
  EXPECT_EQ(verify(*replanned, next, next + seconds(300), today), true);
}

TEST_F(ProviderDb, BoundedHistoryIgnoresRowsFromTheSelectionInstantOn) {
  const std::int64_t s = time::unix_seconds(kSelected);
  for (int d = 1; d <= 3; ++d) history(s - d * 86400, 100.0 * d);  // 10:15 UTC, slot 41
  auto before =
      with_db([&](SQLite::Database& db) { return fp::compute_load_forecast_before_conn(db, kPlanDate, kSelected); });
  ASSERT_EQ(before.size(), 96u);
  // (100 + 200 + 300) / 3 = 200. If the rows added below counted, the one from the same day would
  // already move it to (600 + 5000) / 4 = 1400.
  EXPECT_FLOAT_EQ(before[41], 200.0f);
  history(s, 5000.0);
  history(s + 86400, 5000.0);
  auto after =
      with_db([&](SQLite::Database& db) { return fp::compute_load_forecast_before_conn(db, kPlanDate, kSelected); });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace forecast_provider_test
