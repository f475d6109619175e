// Declares the command line to CLI11 and turns a successful parse into the command's record.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "quenvor_base/float_text.hpp"
#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::cli {

namespace {

// CLI11 takes an empty string from a validator as success and any other text as the error message.
// Because this runs inside app.parse, a date text that survives parsing converts again later
// without failing.
const CLI::Validator kDate(
    [](std::string& s) { return parse_date(s) ? std::string() : "invalid calendar date (expected YYYY-MM-DD): " + s; },
    "");

// Storage that the parser writes into, so it has to live until the values have been copied into a
// command. The option pointers record whether an option was given, which the strings alone cannot
// tell; o_date stays null when add_dates is called without a --date option.
struct DateOpts {
  std::string date, from, to;
  CLI::Option *o_date = nullptr, *o_from = nullptr, *o_to = nullptr;
};

// The word passed as what goes into the --date help and picks the wording of the range help:
// exactly "simulate" gives the simulation texts, and anything else gives the validation texts. The
// options and their checks are the same either way.
void add_dates(CLI::App& app, DateOpts& d, const std::string& what, bool with_date) {
  if (with_date) {
    d.o_date = app.add_option("--date", d.date, "Date to " + what + " (YYYY-MM-DD). Conflicts with --from / --to")
                   ->type_name("DATE")
                   ->check(kDate);
  }
  const bool sim = what == "simulate";
  d.o_from = app.add_option("--from", d.from,
                            sim ? "Start date for range simulation (YYYY-MM-DD). Use with --to for multi-day runs"
                                : "Start date for range validation (YYYY-MM-DD). Use with --to")
                 ->type_name("FROM")
                 ->check(kDate);
  d.o_to = app.add_option("--to", d.to,
                          sim ? "End date for range simulation (YYYY-MM-DD). Use with --from"
                              : "End date for range validation (YYYY-MM-DD). Use with --from")
               ->type_name("TO")
               ->check(kDate);
  if (with_date) {
    // A single date together with either end of a range is refused during parsing. A lone --from
    // or --to still passes here, because only resolve_dates knows that the two belong together.
    d.o_date->excludes(d.o_from)->excludes(d.o_to);
    d.o_from->excludes(d.o_date);
    d.o_to->excludes(d.o_date);
  }
}

// Returns nothing for an option that was not registered or not given. The text of a given option
// has already passed kDate, so an empty result means absence and not a malformed date.
std::optional<Date> date_of(const CLI::Option* o, const std::string& v) {
  if (!o || o->count() == 0) return std::nullopt;
  return parse_date(v);
}

// Both pointers are set by add_turso, which must run before resolve_turso, since that function
// reads their counts without a null check.
struct Turso {
  std::string url, token;
  CLI::Option *o_url = nullptr, *o_token = nullptr;
};

// Neither option is marked as required, because the library would then reject a command line that
// leaves them to the environment. require_turso makes that check after parsing.
void add_turso(CLI::App& app, Turso& t) {
  t.o_url = app.add_option("--turso-url", t.url, "Turso database URL (can also be set via TURSO_URL env var)")
                ->type_name("TURSO_URL");
  t.o_token = app.add_option("--turso-auth-token", t.token,
                             "Turso authentication token (can also be set via TURSO_AUTH_TOKEN env var)")
                  ->type_name("TURSO_AUTH_TOKEN");
}

// The environment fall-backs; an empty variable still supplies the option. Returns the usage
// lines of the options that stay missing.
std::vector<std::string> resolve_turso(Turso& t) {
  std::vector<std::string> missing;
  // The command line wins: the variable is looked up only when the option did not appear. With
  // --turso-url given and neither variable set, only the token's usage line is returned.
  if (t.o_url->count() == 0) {
    if (const char* v = std::getenv("TURSO_URL")) t.url = v;
    else missing.push_back("--turso-url <TURSO_URL>");
  }
  if (t.o_token->count() == 0) {
    if (const char* v = std::getenv("TURSO_AUTH_TOKEN")) t.token = v;
    else missing.push_back("--turso-auth-token <TURSO_AUTH_TOKEN>");
  }
  return missing;
}

// These initialisers are the defaults that take effect. The default_str calls in add_prices only
// set what the help prints, so changing a default means changing it in both places.
struct PriceOpts {
  std::string source = "ote";
  std::string csv;
  CLI::Option* o_csv = nullptr;
  float flat_import = 4.0f, flat_export = 1.5f, capacity = 10.0f, charge = 5.0f, discharge = 5.0f;
  CLI::Option *o_capacity = nullptr, *o_charge = nullptr, *o_discharge = nullptr;
};

void add_prices(CLI::App& app, PriceOpts& p) {
  // The membership check leaves three possible texts, which is what allows source_of to treat
  // whatever is not flat or csv as ote.
  app.add_option("--price-source", p.source,
                 "Price source\n  ote: OTE Czech electricity market historical spot prices\n"
                 "  flat: Flat import/export tariff (constant price for every block)\n"
                 "  csv: CSV file containing hourly prices")
      ->type_name("PRICE_SOURCE")
      ->check(CLI::IsMember({"ote", "flat", "csv"}))
      ->default_str("ote");
  // The dependency on --price-source=csv is not enforced while parsing. A csv source without a
  // path passes through here and fails in build_price_source.
  p.o_csv = app.add_option("--csv-price-file", p.csv, "Path to a CSV price file (required when --price-source=csv)")
                ->type_name("CSV_PRICE_FILE");
  app.add_option("--flat-import-czk", p.flat_import, "Flat import price in CZK/kWh (used with --price-source=flat)")
      ->type_name("FLAT_IMPORT_CZK")
      ->default_str("4.0");
  app.add_option("--flat-export-czk", p.flat_export, "Flat export price in CZK/kWh (used with --price-source=flat)")
      ->type_name("FLAT_EXPORT_CZK")
      ->default_str("1.5");
  // The pointers of the three battery options are kept so that require_battery can quote the name
  // and the text the user typed when a number is out of range.
  p.o_capacity = app.add_option("--battery-capacity-kwh", p.capacity, "Usable battery capacity in kWh")
                     ->type_name("BATTERY_CAPACITY_KWH")
                     ->default_str("10.0");
  p.o_charge = app.add_option("--max-charge-kw", p.charge, "Maximum charge rate in kW")
                   ->type_name("MAX_CHARGE_KW")
                   ->default_str("5.0");
  p.o_discharge = app.add_option("--max-discharge-kw", p.discharge, "Maximum discharge rate in kW")
                      ->type_name("MAX_DISCHARGE_KW")
                      ->default_str("5.0");
}

// The last return covers both "ote" and any unknown text, so a new source name needs a branch here
// as well as an entry in the membership list, or it silently becomes Ote.
PriceSourceArg source_of(const std::string& s) {
  if (s == "flat") return PriceSourceArg::Flat;
  if (s == "csv") return PriceSourceArg::Csv;
  return PriceSourceArg::Ote;
}

// Serves both simulate's --output and report's --format, whose membership lists are the same. Text
// that is not summary or csv becomes Json.
SimulateOutput sim_output_of(const std::string& s) {
  if (s == "summary") return SimulateOutput::Summary;
  if (s == "csv") return SimulateOutput::Csv;
  return SimulateOutput::Json;
}

// Begins with a line break because it is appended to the words "Output format". The optimize
// command spells out its own list, as it offers no csv.
const char* kSimOutputHelp =
    "\n  json: JSON output (machine-readable)\n  summary: Human-readable summary printed to stdout\n"
    "  csv: Block-by-block CSV output";

// What validate checks besides missing days, from the rule the reader applies.
std::string validate_footer() {
  // The margin and the daily count are taken from the db constants, so the help follows when
  // either of them is changed.
  const std::string margin = quenvor_base::float_text::debug_f32(db::kSocStrayMargin);
  return "battery_soc is read as a fraction of full charge, 0 to 1. Readings within " + margin + " of it, and up to " +
         std::to_string(db::kSocGlitches) +
         "\na day further out, are strays: clamped into 0 to 1 and listed as a warning that never fails. A day\n"
         "with more readings further out (a day recorded in percent), a battery_soc that is not a finite\n"
         "number, or a row that cannot be read (a NULL, a text) fails validation, with or without --strict.";
}

// Writes to stderr and returns 2 for the caller to pass on as exit status, which keeps usage
// errors apart from the 1 that main_entry returns for a command that failed while running. The app
// passed in decides which name the usage line shows.
int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << "error: " << message << "\n\nUsage: " << app.get_display_name(true)
            << " [OPTIONS]\n\nFor more information, try '--help'.\n";
  return 2;
}

// Rules the parser library is more lenient about: a value that begins with a minus sign is read
// as an option (attach it with "="), a flag takes no value, and counts take digits only.
std::optional<std::string> prescan(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Short options, subcommand names and positional words are left to the library. A bare --help
    // is skipped too, while --help=x goes on to the flag check below.
    if (!a.starts_with("--") || a == "--help") continue;
    // Without an equals sign find returns npos and the name is the whole argument. For --seed=7
    // the name is --seed and the value 7.
    const auto eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (name == "--strict" || name == "--help") {
      if (eq != std::string_view::npos) {
        return "unexpected value '" + std::string(a.substr(eq + 1)) + "' for '" + std::string(name) +
               "' found; no more were expected";
      }
      continue;
    }
    // Stays empty when the option is the last argument. For --top-n and --seed the number check
    // below then refuses it; for other options app.parse decides.
    std::string_view value;
    // A following argument counts as a value unless it starts with a minus sign and has more
    // characters after it. So "--flat-export-czk -1" is refused, "--flat-export-czk=-1" passes,
    // and a lone "-" is taken as a value.
    if (eq != std::string_view::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < argc && std::string_view(argv[i + 1]).size() > 1 && argv[i + 1][0] == '-') {
      return "a value is required for '" + std::string(name) + "' but none was supplied";
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (name == "--top-n" || name == "--seed") {
      // Two tests work together: the loop admits digits only, and from_chars catches numbers too
      // large for 64 bits. "12a" fails both, while 18446744073709551616 is all digits but out of
      // range. The number in v is dropped, since the library converts the text again.
      bool digits = !value.empty();
      for (char ch : value) digits = digits && ch >= '0' && ch <= '9';
      unsigned long long v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (!digits || ec != std::errc{} || p != value.data() + value.size()) {
        return "invalid value '" + std::string(value) + "' for '" + std::string(name) +
               "': expected an unsigned integer";
      }
    }
  }
  return std::nullopt;
}

// The battery is a physical one: a negative or non-finite capacity or rate (which the parser
// converts as any other number) would make every figure of the run impossible. 0 is no battery.
// Returns the usage error's status for the first such option.
std::optional<int> require_battery(const CLI::App& app, const PriceOpts& p) {
  // Stops at the first bad value in the order capacity, charge, discharge. NaN and infinity fail
  // isfinite, and 0 passes. The defaults 10, 5 and 5 pass as well, so the message is only built
  // for an option the user gave.
  for (const auto& [option, value] :
       {std::pair{p.o_capacity, p.capacity}, std::pair{p.o_charge, p.charge}, std::pair{p.o_discharge, p.discharge}}) {
    if (std::isfinite(value) && value >= 0.0f) continue;
    return usage_error(app, "invalid value '" + option->as<std::string>() + "' for '" + option->get_name() +
                                "': expected a finite number, at least 0");
  }
  return std::nullopt;
}

// Applies the environment fall-backs; returns the usage error's status when an option stays missing.
std::optional<int> require_turso(const CLI::App& app, Turso& t) {
  // All missing options are gathered into one message, so a user who set neither sees both at
  // once. On success t holds the final URL and token, which is why callers copy them only after
  // this call.
  const auto missing = resolve_turso(t);
  if (missing.empty()) return std::nullopt;
  std::string m = "the following required arguments were not provided:";
  for (const auto& s : missing) m += "\n  " + s;
  return usage_error(app, m);
}

}  // namespace

// Returns either a filled command or the exit status to end with: 0 after printing requested help,
// 2 after a usage error, with the text already written in both cases. Options are bound by
// reference to the locals below, so declaring, parsing and copying all have to happen within this
// one call.
std::variant<Cli, int> parse(int argc, char** argv) {
  CLI::App app{"QuenVOR hindcast simulation engine", "quenvor-sim"};
  // Allows at most one subcommand. Zero is accepted by the library so that the last statement of
  // this function can answer with the same style of error as the other checks.
  app.require_subcommand(0, 1);
  app.set_help_flag("-h,--help", "Print help");

  auto* sim = app.add_subcommand("simulate", "Run hindcast simulation for specified date(s)");
  DateOpts sim_dates;
  add_dates(*sim, sim_dates, "simulate", true);
  PriceOpts sim_prices;
  add_prices(*sim, sim_prices);
  Turso sim_turso;
  add_turso(*sim, sim_turso);
  std::string sim_output = "json";
  sim->add_option("--output", sim_output, std::string("Output format") + kSimOutputHelp)
      ->type_name("OUTPUT")
      ->check(CLI::IsMember({"json", "summary", "csv"}))
      ->default_str("json");

  auto* val = app.add_subcommand("validate", "Validate historical data quality and completeness");
  DateOpts val_dates;
  add_dates(*val, val_dates, "validate", true);
  Turso val_turso;
  add_turso(*val, val_turso);
  bool strict = false;
  // A value such as --strict=false is refused twice over: prescan reports it first, and
  // disable_flag_override holds the library to the same rule.
  val->add_flag(
         "--strict", strict,
         "Fail on warnings instead of just reporting\n  (a missing day fails; clamped battery_soc strays do not)")
      ->disable_flag_override();
  val->footer(validate_footer());

  auto* rep = app.add_subcommand("report", "Load and format simulation results");
  std::string input, format = "summary";
  rep->add_option("--input", input, "Path to simulation results JSON file")->type_name("INPUT")->required();
  rep->add_option("--format", format, std::string("Output format") + kSimOutputHelp)
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "summary", "csv"}))
      ->default_str("summary");

  auto* opt = app.add_subcommand("optimize", "Run grid search over strategy parameters to find optimal configuration");
  // Both ends are mandatory here and there is no single date, so these options are declared
  // directly instead of through add_dates, and no pointers are needed to see whether they were
  // given.
  std::string opt_from, opt_to;
  opt->add_option("--from", opt_from, "Start date for optimization range (YYYY-MM-DD)")
      ->type_name("FROM")
      ->check(kDate)
      ->required();
  opt->add_option("--to", opt_to, "End date for optimization range (YYYY-MM-DD)")
      ->type_name("TO")
      ->check(kDate)
      ->required();
  PriceOpts opt_prices;
  add_prices(*opt, opt_prices);
  Turso opt_turso;
  add_turso(*opt, opt_turso);
  // As with the price options, these initialisers supply the values, and the default_str texts
  // below have to be kept equal to them.
  std::size_t top_n = 10;
  std::uint64_t seed = 42;
  std::string opt_output = "json";
  opt->add_option("--top-n", top_n, "Number of top results to return (ranked by savings descending)")
      ->type_name("TOP_N")
      ->default_str("10");
  opt->add_option("--seed", seed,
                  "Random seed for deterministic iteration order (not currently used by grid search, but reserved "
                  "for future random search algorithms)")
      ->type_name("SEED")
      ->default_str("42");
  opt->add_option("--output", opt_output,
                  "Output format\n  json: JSON output (machine-readable)\n"
                  "  summary: Human-readable summary table printed to stdout")
      ->type_name("OUTPUT")
      ->check(CLI::IsMember({"json", "summary"}))
      ->default_str("json");

  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::string help_topic;
  help->add_option("command", help_topic, "The subcommand whose help to print");

  // Runs after all options are declared, because the policy is set on each existing option. Throw
  // makes a repeated option an error instead of letting one occurrence win, which matters for a
  // flag such as --strict given twice.
  for (auto* sub : {sim, val, rep, opt}) {
    sub->set_help_flag("-h,--help", "Print help");
    for (auto* o : sub->get_options()) o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  // With no arguments the help goes to stderr with status 2, whereas help that was asked for goes
  // to stdout with status 0.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  // Has to come before app.parse, which would accept some of what prescan refuses. It also means
  // that a malformed --seed is reported even when --help stands on the same line.
  if (auto bad = prescan(argc, argv)) return usage_error(app, *bad);
  try {
    // CallForHelp derives from ParseError, so its handler must stay first; otherwise --help would
    // be reported as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = &app;
    // get_subcommands returns the subcommands that were parsed, at most one here. If there is
    // none, the target stays the top-level page.
    for (auto* sub : app.get_subcommands()) target = sub;
    std::cout << target->help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    return 2;
  }
  if (help->parsed()) {
    if (help_topic.empty()) {
      // App::help() would render the parsed `help` command's own page.
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return 0;
    }
    // Only the four working commands are looked up, so "help help" ends as an unrecognized
    // subcommand.
    for (auto* sub : {sim, val, rep, opt}) {
      if (sub->get_name() == help_topic) {
        std::cout << sub->help();
        return 0;
      }
    }
    return usage_error(app, "unrecognized subcommand '" + help_topic + "'");
  }
  if (sim->parsed()) {
    // Runs before the Turso check, so a bad battery figure is reported even when no database
    // settings are present.
    if (auto code = require_battery(*sim, sim_prices)) return *code;
    if (auto code = require_turso(*sim, sim_turso)) return *code;
    SimulateCmd c;
    // Options that were not given stay empty in the command. Whether the combination makes sense
    // is decided by resolve_dates when the command runs.
    c.date = date_of(sim_dates.o_date, sim_dates.date);
    c.from = date_of(sim_dates.o_from, sim_dates.from);
    c.to = date_of(sim_dates.o_to, sim_dates.to);
    c.price_source = source_of(sim_prices.source);
    // The path is set only when the option was given, so build_price_source can tell a missing
    // path from a supplied one.
    if (sim_prices.o_csv->count()) c.csv_price_file = sim_prices.csv;
    c.flat_import_czk = sim_prices.flat_import;
    c.flat_export_czk = sim_prices.flat_export;
    c.battery_capacity_kwh = sim_prices.capacity;
    c.max_charge_kw = sim_prices.charge;
    c.max_discharge_kw = sim_prices.discharge;
    c.turso_url = sim_turso.url;
    c.turso_auth_token = sim_turso.token;
    c.output = sim_output_of(sim_output);
    return Cli{std::move(c)};
  }
  if (val->parsed()) {
    if (auto code = require_turso(*val, val_turso)) return *code;
    ValidateCmd c;
    c.date = date_of(val_dates.o_date, val_dates.date);
    c.from = date_of(val_dates.o_from, val_dates.from);
    c.to = date_of(val_dates.o_to, val_dates.to);
    c.turso_url = val_turso.url;
    c.turso_auth_token = val_turso.token;
    c.strict = strict;
    return Cli{std::move(c)};
  }
  // A report works from its input file alone, so neither the database settings nor the battery
  // figures are checked.
  if (rep->parsed()) { return Cli{ReportCmd{input, sim_output_of(format)}}; }
  if (opt->parsed()) {
    if (auto code = require_battery(*opt, opt_prices)) return *code;
    if (auto code = require_turso(*opt, opt_turso)) return *code;
    OptimizeCmd c;
    // Both dereferences rely on the options being required and checked by kDate; dropping either
    // condition would dereference an empty optional. The order of the two dates is not compared
    // here.
    c.from = *parse_date(opt_from);
    c.to = *parse_date(opt_to);
    c.price_source = source_of(opt_prices.source);
    if (opt_prices.o_csv->count()) c.csv_price_file = opt_prices.csv;
    c.flat_import_czk = opt_prices.flat_import;
    c.flat_export_czk = opt_prices.flat_export;
    c.battery_capacity_kwh = opt_prices.capacity;
    c.max_charge_kw = opt_prices.charge;
    c.max_discharge_kw = opt_prices.discharge;
    c.turso_url = opt_turso.url;
    c.turso_auth_token = opt_turso.token;
    c.top_n = top_n;
    c.seed = seed;
    c.output = opt_output == "summary" ? OptimizeOutput::Summary : OptimizeOutput::Json;
    return Cli{std::move(c)};
  }
  return usage_error(app, "a subcommand is required");
}

}  // namespace quenvor_sim::cli
