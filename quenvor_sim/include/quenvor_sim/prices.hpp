// Where the day's quarter-hour prices come from: a flat tariff, a CSV file of hourly prices, the
// market operator's public day-ahead data, or a table prefetched before a grid search.
//
// Every source is safe to call from several threads at once: the flat, CSV and prefetched
// sources hold no mutable state, and the market operator's day cache is behind a mutex held
// only around a lookup or an insertion.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quenvor_sim/error.hpp"
#include "quenvor_sim/types.hpp"

namespace quenvor_sim::prices {

// The price-source interface.
class PriceHistory {
 public:
  virtual ~PriceHistory() = default;
  // Returns the day's (block start, CZK/kWh) pairs, normally 96, or the source's error.
  [[nodiscard]] virtual Result<DayPrices> prices_for_day(Date day) const = 0;
};

// Returns the 96 quarter-hour pairs of `day` from 24 hourly prices (hour h covers UTC hour h).
DayPrices quarter_hours(Date day, const float (&hourly)[24]);

// A constant tariff: every block carries the import price; the export price only describes the
// source (the valuation uses 70 % of the block price for exports).
class FlatRatePrices final : public PriceHistory {
 public:
  FlatRatePrices(float import_czk_kwh, float export_czk_kwh) : import_(import_czk_kwh), export_(export_czk_kwh) {}
  Result<DayPrices> prices_for_day(Date day) const override;
  float export_czk_kwh() const { return export_; }

 private:
  float import_;
  float export_;
};

// A CSV file with the columns "date", "hour" and "price_czk_kwh"; re-read on every call.
class CsvPrices final : public PriceHistory {
 public:
  // Keeps the path; the file is first opened by prices_for_day. Cannot fail.
  static CsvPrices from_file(std::filesystem::path path) { return CsvPrices(std::move(path)); }
  Result<DayPrices> prices_for_day(Date day) const override;

 private:
  explicit CsvPrices(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// One GET of the market operator's data: the answer's status, reason phrase and body, or the
// transport's error text. Supplied by the HTTP layer (see ote_http.hpp).
struct HttpAnswer {
  int status = 0;
  std::string body;
};
using HttpGet = std::function<Result<HttpAnswer>(const std::string& url)>;

// Hourly day-ahead prices of the market operator in EUR/MWh, converted to CZK/kWh.
class OteHistoricalPrices final : public PriceHistory {
 public:
  // `base_url` is the operator's site; `get` performs one bounded request.
  OteHistoricalPrices(std::string base_url, HttpGet get, float eur_czk_rate = 25.3f)
      : base_url_(std::move(base_url)), get_(std::move(get)), rate_(eur_czk_rate) {}
  Result<DayPrices> prices_for_day(Date day) const override;
  // Returns the request URL of `day`.
  std::string url_for(Date day) const;

 private:
  std::string base_url_;
  HttpGet get_;
  float rate_;
  mutable std::mutex mutex_;
  mutable std::map<Date, DayPrices> cache_;
};

// The market operator's default site.
inline constexpr std::string_view kOteDefaultBaseUrl = "https://www.ote-cr.cz";

// Days prefetched before a grid search; shared read-only.
class CachedPrices final : public PriceHistory {
 public:
  explicit CachedPrices(std::shared_ptr<const std::map<Date, DayPrices>> days) : days_(std::move(days)) {}
  Result<DayPrices> prices_for_day(Date day) const override;

 private:
  std::shared_ptr<const std::map<Date, DayPrices>> days_;
};

// Returns a 32-bit float of decimal text (optional sign, fraction, exponent; "NaN", "inf").
std::optional<float> parse_f32(std::string_view text);

// Returns the standard reason phrase of an HTTP status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);

}  // namespace quenvor_sim::prices

namespace quenvor_sim::prices {
// Returns the GET of the process's HTTP client (bounded in time, "Accept: application/json").
HttpGet http_get();
}  // namespace quenvor_sim::prices
