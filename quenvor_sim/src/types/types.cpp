/*
 * Converts dates, price sources and day results to and from text and JSON. The json_spec functions
 * name the fields of each record, and to_json and day_result_from_json start from the one for
 * DaySimResult, which leads to the nested types. Result numbers are read through read_number, so a
 * not-a-number stored as null survives a round trip. PriceSourceInfo is a choice between kinds and
 * not a plain record, so it has its own read and write, which must accept and produce the same
 * forms.
 */
#include "quenvor_sim/types.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "quenvor_base/json_time.hpp"
#include "quenvor_types/pipeline/text.hpp"

namespace quenvor_sim {

namespace json = quenvor_base::json;

std::string date_text(Date d) { return quenvor_types::pipeline::date_text(d); }

// Accepts exactly YYYY-MM-DD: 2024-3-1 fails on its length, and 2024-02-30 has the right shape but
// fails the calendar check at the end.
std::optional<Date> parse_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  // These are the positions besides the two dashes. The check must come before num, which
  // subtracts '0' without looking.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  // Reads len digits from position at: for 2024-03-01, num(5, 2) goes from 0 to 0 * 10 + 3 = 3.
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const Date d{std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
               std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!d.ok()) return std::nullopt;
  return d;
}

// Midnight UTC of the day, not of any local time zone.
UtcTime day_start(Date d) { return UtcTime(std::chrono::sys_days(d).time_since_epoch()); }

namespace {
void read_date(const json::Cursor& c, Date& out) {
  if (c.kind() != json::NodeKind::String) c.fail_invalid_type("a date text YYYY-MM-DD");
  auto d = parse_date(c.str());
  // The line below reads d without a further check, so it relies on this call not returning.
  if (!d) c.fail_invalid_value("a date text YYYY-MM-DD");
  out = *d;
}
void write_date(json::Writer& w, const Date& v) { w.string(date_text(v)); }

// The date has a field made by hand, so that reading and writing both use the strict text form of
// parse_date and date_text.
json::FieldSpec<DaySimResult> date_field() {
  json::FieldSpec<DaySimResult> f;
  f.name = "date";
  f.read = [](const json::Cursor& c, DaySimResult& o) { read_date(c, o.date); };
  f.write = [](json::Writer& w, const DaySimResult& o) { write_date(w, o.date); };
  return f;
}
}  // namespace

namespace {

// A result number: null (how the writer stores not-a-number) reads back as not-a-number.
void read_number(const json::Cursor& c, float& out) {
  if (c.kind() == json::NodeKind::Null) {
    out = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  json::read(c, out);
}
// The member is a template argument, so each number field gets a plain function whose address can
// be given to read_with.
template <auto M, class Owner>
void read_number_field(const json::Cursor& c, Owner& o) {
  read_number(c, o.*M);
}

// Works like json::field with only the reading side replaced, so that null is accepted. Owner is
// taken from the member pointer, so callers name just the member.
template <auto M>
auto number(std::string_view name) {
  using Owner = typename json::detail::member_traits<decltype(M)>::owner;
  return json::field<M>(name).read_with(&read_number_field<M, Owner>);
}

// The object that stands under the "FlatTariff" key. PriceSourceInfo keeps the values of all kinds
// side by side, so this type picks out the two that belong in the JSON.
struct FlatBody {
  float import_czk_kwh = 0.0f;
  float export_czk_kwh = 0.0f;
};
struct CsvBody {
  std::string path;
};
const json::RecordSpec<FlatBody>& json_spec(json::Tag<FlatBody>) {
  static const auto spec =
      json::record<FlatBody>("FlatTariff", {json::field<&FlatBody::import_czk_kwh>("import_czk_kwh"),
                                            json::field<&FlatBody::export_czk_kwh>("export_czk_kwh")});
  return spec;
}
const json::RecordSpec<CsvBody>& json_spec(json::Tag<CsvBody>) {
  static const auto spec = json::record<CsvBody>("CsvFile", {json::field<&CsvBody::path>("path")});
  return spec;
}

// The names that the unknown-variant errors are given; a new kind must be added here as well as in
// read and write.
const std::vector<std::string_view> kSourceNames{"OteHistorical", "FlatTariff", "CsvFile"};

}  // namespace

// Takes "OteHistorical" as plain text or as a key with null; the other two kinds need an object
// with one key, such as {"CsvFile": {"path": "p.csv"}}.
void read(const json::Cursor& c, PriceSourceInfo& out) {
  // Clears values left from an earlier kind. It also relies on the default kind being
  // OteHistorical, since no branch below sets that one.
  out = PriceSourceInfo{};
  if (c.kind() == json::NodeKind::String) {
    const auto name = c.str();
    if (name == "OteHistorical") return;
    // The name is known but its values are missing, so the error is about the type and not about
    // an unknown name.
    if (name == "FlatTariff" || name == "CsvFile") c.fail_invalid_type("struct variant");
    c.fail_unknown_variant(name, kSourceNames);
  }
  if (c.kind() != json::NodeKind::Object) c.fail_invalid_type("a price source");
  // With two keys the callback would run twice and mix the values of two kinds.
  if (c.node().c.count != 1) c.fail_invalid_value("map with a single key");
  json::read_map(c, [&](std::string_view key, const json::Cursor& v) {
    if (key == "OteHistorical") {
      if (v.kind() != json::NodeKind::Null) v.fail_invalid_type("unit variant");
    } else if (key == "FlatTariff") {
      FlatBody b;
      json::read(v, b);
      out.kind = PriceSourceInfo::Kind::FlatTariff;
      out.import_czk_kwh = b.import_czk_kwh;
      out.export_czk_kwh = b.export_czk_kwh;
    } else if (key == "CsvFile") {
      CsvBody b;
      json::read(v, b);
      out.kind = PriceSourceInfo::Kind::CsvFile;
      out.path = std::move(b.path);
    } else {
      v.fail_unknown_variant(key, kSourceNames);
    }
  });
}

// Writes only the values that belong to the kind; OteHistorical has none and becomes plain text,
// not an object.
void write(json::Writer& w, const PriceSourceInfo& v) {
  switch (v.kind) {
    case PriceSourceInfo::Kind::OteHistorical: w.string("OteHistorical"); return;
    case PriceSourceInfo::Kind::FlatTariff:
      w.begin_object();
      w.key("FlatTariff");
      json::write(w, FlatBody{v.import_czk_kwh, v.export_czk_kwh});
      w.end_object();
      return;
    case PriceSourceInfo::Kind::CsvFile:
      w.begin_object();
      w.key("CsvFile");
      json::write(w, CsvBody{v.path});
      w.end_object();
      return;
  }
}

// The measured and simulated figures use number, so a block with a not-a-number price can be saved
// and read again. The start time and the modes keep the usual field reading.
const json::RecordSpec<BlockResult>& json_spec(json::Tag<BlockResult>) {
  static const auto spec = json::record<BlockResult>(
      "BlockResult",
      {json::field<&BlockResult::block_start>("block_start"), number<&BlockResult::actual_soc>("actual_soc"),
       number<&BlockResult::simulated_soc>("simulated_soc"), json::field<&BlockResult::actual_mode>("actual_mode"),
       json::field<&BlockResult::decided_mode>("decided_mode"),
       number<&BlockResult::actual_grid_kwh>("actual_grid_kwh"),
       number<&BlockResult::simulated_grid_kwh>("simulated_grid_kwh"),
       number<&BlockResult::price_czk_kwh>("price_czk_kwh")});
  return spec;
}

const json::RecordSpec<SimDayMetrics>& json_spec(json::Tag<SimDayMetrics>) {
  static const auto spec = json::record<SimDayMetrics>(
      "SimDayMetrics", {number<&SimDayMetrics::self_sufficiency_pct>("self_sufficiency_pct"),
                        number<&SimDayMetrics::grid_import_kwh>("grid_import_kwh"),
                        number<&SimDayMetrics::grid_export_kwh>("grid_export_kwh"),
                        number<&SimDayMetrics::grid_cost_czk>("grid_cost_czk"),
                        number<&SimDayMetrics::grid_earnings_czk>("grid_earnings_czk"),
                        number<&SimDayMetrics::net_cost_czk>("net_cost_czk"),
                        number<&SimDayMetrics::baseline_net_cost_czk>("baseline_net_cost_czk"),
                        number<&SimDayMetrics::savings_vs_baseline_czk>("savings_vs_baseline_czk"),
                        number<&SimDayMetrics::battery_charge_cycles>("battery_charge_cycles")});
  return spec;
}

const json::RecordSpec<DaySimResult>& json_spec(json::Tag<DaySimResult>) {
  static const auto spec = [] {
    // The spec is adjusted inside the lambda because it is const afterwards; the static makes this
    // happen once, on first use.
    auto s = json::record<DaySimResult>(
        "DaySimResult",
        {date_field(), json::field<&DaySimResult::strategy_config>("strategy_config"),
         json::field<&DaySimResult::price_source>("price_source"), json::field<&DaySimResult::blocks>("blocks"),
         json::field<&DaySimResult::metrics>("metrics"), number<&DaySimResult::soc_rmse>("soc_rmse")});
    s.positional = false;
    return s;
  }();
  return spec;
}

std::string to_json(const DaySimResult& day) { return json::to_string(day); }

// Unknown keys are skipped, while a missing field or text after the document is an error; the
// report tests check these cases.
Result<DaySimResult> day_result_from_json(std::string_view text) {
  auto r = json::from_str<DaySimResult>(text);
  if (!r) return fail(r.error().to_string());
  // Moves the result out, so the blocks are not copied.
  return std::move(*r);
}

}  // namespace quenvor_sim
