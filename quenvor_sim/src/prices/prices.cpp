/*
 * Turns a day into 96 quarter-hour prices taken from a flat rate, a CSV file, the market
 * operator's chart data or a map filled beforehand. The first three fill an array of 24 hourly
 * prices and pass it to quarter_hours, which gives each block its start time. CSV and operator
 * data must name all 24 hours, or the day fails with a list of the missing ones. Operator days are
 * cached behind a mutex once they succeed, so a failed day is fetched again on the next call.
 */
#include "quenvor_sim/prices.hpp"

#include <charconv>
#include <optional>

#include "quenvor_base/file.hpp"
#include "quenvor_base/json.hpp"

namespace quenvor_sim::prices {

namespace json = quenvor_base::json;
using namespace std::chrono_literals;

namespace {
std::string hour_list(const std::vector<unsigned>& hours) {
  std::string out = "[";
  for (std::size_t i = 0; i < hours.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(hours[i]);
  }
  return out + "]";
}
}  // namespace

// Each hourly price covers four blocks: i = 9 starts at 02:15 and takes hourly[9 / 4], the price
// of hour 2. Hours count from midnight UTC, as day_start does.
DayPrices quarter_hours(Date day, const float (&hourly)[24]) {
  DayPrices out;
  out.reserve(96);
  const UtcTime start = day_start(day);
  for (int i = 0; i < 96; ++i) out.emplace_back(start + 15min * i, hourly[i / 4]);
  return out;
}

Result<DayPrices> FlatRatePrices::prices_for_day(Date day) const {
  float hourly[24];
  for (float& h : hourly) h = import_;
  return quarter_hours(day, hourly);
}

// ---------------------------------------------------------------------------------------
// CSV

namespace {

struct CsvRecord {
  std::vector<std::string> fields;
  // The text line on which the record starts, used in error messages. It can differ from the
  // record's number, since quoted fields may span lines and blank lines are dropped.
  std::size_t line = 0;
};

// Splits RFC 4180 text (comma separators, double-quote quoting, "" inside quotes) into records.
Result<std::vector<CsvRecord>> split_csv(const std::string& text) {
  std::vector<CsvRecord> records;
  CsvRecord cur;
  std::string field;
  // field_started tells an opening quote from a quote inside plain text. any says that characters
  // came after the last record's newline, so a final record without a newline is kept.
  bool in_quotes = false, field_started = false, any = false;
  std::size_t line = 1;
  cur.line = 1;
  auto end_field = [&] {
    cur.fields.push_back(std::move(field));
    // A moved-from string has unspecified content, so it is emptied before reuse.
    field.clear();
    field_started = false;
  };
  auto end_record = [&] {
    // Closing the field here gives a record that ends in a comma its last, empty field: "a," has
    // two fields.
    end_field();
    // A blank line is no record.
    if (!(cur.fields.size() == 1 && cur.fields[0].empty())) records.push_back(std::move(cur));
    cur = CsvRecord{};
    cur.line = line;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    any = true;
    if (in_quotes) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          // Skips the second quote of the pair, so the two give one quote and the field stays
          // open.
          ++i;
        } else in_quotes = false;
      } else {
        if (ch == '\n') ++line;
        field.push_back(ch);
      }
      continue;
    }
    // field_started stays true after the closing quote, so text that follows is appended to the
    // same field and a further quote there is plain text.
    if (ch == '"' && !field_started) {
      in_quotes = true;
      field_started = true;
      continue;
    }
    if (ch == ',') {
      end_field();
      continue;
    }
    // Only the CR of a CRLF pair is dropped; a lone CR stays in the field.
    if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (ch == '\n') {
      // Counted before end_record, which stamps the next record with this number.
      ++line;
      end_record();
      any = false;
      continue;
    }
    field.push_back(ch);
    field_started = true;
  }
  if (in_quotes) return fail("CSV error: line " + std::to_string(line) + ": unterminated quoted field");
  if (any) end_record();
  return records;
}

// from_chars accepts no leading plus, so one is removed first. The whole text must be used up: "7
// " and "1.5" give nothing, and neither does a value too large for unsigned.
std::optional<unsigned> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Returns a 32-bit float of decimal text (sign, fraction, exponent; "NaN", "inf", "infinity").
std::optional<float> parse_f32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  float v = 0.0f;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond the float range, such as 1e39, is refused here and not turned into infinity.
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads and checks the whole file on each call. Rows are parsed before their date is compared, so
// a malformed row of another day fails this day too.
Result<DayPrices> CsvPrices::prices_for_day(Date day) const {
  auto text = quenvor_base::file::read_all(path_);
  if (!text) {
    const std::string cause = os_error_text(text.error().code.value());
    // A directory opens and fails only at the read: that is a read error, not an empty file.
    if (text.error().step == quenvor_base::file::ReadError::Step::Read) {
      return std::unexpected(Error{{"parsing CSV row", cause}});
    }
    return std::unexpected(Error{{"opening CSV price file " + json::debug_quoted(path_.string()), cause}});
  }
  auto records = split_csv(*text);
  if (!records) return std::unexpected(std::move(records.error()).context("parsing CSV row"));
  if (records->empty()) return fail("no price data in CSV for date " + date_text(day));
  const auto& header = (*records)[0].fields;
  // Columns are found by name, so their order is free and others are ignored. If a name occurs
  // twice, the first one counts.
  int col_date = -1, col_hour = -1, col_price = -1;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "date" && col_date < 0) col_date = static_cast<int>(i);
    else if (header[i] == "hour" && col_hour < 0) col_hour = static_cast<int>(i);
    else if (header[i] == "price_czk_kwh" && col_price < 0) col_price = static_cast<int>(i);
  }
  std::optional<float> stored[24];
  bool any = false;
  for (std::size_t r = 1; r < records->size(); ++r) {
    const auto& rec = (*records)[r];
    auto row_error = [&](const std::string& what) {
      return std::unexpected(Error{{"parsing CSV row", "CSV error: record " + std::to_string(r) + " (line " +
                                                           std::to_string(rec.line) + "): " + what}});
    };
    if (rec.fields.size() != header.size()) {
      return row_error("found record with " + std::to_string(rec.fields.size()) + " fields, but the header has " +
                       std::to_string(header.size()) + " fields");
    }
    // A missing column is reported at the first data row; a file with only a header ends in the
    // message that the day has no prices.
    if (col_date < 0) return row_error("missing field `date`");
    if (col_hour < 0) return row_error("missing field `hour`");
    if (col_price < 0) return row_error("missing field `price_czk_kwh`");
    const auto date = parse_date(rec.fields[static_cast<std::size_t>(col_date)]);
    if (!date)
      return row_error("field `date`: invalid date " +
                       json::debug_quoted(rec.fields[static_cast<std::size_t>(col_date)]));
    const auto hour = parse_u32(rec.fields[static_cast<std::size_t>(col_hour)]);
    if (!hour)
      return row_error("field `hour`: invalid integer " +
                       json::debug_quoted(rec.fields[static_cast<std::size_t>(col_hour)]));
    const auto price = parse_f32(rec.fields[static_cast<std::size_t>(col_price)]);
    if (!price)
      return row_error("field `price_czk_kwh`: invalid float " +
                       json::debug_quoted(rec.fields[static_cast<std::size_t>(col_price)]));
    if (*date != day) continue;
    // Set before the hour is checked, so a day whose rows all name hours above 23 is reported as
    // incomplete and not as absent.
    any = true;
    // A later row for the same hour replaces the earlier one.
    if (*hour < 24) stored[*hour] = *price;
  }
  if (!any) return fail("no price data in CSV for date " + date_text(day));
  std::vector<unsigned> missing;
  float hourly[24];
  for (unsigned h = 0; h < 24; ++h) {
    // hourly has no value for a missing hour; it is read only after the check below has found none
    // missing.
    if (!stored[h]) missing.push_back(h);
    else hourly[h] = *stored[h];
  }
  if (!missing.empty()) {
    return fail("incomplete CSV data for " + date_text(day) + ": missing hours: " + hour_list(missing));
  }
  return quarter_hours(day, hourly);
}

// ---------------------------------------------------------------------------------------
// Market operator

namespace {
// x is the hour of the day, 0 to 23; y becomes an hourly price once divided by 1000 and multiplied
// by rate_.
struct OteHourlyPrice {
  std::uint32_t x = 0;
  float y = 0.0f;
};
struct OteData {
  std::vector<OteHourlyPrice> values;
};
struct OteResponse {
  OteData data;
};
const json::RecordSpec<OteHourlyPrice>& json_spec(json::Tag<OteHourlyPrice>) {
  static const auto spec = json::record<OteHourlyPrice>(
      "OteHourlyPrice", {json::field<&OteHourlyPrice::x>("x"), json::field<&OteHourlyPrice::y>("y")});
  return spec;
}
const json::RecordSpec<OteData>& json_spec(json::Tag<OteData>) {
  static const auto spec = json::record<OteData>("OteData", {json::field<&OteData::values>("values")});
  return spec;
}
const json::RecordSpec<OteResponse>& json_spec(json::Tag<OteResponse>) {
  static const auto spec = json::record<OteResponse>("OteResponse", {json::field<&OteResponse::data>("data")});
  return spec;
}
}  // namespace

// The path brings its own leading slash, so slashes at the end of the base are removed first.
std::string OteHistoricalPrices::url_for(Date day) const {
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/cs/kratkodobe-trhy/elektrina/denni-trh/@@chart-data?date=" + date_text(day);
}

Result<DayPrices> OteHistoricalPrices::prices_for_day(Date day) const {
  {
    // The lock is released before the fetch, so a slow request does not block other days. Two
    // threads may then fetch the same day, and the later one replaces the entry.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(day); it != cache_.end()) return it->second;
  }
  const std::string ds = date_text(day);
  auto answer = get_(url_for(day));
  if (!answer) return std::unexpected(std::move(answer.error()).context("fetching OTE prices for " + ds));
  if (answer->status < 200 || answer->status > 299) {
    std::string status = std::to_string(answer->status);
    // A status without a known phrase is shown as its number alone.
    if (auto phrase = reason_phrase(answer->status); !phrase.empty()) status += " " + std::string(phrase);
    return fail("OTE API returned status " + status + " for " + ds);
  }
  auto parsed = json::from_str<OteResponse>(answer->body);
  if (!parsed) return std::unexpected(Error{{"parsing OTE JSON response", parsed.error().to_string()}});
  const auto& values = parsed->data.values;
  if (values.empty()) return fail("OTE has no price values for " + ds);
  float hourly[24] = {};
  bool named[24] = {};
  for (const auto& v : values) {
    // x is unsigned, so this one check keeps both array writes below in bounds.
    if (v.x > 23) {
      return fail("OTE response for " + ds + " contains out-of-range hour index: " + std::to_string(v.x));
    }
    // With y = 80 and a rate of 25 the price is 80 / 1000 * 25 = 2.0.
    hourly[v.x] = v.y / 1000.0f * rate_;
    named[v.x] = true;
  }
  // An hour without a price (a short market day) would otherwise be valued at 0.
  std::vector<unsigned> missing;
  for (unsigned h = 0; h < 24; ++h)
    if (!named[h]) missing.push_back(h);
  if (!missing.empty()) return fail("OTE response for " + ds + " has no price for hours: " + hour_list(missing));
  auto pairs = quarter_hours(day, hourly);
  {
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(day, pairs);
  }
  return pairs;
}

// Looks in the given map and nowhere else: a day that is not there is an error, with no fetch to
// fall back on.
Result<DayPrices> CachedPrices::prices_for_day(Date day) const {
  if (auto it = days_->find(day); it != days_->end()) return it->second;
  return fail("no cached prices for " + date_text(day));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The empty text tells the caller to leave the phrase out.
    default: return "";
  }
}

}  // namespace quenvor_sim::prices
