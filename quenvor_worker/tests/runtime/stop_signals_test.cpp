// The worker's stop signals against a solver that sets a SIGINT handler of its own while it
// solves its first LP (CBC's LP solver does, for each search): in a process of its own, since
// the signal state is process-wide.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "quenvor_worker/runtime/process_guards.hpp"
#include "quenvor_worker/solver/milp.hpp"

namespace {

namespace rt = quenvor_worker::runtime;
using quenvor_worker::solver::Milp;

// A covering model whose first LP takes the solver seconds: random sparse rows over many
// bounded columns, and one integer column so that the search runs.
Milp slow_lp() {
  constexpr int kColumns = 60'000;
  constexpr int kRows = 30'000;
  constexpr int kPerRow = 12;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> column(0, kColumns - 1);
  Milp milp;
  for (int j = 0; j < kColumns; ++j) (void)milp.add_column(1.0 + unit(rng), 0.0, 10.0, j == 0);
  for (int i = 0; i < kRows; ++i) {
    std::vector<int> columns;
    while (columns.size() < kPerRow) {
      const int c = column(rng);
      if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
    }
    std::vector<double> values;
    for (std::size_t k = 0; k < columns.size(); ++k) values.push_back(0.5 + unit(rng));
    (void)milp.add_row(columns, values, 1.0 + 5.0 * unit(rng), quenvor_worker::solver::kInfinity);
  }
  return milp;
}

TEST(StopSignals, SigintDuringTheSolversFirstLpIsTakenByTheWorker) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (!rt::catch_stop_signals()) ::_exit(4);
    // Ends the process as soon as the signal was taken; a solve that ends first lost it.
    std::thread([] {
      while (rt::first_stop_signal() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::_exit(rt::first_stop_signal() == SIGINT ? 0 : 5);
    }).detach();
    Milp milp = slow_lp();
    quenvor_worker::solver::Options options;
    options.time_limit_seconds = 5.0;
    (void)milp.set_options(options);
    (void)::write(ready[1], "s", 1);
    (void)milp.run();
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Its first LP alone takes the solver seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(child, SIGINT);
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the solving process did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the solve ended and the signal was never taken";
}

}  // namespace
