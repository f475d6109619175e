#include "quenvor_base/file.hpp"
#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/report.hpp"

namespace quenvor_sim::cli::report {

Result<void> run(const ReportCmd& cmd) {
  // Opening and reading fail alike with the system's text; a directory opens and fails at the read.
  auto text = quenvor_base::file::read_all(cmd.input);
  if (!text) return fail(os_error_text(text.error().code.value()));
  auto day = day_result_from_json(*text);
  if (!day) return std::unexpected(std::move(day.error()));
  switch (cmd.format) {
    case SimulateOutput::Json:
      if (auto r = quenvor_sim::report::write_json(*day); !r) return r;
      return quenvor_sim::report::put(stdout, "\n");
    case SimulateOutput::Summary: quenvor_sim::report::print_summary(*day); return {};
    case SimulateOutput::Csv: return quenvor_sim::report::write_csv({*day});
  }
  return {};
}

}  // namespace quenvor_sim::cli::report
