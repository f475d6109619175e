#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quenvor_sim/cli.hpp"
#include "quenvor_sim/report.hpp"

namespace quenvor_sim::cli::report {

Result<void> run(const ReportCmd& cmd) {
  std::ifstream in(cmd.input, std::ios::binary);
  if (!in) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  auto day = day_result_from_json(ss.str());
  if (!day) return fail(day.error());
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
