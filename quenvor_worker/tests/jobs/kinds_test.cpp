/*
 * Checks how worker job payloads are built, written as text, hashed, validated and read back, and
 * how job kinds and ids are spelled. Small builders supply valid forecast payloads, and the tests
 * vary single fields of them, mostly in tables whose row name appears in the failure message. The
 * path followed is payload to canonical text, from there to the dedupe key, and from the stored
 * text back through the parser to an equal payload. Expected texts are written out literally,
 * because a change of field order or number format would also change the key. The tests share no
 * mutable state and can run in any order.
 */
#include "quenvor_worker/jobs/kinds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quenvor_base/digest.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_base/time.hpp"
#include "quenvor_base/uuid.hpp"

namespace {

namespace json = quenvor_base::json;
using namespace quenvor_worker::jobs;
using quenvor_base::time::from_unix_seconds;
using quenvor_types::forecast::ForecastSeriesKind;

const auto kMar2 = from_unix_seconds(1740873600);  // 2025-03-02T00:00:00Z

// The defaults form a valid payload and are spelled out again in the expected JSON of several
// tests, so changing one means changing those texts too. The profile "abc" is enough because
// validation asks only for a non-empty value, not for a real digest.
JobPayload fit(double improvement = 0.1, std::uint32_t slot = 900, std::string site = "site-1") {
  return JobPayload::forecast_fit(std::move(site), ForecastSeriesKind::Load, "abc", kMar2, slot, improvement);
}
// Both instants are Unix seconds, which keeps the freshness cases readable: 100 and 200 become
// 00:01:40 and 00:03:20 on 1970-01-01.
JobPayload predict(std::uint32_t slots, std::int64_t generated, std::int64_t fresh) {
  return JobPayload::forecast_predict("site-1", ForecastSeriesKind::Pv, "abc", kMar2, slots,
                                      from_unix_seconds(generated), from_unix_seconds(fresh));
}
// The windows stay in the order given, so a test can pass them unsorted or repeated.
JobPayload tune(std::vector<std::uint32_t> days, double improvement = 0.1) {
  return JobPayload::forecast_tune("site-1", ForecastSeriesKind::Load, "abc", kMar2, std::move(days), improvement);
}

TEST(JobKind, ParseTextAndDebugForms) {
  struct Case {
    std::string_view text;
    JobKind kind;
    std::string_view debug;
  };
  // Each row pins the text in both directions, parsing and writing, next to the separate debug
  // spelling.
  for (const Case& c : {Case{"forward_plan", JobKind::ForwardPlan, "ForwardPlan"},
                        Case{"forecast_fit", JobKind::ForecastFit, "ForecastFit"},
                        Case{"forecast_predict", JobKind::ForecastPredict, "ForecastPredict"},
                        Case{"forecast_tune", JobKind::ForecastTune, "ForecastTune"}}) {
    auto k = parse_job_kind(c.text);
    ASSERT_TRUE(k) << c.text;
    EXPECT_EQ(*k, c.kind);
    EXPECT_EQ(to_text(c.kind), c.text);
    EXPECT_EQ(debug_name(c.kind), c.debug);
  }
  // Matching is exact: other case, a hyphen, a leading space and the empty string are all refused.
  // The message repeats the input unaltered, so for the empty string it ends in a space.
  for (std::string_view bad : {"Forecast_Fit", "forecast-fit", " forecast_fit", "", "simulation"}) {
    auto k = parse_job_kind(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().kind, JobError::Kind::UnknownKind);
    EXPECT_EQ(k.error().to_string(), "unknown worker job type " + std::string(bad));
  }
}

TEST(JobPayload, CanonicalTextAndKeyOfTheFitExample) {
  // The fields stand in a fixed order with kind first, not sorted by name as in a forward plan's
  // object. Adjacent raw literals join without any separator, so the text holds no whitespace
  // between fields.
  const std::string expected =
      R"({"kind":"forecast_fit","site_id":"site-1","series_kind":"load","profile_sha256":"abc",)"
      R"("history_end":"2025-03-02T00:00:00Z","slot_duration_seconds":900,"minimum_relative_improvement":0.1})";
  EXPECT_EQ(fit().canonical_json().value(), expected);
  // For a forecast job the stored text and the hashed text are the same; a forward plan differs
  // here.
  EXPECT_EQ(fit().storage_json().value(), expected);
  EXPECT_EQ(fit().dedupe_key().value(), quenvor_base::digest::sha256_hex(expected));
  EXPECT_TRUE(quenvor_base::digest::is_lower_hex_sha256(fit().dedupe_key().value()));
}

TEST(JobPayload, CanonicalValueForms) {
  struct Case {
    const char* name;
    JobPayload payload;
    std::string_view contains;
  };
  JobPayload half_second = fit();
  // Fractions of a second take no digits, three or six, whichever is the shortest that is exact:
  // 500 ms is written .500, while 1500 µs is not a whole number of milliseconds and becomes
  // .001500.
  half_second.history_end = kMar2 + std::chrono::milliseconds(500);
  JobPayload micro = fit();
  micro.history_end = kMar2 + std::chrono::microseconds(1500);
  // Floats stay in plain decimals from 0.00001 up to 1e15 and switch to an exponent at 1e-6 and
  // 1e16; whole values keep a trailing .0. Writing does not validate, so 1e16 is written although
  // it is no valid improvement. In the escapes row only the control characters, quote and
  // backslash are escaped; 0x7f and the UTF-8 bytes pass unchanged, and they need an ordinary
  // literal because a raw one has no hex escapes.
  const std::vector<Case> cases = {
      {"millis", half_second, R"("history_end":"2025-03-02T00:00:00.500Z")"},
      {"micros", micro, R"("history_end":"2025-03-02T00:00:00.001500Z")"},
      {"tiny float", fit(0.000001), R"("minimum_relative_improvement":1e-6})"},
      {"small float", fit(0.00001), R"("minimum_relative_improvement":0.00001})"},
      {"one", fit(1.0), R"("minimum_relative_improvement":1.0})"},
      {"zero", fit(0.0), R"("minimum_relative_improvement":0.0})"},
      {"large float", fit(1e16), R"("minimum_relative_improvement":1e+16})"},
      {"below 1e16", fit(1e15), R"("minimum_relative_improvement":1000000000000000.0})"},
      {"escapes", fit(0.1, 900, "a\"b\\c\b\t\n\f\r\x01\x7f\xc3\xa9"),
       R"("site_id":"a\"b\\c\b\t\n\f\r\u0001)"
       "\x7f\xc3\xa9\""},
      {"predict", predict(96, 100, 200),
       R"({"kind":"forecast_predict","site_id":"site-1","series_kind":"pv","profile_sha256":"abc",)"
       R"("horizon_start":"2025-03-02T00:00:00Z","horizon_slots":96,"generated_at":"1970-01-01T00:01:40Z",)"
       R"("fresh_until":"1970-01-01T00:03:20Z"})"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.payload.canonical_json().value().find(c.contains), std::string::npos)
        << c.name << ": " << c.payload.canonical_json().value();
  }
}

// Windows are sorted on writing, so {56,14,28} and {14,28,56} both give [14,28,56] and therefore
// one dedupe key. Without the sort, the same tuning job could be queued under two keys.
TEST(JobPayload, TuneWindowsOrderDoesNotChangeTheKey) {
  const JobPayload a = tune({56, 14, 28});
  const JobPayload b = tune({14, 28, 56});
  EXPECT_EQ(a.canonical_json().value(), b.canonical_json().value());
  EXPECT_NE(a.canonical_json().value().find(R"("candidate_history_days":[14,28,56])"), std::string::npos);
  EXPECT_EQ(a.dedupe_key().value(), b.dedupe_key().value());
  // The sorting works on a copy that is returned.
  EXPECT_EQ(a.canonicalized().candidate_history_days, (std::vector<std::uint32_t>{14, 28, 56}));
  EXPECT_EQ(a.candidate_history_days, (std::vector<std::uint32_t>{56, 14, 28}));  // the original stays
}

TEST(JobPayload, ForwardPlanStorageIsTheBareSortedObject) {
  // Keys are out of order at both levels to show that sorting reaches nested objects, while the
  // array keeps its order 3, -2, 2.5. Integers stay integers, without the .0 that whole floats
  // get.
  auto input = json::parse(R"({"z":1,"a":{"y":[3,-2,2.5],"b":"t"},"m":1e16})").value();
  const JobPayload p = JobPayload::forward_plan(input);
  const std::string bare = R"({"a":{"b":"t","y":[3,-2,2.5]},"m":1e+16,"z":1})";
  EXPECT_EQ(p.storage_json().value(), bare);
  EXPECT_EQ(p.canonical_json().value(), R"({"kind":"forward_plan","payload":)" + bare + "}");
  // The key is taken from the wrapped text with its kind, not from the bare object that is stored.
  EXPECT_EQ(p.dedupe_key().value(),
            quenvor_base::digest::sha256_hex(R"({"kind":"forward_plan","payload":)" + bare + "}"));
}

TEST(JobPayload, ValidationMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string improvement = "minimum relative improvement must be finite and between zero and one";
  struct Case {
    const char* name;
    JobPayload payload;
    std::string message;  // empty: passes
  };
  // Two faults in one payload pin the order of the checks: the empty site must be reported, not
  // the zero slot.
  JobPayload empty_site_zero_slot = fit(0.1, 0, "");
  JobPayload empty_profile = tune({14});
  empty_profile.profile_sha256.clear();
  // The accepted slot lengths 1, 900 and 86400 divide a day evenly, while 7 leaves a remainder of
  // 6 and 86401 is longer than a day. NaN has its own row because every ordered comparison with it
  // is false, so a bare range test for "too small or too large" would let it through. Freshness
  // needs generated strictly before fresh, so 200 and 200 fail. The repeated 14 in {14, 28, 14} is
  // not adjacent, so comparing neighbours in the given order would miss it.
  const std::vector<Case> cases = {
      {"forward plan object", JobPayload::forward_plan(json::parse("{}").value()), ""},
      {"forward plan array", JobPayload::forward_plan(json::parse("[]").value()),
       "forward-plan payload must be an object"},
      {"blank site counts", fit(0.1, 900, " "), ""},
      {"empty site first", empty_site_zero_slot, "site_id and profile_sha256 must not be empty"},
      {"empty profile", empty_profile, "site_id and profile_sha256 must not be empty"},
      {"slot 900", fit(0.1, 900), ""},
      {"slot 86400", fit(0.1, 86400), ""},
      {"slot 1", fit(0.1, 1), ""},
      {"slot 0", fit(0.1, 0), "invalid fit slot duration"},
      {"slot 7", fit(0.1, 7), "invalid fit slot duration"},
      {"slot 86401", fit(0.1, 86401), "invalid fit slot duration"},
      {"improvement 0", fit(0.0), ""},
      {"improvement 1", fit(1.0), ""},
      {"improvement above 1", fit(1.0000001), improvement},
      {"improvement negative", fit(-0.1), improvement},
      {"improvement inf", fit(inf), improvement},
      {"improvement nan", fit(nan), improvement},
      {"predict ok", predict(96, 100, 200), ""},
      {"predict equal freshness", predict(96, 200, 200), "invalid prediction freshness interval"},
      {"predict reversed freshness", predict(96, 300, 200), "invalid prediction freshness interval"},
      {"predict no slots first", predict(0, 300, 200), "prediction horizon must not be empty"},
      {"tune ok", tune({56, 14, 28}), ""},
      {"tune twice", tune({14, 28, 14}), "tune history windows must be unique"},
      {"tune zero", tune({0, 14}), "tune history windows must be non-empty and positive"},
      {"tune empty", tune({}), "tune history windows must be non-empty and positive"},
      {"tune improvement", tune({14}, nan), improvement},
  };
  for (const Case& c : cases) {
    auto r = c.payload.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, JobError::Kind::InvalidFields) << c.name;
      // The table holds only the part after the common prefix; the whole text is compared, so a
      // change in the prefix fails every rejecting row.
      EXPECT_EQ(r.error().to_string(), "invalid worker job fields: " + c.message) << c.name;
    }
  }
}

TEST(JobPayload, ParseForKind) {
  const std::string fit_text = fit().canonical_json().value();
  const std::string predict_text = predict(96, 100, 200).canonical_json().value();
  struct Case {
    const char* name;
    JobKind kind;
    std::string text;
    std::string error;  // empty: reads; otherwise a part of the display text
  };
  // Row 1 is used again by index after the loop, so new rows belong behind it. Its 01:00+01:00 is
  // the same instant as 00:00Z. Arrays are read by position with the kind first, and errors count
  // the entries after the kind: eight entries report length 7. The short forward-plan array is
  // read for another kind yet reports its shape, so the shape is checked before the kinds are
  // compared. 4294967296 is 2^32, one more than a 32-bit slot count can hold.
  const std::vector<Case> cases = {
      {"canonical fit", JobKind::ForecastFit, fit_text, ""},
      {"kind last, other offset, extra key", JobKind::ForecastFit,
       R"({"site_id":"site-1","series_kind":"load","profile_sha256":"abc","extra":[1],)"
       R"("history_end":"2025-03-02T01:00:00+01:00","slot_duration_seconds":900,)"
       R"("minimum_relative_improvement":0.1,"kind":"forecast_fit"})",
       ""},
      {"array form", JobKind::ForecastFit, R"(["forecast_fit","site-1","load","abc","2025-03-02T00:00:00Z",900,0.1])",
       ""},
      {"kind mismatch", JobKind::ForecastFit, predict_text,
       "worker job type forecast_fit does not match payload kind forecast_predict"},
      {"missing field", JobKind::ForecastFit,
       R"({"kind":"forecast_fit","site_id":"s","series_kind":"load","history_end":"2025-03-02T00:00:00Z",)"
       R"("slot_duration_seconds":900,"minimum_relative_improvement":0.1})",
       "invalid worker job payload: missing field `profile_sha256`"},
      {"duplicate field", JobKind::ForecastFit,
       R"({"kind":"forecast_fit","site_id":"s","site_id":"t","series_kind":"load","profile_sha256":"a",)"
       R"("history_end":"2025-03-02T00:00:00Z","slot_duration_seconds":900,"minimum_relative_improvement":0.1})",
       "duplicate field `site_id`"},
      {"short array", JobKind::ForecastFit, R"(["forecast_fit","site-1","load"])",
       "struct variant JobPayload::ForecastFit with 6 elements"},
      {"long array", JobKind::ForecastFit, R"(["forecast_fit","site-1","load","abc","2025-03-02T00:00:00Z",900,0.1,5])",
       "invalid length 7"},
      {"short forward-plan array", JobKind::ForecastPredict, R"(["forward_plan"])",
       "struct variant JobPayload::ForwardPlan with 1 element"},
      {"scalar", JobKind::ForecastTune, R"("forecast_tune")", "expected internally tagged enum JobPayload"},
      {"unknown kind", JobKind::ForecastTune, R"({"kind":"forecast_x"})",
       "unknown variant `forecast_x`, expected one of `forward_plan`, `forecast_fit`, `forecast_predict`, "
       "`forecast_tune`"},
      {"series kind", JobKind::ForecastFit, R"(["forecast_fit","site-1","wind","abc","2025-03-02T00:00:00Z",900,0.1])",
       "unknown variant `wind`"},
      {"u32 overflow", JobKind::ForecastPredict,
       R"(["forecast_predict","s","pv","a","2025-03-02T00:00:00Z",4294967296,"2025-03-02T00:00:00Z",)"
       R"("2025-03-02T01:00:00Z"])",
       "invalid worker job payload: "},
      {"bad instant", JobKind::ForecastFit, R"(["forecast_fit","site-1","load","abc","yesterday",900,0.1])",
       "invalid worker job payload: "},
      {"fields checked", JobKind::ForecastTune,
       R"(["forecast_tune","s","load","a","2025-03-02T00:00:00Z",[14,28,14],0.1])",
       "invalid worker job fields: tune history windows must be unique"},
      {"bare forward plan", JobKind::ForwardPlan, R"({"b":1,"a":2})", ""},
      {"tagged forward plan", JobKind::ForwardPlan, R"({"payload":{"b":1,"a":2},"kind":"forward_plan"})", ""},
      {"bare forward-plan array", JobKind::ForwardPlan, "[1,2]",
       "invalid worker job fields: forward-plan payload must be an object"},
      {"forward plan not json", JobKind::ForwardPlan, "{nope", "invalid worker job payload: "},
      {"forecast not json", JobKind::ForecastFit, "", "invalid worker job payload: "},
  };
  for (const Case& c : cases) {
    auto r = JobPayload::parse_for_kind(c.kind, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      // A bare forward plan carries no kind in its text, so here the kind can come only from the
      // argument.
      EXPECT_EQ(r->kind, c.kind) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only a part is searched for, since some rows give just the telling middle of a longer
      // message.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }
  // Tagged and bare forward plans read to the same payload; extra keys vanish on rewriting.
  EXPECT_EQ(
      JobPayload::parse_for_kind(JobKind::ForwardPlan, R"({"b":1,"a":2})").value(),
      JobPayload::parse_for_kind(JobKind::ForwardPlan, R"({"kind":"forward_plan","payload":{"a":2,"b":1}})").value());
  // Reading and rewriting drops the extra key, turns the offset into Z and restores the field
  // order, so the result equals the canonical text exactly.
  EXPECT_EQ(JobPayload::parse_for_kind(JobKind::ForecastFit, cases[1].text)->canonical_json().value(), fit_text);
  // A bare forward-plan text that is not JSON reports the second reading's error.
  auto not_json = JobPayload::parse_for_kind(JobKind::ForwardPlan, "{nope");
  EXPECT_EQ(not_json.error().kind, JobError::Kind::InvalidPayload);
  // The expected wording is taken from the JSON parser itself, so this stays right if the parser's
  // messages change.
  EXPECT_EQ(not_json.error().to_string(), "invalid worker job payload: " + json::parse("{nope").error().to_string());
}

// The claim keeps how a row was read, so a forward-plan job can use a bare row's value as the
// whole text and read a tagged row's text whole.
TEST(JobPayload, ParseForKindSaysHowTheTextWasRead) {
  using Form = JobPayload::StoredForm;
  // What counts is whether the text names its kind: the array form does so in its first entry and
  // is therefore Tagged like the object form.
  struct Case {
    const char* name;
    JobKind kind;
    std::string text;
    Form form;
  } cases[] = {
      {"bare forward plan", JobKind::ForwardPlan, R"({"b":1,"a":2})", Form::Bare},
      {"tagged forward plan", JobKind::ForwardPlan, R"({"payload":{"b":1},"kind":"forward_plan"})", Form::Tagged},
      {"array forward plan", JobKind::ForwardPlan, R"(["forward_plan",{"b":1}])", Form::Tagged},
      {"forecast fit", JobKind::ForecastFit, fit().canonical_json().value(), Form::Tagged},
  };
  for (const Case& c : cases) {
    // Starts at the opposite of the expected form, so a call that never writes the out parameter
    // fails the row instead of passing by chance.
    Form form = c.form == Form::Bare ? Form::Tagged : Form::Bare;
    auto r = JobPayload::parse_for_kind(c.kind, c.text, &form);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(form, c.form) << c.name;
  }
}

TEST(JobPayload, WrittenTextReadsBackCanonical) {
  for (const JobPayload& p : {fit(), predict(96, 100, 200), tune({56, 14, 28}),
                              JobPayload::forward_plan(json::parse(R"({"x":[1,{"b":2,"a":1}]})").value())}) {
    auto text = p.storage_json().value();
    auto back = JobPayload::parse_for_kind(p.kind, text);
    ASSERT_TRUE(back) << text;
    // The comparison is with the canonicalized payload, because the tune case comes back as {14,
    // 28, 56} and would not equal its unsorted original.
    EXPECT_EQ(*back, p.canonicalized());
  }
}

TEST(JobIds, KindPrefixAndUuid) {
  const std::string id = new_job_id(JobKind::ForecastPredict);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The id spells
  // the kind with hyphens, unlike the underscores of the job type text.
  ASSERT_EQ(id.rfind("forecast-predict-", 0), 0u);
  const std::string uuid = id.substr(std::string("forecast-predict-").size());
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_TRUE(quenvor_base::uuid::is_canonical_lowercase(uuid));
  // Groups of 8 and 4 digits with their two hyphens fill indexes 0 to 13, so index 14 is the
  // version digit; 4 marks a random UUID.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(new_job_id(JobKind::ForwardPlan).rfind("forward-plan-", 0), 0u);
}

}  // namespace
