/*
 * Defines what a worker job payload is: how it is built, checked, turned into canonical JSON,
 * hashed into a dedupe key and read back from a queue row. One JobPayload type carries the fields
 * of four kinds, and the kind decides which of them are validated and written. Canonical text is
 * the shared basis: list order and number format are fixed before writing, so equal jobs give
 * equal bytes and therefore equal SHA-256 keys. Factories do not check their arguments; validate
 * does, and parse_for_kind runs it on what it reads.
 */
#include "quenvor_worker/jobs/kinds.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/float_text.hpp"
#include "quenvor_base/json_time.hpp"
#include "quenvor_base/uuid.hpp"

namespace quenvor_worker::jobs {

namespace json = quenvor_base::json;

namespace {

// Indexed by the numeric value of JobKind, so the order must follow the enum. These texts are
// stored in the job_type column and also open the generated ids. A new kind needs an entry in both
// arrays, a larger bound in parse_job_kind, a variant in json_spec and a place in the queue's list
// of kinds.
constexpr std::string_view kKindTexts[] = {"forward_plan", "forecast_fit", "forecast_predict", "forecast_tune"};
constexpr std::string_view kKindDebug[] = {"ForwardPlan", "ForecastFit", "ForecastPredict", "ForecastTune"};

// Shortest float text; positive exponents carry their sign ("1e+16") in the canonical text.
void write_canonical_f64(json::Writer& w, double v) {
  // JSON has no text for NaN or infinity, so such a value is written as null.
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  std::string text;
  quenvor_base::float_text::append_canonical_f64(text, v);
  // Written raw so that the writer does not format the number again; the exact digits matter
  // because this text is hashed.
  w.raw(text);
}

// Objects keep the Value's byte order of keys; numbers keep the kind they were read with.
void write_canonical_value(json::Writer& w, const json::Value& v) {
  using K = json::Value::Kind;
  // Recurses through arrays and objects, so the depth of the input sets the depth of the call
  // stack.
  switch (v.kind()) {
    case K::Null: w.null(); return;
    case K::Bool: w.boolean(v.as_bool()); return;
    case K::UInt: w.u64(v.as_uint()); return;
    case K::Int: w.i64(v.as_int()); return;
    case K::Float: write_canonical_f64(w, v.as_float()); return;
    case K::String: w.string(v.as_string()); return;
    case K::Array:
      w.begin_array();
      // Element order is kept because it carries meaning in JSON, so two inputs that differ only
      // in array order get different dedupe keys.
      for (const auto& e : v.as_array()) write_canonical_value(w, e);
      w.end_array();
      return;
    case K::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_canonical_value(w, e);
      }
      w.end_object();
      return;
  }
}

// Both ends are allowed: 0 and 1 pass, while 1.01, -0.1 and NaN fail.
bool valid_improvement(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

}  // namespace

// The lookup has no bounds check, so kind must hold one of the four enum values.
std::string_view to_text(JobKind kind) { return kKindTexts[static_cast<int>(kind)]; }
std::string_view debug_name(JobKind kind) { return kKindDebug[static_cast<int>(kind)]; }

// Matches the whole text exactly, with case; the index found is cast back to the enum, which works
// only while the array follows the enum's order.
std::expected<JobKind, JobError> parse_job_kind(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kKindTexts[i] == text) return static_cast<JobKind>(i);
  }
  return std::unexpected(JobError::unknown_kind(std::string(text)));
}

// Each of these factories fills just the members that to_string reads for its kind and leaves the
// others at their defaults.
JobError JobError::unknown_kind(std::string text) {
  JobError e;
  e.kind = Kind::UnknownKind;
  e.text = std::move(text);
  return e;
}
// asked is the kind the caller expected, such as the one from the queue row, and found is the kind
// the payload itself carries. Swapping them would turn the message around.
JobError JobError::kind_mismatch(JobKind asked, JobKind found) {
  JobError e;
  e.kind = Kind::KindMismatch;
  e.asked = asked;
  e.found = found;
  return e;
}
JobError JobError::invalid_payload(json::Error error) {
  JobError e;
  e.kind = Kind::InvalidPayload;
  e.json = std::move(error);
  return e;
}
JobError JobError::invalid_fields(std::string message) {
  JobError e;
  e.kind = Kind::InvalidFields;
  e.text = std::move(message);
  return e;
}
JobError JobError::database(quenvor_base::db::DbError error) {
  JobError e;
  e.kind = Kind::Database;
  e.db = std::move(error);
  return e;
}

// The result is more than log text: when a claimed payload cannot be read, the queue stores it in
// the row's error column.
std::string JobError::to_string() const {
  switch (kind) {
    case Kind::UnknownKind: return fmt::format("unknown worker job type {}", text);
    case Kind::KindMismatch:
      return fmt::format("worker job type {} does not match payload kind {}", to_text(asked), to_text(found));
    case Kind::InvalidPayload: return fmt::format("invalid worker job payload: {}", json.to_string());
    case Kind::InvalidFields: return fmt::format("invalid worker job fields: {}", text);
    case Kind::Database: return fmt::format("worker job database error: {}", db.to_string());
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

// Accepts any JSON value; that it must be an object is enforced later by validate.
JobPayload JobPayload::forward_plan(json::Value input) {
  JobPayload p;
  p.kind = JobKind::ForwardPlan;
  p.payload = std::move(input);
  return p;
}

// Like the other forecast factories, sets only the fields its JSON variant writes. Fields of other
// kinds keep their defaults and do not influence the dedupe key.
JobPayload JobPayload::forecast_fit(std::string site_id, ForecastSeriesKind series, std::string profile_sha256,
                                    UtcTime history_end, std::uint32_t slot_duration_seconds,
                                    double minimum_relative_improvement) {
  JobPayload p;
  p.kind = JobKind::ForecastFit;
  p.site_id = std::move(site_id);
  p.series_kind = series;
  p.profile_sha256 = std::move(profile_sha256);
  p.history_end = history_end;
  p.slot_duration_seconds = slot_duration_seconds;
  p.minimum_relative_improvement = minimum_relative_improvement;
  return p;
}

JobPayload JobPayload::forecast_predict(std::string site_id, ForecastSeriesKind series, std::string profile_sha256,
                                        UtcTime horizon_start, std::uint32_t horizon_slots, UtcTime generated_at,
                                        UtcTime fresh_until) {
  JobPayload p;
  p.kind = JobKind::ForecastPredict;
  p.site_id = std::move(site_id);
  p.series_kind = series;
  p.profile_sha256 = std::move(profile_sha256);
  p.horizon_start = horizon_start;
  p.horizon_slots = horizon_slots;
  p.generated_at = generated_at;
  p.fresh_until = fresh_until;
  return p;
}

// The history windows may come in any order, since canonicalized sorts a copy before anything is
// written.
JobPayload JobPayload::forecast_tune(std::string site_id, ForecastSeriesKind series, std::string profile_sha256,
                                     UtcTime history_end, std::vector<std::uint32_t> candidate_history_days,
                                     double minimum_relative_improvement) {
  JobPayload p;
  p.kind = JobKind::ForecastTune;
  p.site_id = std::move(site_id);
  p.series_kind = series;
  p.profile_sha256 = std::move(profile_sha256);
  p.history_end = history_end;
  p.candidate_history_days = std::move(candidate_history_days);
  p.minimum_relative_improvement = minimum_relative_improvement;
  return p;
}

// Sorts the tune windows so that {90, 30, 60} and {30, 60, 90} become the same job with the same
// key. Duplicates are kept, which lets validate still report them.
JobPayload JobPayload::canonicalized() const {
  JobPayload copy = *this;
  if (copy.kind == JobKind::ForecastTune) {
    std::sort(copy.candidate_history_days.begin(), copy.candidate_history_days.end());
  }
  return copy;
}

// Reports the first broken rule only. It works on sorted and unsorted payloads alike and changes
// nothing.
std::expected<void, JobError> JobPayload::validate() const {
  auto fail = [](std::string_view message) -> std::expected<void, JobError> {
    return std::unexpected(JobError::invalid_fields(std::string(message)));
  };
  // Handled before the site and profile check because a forward plan carries its data in payload
  // and leaves those two fields empty.
  if (kind == JobKind::ForwardPlan) {
    if (!payload.is_object()) return fail("forward-plan payload must be an object");
    return {};
  }
  if (site_id.empty() || profile_sha256.empty()) return fail("site_id and profile_sha256 must not be empty");
  constexpr std::string_view improvement = "minimum relative improvement must be finite and between zero and one";
  switch (kind) {
    case JobKind::ForecastFit:
      // The zero test must come first, as it shields the modulo. A slot of 900 seconds passes with
      // 96 per day; 7000 fails because 2400 seconds are left over.
      if (slot_duration_seconds == 0 || 86400 % slot_duration_seconds != 0) return fail("invalid fit slot duration");
      if (!valid_improvement(minimum_relative_improvement)) return fail(improvement);
      return {};
    case JobKind::ForecastPredict:
      if (horizon_slots == 0) return fail("prediction horizon must not be empty");
      // Strictly less, so an interval of zero length is refused too.
      if (!(generated_at < fresh_until)) return fail("invalid prediction freshness interval");
      return {};
    case JobKind::ForecastTune: {
      if (candidate_history_days.empty() ||
          std::find(candidate_history_days.begin(), candidate_history_days.end(), 0u) != candidate_history_days.end()) {
        return fail("tune history windows must be non-empty and positive");
      }
      // Sorting a copy puts equal windows next to each other: {30, 60, 30} becomes {30, 30, 60},
      // and adjacent_find sees the pair.
      auto sorted = candidate_history_days;
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        return fail("tune history windows must be unique");
      }
      if (!valid_improvement(minimum_relative_improvement)) return fail(improvement);
      return {};
    }
    // Already answered above; the case keeps the switch complete.
    case JobKind::ForwardPlan: break;
  }
  return {};
}

// Does not validate, so a caller that needs a valid payload has to call validate itself, as the
// scheduled enqueue does.
std::expected<std::string, JobError> JobPayload::canonical_json() const { return json::to_string(canonicalized()); }

// The hash covers the kind tag and all fields of the variant. Changing a field name, the field
// order or the number format changes the keys, and new jobs would no longer match rows already in
// the table.
std::expected<std::string, JobError> JobPayload::dedupe_key() const {
  auto text = canonical_json();
  if (!text) return std::unexpected(std::move(text.error()));
  return quenvor_base::digest::sha256_hex(*text);
}

// A forward plan is stored as its bare input without the kind wrapper, although its dedupe key is
// computed from the tagged form. The stored text therefore does not hash to the key.
std::expected<std::string, JobError> JobPayload::storage_json() const {
  if (kind == JobKind::ForwardPlan) {
    std::string out;
    json::Writer w(out);
    write_canonical_value(w, payload);
    return out;
  }
  return canonical_json();
}

// Tries the tagged form first and falls back to a bare object for forward plans only. A readable
// forecast_fit payload asked for as forward_plan is thus a kind mismatch and not mistaken for bare
// input. The result is canonical and validated, and form is written only on success, so the
// caller's value survives an error.
std::expected<JobPayload, JobError> JobPayload::parse_for_kind(JobKind kind, std::string_view text, StoredForm* form) {
  auto read = json::from_str<JobPayload>(text);
  JobPayload p;
  StoredForm read_as = StoredForm::Tagged;
  if (read) {
    p = std::move(*read);
  } else if (kind != JobKind::ForwardPlan) {
    return std::unexpected(JobError::invalid_payload(std::move(read.error())));
  } else {
    // Forward-plan rows may hold the bare input object, as the queue stores it.
    auto value = json::parse(text);
    if (!value) return std::unexpected(JobError::invalid_payload(std::move(value.error())));
    p = forward_plan(std::move(*value));
    read_as = StoredForm::Bare;
  }
  if (p.kind != kind) return std::unexpected(JobError::kind_mismatch(kind, p.kind));
  JobPayload canonical = p.canonicalized();
  if (auto ok = canonical.validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (form != nullptr) *form = read_as;
  return canonical;
}

// Describes reading and writing in one table, built on first use and then shared. The fields are
// listed in a fixed order that ends up in the hashed text, so reordering them is not a cosmetic
// change. The improvement field has its own writer to get the canonical number text in both
// variants that carry it.
const json::TaggedSpec<JobPayload>& json_spec(json::Tag<JobPayload>) {
  using P = JobPayload;
  auto improvement = [] {
    return json::field<&P::minimum_relative_improvement>("minimum_relative_improvement")
        .write_with([](json::Writer& w, const P& p) { write_canonical_f64(w, p.minimum_relative_improvement); });
  };
  static const auto spec = json::tagged<&P::kind>(
      "JobPayload", "kind",
      {
          json::struct_variant<P>("forward_plan", "JobPayload", "ForwardPlan",
                                  {json::field<&P::payload>("payload").write_with(
                                      [](json::Writer& w, const P& p) { write_canonical_value(w, p.payload); })}),
          json::struct_variant<P>(
              "forecast_fit", "JobPayload", "ForecastFit",
              {json::field<&P::site_id>("site_id"), json::field<&P::series_kind>("series_kind"),
               json::field<&P::profile_sha256>("profile_sha256"), json::field<&P::history_end>("history_end"),
               json::field<&P::slot_duration_seconds>("slot_duration_seconds"), improvement()}),
          json::struct_variant<P>(
              "forecast_predict",
              "JobPayload", "ForecastPredict",
              {json::field<&P::site_id>("site_id"), json::field<&P::series_kind>("series_kind"),
               json::field<&P::profile_sha256>("profile_sha256"), json::field<&P::horizon_start>("horizon_start"),
               json::field<&P::horizon_slots>("horizon_slots"), json::field<&P::generated_at>("generated_at"),
               json::field<&P::fresh_until>("fresh_until")}),
          json::struct_variant<P>(
              "forecast_tune", "JobPayload", "ForecastTune",
              {json::field<&P::site_id>("site_id"), json::field<&P::series_kind>("series_kind"),
               json::field<&P::profile_sha256>("profile_sha256"), json::field<&P::history_end>("history_end"),
               json::field<&P::candidate_history_days>("candidate_history_days"), improvement()}),
      });
  return spec;
}

// forecast_fit becomes "forecast-fit-" followed by a random UUID. The id says nothing about the
// content, so duplicates are detected by the dedupe key instead.
std::string new_job_id(JobKind kind) {
  std::string id(to_text(kind));
  std::replace(id.begin(), id.end(), '_', '-');
  id += '-';
  id += quenvor_base::uuid::new_v4();
  return id;
}

}  // namespace quenvor_worker::jobs
