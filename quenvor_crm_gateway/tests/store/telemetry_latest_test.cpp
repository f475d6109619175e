// The latest-telemetry view against the statement that ranks every stored reading per site:
// the same newest reading, maximum and flag for every site, on data with equal times, missing
// limits, sites without readings and archived sites, and the same rows within one customer.
#include <random>

#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "store_fixture.hpp"

namespace {

namespace store = quenvor_crm_gateway::store;

// What the ranking form answers per site: id, customer, reading id (0 for none), maximum, flag.
constexpr std::string_view kRanked =
    "WITH latest AS ( SELECT id, site_id, export_limit_w, "
    "ROW_NUMBER() OVER ( PARTITION BY site_id ORDER BY observed_at DESC, id DESC ) AS rank FROM telemetry_readings ) "
    "SELECT sites.id, sites.customer_id, IFNULL(latest.id, 0), COALESCE(sites.max_export_limit_w, 0), "
    "CASE WHEN latest.export_limit_w IS NOT NULL AND latest.export_limit_w > COALESCE(sites.max_export_limit_w, 0) "
    "THEN 1 ELSE 0 END "
    "FROM sites LEFT JOIN latest ON latest.site_id = sites.id AND latest.rank = 1 ORDER BY sites.id ASC";

class LatestTelemetry : public store_test::DbTest {};

TEST_P(LatestTelemetry, AgreesWithRankingEveryReading) {
  // One closure: one transaction for the whole data set.
  auto filled = run([](store::Sql& sql) -> store::DbResult<void> {
    std::mt19937 rng(7);
    for (int c = 0; c < 3; ++c) {
      if (auto r = sql.execute("INSERT INTO customers (name) VALUES ('c')"); !r) return std::unexpected(r.error());
    }
    for (int s = 0; s < 40; ++s) {
      auto r =
          sql.execute("INSERT INTO sites (customer_id, name, max_export_limit_w, archived_at) VALUES (?1, ?2, ?3, ?4)",
                      store::args(1 + s % 3, "site " + std::to_string(s), static_cast<double>(rng() % 3) * 2000.0,
                                  s % 7 == 0 ? std::optional<std::string>("2026-01-01T00:00:00.000Z") : std::nullopt));
      if (!r) return std::unexpected(r.error());
    }
    // Few distinct times, so many sites hold several readings of their newest time.
    for (int i = 0; i < 1500; ++i) {
      const int site = 1 + static_cast<int>(rng() % 36);  // sites 37 to 40 stay without readings
      const std::optional<double> limit = rng() % 4 == 0 ? std::nullopt : std::optional<double>((rng() % 5) * 1000.0);
      auto r = sql.execute(
          "INSERT INTO telemetry_readings (site_id, observed_at, export_limit_w, raw_json) VALUES (?1, ?2, ?3, ?4)",
          store::args(site, "2026-12-01T1" + std::to_string(rng() % 4) + ":00:00Z", limit,
                      i % 11 == 0 ? "not json" : "{\"i\":" + std::to_string(i) + "}"));
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  ASSERT_TRUE(filled) << filled.error().to_string();

  auto ranked = run([](store::Sql& s) { return s.query(kRanked); });
  ASSERT_TRUE(ranked) << ranked.error().to_string();
  auto latest = run([](store::Sql& s) { return store::list_latest_site_telemetry(s, std::nullopt); });
  ASSERT_TRUE(latest) << latest.error().to_string();
  ASSERT_EQ(latest->items.size(), ranked->size());
  EXPECT_EQ(latest->total, 40u);
  int ties = 0, flagged = 0;
  for (std::size_t i = 0; i < ranked->size(); ++i) {
    const store::Row& want = (*ranked)[i];
    const store::LatestSiteTelemetrySummary& got = latest->items[i];
    SCOPED_TRACE("site " + std::to_string(got.site_id));
    EXPECT_EQ(got.site_id, want.try_integer(0));
    EXPECT_EQ(got.customer_id, want.try_integer(1));
    EXPECT_EQ(got.latest ? got.latest->id : 0, want.try_integer(2));
    EXPECT_EQ(got.max_export_limit_w, static_cast<float>(want.try_real(3).value_or(-1)));
    EXPECT_EQ(got.export_limit_exceeded, want.try_integer(4) == 1);
    if (got.latest) {
      EXPECT_EQ(got.latest->site_id, got.site_id);
      EXPECT_EQ(got.latest->raw_json.has_value(), got.latest->id % 11 != 1)
          << got.latest->id;  // "not json" reads as null
      ties += scalar("SELECT COUNT(*) FROM telemetry_readings WHERE site_id = ?1 AND observed_at = ?2",
                     store::args(got.site_id, got.latest->observed_at)) > 1;
    }
    flagged += got.export_limit_exceeded;
  }
  EXPECT_GT(ties, 10);  // the data exercised the tie rule
  EXPECT_GT(flagged, 3);
  EXPECT_FALSE(latest->items.back().latest.has_value());

  auto scoped = run([](store::Sql& s) { return store::list_latest_site_telemetry(s, std::int64_t{2}); });
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->items.size(), 13u);
  for (const auto& item : scoped->items) {
    EXPECT_EQ(item.customer_id, 2);
    EXPECT_EQ(item.site_id % 3, 2);
  }
}

STORE_BACKENDS(LatestTelemetry);

}  // namespace
