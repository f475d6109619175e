/*
 * Writes simulation and optimizer results to a C stream as JSON, CSV or text for reading. The JSON
 * and CSV writers build their text in memory and pass it to put, which flushes every piece; the
 * first failure ends the writing and goes back to the caller. The summary printers send their text
 * through line and flush once at the end.
 */
#include "quenvor_sim/report.hpp"

#include <cerrno>
#include <cstring>

#include "quenvor_base/json.hpp"
#include "quenvor_types/pipeline/text.hpp"

namespace quenvor_sim::report {

namespace json = quenvor_base::json;
using quenvor_types::pipeline::display_f32;
using quenvor_types::pipeline::fixed;

// The flush makes a full disk or a closed pipe show up at this call, while it can still be
// returned as an error, and not later when the stream is closed.
Result<void> put(std::FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    // Read at once, since later library calls may change errno.
    const int err = errno;
    return fail("writing output: " + os_error_text(err));
  }
  return {};
}

Result<void> write_json(const DaySimResult& day, std::FILE* out) { return put(out, json::to_indented_string(day)); }

// Lays out the outer object by hand around the indented text of each part. A day lies two levels
// deep and moves right by four spaces; the aggregate lies one level deep and moves by two.
Result<void> write_multi_day_json(const std::vector<DaySimResult>& days, const metrics::AggregateSummary& aggregate,
                                  std::FILE* out) {
  // Written day by day so that a long range never sits in memory as text.
  if (days.empty()) {
    // Without days there is nothing to stream, so the JSON writer builds the whole object and
    // json::indent lays it out.
    std::string compact;
    json::Writer w(compact);
    w.begin_object();
    w.key("days");
    w.begin_array();
    w.end_array();
    w.key("aggregate");
    json::write(w, aggregate);
    w.end_object();
    return put(out, json::indent(compact));
  }
  if (auto r = put(out, "{\n  \"days\": [\n"); !r) return r;
  for (std::size_t i = 0; i < days.size(); ++i) {
    std::string text = json::to_indented_string(days[i]);
    // The first line gets its indent here, later ones after each newline. JSON escapes newlines
    // inside strings, so a raw one is always layout.
    std::string shifted = "    ";
    for (char c : text) {
      shifted.push_back(c);
      if (c == '\n') shifted += "    ";
    }
    // JSON allows no comma after the last element, so the last day gets only a newline.
    shifted += i + 1 < days.size() ? ",\n" : "\n";
    // A failure here leaves the days before it already written, so the output is then an
    // incomplete document.
    if (auto r = put(out, shifted); !r) return r;
  }
  std::string agg = json::to_indented_string(aggregate);
  // The aggregate's first line follows its key and needs no indent; only its later lines are
  // shifted.
  std::string tail = "  ],\n  \"aggregate\": ";
  for (char c : agg) {
    tail.push_back(c);
    if (c == '\n') tail += "  ";
  }
  tail += "\n}";
  return put(out, tail);
}

Result<void> write_optimize_json(const std::vector<optimizer::OptimizeResult>& results, std::FILE* out) {
  return put(out, json::to_indented_string(results));
}

// Short mode names for the CSV rows. The switch has no default, so a compiler that warns about
// unhandled enum values can point out a kind added later.
std::string_view mode_label(const OperationMode& mode) {
  using K = OperationMode::Kind;
  switch (mode.kind) {
    case K::SelfUse: return "Self";
    case K::ForceCharge: return "Charge";
    case K::ForceDischarge: return "Disch";
    case K::BackupMode: return "Backup";
    case K::GridPowered: return "Grid";
    case K::FeedInPriority: return "FeedIn";
  }
  return "";
}

// Writes one row per block under a single header; without days the header still comes out.
Result<void> write_csv(const std::vector<DaySimResult>& days, std::FILE* out) {
  std::string buf =
      "date,block_start,decided_mode,actual_grid_kwh,simulated_grid_kwh,price_czk_kwh,actual_soc,simulated_soc\n";
  for (const auto& d : days) {
    const std::string date = date_text(d.date);
    for (const auto& b : d.blocks) {
      buf += date;
      buf += ',';
      // This offset form gives 2024-03-01T00:00:00+00:00, while the JSON result ends the same time
      // in Z.
      buf += quenvor_base::time::format_rfc3339(b.block_start, quenvor_base::time::Offset::PlusZero);
      buf += ',';
      buf += mode_label(b.decided_mode);
      // The order must match the last five columns of the header.
      for (float v : {b.actual_grid_kwh, b.simulated_grid_kwh, b.price_czk_kwh, b.actual_soc, b.simulated_soc}) {
        buf += ',';
        buf += display_f32(v);
      }
      buf += '\n';
      // Sends the text on in pieces of about 8 KiB, cut between rows, so a long range does not
      // pile up in memory.
      if (buf.size() >= 8192) {
        if (auto r = put(out, buf); !r) return r;
        buf.clear();
      }
    }
  }
  // The rest may be empty; put then writes no bytes and only flushes.
  return put(out, buf);
}

namespace {
void line(std::FILE* out, const std::string& s) {
  std::fputs(s.c_str(), out);
  std::fputc('\n', out);
}
}  // namespace

// The end-to-end test compares this text character by character, so a changed label, width or
// number of decimals must be changed there too.
void print_summary(const DaySimResult& day, std::FILE* out) {
  const auto& m = day.metrics;
  line(out, "=== Simulation: " + date_text(day.date) + " ===");
  line(out, "  Self-sufficiency : " + fixed(m.self_sufficiency_pct, 1) + "%");
  line(out, "  Grid import      : " + fixed(m.grid_import_kwh, 3) + " kWh");
  line(out, "  Grid export      : " + fixed(m.grid_export_kwh, 3) + " kWh");
  line(out, "  Grid cost        : " + fixed(m.grid_cost_czk, 2) + " CZK");
  line(out, "  Grid earnings    : " + fixed(m.grid_earnings_czk, 2) + " CZK");
  line(out, "  Net cost         : " + fixed(m.net_cost_czk, 2) + " CZK");
  line(out, "  Baseline net     : " + fixed(m.baseline_net_cost_czk, 2) + " CZK");
  line(out, "  Savings          : " + fixed(m.savings_vs_baseline_czk, 2) + " CZK");
  line(out, "  Battery cycles   : " + fixed(m.battery_charge_cycles, 3));
  line(out, "  SOC RMSE         : " + fixed(day.soc_rmse, 2) + "%");
  std::fflush(out);
}

// Prints a heading and 13 figures; the end-to-end test counts these 14 lines.
void print_aggregate_summary(const metrics::AggregateSummary& s, std::FILE* out) {
  line(out, "=== Aggregate: " + std::to_string(s.day_count) + " days ===");
  line(out, "  Total savings      : " + fixed(s.total_savings_czk, 2) + " CZK");
  line(out, "  Mean self-suff.    : " + fixed(s.mean_self_sufficiency_pct, 1) + "%");
  line(out, "  Median net cost    : " + fixed(s.median_net_cost_czk, 2) + " CZK");
  line(out, "  P10 net cost       : " + fixed(s.p10_net_cost_czk, 2) + " CZK");
  line(out, "  P90 net cost       : " + fixed(s.p90_net_cost_czk, 2) + " CZK");
  line(out, "  Best day net cost  : " + fixed(s.best_day_net_cost_czk, 2) + " CZK");
  line(out, "  Worst day net cost : " + fixed(s.worst_day_net_cost_czk, 2) + " CZK");
  line(out, "  ForceCharge        : " + fixed(s.pct_force_charge, 1) + "%");
  line(out, "  ForceDischarge     : " + fixed(s.pct_force_discharge, 1) + "%");
  line(out, "  SelfUse            : " + fixed(s.pct_self_use, 1) + "%");
  line(out, "  Backup             : " + fixed(s.pct_backup, 1) + "%");
  line(out, "  GridPowered        : " + fixed(s.pct_grid_powered, 1) + "%");
  line(out, "  FeedInPriority     : " + fixed(s.pct_feed_in_priority, 1) + "%");
  std::fflush(out);
}

void print_optimize_summary(const std::vector<optimizer::OptimizeResult>& results, std::FILE* out) {
  // Repeats a whole piece of text. The box characters take several bytes each in UTF-8, so the
  // string constructor that repeats one char cannot make these rules.
  auto rep = [](std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string bar = "│";
  const std::string blank = bar + std::string(76, ' ') + bar;
  line(out, "");
  line(out, "┌─ Strategy Parameter Optimization Results " + rep("─", 33) + "┐");
  line(out, blank);
  // Results are printed in the order given, and the rank comes from each result and is not counted
  // here.
  for (const auto& r : results) {
    std::string rank = std::to_string(r.rank);
    // Pads the rank on the right and the savings on the left: rank 7 becomes "7 " and savings of
    // -8 become "   -8.00". Longer texts are kept whole.
    if (rank.size() < 2) rank.append(2 - rank.size(), ' ');
    std::string savings = fixed(r.summary.total_savings_czk, 2);
    if (savings.size() < 8) savings.insert(0, 8 - savings.size(), ' ');
    line(out, bar + "  Rank #" + rank + "  Total Savings: " + savings + " CZK  (" +
                  std::to_string(r.summary.day_count) + " days)" + std::string(22, ' ') + bar);
    line(out, bar + "  " + rep("─", 72) + "  " + bar);
    line(out, bar + "    num_charge_blocks:        " + std::to_string(r.params.num_charge_blocks) +
                  std::string(42, ' ') + bar);
    line(out,
         bar + "    charge_threshold_czk:     " + fixed(r.params.charge_threshold_czk, 2) + std::string(39, ' ') + bar);
    line(out, bar + "    discharge_threshold_czk:  " + fixed(r.params.discharge_threshold_czk, 2) +
                  std::string(39, ' ') + bar);
    line(out, bar + "    min_spread_czk:           " + fixed(r.params.min_spread_czk, 2) + std::string(39, ' ') + bar);
    line(out,
         bar + "    target_soc:               " + fixed(r.params.target_soc, 1) + "%" + std::string(39, ' ') + bar);
    line(out, bar + "    mean self-sufficiency:    " + fixed(r.summary.mean_self_sufficiency_pct, 1) + "%" +
                  std::string(39, ' ') + bar);
    line(out, bar + "    median net cost:          " + fixed(r.summary.median_net_cost_czk, 2) + " CZK/day" +
                  std::string(30, ' ') + bar);
    line(out, blank);
  }
  line(out, "└" + rep("─", 76) + "┘");
  line(out, "");
  std::fflush(out);
}

}  // namespace quenvor_sim::report
