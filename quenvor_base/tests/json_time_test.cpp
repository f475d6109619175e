/*
 * Checks how UtcTime fields are read from and written to JSON, by passing a small record through
 * from_str and to_string and comparing exact texts and messages.
 */
#include <gtest/gtest.h>

#include <optional>

#include "quenvor_base/json_time.hpp"

namespace json = quenvor_base::json;
namespace qtime = quenvor_base::time;

namespace jtt {
struct Stamped {
  qtime::UtcTime at;
  std::optional<qtime::UtcTime> until;
};
const json::RecordSpec<Stamped>& json_spec(json::Tag<Stamped>) {
  // until has a default, so a text without that key is accepted; at has none.
  static const auto s = json::record<Stamped>(
      "Stamped", {json::field<&Stamped::at>("at"), json::field<&Stamped::until>("until", std::nullopt)});
  return s;
}
}  // namespace jtt

namespace {

TEST(JsonTime, ReadsAnyOffsetAndWritesUtcWithFewestFractionDigits) {
  // 01:00 at offset +01:00 is midnight UTC. The fraction takes three digits for 250 ms, six for
  // one microsecond and none for a whole second.
  auto r = json::from_str<jtt::Stamped>(R"({"at":"2026-03-01T01:00:00.250+01:00"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::to_string(*r), R"({"at":"2026-03-01T00:00:00.250Z","until":null})");
  auto whole = json::from_str<jtt::Stamped>(R"({"at":"2026-03-01T00:00:00Z","until":"2026-03-01T00:00:00.000001Z"})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(json::to_string(*whole), R"({"at":"2026-03-01T00:00:00Z","until":"2026-03-01T00:00:00.000001Z"})");
}

TEST(JsonTime, Messages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A string is read up to its closing quote before its content is examined, so columns 18 and 29
  // are those of that quote.
  const Case cases[] = {
      {R"({"at":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 7"},
      {R"({"at":"2026-03-01"})", "premature end of input at line 1 column 18"},
      {R"({"at":"2026-03-01T00:00:00Zx"})", "trailing input at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<jtt::Stamped>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

}  // namespace
