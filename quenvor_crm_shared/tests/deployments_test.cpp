/*
 * Checks how the deployment records are read from JSON, written back to JSON and encoded as CBOR.
 * Table tests pass text through rewrite and compare either the normalised output or the exact
 * error with its column. Hydration tests build the expected bytes by hand with Bytes and compare
 * them with cbor_hex. The shared key strings are spliced into many rows, so changing their length
 * shifts the expected columns. The last test covers very deep input.
 */
#include <gtest/gtest.h>

#include "quenvor_crm_shared/deployments.hpp"
#include "quenvor_crm_shared/models.hpp"
#include "test_support.hpp"

namespace {

namespace dep = quenvor_crm_shared::deployments;
using crm_test::Bytes;
using crm_test::decode;
using crm_test::rewrite;

// One table row: a function that turns input text into output or an error message, the input, and
// the expected string. A plain function pointer lets rows for different record types sit in the
// same table.
struct Case {
  std::string (*run)(std::string_view);
  std::string text;
  std::string want;
};
// Takes a half-open range of rows. The expectation is not fatal, so one bad row does not hide the
// rest, and the input is printed to identify it.
void check(const Case* begin, const Case* end) {
  for (auto c = begin; c != end; ++c) EXPECT_EQ(c->run(c->text), c->want) << c->text;
}

// Has no braces, so rows can add keys before or after it. The two approval fields are left out
// because they are optional.
const std::string kRevKeys =
    R"("id":"r1","site_id":3,"revision_ordinal":2,"schema_version":1,"git_sha":"g","profile_sha256":"h","created_by_user_id":5,"created_at":"c")";
// The same record as it is written: declared field order, with the absent approval fields as null.
const std::string kRevOut =
    R"({"id":"r1","site_id":3,"revision_ordinal":2,"schema_version":1,"git_sha":"g","profile_sha256":"h","created_by_user_id":5,)"
    R"("approved_by_user_id":null,"approved_at":null,"created_at":"c"})";

// A revision ignores unknown keys, and its detail form mixes the revision's keys with profile_toml
// in one flat object. That flattening explains why the two types report errors differently.
TEST(ProfileRevisions, RevisionDetailAndDiff) {
  const auto rev = &rewrite<dep::ProfileRevision>;
  const auto detail = &rewrite<dep::ProfileRevisionDetail>;
  const auto diff = &rewrite<dep::ProfileRevisionDiff>;
  const auto change = &rewrite<dep::ProfileFieldChange>;
  // Drops the closing brace of the revision and appends the extra field, since the detail is one
  // flat object and not a nested one.
  const std::string detail_out = kRevOut.substr(0, kRevOut.size() - 1) + R"(,"profile_toml":"[site]\nid = 1\n"})";
  // A plain revision reports a bad number where it stands. A detail gathers the revision's keys
  // first, so a bad, duplicate or missing one is reported at the closing brace: schema_version -1
  // ends at column 39 but the error says 50. A missing profile_toml is reported ahead of missing
  // revision keys, and the array form is refused. Inside free JSON values a repeated key is
  // allowed and the last wins, so "b":1 then "b":3 gives 3, while a repeated record field is an
  // error.
  const Case cases[] = {
      {rev, "{" + kRevKeys + "}", kRevOut},
      {rev, "{" + kRevKeys + R"(,"approved_by_user_id":null,"approved_at":null,"extra":[1,{"a":2}]})", kRevOut},
      {rev, R"(["r1",3,2,1,"g","h",5,null,null,"c"])", kRevOut},
      {rev, R"(["r1",3,2,1,"g","h",5,null,null])",
       "invalid length 9, expected struct ProfileRevision with 10 elements at line 1 column 32"},
      {rev, R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {rev, "{" + kRevKeys + R"(,"schema_version":4294967295})",
       "duplicate field `schema_version` at line 1 column 154"},
      {rev, R"({"revision_ordinal":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {rev, R"({"site_id":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 14"},
      {detail, R"({"profile_toml":"[site]\nid = 1\n",)" + kRevKeys + "}", detail_out},
      {detail, "{" + kRevKeys + R"(,"other":{"x":1},"profile_toml":"[site]\nid = 1\n"})", detail_out},
      {detail, R"(["r1",3,2,1,"g","h",5,null,null,"c","t"])",
       "invalid type: sequence, expected struct ProfileRevisionDetail at line 1 column 0"},
      {detail, R"({"id":"r1"})", "missing field `profile_toml` at line 1 column 11"},
      {detail, R"({"profile_toml":"a","profile_toml":"b"})", "duplicate field `profile_toml` at line 1 column 34"},
      {detail, R"({"profile_toml":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {detail, "{" + kRevKeys + R"(,"id":"r2","profile_toml":"t"})", "duplicate field `id` at line 1 column 167"},
      {detail, R"({"id":"r1","profile_toml":"t"})", "missing field `site_id` at line 1 column 30"},
      {detail, R"({"profile_toml":"t","schema_version":-1,"id":"r1"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 50"},
      {change, R"({"path":"site.name","before":null})", R"({"path":"site.name","before":null,"after":null})"},
      {change, R"(["a.b",1,2])", R"({"path":"a.b","before":1,"after":2})"},
      {change, R"(["a.b"])", "invalid length 1, expected struct ProfileFieldChange with 3 elements at line 1 column 7"},
      {change, R"({"path":"p","before":{"b":1,"a":2,"b":3},"after":[1.5e3,-7]})",
       R"({"path":"p","before":{"a":2,"b":3},"after":[1500.0,-7]})"},
      {change, R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {diff,
       R"({"from_revision_id":"a","to_revision_id":"b","from_profile_sha256":"x","to_profile_sha256":"x","changed":false,"changes":[]})",
       R"({"from_revision_id":"a","to_revision_id":"b","from_profile_sha256":"x","to_profile_sha256":"x","changed":false,"changes":[]})"},
      {diff, R"(["a","b","x","y",true,[["p",null,1]]])",
       R"({"from_revision_id":"a","to_revision_id":"b","from_profile_sha256":"x","to_profile_sha256":"y","changed":true,"changes":[{"path":"p","before":null,"after":1}]})"},
      {diff, R"(["a","b","x","y",true,[["p"]]])",
       "invalid length 1, expected struct ProfileFieldChange with 3 elements at line 1 column 28"},
      {diff, R"({"changed":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
  };
  // The arrays are plain C arrays, so begin and end yield the pointers that check expects.
  check(std::begin(cases), std::end(cases));

  // From an already parsed value the embedded keys read the same way.
  auto v = crm_test::json::parse(R"({"profile_toml":"t",)" + kRevKeys + "}");
  // Reads the record from a parsed value instead of text, a separate path that must handle the
  // flattened keys as well.
  auto d = crm_test::json::from_value<dep::ProfileRevisionDetail>(*v);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->revision.created_by_user_id, 5);
  EXPECT_EQ(d->profile_toml, "t");
  auto missing =
      crm_test::json::from_value<dep::ProfileRevisionDetail>(*crm_test::json::parse(R"({"profile_toml":"t"})"));
  ASSERT_FALSE(missing);
  // A parsed value has no source position, so the message lacks the line and column seen in the
  // table.
  EXPECT_EQ(missing.error().to_string(), "missing field `id`");
}

// Pins the CBOR layout. A flattened detail is written as a map of unknown length, whereas a plain
// revision states its count up front; a reader that compares bytes would notice a switch between
// the two.
TEST(ProfileRevisions, HydrationBytes) {
  // The extra key site_id_ resembles a real one but must be ignored, and must not reach the
  // encoded output.
  auto d =
      crm_test::json::from_str<dep::ProfileRevisionDetail>(R"({"profile_toml":"t",)" + kRevKeys + R"(,"site_id_":1})");
  ASSERT_TRUE(d) << d.error().to_string();
  // Appends the same ten entries to whichever buffer it is given, after the caller has written the
  // map header. Returning the reference lets the caller go on chaining.
  auto revision_entries = [](Bytes& b) -> Bytes& {
    return b.kt("id", "r1")
        .ki("site_id", 3)
        .ki("revision_ordinal", 2)
        .ki("schema_version", 1)
        .kt("git_sha", "g")
        .kt("profile_sha256", "h")
        .ki("created_by_user_id", 5)
        .kn("approved_by_user_id")
        .kn("approved_at")
        .kt("created_at", "c");
  };
  Bytes detail;
  // Byte bf opens a map of indefinite length and ff closes it. The wrapper around it is a
  // one-entry map with the key "Ok".
  revision_entries(detail.map(1).text("Ok").raw("\xbf")).kt("profile_toml", "t").raw("\xff");
  // cbor_hex encodes the bare value, so the wrapper's four bytes are added as text: a1 is a map of
  // one, 62 a two-character string, 4f 6b the letters "Ok".
  EXPECT_EQ("a1 62 4f 6b " + crm_test::cbor_hex(*d), detail.hex());
  // Compares the hand-built bytes with literal hex, so an error in Bytes cannot cancel out an
  // equal error in the encoder. Six bytes take 6 * 2 + 5 spaces = 17 characters.
  EXPECT_EQ(detail.hex().substr(0, 17), "a1 62 4f 6b bf 62");
  Bytes revision;
  // Ten entries, including the two null approval fields: nulls are written and counted, not
  // skipped.
  revision_entries(revision.map(10));
  EXPECT_EQ(crm_test::cbor_hex(d->revision), revision.hex());

  dep::ProfileRevisionDiff diff;
  // Starts with 15 characters and gets one more below. CBOR keeps the length of strings up to 23
  // bytes inside the first byte, so 16 gives 60 + 10 = 70 in hex.
  diff.from_revision_id = "0190f6a2-0000-7";
  diff.from_revision_id += "a";  // 16 characters
  diff.to_revision_id = "b";
  diff.changed = true;
  dep::ProfileFieldChange ch;
  ch.path = "loads";
  // The keys are given as b then a, while the expected bytes have a first: free JSON objects are
  // written in sorted key order. The before value is left unset and is encoded as null.
  ch.after = *crm_test::json::parse(R"({"b":-1,"a":[2.5,true,"x"]})");
  diff.changes = {ch};
  Bytes want;
  // The number 2.5 fits a half-precision float exactly, so it takes three bytes: f9 41 00. The
  // explicit length 3 is needed because the last byte is zero and would otherwise end the string
  // early.
  want.map(1)
      .text("Ok")
      .map(6)
      .kt("from_revision_id", diff.from_revision_id)
      .kt("to_revision_id", "b")
      .kt("from_profile_sha256", "")
      .kt("to_profile_sha256", "")
      .text("changed")
      .boolean(true)
      .text("changes")
      .array(1)
      .map(3)
      .kt("path", "loads")
      .kn("before")
      .text("after")
      .map(2)
      .text("a")
      .array(3)
      .raw(std::string_view("\xf9\x41\x00", 3))
      .boolean(true)
      .text("x")
      .ki("b", -1);
  EXPECT_EQ("a1 62 4f 6b " + crm_test::cbor_hex(diff), want.hex());
  // Here a6 is a map of six entries with a stated length, unlike the bf of the detail, and 70
  // starts the 16-character key from_revision_id.
  EXPECT_EQ(want.hex().substr(0, 17), "a1 62 4f 6b a6 70");
  diff.changes.clear();
  // An empty list stays in the output as 80, an array of zero elements, right after the
  // seven-character key "changes"; it is neither dropped nor turned into null.
  EXPECT_NE(crm_test::cbor_hex(diff).find("67 63 68 61 6e 67 65 73 80"), std::string::npos);
}

// Written in declared field order, so a correct round trip returns it byte for byte. Its ids are
// not UUIDs and its window is 3600 seconds: parsing checks the shape of a payload and leaves such
// value rules to validate().
const std::string kPayload =
    R"({"protocol_version":1,"intent_id":"i","trust_domain_id":"t","installation_id":"inst","node_id":"n","sequence":4,)"
    R"("artifact_kind":"installation_profile","profile_revision_id":"r","profile_git_sha":"g","profile_sha256":"h",)"
    R"("expected_active_profile_sha256":"0000000000000000000000000000000000000000000000000000000000000000","issued_at_unix":1700000000,"expires_at_unix":1700003600})";

// Unlike revisions, signed intents refuse unknown keys both at the top level and inside the
// payload. An extra payload key has no line in the signed text, so the signature would not reveal
// it; the parser has to.
TEST(Deployments, SignedIntentsAreStrict) {
  const auto signed_intent = &rewrite<dep::SignedDeploymentIntent>;
  const auto payload = &rewrite<dep::DeploymentIntentPayload>;
  // Cuts before the comma that leads into the last field, then closes the object again, leaving a
  // payload that lacks just that field.
  const std::string without_expiry = kPayload.substr(0, kPayload.find(R"(,"expires_at_unix")")) + "}";
  // The number 70000 exceeds 65535, the limit of a u16. In the one-key object form of the artifact
  // kind the value must be null, so 1 is refused. An array needs all thirteen elements. The
  // payload is accepted as an object even when the signed intent around it is an array.
  const Case cases[] = {
      {signed_intent, R"({"key_id":"k","payload":)" + kPayload + R"(,"signature":"s"})",
       R"({"key_id":"k","payload":)" + kPayload + R"(,"signature":"s"})"},
      {signed_intent, R"(["k",)" + kPayload + R"(,"s"])",
       R"({"key_id":"k","payload":)" + kPayload + R"(,"signature":"s"})"},
      {signed_intent, R"({"key_id":"k","sig":"s"})",
       "unknown field `sig`, expected one of `key_id`, `payload`, `signature` at line 1 column 19"},
      {signed_intent,
       R"({"key_id":"k","payload":)" + kPayload.substr(0, kPayload.size() - 1) + R"(,"comment":"x"},"signature":"s"})",
       "unknown field `comment`, expected one of `protocol_version`, `intent_id`, `trust_domain_id`, "
       "`installation_id`, `node_id`, "
       "`sequence`, `artifact_kind`, `profile_revision_id`, `profile_git_sha`, `profile_sha256`, "
       "`expected_active_profile_sha256`, "
       "`issued_at_unix`, `expires_at_unix` at line 1 column 410"},
      {signed_intent, R"({"key_id":"k","signature":"s"})", "missing field `payload` at line 1 column 30"},
      {payload, without_expiry, "missing field `expires_at_unix` at line 1 column 348"},
      {payload, R"({"protocol_version":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 25"},
      {payload, R"({"protocol_version":2,"artifact_kind":"profile"})",
       "unknown variant `profile`, expected `installation_profile` at line 1 column 47"},
      {payload, R"({"artifact_kind":{"installation_profile":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 42"},
      {payload, R"([1,"i","t","inst","n",4,"installation_profile","r","g","h","z",1])",
       "invalid length 12, expected struct DeploymentIntentPayload with 13 elements at line 1 column 65"},
  };
  check(std::begin(cases), std::end(cases));
}

// These records describe stored state and tolerate unknown keys, in contrast to the requests and
// signed payloads.
TEST(Deployments, SummariesEventsAndEntitlements) {
  const auto summary = &rewrite<dep::DeploymentIntentSummary>;
  const auto event = &rewrite<dep::ProfileDeploymentEvent>;
  const auto entitlement = &rewrite<dep::ManagedDeploymentEntitlement>;
  // Leaves out direction, which each row supplies in the form it wants to test.
  const std::string summary_keys =
      R"("id":"i","site_id":1,"monitor_id":2,"sequence":3,"profile_revision_id":"r","issued_at_unix":10,"expires_at_unix":20,"latest_event":"issued")";
  const std::string summary_out =
      R"({"id":"i","site_id":1,"monitor_id":2,"sequence":3,"profile_revision_id":"r","expected_active_revision_id":null,)"
      R"("direction":"downgrade","issued_at_unix":10,"expires_at_unix":20,"latest_event":"issued"})";
  // The direction is a closed, case-sensitive set, so "Upgrade" fails, and it may be a string or a
  // one-key object with null. A null or a list gives the plain "expected value" error. The
  // event_type of an event is free text here, so "teleported" is kept as it is. For the optional
  // entitlement dates, an absent key and an explicit null give the same result.
  const Case cases[] = {
      {summary, "{" + summary_keys + R"(,"direction":"downgrade","comment":"x"})", summary_out},
      {summary, "{" + summary_keys + R"(,"direction":{"downgrade":null}})", summary_out},
      {summary, R"(["i",1,2,3,"r",null,"downgrade",10,20,"issued"])", summary_out},
      {summary, R"({"direction":"Upgrade"})",
       "unknown variant `Upgrade`, expected `upgrade` or `downgrade` at line 1 column 22"},
      {summary, R"({"direction":null})", "expected value at line 1 column 14"},
      {summary, R"({"direction":["upgrade"]})", "expected value at line 1 column 14"},
      {summary,
       R"({"direction":"upgrade","id":"i","site_id":1,"monitor_id":2,"sequence":3,"profile_revision_id":"r","issued_at_unix":1,"expires_at_unix":2})",
       "missing field `latest_event` at line 1 column 137"},
      {summary, R"({"sequence":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {event,
       R"({"event_id":"e","intent_id":"i","source":"crm","event_type":"cancelled","created_at":"c","detail":{"z":[1],"a":"b"}})",
       R"({"event_id":"e","intent_id":"i","source":"crm","event_type":"cancelled","reported_profile_sha256":null,"failure_code":null,"detail":{"a":"b","z":[1]},"created_at":"c"})"},
      {event, R"(["e","i","node","teleported",null,"in_flight_lease_expired",null,"c"])",
       R"({"event_id":"e","intent_id":"i","source":"node","event_type":"teleported","reported_profile_sha256":null,"failure_code":"in_flight_lease_expired","detail":null,"created_at":"c"})"},
      {event, R"(["e","i","node","x",null,null,null])",
       "invalid length 7, expected struct ProfileDeploymentEvent with 8 elements at line 1 column 35"},
      {entitlement, R"({"site_id":1,"enabled":true,"updated_at":"u","valid_from":null,"note":"x"})",
       R"({"site_id":1,"enabled":true,"valid_from":null,"valid_until":null,"updated_at":"u"})"},
      {entitlement, R"([1,false,"a","b","u"])",
       R"({"site_id":1,"enabled":false,"valid_from":"a","valid_until":"b","updated_at":"u"})"},
      {entitlement, R"({"site_id":1,"enabled":1,"updated_at":"u"})",
       "invalid type: integer `1`, expected a boolean at line 1 column 24"},
      {entitlement, R"({"site_id":1,"updated_at":"u"})", "missing field `enabled` at line 1 column 30"},
  };
  check(std::begin(cases), std::end(cases));
  // In a list the column counts from the start of the whole text: the first object ends at 164,
  // then the comma and the ten characters of {"id":"x"} reach 175.
  EXPECT_EQ(
      decode<std::vector<dep::DeploymentIntentSummary>>("[{" + summary_keys + R"(,"direction":"upgrade"},{"id":"x"}])"),
      "missing field `site_id` at line 1 column 175");

  // The direction is not set, so the output shows that a new request defaults to "upgrade". The
  // optional active revision is written as null rather than left out.
  dep::CreateDeploymentIntentRequest req;
  req.intent_id = "i";
  req.monitor_id = 2;
  req.target_revision_id = "r";
  req.expected_active_profile_sha256 = dep::kNoActiveProfileSha256;
  EXPECT_EQ(
      crm_test::json::to_string(req),
      R"({"intent_id":"i","monitor_id":2,"target_revision_id":"r","expected_active_revision_id":null,)"
      R"("expected_active_profile_sha256":"0000000000000000000000000000000000000000000000000000000000000000","direction":"upgrade"})");
  // The display form is capitalised, whereas the JSON form is lower case; the two must not be
  // mixed.
  EXPECT_EQ(dep::display_name(dep::DeploymentDirection::Downgrade), "Downgrade");
}

// Projections refuse unknown keys in the outer object and in the nested ones. The active part is
// required, while staged_only may be absent and then reads as null.
TEST(Deployments, ProjectionsAreStrictAtEveryLevel) {
  const auto node = &rewrite<dep::ManagedNodeDeploymentProjection>;
  const auto active = &rewrite<dep::ManagedActiveProfileProjection>;
  // Opens the object and ends with a comma, 67 characters in all, so rows must continue with
  // another key and close the brace themselves.
  const std::string head = R"({"site_id":1,"monitor_id":2,"installation_id":"inst","node_id":"n",)";
  // As an object the active profile needs only its state, and the other four fields become null.
  // As an array it must have all five elements, so ["bootstrap"] alone is refused. The missing
  // active row ends at 67 + 19 = column 86, its closing brace.
  const Case cases[] = {
      {node, head + R"("active":{"state":"unknown"}})",
       head +
           R"("active":{"state":"unknown","intent_id":null,"sequence":null,"profile_revision_id":null,"profile_sha256":null},"staged_only":null})"},
      {node, head + R"("active":["active","i",3,"r","h"],"staged_only":["i2",4,"r2","h2"]})",
       head +
           R"("active":{"state":"active","intent_id":"i","sequence":3,"profile_revision_id":"r","profile_sha256":"h"},)"
           R"("staged_only":{"intent_id":"i2","sequence":4,"profile_revision_id":"r2","profile_sha256":"h2"}})"},
      {node, head + R"("active":{"state":"unknown"},"staged":null})",
       "unknown field `staged`, expected one of `site_id`, `monitor_id`, `installation_id`, `node_id`, `active`, "
       "`staged_only` at line 1 column 104"},
      {node, head + R"("active":{"state":"unknown","note":1}})",
       "unknown field `note`, expected one of `state`, `intent_id`, `sequence`, `profile_revision_id`, "
       "`profile_sha256` at line 1 column 101"},
      {node,
       head +
           R"("active":{"state":"unknown"},"staged_only":{"intent_id":"i","profile_revision_id":"r","profile_sha256":"h"}})",
       "missing field `sequence` at line 1 column 174"},
      {node, head + R"("staged_only":null})", "missing field `active` at line 1 column 86"},
      {active, R"(["bootstrap"])",
       "invalid length 1, expected struct ManagedActiveProfileProjection with 5 elements at line 1 column 13"},
      {active, R"(["bootstrap",null,null,null,"0000000000000000000000000000000000000000000000000000000000000000"])",
       R"({"state":"bootstrap","intent_id":null,"sequence":null,"profile_revision_id":null,"profile_sha256":"0000000000000000000000000000000000000000000000000000000000000000"})"},
      {active, R"({"state":{"active":null}})",
       R"({"state":"active","intent_id":null,"sequence":null,"profile_revision_id":null,"profile_sha256":null})"},
      {active, R"({"state":"gone"})",
       "unknown variant `gone`, expected one of `bootstrap`, `active`, `unmanaged`, `unknown` at line 1 column 15"},
      {active, R"({"state":true})", "expected value at line 1 column 10"},
      {active, R"({"state":"active","sequence":-4})", "invalid value: integer `-4`, expected u64 at line 1 column 31"},
  };
  check(std::begin(cases), std::end(cases));

  auto p = crm_test::json::from_str<dep::ManagedNodeDeploymentProjection>(
      head + R"("active":{"state":"bootstrap","profile_sha256":"0"}})");
  // Must be fatal, since the value is dereferenced below.
  ASSERT_TRUE(p);
  Bytes want;
  // The nested profile is its own map of five inside the outer map of six. An absent staged_only
  // still takes an entry holding null, so the outer count does not depend on the data.
  want.map(6)
      .ki("site_id", 1)
      .ki("monitor_id", 2)
      .kt("installation_id", "inst")
      .kt("node_id", "n")
      .text("active")
      .map(5)
      .kt("state", "bootstrap")
      .kn("intent_id")
      .kn("sequence")
      .kn("profile_revision_id")
      .kt("profile_sha256", "0")
      .kn("staged_only");
  EXPECT_EQ(crm_test::cbor_hex(*p), want.hex());
}

// Covers the encodings the other tests do not reach: negative and multi-byte integers, and nested
// free JSON.
TEST(Deployments, SummaryEventEntitlementHydration) {
  auto s = crm_test::json::from_str<dep::DeploymentIntentSummary>(
      R"(["i",-1,2,300,"r","e","upgrade",1700000000,-20,"issued"])");
  ASSERT_TRUE(s);
  Bytes sw;
  // CBOR stores a negative n as -1 - n in a separate type, so -1 becomes 20 and -20 becomes 33 in
  // hex. 300 no longer fits one byte and becomes 19 01 2c.
  sw.map(10)
      .kt("id", "i")
      .ki("site_id", -1)
      .ki("monitor_id", 2)
      .ki("sequence", 300)
      .kt("profile_revision_id", "r")
      .kt("expected_active_revision_id", "e")
      .kt("direction", "upgrade")
      .ki("issued_at_unix", 1700000000)
      .ki("expires_at_unix", -20)
      .kt("latest_event", "issued");
  EXPECT_EQ(crm_test::cbor_hex(*s), sw.hex());

  auto e = crm_test::json::from_str<dep::ProfileDeploymentEvent>(
      R"({"event_id":"e","intent_id":"i","source":"node","event_type":"failed","created_at":"c","detail":{"code":7,"ok":false,"r":0.5}})");
  ASSERT_TRUE(e);
  Bytes ew;
  // The input has detail last, but it is written before created_at: the output follows the
  // declared order, not that of the input. The value 0.5 is exact in half precision, f9 38 00, and
  // again needs an explicit length because of its zero byte.
  ew.map(8)
      .kt("event_id", "e")
      .kt("intent_id", "i")
      .kt("source", "node")
      .kt("event_type", "failed")
      .kn("reported_profile_sha256")
      .kn("failure_code")
      .text("detail")
      .map(3)
      .ki("code", 7)
      .text("ok")
      .boolean(false)
      .text("r")
      .raw(std::string_view("\xf9\x38\x00", 3))
      .kt("created_at", "c");
  EXPECT_EQ(crm_test::cbor_hex(*e), ew.hex());

  dep::ManagedDeploymentEntitlement ent;
  ent.site_id = 1;
  ent.enabled = true;
  ent.updated_at = "u";
  // Two of the five entries are the unset dates, encoded as null.
  Bytes nw;
  nw.map(5).ki("site_id", 1).text("enabled").boolean(true).kn("valid_from").kn("valid_until").kt("updated_at", "u");
  EXPECT_EQ(crm_test::cbor_hex(ent), nw.hex());
}

// Extremely nested input has to end in a normal result or error message and not exhaust the stack.
// Whether depth matters depends on whether the value is skipped or kept.
TEST(DeepInput, ErrorsNeverCrash) {
  // Balanced brackets, one million each way, so the depth is the sole problem with this value.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  // Lacks the closing brace, which lets a row append one more key before closing the object.
  const std::string rev = "{" + kRevKeys;
  // Skipped unknown values are walked without a depth limit; held values are limited.
  EXPECT_EQ(decode<dep::ProfileRevision>(rev + R"(,"skip":)" + deep + "}"), "OK");
  // The detail type holds its unknown keys because of the flattening, so the limit applies where a
  // plain revision passes. The text before the brackets is 164 characters long, and the 127th
  // bracket, at column 291, is the first one refused.
  EXPECT_EQ(decode<dep::ProfileRevisionDetail>(rev + R"(,"profile_toml":"t","skip":)" + deep + "}"),
            "recursion limit exceeded at line 1 column 291");
  EXPECT_EQ(decode<quenvor_crm_shared::models::AuditLog>(R"({"before":)" + deep + "}"),
            "recursion limit exceeded at line 1 column 137");
  // Input that ends early is reported as such and not as too deep: ten characters and a million
  // brackets put the end at column 1000010.
  EXPECT_EQ(decode<dep::ProfileDeploymentEvent>(R"({"detail":)" + std::string(1000000, '[')),
            "EOF while parsing a list at line 1 column 1000010");
  // Fails at the second brace, because a key must be a string, so no nesting builds up.
  EXPECT_EQ(decode<dep::ProfileRevisionDiff>(std::string(1000000, '{')), "key must be a string at line 1 column 2");

  // The record's own object counts as the first of 127 open containers.
  const std::string nest = std::string(126, '[') + std::string(126, ']');
  // The record plus 126 lists makes 127 open containers, which is still accepted.
  EXPECT_EQ(
      decode<dep::ProfileDeploymentEvent>(
          R"({"event_id":"e","intent_id":"i","source":"s","event_type":"t","created_at":"c","detail":)" + nest + "}"),
      "OK");
  // One more list makes 128. The text before the value has 88 characters, so the refused bracket
  // is at 88 + 127 = column 215.
  EXPECT_EQ(
      decode<dep::ProfileDeploymentEvent>(
          R"({"event_id":"e","intent_id":"i","source":"s","event_type":"t","created_at":"c","detail":[)" + nest + "]}"),
      "recursion limit exceeded at line 1 column 215");
  // Just over the limit, which shows that the difference between skipping and holding also exists
  // at modest depths and not merely for huge input.
  const std::string n130 = std::string(130, '[') + std::string(130, ']');
  EXPECT_EQ(decode<dep::ProfileRevision>(rev + R"(,"x":)" + n130 + "}"), "OK");
  // The same arithmetic with a shorter key: 161 characters come first, and 161 + 127 = 288.
  EXPECT_EQ(decode<dep::ProfileRevisionDetail>(rev + R"(,"profile_toml":"t","x":)" + n130 + "}"),
            "recursion limit exceeded at line 1 column 288");
}

}  // namespace
