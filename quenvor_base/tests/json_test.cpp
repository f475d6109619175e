/*
 * Checks the JSON library by reading text into small structs and comparing values and exact error
 * texts, positions included. The structs in jt hold no reading code: a json_spec overload declares
 * the keys of a type, and from_str, from_value, to_string and to_cbor work from that one
 * declaration. Calls that read return a result holding either a value or an error. Later tests
 * cover embedded records, CBOR bytes, float text and how input is quoted in messages.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include "quenvor_base/json.hpp"

namespace json = quenvor_base::json;

namespace jt {
enum class Priority { MaxSavings, MaxSelf };
// The order has to match the variant list in json_spec(Tag<Policy>), which names no enumerators:
// "block" is second there and Block is second here, so a value inserted in one list alone would
// shift the pairing.
enum class PolicyKind { Allow, Block, LimitTo };
// kind tells which variant is held; watts is declared for limit_to alone, so it has no key in the
// other two.
struct Policy {
  PolicyKind kind = PolicyKind::Allow;
  std::uint32_t watts = 0;
};
// Mixes the cases a reader must tell apart: a narrow integer, an enum, a nested tagged type, an
// optional and a float with a default. Members may be reordered here without effect on the JSON,
// whose order comes from json_spec.
struct Profile {
  std::string name;
  std::uint8_t aggressiveness = 0;
  Priority priority = Priority::MaxSavings;
  Policy export_policy;
  float min_soc = 0;
  // An absent key and an explicit null both leave this empty, and an empty value is written as
  // null.
  std::optional<float> cap;
  // The 0 applies to a Profile made in code; a read that finds no value stores 10, the default
  // given in json_spec.
  float cloudy = 0;
};
// The library finds this overload by argument-dependent lookup through the type inside Tag, so it
// must stay in the namespace of that type. The static is built on the first call and lives until
// the program ends, which keeps the returned reference valid.
const json::EnumSpec<Priority>& json_spec(json::Tag<Priority>) {
  static const auto s =
      json::enumeration<Priority>({{"max_savings", Priority::MaxSavings}, {"max_self", Priority::MaxSelf}});
  return s;
}
// The key "type" selects the variant, and the variant's fields sit beside it in the same object: 5
// watts is {"type":"limit_to","watts":5}.
const json::TaggedSpec<Policy>& json_spec(json::Tag<Policy>) {
  static const auto s = json::tagged<&Policy::kind>(
      "Policy", "type",
      {json::unit_variant<Policy>("allow"), json::unit_variant<Policy>("block"),
       json::struct_variant<Policy>("limit_to", "Policy", "LimitTo", {json::field<&Policy::watts>("watts")})});
  return s;
}
// The place in this list is also the index in the array form and the order of output. min_soc
// answers to two keys when read but is written under the first.
const json::RecordSpec<Profile>& json_spec(json::Tag<Profile>) {
  static const auto s = json::record<Profile>(
      "Profile", {json::field<&Profile::name>("name"), json::field<&Profile::aggressiveness>("aggressiveness"),
                  json::field<&Profile::priority>("priority"), json::field<&Profile::export_policy>("export_policy"),
                  json::field<&Profile::min_soc>("min_soc").alias("minimum_soc"), json::field<&Profile::cap>("cap"),
                  json::field<&Profile::cloudy>("cloudy", 10.0f)});
  return s;
}
}  // namespace jt

namespace {

// Accepted input gives the word OK, which matches no expected message, so a case that wrongly
// succeeds shows up as a mismatch.
std::string err(std::string_view text) {
  auto r = json::from_str<jt::Profile>(text);
  if (r) return "OK";
  return r.error().to_string();
}

TEST(JsonRecord, ReadsObjectAndPositionalForms) {
  // The text starts with an unknown key, puts watts ahead of its type tag and uses the alias for
  // min_soc. None of this may disturb the read, and the output returns to the declared order and
  // the main name.
  auto r = json::from_str<jt::Profile>(
      R"({"zzz":[1,{"a":2}],"name":"n","aggressiveness":3,"priority":"max_self","export_policy":{"watts":5,"type":"limit_to"},"minimum_soc":0.1})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->aggressiveness, 3);
  EXPECT_EQ(r->priority, jt::Priority::MaxSelf);
  EXPECT_EQ(r->export_policy.kind, jt::PolicyKind::LimitTo);
  EXPECT_EQ(r->export_policy.watts, 5u);
  EXPECT_FLOAT_EQ(r->min_soc, 0.1f);
  EXPECT_FALSE(r->cap);
  EXPECT_EQ(r->cloudy, 10.0f);
  EXPECT_EQ(
      json::to_string(*r),
      R"({"name":"n","aggressiveness":3,"priority":"max_self","export_policy":{"type":"limit_to","watts":5},"min_soc":0.1,"cap":null,"cloudy":10.0})");

  // The array form follows the spec order. Six elements serve seven fields because the missing
  // last one, cloudy, has a default. An enum may also be an object with one key and a null value.
  auto p = json::from_str<jt::Profile>(R"(["n",1,{"max_savings":null},["block"],2,null])");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->export_policy.kind, jt::PolicyKind::Block);
  EXPECT_EQ(p->cloudy, 10.0f);
}

// Texts are compared whole, since type names, accepted variants and the position are all part of
// what a caller sees. The first problem met wins: {"name":"a"} x reports the missing field at the
// closing brace, column 12, and not the trailing x.
TEST(JsonRecord, Messages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column tells how far the reader had got. A repeated key fails on its own closing quote,
  // column 18, before its value is read; 256 fails on its last digit, column 32; an object given
  // for a number is refused just before its brace, column 29. A missing watts shows the outer
  // brace, column 89, because the reader has moved on past the inner object, while a missing type
  // is reported at the inner brace, column 80.
  const Case cases[] = {
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"min_soc":1,"minimum_soc":2})", "duplicate field `min_soc` at line 1 column 26"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","aggressiveness":256})", "invalid value: integer `256`, expected u8 at line 1 column 32"},
      {R"({"name":"a","aggressiveness":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 31"},
      {R"({"name":"a","aggressiveness":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 32"},
      {R"({"name":"a","aggressiveness":{}})", "invalid type: map, expected u8 at line 1 column 29"},
      {R"({"name":"a","aggressiveness":1,"priority":"x"})",
       "unknown variant `x`, expected `max_savings` or `max_self` at line 1 column 45"},
      {R"({"name":"a","aggressiveness":1,"priority":5})", "expected value at line 1 column 43"},
      {R"({"name":"a","aggressiveness":1,"priority":"max_self","export_policy":{"type":"limit_to"}})",
       "missing field `watts` at line 1 column 89"},
      {R"({"name":"a","aggressiveness":1,"priority":"max_self","export_policy":{"watts":1}})",
       "missing field `type` at line 1 column 80"},
      {R"({"name":"a","aggressiveness":1,"priority":"max_self","export_policy":{"type":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 78"},
      {R"(["a"])", "invalid length 1, expected struct Profile with 7 elements at line 1 column 5"},
      {R"(["a",1,"max_savings",["allow"],1,null,1,2])", "trailing characters at line 1 column 41"},
      {R"("x")", "invalid type: string \"x\", expected struct Profile at line 1 column 3"},
      {R"({"name":"a"} x)", "missing field `aggressiveness` at line 1 column 12"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"{\n\"name\":1}", "invalid type: integer `1`, expected a string at line 2 column 8"},
      {R"({"cloudy":1e999})", "number out of range at line 1 column 15"},
      // An f32 field beyond its type's range (it would read as infinity and write as null).
      {R"({"cloudy":1e39})", "number out of range at line 1 column 14"},
      {R"({"cloudy":-3.5e38})", "number out of range at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.message) << c.text;
}

// Overflow and underflow are decided from the value, whatever the exponent's sign.
TEST(JsonValue, OutOfRangeNumbersFollowTheirMagnitude) {
  // This is 1e309 written out without an exponent; the largest double is near 1.8e308.
  const std::string huge = "1" + std::string(309, '0') + ".0";
  // 1e-401 times 1e5 is 1e-396, below the smallest double, so it reads as zero although its
  // exponent is positive.
  const std::string tiny = "0." + std::string(400, '0') + "1e5";
  struct Case {
    std::string text;
    std::optional<double> value;  // nullopt: "number out of range"
  };
  // 0.0000000001e400 is 1e390 and must fail despite its leading zeros, while 1000e-400 is 1e-397
  // and becomes zero. The last case has 301 digits before the point and still reads, so length
  // alone does not refuse a number.
  const std::vector<Case> cases = {
      {huge, std::nullopt},
      {"-" + huge, std::nullopt},
      {"0.0000000001e400", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
      {tiny, 0.0},
      {"-" + tiny, -0.0},
      {"1000e-400", 0.0},
      {"1e-400", 0.0},
      {"1" + std::string(300, '0') + ".5", 1e300},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<double>(c.text);
    if (!c.value) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, "number out of range") << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.value) << c.text;
      // -0.0 compares equal to 0.0, so the sign needs its own check.
      EXPECT_EQ(std::signbit(*r), std::signbit(*c.value)) << c.text;
    }
  }
  // The largest f32 reads; the next power of ten does not.
  auto max = json::from_str<float>("3.4028234e38");
  // A float is held to the float range: 1e39 would fit a double but fails here.
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, std::numeric_limits<float>::max());
  auto over = json::from_str<float>("1e39");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "number out of range at line 1 column 4");
}

// An error inside the variant is raised without a position, and the container around it adds one.
// Nothing surrounds the first Policy, so its message has no line or column; in the array the
// reader has gone past the blank to the closing bracket, column 22.
TEST(JsonRecord, TaggedTopLevelErrorsInsideVariantHaveNoPosition) {
  auto r = json::from_str<jt::Policy>(R"({"type":"limit_to","watts":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid type: string \"x\", expected u32");
  auto v = json::from_str<std::vector<jt::Policy>>(R"([{"type":"limit_to"} ])");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "missing field `watts` at line 1 column 22");
}

// A reader that recursed freely could exhaust the stack on a million brackets. Left open, the text
// is reported as ending early; closed, it fails on the 128th bracket, so parse accepts 127 levels.
TEST(JsonValue, DeepInputNeverOverflows) {
  std::string deep(1000000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "EOF while parsing a list");
  deep += std::string(1000000, ']');
  auto d = json::parse(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Skipped unknown values are not limited.
  auto p = json::from_str<jt::Profile>(R"({"skip":)" + deep + R"(,"name":"a"})");
  // The two million brackets under the unknown key are passed over, and the read goes on to the
  // end of the object, where the absent field is what fails.
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "missing field `aggressiveness`");
}

TEST(JsonValue, CanonicalAndNumbers) {
  // In a parsed Value a repeated key is no error: the later b replaces the array, unlike a record,
  // which reports a duplicate field.
  auto v = json::parse(R"({"b":[1,-2,2.5,1e20,-0],"a":"\u00e9\n","b":true})");
  ASSERT_TRUE(v);
  // Keys come out in name order. The escaped U+00E9 is written as its two UTF-8 bytes, while the
  // newline stays escaped.
  EXPECT_EQ(json::to_canonical_string(*v), "{\"a\":\"\xC3\xA9\\n\",\"b\":true}");
  EXPECT_EQ(json::parse("1 x").error().to_string(), "trailing characters at line 1 column 3");
  // An integer has no negative zero, and 18446744073709551616 is 2^64, one above the largest
  // unsigned 64-bit value, so both are kept as floating point and written that way.
  auto n = json::parse(R"([1,-2,2.5,1e20,-0,18446744073709551616,0.0000001])");
  EXPECT_EQ(json::to_string(*n), "[1,-2,2.5,1e20,-0.0,1.8446744073709552e19,1e-7]");
}

// The text is the shortest that reads back to the same float at its own width; widened to double
// first, 0.1f would give 0.10000000149011612. 7521.28125 lies halfway between two eight-digit
// texts, and the one with the even last digit, 7521.2812, is taken.
TEST(JsonFloat, ShortestTextAtFieldWidth) {
  struct Case {
    float f;
    const char* text;
  };
  const Case cases[] = {{0.1f, "0.1"},
                        {1.0f, "1.0"},
                        {1e13f, "1e13"},
                        {1e12f, "1000000000000.0"},
                        {0.000244140625f, "0.00024414062"},
                        {7521.28125f, "7521.2812"},
                        {1133958.25f, "1133958.2"},
                        {1e-7f, "1e-7"},
                        {1e-6f, "0.000001"},
                        {-0.0f, "-0.0"},
                        {123.456f, "123.456"}};
  for (auto& c : cases) EXPECT_EQ(json::to_string(c.f), c.text);
  EXPECT_EQ(json::to_string(0.1), "0.1");
  // A double keeps plain digits longer than a float: 1e15 is still written out, while a float
  // already uses an exponent at 1e13.
  EXPECT_EQ(json::to_string(1e16), "1e16");
  EXPECT_EQ(json::to_string(1e15), "1000000000000000.0");
  EXPECT_EQ(json::to_string(std::numeric_limits<float>::quiet_NaN()), "null");
}

// A Value keeps no text positions, so these messages have no line or column. An enum given as an
// object needs exactly one key; two fail even when one is a known variant.
TEST(JsonValueMode, EnumAndRecordFromParsedValue) {
  auto v = json::parse(R"({"max_self":null,"x":1})");
  auto e = json::from_value<jt::Priority>(*v);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invalid value: map, expected map with a single key");
  auto e2 = json::from_value<jt::Priority>(json::Value(5));
  EXPECT_EQ(e2.error().to_string(), "invalid type: integer `5`, expected string or map");
}

}  // namespace

namespace jt {
struct Inner {
  std::string id;
  std::optional<std::int64_t> approved;
};
// inner has no key of its own in the JSON: id and approved sit beside text in one object.
struct Outer {
  Inner inner;
  std::string text;
};
const json::RecordSpec<Inner>& json_spec(json::Tag<Inner>) {
  static const auto s =
      json::record<Inner>("Inner", {json::field<&Inner::id>("id"), json::field<&Inner::approved>("approved")});
  return s;
}
// The embedded record is listed first, so its keys are written ahead of text whatever order the
// input had.
const json::RecordSpec<Outer>& json_spec(json::Tag<Outer>) {
  static const auto s =
      json::record<Outer>("Outer", {json::flatten<&Outer::inner>(), json::field<&Outer::text>("text")});
  return s;
}
}  // namespace jt

namespace {

// Keys that Outer does not declare itself are kept until its object closes and are then given to
// Inner. The columns show it: a second text fails on the key, column 18, but a second id fails at
// the closing brace, column 30.
TEST(JsonFlatten, ReadsEmbeddedKeysAfterTheObject) {
  auto r = json::from_str<jt::Outer>(R"({"x":[1],"text":"t","approved":null,"id":"a"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->inner.id, "a");
  EXPECT_FALSE(r->inner.approved);
  EXPECT_EQ(r->text, "t");
  EXPECT_EQ(json::to_string(*r), R"({"id":"a","approved":null,"text":"t"})");
  // The map opens with bf and ends with ff, the form without a length, whereas the plain Profile
  // record starts with a7, a map of seven pairs.
  EXPECT_EQ(quenvor_base::cbor::to_hex(json::to_cbor(*r)),
            "bf 62 69 64 61 61 68 61 70 70 72 6f 76 65 64 f6 64 74 65 78 74 61 74 ff");

  struct Case {
    std::string text;
    const char* message;
  };
  // The array form is refused at column 0, before a byte is consumed. The unknown deep key counts
  // toward the nesting limit here, since it is kept for Inner: the object is level one, so the
  // 127th bracket, column 155, is level 128.
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `text` at line 1 column 10"},
      {R"({"text":"t"})", "missing field `id` at line 1 column 12"},
      {R"({"text":"t","text":"u"})", "duplicate field `text` at line 1 column 18"},
      {R"({"id":"a","text":"t","id":"b"})", "duplicate field `id` at line 1 column 30"},
      {R"({"id":1,"text":"t"})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"(["a",null,"t"])", "invalid type: sequence, expected struct Outer at line 1 column 0"},
      {R"({"text":"t","id":"a","deep":)" + std::string(130, '[') + std::string(130, ']') + "}",
       "recursion limit exceeded at line 1 column 155"},
  };
  for (const auto& c : cases) {
    auto e = json::from_str<jt::Outer>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().to_string(), c.message) << c.text;
  }
}

// One declaration drives both formats, but they differ on NaN: JSON writes null for min_soc, CBOR
// keeps it as f9 7e 00. A half float holds 1.5 exactly, so cloudy takes three bytes, f9 3e 00.
TEST(JsonCbor, RecordsWriteThroughTheirDeclarations) {
  jt::Profile p;
  p.name = "n";
  p.aggressiveness = 3;
  p.export_policy.kind = jt::PolicyKind::LimitTo;
  p.export_policy.watts = 1000;
  p.min_soc = std::numeric_limits<float>::quiet_NaN();
  p.cloudy = 1.5f;
  EXPECT_EQ(
      json::to_string(p),
      R"({"name":"n","aggressiveness":3,"priority":"max_savings","export_policy":{"type":"limit_to","watts":1000},"min_soc":null,"cap":null,"cloudy":1.5})");
  EXPECT_EQ(
      quenvor_base::cbor::to_hex(json::to_cbor(p)),
      "a7 64 6e 61 6d 65 61 6e 6e 61 67 67 72 65 73 73 69 76 65 6e 65 73 73 03 68 70 72 69 6f 72 69 74 79 6b 6d 61 78 "
      "5f 73 61 76 69 6e 67 73 6d 65 78 70 6f 72 74 5f 70 6f 6c 69 63 79 a2 64 74 79 70 65 68 6c 69 6d 69 74 5f 74 "
      "6f 65 77 61 74 74 73 19 03 e8 67 6d 69 6e 5f 73 6f 63 f9 7e 00 63 63 61 70 f6 66 63 6c 6f 75 64 79 f9 3e 00");
  auto v = json::parse(R"({"b":[1,-2,2.5],"a":"x"})");
  EXPECT_EQ(quenvor_base::cbor::to_hex(json::to_cbor(*v)), "a2 61 61 61 78 61 62 83 01 21 f9 41 00");
  // The encoder writes into bytes, which is declared first so that it outlives the encoder. raw
  // takes JSON text, and on a CBOR encoder that text is translated, not copied.
  std::string bytes;
  quenvor_base::cbor::Encoder enc(bytes);
  json::Writer w(enc);
  w.raw(R"({"k":[1]})");
  EXPECT_EQ(quenvor_base::cbor::to_hex(bytes), "a1 61 6b 81 01");
}

// Quote, backslash, newline and tab have short escapes; the control character 1 has none and is
// shown by its code in braces.
TEST(JsonDebugText, QuotedWithEscapes) {
  EXPECT_EQ(json::debug_quoted("a \"b\"\\\n\t\x01"), "\"a \\\"b\\\"\\\\\\n\\t\\u{1}\"");
}

// A hostile value cannot blow up a message: past 200 bytes only the start is quoted, cut on a
// character boundary, and the size is told.
TEST(JsonDebugText, LongInputIsBounded) {
  // Exactly 200 bytes is still quoted whole, with no size after it.
  const std::string at_limit(200, 'x');
  EXPECT_EQ(json::debug_quoted(at_limit), "\"" + at_limit + "\"");
  const std::string huge(1 << 20, 'd');
  EXPECT_EQ(json::debug_quoted(huge), "\"" + std::string(200, 'd') + "\"... (1048576 bytes)");
  // A two-byte character across the cut is left out whole.
  const std::string accented = std::string(199, 'a') + "\xc3\xa9" + "tail";
  // 199 + 2 + 4 gives 205 bytes. A cut at 200 would split the accented character, so 199 bytes are
  // quoted, while the size told is that of the full text.
  EXPECT_EQ(json::debug_quoted(accented), "\"" + std::string(199, 'a') + "\"... (205 bytes)");
  // The reader's own messages quote the same way.
  auto typed = json::from_str<jt::Profile>("{\"name\":\"a\",\"aggressiveness\":\"" + huge + "\"}");
  ASSERT_FALSE(typed);
  // The bound leaves room for 200 quoted bytes and the fixed words around them, far below the
  // megabyte that was sent.
  EXPECT_LT(typed.error().to_string().size(), 400u);
  EXPECT_NE(typed.error().message.find("... (1048576 bytes), expected u8"), std::string::npos) << typed.error().message;
}

}  // namespace
