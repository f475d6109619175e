// The command line of a developer tool or benchmark, read front to back.
//
// `--help` (or `-h`) anywhere prints the usage on standard output and ends the program with
// status 0. An unknown option, a missing or surplus argument or a bad number prints
// "<program>: <problem>" and the usage on standard error and ends it with status 2, before the
// program has done anything. Not thread-safe: meant for `main`, before anything else runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor_tools {

class CommandLine {
 public:
  // Takes the arguments after the program's name; answers `--help` at once.
  CommandLine(int argc, char** argv, std::string usage);

  // True when no argument is left.
  bool empty() const { return next_ == args_.size(); }

  // The next argument, taken, when it is an option ("-x", "--x"); none otherwise.
  std::optional<std::string> option();
  // The value after `option`, taken. Ends with status 2 when none is left.
  std::string value_of(std::string_view option);
  // The value after `option` as a number in [min, max], taken. Ends with status 2 otherwise.
  template <class T>
  T number_of(std::string_view option, T min, T max) {
    return number(value_of(option), option, min, max);
  }

  // The next argument, taken, when one is left; none otherwise. An option in its place ends
  // with status 2 ("unknown option").
  std::optional<std::string> positional();
  // The next argument as a number in [min, max] named `what`, or `fallback` when none is left.
  template <class T>
  T positional_number(std::string_view what, T fallback, T min, T max) {
    auto text = positional();
    return text ? number(*text, what, min, max) : fallback;
  }

  // Ends with status 2 when an argument is left ("unknown option" or "unexpected argument").
  void finish() const;
  // Prints "<program>: `problem`" and the usage on standard error; ends with status 2.
  [[noreturn]] void fail(std::string_view problem) const;
  // Ends with status 2, naming `option`, when `option` was given and is not one of its own: for
  // an option met while reading (e.g. the last branch of an option loop).
  [[noreturn]] void unknown_option(std::string_view option) const;

  // `text` as a number of type T (int, long long, unsigned long long or double) in [min, max];
  // ends with status 2 naming `what` when it is not one (a double must also be finite).
  template <class T>
  T number(std::string_view text, std::string_view what, T min, T max) const;

 private:
  std::string program_;
  std::string usage_;
  std::vector<std::string> args_;
  std::size_t next_ = 0;
};

}  // namespace quenvor_tools
