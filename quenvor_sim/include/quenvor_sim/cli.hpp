// The command line of quenvor-sim: the four commands' records, parsing, date resolution and
// the commands themselves.
//
// Everything here runs on the main thread, one command per process; only optimize starts
// workers of its own (see optimizer.hpp).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quenvor_sim/error.hpp"
#include "quenvor_sim/types.hpp"

namespace quenvor_sim::cli {

enum class PriceSourceArg { Ote, Flat, Csv };
enum class SimulateOutput { Json, Summary, Csv };  // simulate --output, report --format
enum class OptimizeOutput { Json, Summary };

struct SimulateCmd {
  std::optional<Date> date, from, to;
  PriceSourceArg price_source = PriceSourceArg::Ote;
  std::optional<std::string> csv_price_file;
  float flat_import_czk = 4.0f;
  float flat_export_czk = 1.5f;
  float battery_capacity_kwh = 10.0f;
  float max_charge_kw = 5.0f;
  float max_discharge_kw = 5.0f;
  std::string turso_url;
  std::string turso_auth_token;
  SimulateOutput output = SimulateOutput::Json;
};

struct ValidateCmd {
  std::optional<Date> date, from, to;
  std::string turso_url;
  std::string turso_auth_token;
  bool strict = false;
};

struct ReportCmd {
  std::string input;
  SimulateOutput format = SimulateOutput::Summary;
};

struct OptimizeCmd {
  Date from{}, to{};
  PriceSourceArg price_source = PriceSourceArg::Ote;
  std::optional<std::string> csv_price_file;
  float flat_import_czk = 4.0f;
  float flat_export_czk = 1.5f;
  float battery_capacity_kwh = 10.0f;
  float max_charge_kw = 5.0f;
  float max_discharge_kw = 5.0f;
  std::string turso_url;
  std::string turso_auth_token;
  std::size_t top_n = 10;
  std::uint64_t seed = 42;
  OptimizeOutput output = OptimizeOutput::Json;
};

using Commands = std::variant<SimulateCmd, ValidateCmd, ReportCmd, OptimizeCmd>;

struct Cli {
  Commands command;
};

// Parses the arguments after the program name (and TURSO_URL / TURSO_AUTH_TOKEN). Returns the
// command line, or the exit status the process ends with after the parser printed help (0) or
// a usage error (2).
std::variant<Cli, int> parse(int argc, char** argv);

// Returns the ascending, gap-free list of days, or one of the date-rule messages.
[[nodiscard]] Result<std::vector<Date>> resolve_dates(std::optional<Date> date, std::optional<Date> from,
                                                      std::optional<Date> to);

// Runs the command; returns its outcome unchanged.
[[nodiscard]] Result<void> run(Cli cli);

namespace simulate {
[[nodiscard]] Result<void> run(const SimulateCmd& cmd);
}
namespace validate {
[[nodiscard]] Result<void> run(const ValidateCmd& cmd);
}
namespace report {
[[nodiscard]] Result<void> run(const ReportCmd& cmd);
}
namespace optimize {
[[nodiscard]] Result<void> run(const OptimizeCmd& cmd);
}

// The process entry: parse, run, print "Error: ..." on failure; returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace quenvor_sim::cli
