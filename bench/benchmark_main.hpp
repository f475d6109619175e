// The `main` of the Google Benchmark programs: the library's own flags (`--help` lists them and
// ends with status 0), any other argument refused with status 2 before anything runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

namespace quenvor_bench {

// Runs the registered benchmarks as the flags in `argv` say. Returns 0, or 2 for an argument
// that is not one of the library's flags.
inline int benchmark_main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) {
    std::fprintf(stderr, "%s: unknown option '%s' (--help lists the flags)\n",
                 std::filesystem::path(argv[0]).filename().c_str(), argv[1]);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quenvor_bench
