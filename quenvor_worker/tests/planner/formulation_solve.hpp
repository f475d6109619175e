// Solving a canonical formulation directly (outside the planner), for tests that compare a
// model with and without extra rows.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "quenvor_worker/planner/model.hpp"
#include "quenvor_worker/solver/milp.hpp"

namespace formulation_solve {

using namespace quenvor_worker::planner::model;

struct Solved {
  std::vector<double> values;  // the model's variables
  double objective = 0.0;
};

// Solves a formulation plus `extra` rows to proven optimality; `relaxed` drops integrality.
inline Solved solve(const CanonicalFormulation& f, const std::vector<RowSpec>& extra, bool relaxed = false) {
  quenvor_worker::solver::Milp milp;
  std::map<VariableKey, int> vcol;
  std::map<ParameterKey, int> pcol;
  for (const auto& v : f.variables) {
    vcol.emplace(v.key, *milp.add_column(v.cost, v.lower, v.upper, v.integer && !relaxed));
  }
  for (const auto& p : f.parameters) pcol.emplace(p.key, *milp.add_column(0.0, p.value, p.value, false));
  auto add = [&](const RowSpec& r) {
    std::vector<int> columns;
    std::vector<double> values;
    for (const auto& t : r.terms) {
      if (const auto* vk = std::get_if<VariableKey>(&t.target)) {
        columns.push_back(vcol.at(*vk));
      } else {
        columns.push_back(pcol.at(std::get<ParameterKey>(t.target)));
      }
      values.push_back(t.coefficient);
    }
    EXPECT_TRUE(milp.add_row(columns, values, r.lower, r.upper)) << r.key.debug_string();
  };
  for (const auto& r : f.rows) add(r);
  for (const auto& r : extra) add(r);
  quenvor_worker::solver::Options options;
  options.relative_gap = 1e-9;
  EXPECT_TRUE(milp.set_options(options));
  EXPECT_TRUE(milp.run());
  EXPECT_EQ(milp.status(), quenvor_worker::solver::ModelStatus::optimal);
  Solved out;
  out.values.assign(milp.values().begin(), milp.values().begin() + static_cast<std::ptrdiff_t>(f.variables.size()));
  out.objective = milp.objective();
  return out;
}

}  // namespace formulation_solve
