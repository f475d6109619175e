#include <gtest/gtest.h>

#include <string>

#include "quenvor_base/json.hpp"
#include "quenvor_base/text.hpp"

namespace text = quenvor_base::text;
namespace json = quenvor_base::json;

namespace {

TEST(Text, WellFormedUtf8) {
  struct Case {
    std::string s;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"D\xC5\xAFm", true},            // U+016F
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last one
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\x80", false},                 // stray continuation byte
      {"\xC2", false},                 // truncated at the end
      {"\xE2\x82", false},
      {"\xC2z", false},     // continuation missing
      {"\xC0\x80", false},  // overlong NUL
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},  // overlong '/'
      {"\xF0\x80\x80\xAF", false},
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.s), c.valid) << testing::PrintToString(c.s);
  // Inside long ASCII text, wherever a sequence starts (ASCII is skipped eight bytes at a time).
  for (std::size_t at = 0; at < 20; ++at) {
    for (const auto& c : cases) {
      std::string long_text(20, 'x');
      long_text.insert(at, c.s);
      EXPECT_EQ(text::is_valid_utf8(long_text), c.valid) << at << " " << testing::PrintToString(c.s);
    }
  }
  const std::string mixed = "a\xC5\xAF\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80\xC2";
  const std::size_t lengths[] = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < mixed.size(); ++i) EXPECT_EQ(text::utf8_sequence_length(mixed, i), lengths[i]) << i;
}

// Each rule on the same inputs: where the rows differ is what sets the rules apart.
TEST(Text, EachTrimRule) {
  struct Case {
    std::string s;
    std::string unicode, ascii, space_tab, space_tab_cr_lf;
  };
  // No-break space, next line, ogham, en quad, hair space, line and paragraph separators,
  // narrow no-break, medium mathematical and ideographic spaces, around one letter.
  const std::string unicode_spaces = std::string("\xC2\xA0\xC2\x85\xE1\x9A\x80\xE2\x80\x80") + "z" +
                                     "\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  const Case cases[] = {
      {"", "", "", "", ""},
      {"  a b  ", "a b", "a b", "a b", "a b"},
      {"\t a \t", "a", "a", "a", "a"},
      {"\r\na\r\n", "a", "a", "\r\na\r\n", "a"},
      {"\f\va\v\f", "a", "a", "\f\va\v\f", "\f\va\v\f"},
      {" \x1Cz", "\x1Cz", "\x1Cz", "\x1Cz", "\x1Cz"},  // a separator is no space
      {" \t\r\n\v\f", "", "", "\r\n\v\f", "\v\f"},
      {unicode_spaces, "z", unicode_spaces, unicode_spaces, unicode_spaces},
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},  // zero width: no space
      {"\xE3\x80\x80", "", "\xE3\x80\x80", "\xE3\x80\x80", "\xE3\x80\x80"},
      // Ill-formed bytes end the Unicode trim where they stand.
      {" \x80 a \xA0", "\x80 a \xA0", "\x80 a \xA0", "\x80 a \xA0", "\x80 a \xA0"},
      {"\x80\xC2\xA0", "\x80", "\x80\xC2\xA0", "\x80\xC2\xA0", "\x80\xC2\xA0"},
      {"a\x80\x80\x80", "a\x80\x80\x80", "a\x80\x80\x80", "a\x80\x80\x80", "a\x80\x80\x80"},
      {"a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80"},
      {"\xC2\xA0\xC2", "\xC2", "\xC2\xA0\xC2", "\xC2\xA0\xC2", "\xC2\xA0\xC2"},
  };
  for (const auto& c : cases) {
    const auto shown = testing::PrintToString(c.s);
    EXPECT_EQ(text::trim_unicode_space(c.s), c.unicode) << shown;
    EXPECT_EQ(text::trim_ascii_space(c.s), c.ascii) << shown;
    EXPECT_EQ(text::trim_space_tab(c.s), c.space_tab) << shown;
    EXPECT_EQ(text::trim_space_tab_cr_lf(c.s), c.space_tab_cr_lf) << shown;
  }
}

TEST(Text, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(text::is_unicode_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\0', U'\x08', U'\x0E', U'\x1F', U'a', U'\u00AD', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF'}) {
    EXPECT_FALSE(text::is_unicode_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Text, AsciiLowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(text::ascii_lower("AbC-Z@[`{09"), "abc-z@[`{09");
  EXPECT_EQ(text::ascii_lower("\xC3\x84\xC3\xA4"), "\xC3\x84\xC3\xA4");  // Ä stays
  EXPECT_EQ(text::ascii_lower(""), "");
}

TEST(JsonIndent, LayoutOfCompactText) {
  struct Case {
    const char* compact;
    const char* indented;
  };
  const Case cases[] = {
      {R"({"a":[],"b":{},"c":[1,{"d":"x,:{}\"y"}],"e":null})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{}\\\"y\"\n    }\n  ],\n"
       "  \"e\": null\n}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"3", "3"},
      {R"("a\\")", R"("a\\")"},
      {R"([[["\\",-1.5e-7]]])", "[\n  [\n    [\n      \"\\\\\",\n      -1.5e-7\n    ]\n  ]\n]"},
      {R"({"k\"":"[{,:}]"})", "{\n  \"k\\\"\": \"[{,:}]\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::indent(c.compact), c.indented) << c.compact;
  EXPECT_EQ(json::to_indented_string(json::Value(json::Object{{"x", json::Value(1.0)}})), "{\n  \"x\": 1.0\n}");
}

}  // namespace
