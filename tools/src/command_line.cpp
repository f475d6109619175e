/*
 * Reads arguments with a cursor over a copy made at construction. A successful read moves the
 * cursor on by one and nothing moves it back, so callers must ask for options and arguments in the
 * order they accept them. Errors end in fail(), which exits with status 2, so callers have no
 * error value to check.
 */
#include "quenvor_tools/command_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

namespace quenvor_tools {

namespace {

// A negative number ("-1") is an argument, not an option.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9'); }

// Prints the limits in error messages. For a double, to_chars gives the shortest exact form,
// "0.1", where std::to_string would give "0.100000".
template <class T>
std::string text_of(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc{} ? std::string(buf, end) : std::string("?");
  } else {
    return std::to_string(value);
  }
}

}  // namespace

CommandLine::CommandLine(int argc, char** argv, std::string usage)
    : program_(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "program"), usage_(std::move(usage)) {
  if (!usage_.empty() && usage_.back() != '\n') usage_ += '\n';
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
  // Looks through the whole list before anything is read, so `--help` wins even after a wrong
  // option.
  for (const auto& arg : args_) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_.c_str(), stdout);
      std::exit(0);
    }
  }
}

std::optional<std::string> CommandLine::option() {
  if (empty() || !is_option(args_[next_])) return std::nullopt;
  return args_[next_++];
}

// The value is taken as it stands, even when it looks like an option.
std::string CommandLine::value_of(std::string_view option) {
  if (empty()) fail(std::string(option) + " needs a value");
  return args_[next_++];
}

std::optional<std::string> CommandLine::positional() {
  if (empty()) return std::nullopt;
  if (is_option(args_[next_])) unknown_option(args_[next_]);
  return args_[next_++];
}

void CommandLine::finish() const {
  if (empty()) return;
  if (is_option(args_[next_])) unknown_option(args_[next_]);
  fail("unexpected argument '" + args_[next_] + "'");
}

void CommandLine::fail(std::string_view problem) const {
  std::fprintf(stderr, "%s: %.*s\n%s", program_.c_str(), static_cast<int>(problem.size()), problem.data(),
               usage_.c_str());
  std::exit(2);
}

void CommandLine::unknown_option(std::string_view option) const {
  fail("unknown option '" + std::string(option) + "'");
}

template <class T>
T CommandLine::number(std::string_view text, std::string_view what, T min, T max) const {
  T value{};
  const char* const end = text.data() + text.size();
  // from_chars stops at the first character that does not fit, so "300s" leaves stop before end
  // and is refused. A value too large for T sets ec.
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  bool ok = !text.empty() && ec == std::errc{} && stop == end && value >= min && value <= max;
  if constexpr (std::is_floating_point_v<T>) ok = ok && std::isfinite(value);
  if (!ok) {
    fail(std::string(what) + " takes a number from " + text_of(min) + " to " + text_of(max) + ", not '" +
         std::string(text) + "'");
  }
  return value;
}

// The template's body is only visible in this file, so a further number type needs its own line
// here or callers will not link.
template int CommandLine::number<int>(std::string_view, std::string_view, int, int) const;
template long long CommandLine::number<long long>(std::string_view, std::string_view, long long, long long) const;
template unsigned long long CommandLine::number<unsigned long long>(std::string_view, std::string_view,
                                                                    unsigned long long, unsigned long long) const;
template double CommandLine::number<double>(std::string_view, std::string_view, double, double) const;

}  // namespace quenvor_tools
