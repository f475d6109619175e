// The simulator's outputs: indented JSON documents, the CSV table of blocks, and the text
// summaries of a day, of an aggregate and of ranked grid points.
//
// Writers put their text on the given stream; not synchronised (one writer per stream at a time).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_sim/error.hpp"
#include "quenvor_sim/metrics.hpp"
#include "quenvor_sim/optimizer.hpp"
#include "quenvor_sim/types.hpp"

namespace quenvor_sim::report {

// Writes `text` to `out`; returns the output error ("writing output: Broken pipe (os error 32)").
[[nodiscard]] Result<void> put(std::FILE* out, std::string_view text);

// One day result as indented JSON, without a trailing newline.
[[nodiscard]] Result<void> write_json(const DaySimResult& day, std::FILE* out = stdout);
// The multi-day document {"days": [...], "aggregate": {...}}, indented, without a newline.
[[nodiscard]] Result<void> write_multi_day_json(const std::vector<DaySimResult>& days,
                                                const metrics::AggregateSummary& aggregate, std::FILE* out = stdout);
// The ranked grid points as one indented JSON array, without a newline.
[[nodiscard]] Result<void> write_optimize_json(const std::vector<optimizer::OptimizeResult>& results,
                                               std::FILE* out = stdout);
// The CSV table of every block of every day, header first; flushes `out`.
[[nodiscard]] Result<void> write_csv(const std::vector<DaySimResult>& days, std::FILE* out = stdout);

// Text summaries (nothing is reported when the stream cannot be written).
void print_summary(const DaySimResult& day, std::FILE* out = stdout);
void print_aggregate_summary(const metrics::AggregateSummary& s, std::FILE* out = stdout);
void print_optimize_summary(const std::vector<optimizer::OptimizeResult>& results, std::FILE* out = stdout);

// The CSV label of a mode: "Self", "Charge", "Disch", "Backup", "Grid", "FeedIn".
std::string_view mode_label(const OperationMode& mode);

}  // namespace quenvor_sim::report
