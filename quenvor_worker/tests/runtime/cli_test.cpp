/*
 * Runs parse_cli on hand-built argument lists and checks the settings or the early exit it
 * returns, plus two text helpers. A successful parse yields a Cli, while usage errors, help and
 * version all arrive as a CliExit on the error side. The environment is shared by the whole
 * process, so the fixture clears the worker's variables around every test and a test sets them
 * before it parses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quenvor_base/json.hpp"
#include "quenvor_worker/runtime/cli.hpp"
#include "quenvor_worker/runtime/worker.hpp"

namespace rt = quenvor_worker::runtime;

namespace {

// Clears the worker's environment fall-backs for one test and restores nothing: tests set what
// they need.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUENVOR_DATA_DIR", "QUENVOR_TIME_ZONE", "QUENVOR_SHUTDOWN_TIMEOUT_SECS"}) {
      ::unsetenv(name);
    }
  }
  // Without this second clearing, a value set by one test would still be visible to code that runs
  // after it in the same process.
  void TearDown() override { SetUp(); }

  // The program name fills slot 0, so one option gives an argc of 2. The pointers borrow from
  // args, which lives until parse_cli has returned.
  static std::expected<rt::Cli, rt::CliExit> parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"quenvor-worker"};
    for (const auto& a : args) argv.push_back(a.c_str());
    return rt::parse_cli(static_cast<int>(argv.size()), argv.data());
  }
};

TEST_F(CliTest, DefaultsWithoutOptionsOrEnvironment) {
  auto cli = parse({});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->data_dir, std::filesystem::path("data"));
  EXPECT_EQ(cli->time_zone, "Europe/Prague");
  EXPECT_EQ(cli->shutdown_timeout_secs, 30u);
  EXPECT_EQ(rt::database_path(*cli), std::filesystem::path("data") / "chat.db");
}

TEST_F(CliTest, EnvironmentFallsBackAndCommandLineWins) {
  ::setenv("QUENVOR_DATA_DIR", "/env/dir", 1);
  ::setenv("QUENVOR_TIME_ZONE", "UTC", 1);
  ::setenv("QUENVOR_SHUTDOWN_TIMEOUT_SECS", "7", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(*from_env, (rt::Cli{"/env/dir", "UTC", 7}));

  // The environment still holds the values from above, so every field shows an override. Both the
  // separate and the "=" spelling are used, and 0 is a valid timeout.
  auto from_cli = parse({"--data-dir", "/cli/dir", "--time-zone=Asia/Tokyo", "--shutdown-timeout-secs", "0"});
  ASSERT_TRUE(from_cli.has_value());
  EXPECT_EQ(*from_cli, (rt::Cli{"/cli/dir", "Asia/Tokyo", 0}));
}

TEST_F(CliTest, LargestTimeoutIsAccepted) {
  // This is 2^64 - 1; the next number up is among the rejected cases below.
  auto cli = parse({"--shutdown-timeout-secs", "18446744073709551615"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->shutdown_timeout_secs, 18446744073709551615u);
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--shutdown-timeout-secs", "-1"},
      {"--shutdown-timeout-secs", "abc"},
      {"--shutdown-timeout-secs", "0x10"},
      {"--shutdown-timeout-secs", "+5"},
      {"--shutdown-timeout-secs", "1.5"},
      {"--shutdown-timeout-secs", "18446744073709551616"},
      {"--unknown"},
      {"positional"},
      {"--data-dir"},
      {"-h"},
  };
  for (const auto& args : cases) {
    auto cli = parse(args);
    // The assertion has to end the test here, because error() may not be read while the expected
    // holds a value.
    ASSERT_FALSE(cli.has_value()) << args[0];
    EXPECT_EQ(cli.error().status, 2) << args[0];
    EXPECT_TRUE(cli.error().to_stderr);
    EXPECT_FALSE(cli.error().text.empty());
  }
}

TEST_F(CliTest, BadTimeoutInEnvironmentIsUsageError) {
  ::setenv("QUENVOR_SHUTDOWN_TIMEOUT_SECS", "soon", 1);
  auto cli = parse({});
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().status, 2);
}

// Callers cannot take a missing Cli for a failure: status 0 marks these two as normal exits.
TEST_F(CliTest, HelpAndVersionExitWithZero) {
  auto help = parse({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_FALSE(help.error().to_stderr);
  for (const char* part : {"--data-dir", "DATA_DIR", "--time-zone", "--shutdown-timeout-secs",
                           "Path to the data directory (containing the shared SQLite DB)", "QUENVOR_TIME_ZONE"}) {
    EXPECT_NE(help.error().text.find(part), std::string::npos) << part;
  }
  auto version = parse({"--version"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_NE(version.error().text.find("quenvor-worker 0.4.197"), std::string::npos);
}

TEST(QuotedDebug, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quenvor_base::json::debug_quoted("europe/prague"), "\"europe/prague\"");
  EXPECT_EQ(quenvor_base::json::debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quenvor_base::json::debug_quoted("x\ny\t\r"), "\"x\\ny\\t\\r\"");
  // Escape has no short form, so it becomes its hex code in braces, while the non-ASCII letter
  // below passes through unchanged.
  EXPECT_EQ(quenvor_base::json::debug_quoted("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(quenvor_base::json::debug_quoted("Zürich"), "\"Zürich\"");
}

TEST(ErrorReport, OutermostFirstWithCauses) {
  const std::vector<std::string> one{"only"};
  EXPECT_EQ(rt::error_report(one), "Error: only");
  const std::vector<std::string> two{"outer", "inner"};
  // A single cause stands without a number; from two causes on they are counted from 0.
  EXPECT_EQ(rt::error_report(two), "Error: outer\n\nCaused by:\n    inner");
  const std::vector<std::string> three{"outer", "middle", "inner"};
  EXPECT_EQ(rt::error_report(three), "Error: outer\n\nCaused by:\n    0: middle\n    1: inner");
}

}  // namespace
