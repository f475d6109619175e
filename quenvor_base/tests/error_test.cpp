/*
 * Checks how an error gathers context as it moves up through callers and how the resulting chain
 * is rendered. The chain runs from the outermost context to the innermost cause: context adds at
 * the front and caused_by at the back. Two small functions imitate a failing read and its caller,
 * and a table then compares the one-line text, the stream output and the multi-line report.
 */
#include "quenvor_base/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using quenvor_base::Error;
using quenvor_base::Result;

Result<int> read_count(bool ok) {
  if (!ok) return quenvor_base::fail("No such file or directory (os error 2)");
  return 3;
}

Result<int> load(bool ok) {
  auto n = read_count(ok);
  // Moving the error out of n lets context extend the existing chain instead of copying it, which
  // is fine because n is not used again.
  if (!n) return std::unexpected(std::move(n.error()).context("reading /d/state.json"));
  return *n;
}

TEST(ErrorTest, ContextGoesInFrontAndCausesBehind) {
  const auto r = load(false);
  ASSERT_FALSE(r);
  // r is const, so this call works on a copy. The result has three entries while r keeps its two.
  auto e = r.error().context("loading the state");
  EXPECT_EQ(e.chain, (std::vector<std::string>{"loading the state", "reading /d/state.json",
                                               "No such file or directory (os error 2)"}));
  EXPECT_EQ(e.message(), "loading the state");
  // The const& overload leaves the original as it was.
  EXPECT_EQ(r.error().chain.size(), 2U);
  // caused_by adds behind the last entry, so the newest text is now the deepest cause.
  e = std::move(e).caused_by("EACCES");
  EXPECT_EQ(e.chain.back(), "EACCES");
  EXPECT_EQ(load(true).value(), 3);
}

TEST(ErrorTest, RenderedTextsMatchTheStringsTheyReplace) {
  // Each case: the chain, the "context: cause" text callers built by hand, the process report.
  struct Case {
    std::vector<std::string> chain;
    const char* text;
    const char* report;
  };
  // A single cause is listed without a number, while two or more are numbered from 0. An empty
  // chain still gives a complete report line, "Error: " and a newline.
  const Case cases[] = {
      {{"bad gateway URL"}, "bad gateway URL", "Error: bad gateway URL\n"},
      {{"failed to write /b/x.json", "disk full"},
       "failed to write /b/x.json: disk full",
       "Error: failed to write /b/x.json\n\nCaused by:\n    disk full\n"},
      {{"simulating 2024-03-01", "parsing CSV row", "CSV error: record 2"},
       "simulating 2024-03-01: parsing CSV row: CSV error: record 2",
       "Error: simulating 2024-03-01\n\nCaused by:\n    0: parsing CSV row\n    1: CSV error: record 2\n"},
      // An empty message stays visible as an empty segment, as "a: " + "" did.
      {{"reading token", ""}, "reading token: ", "Error: reading token\n\nCaused by:\n    \n"},
      {{}, "", "Error: \n"},
  };
  for (const auto& c : cases) {
    const Error e{c.chain};
    EXPECT_EQ(e.to_string(), c.text);
    std::ostringstream shown;
    shown << e;
    EXPECT_EQ(shown.str(), c.text);
    EXPECT_EQ(e.report(), c.report);
  }
  EXPECT_EQ(Error::msg("x"), Error{{"x"}});
  EXPECT_EQ(Error{}.message(), "");
}

}  // namespace
