// Awaitable forms of "quenvor_core/forward_planner/review.hpp":
// each runs the function of the same name on the database-connection thread and resumes the
// caller on its own executor.
//
// Includes Asio: include this only in the files that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quenvor_core/forward_planner/review.hpp"

namespace quenvor_core::forward_planner::review {

// Reviews the day before now. Returns success (also when there is no plan or no plant data for
// that day) or the first database error; steps already written stay written.
[[nodiscard]] boost::asio::awaitable<DbResult<void>> run_nightly_review(Connection& conn);

// As run_nightly_review for a review started at `started_at`; `reviewed_at` still reads the clock.
[[nodiscard]] boost::asio::awaitable<DbResult<void>> run_nightly_review_at(Connection& conn,
                                                                           quenvor_base::time::UtcTime started_at);

}  // namespace quenvor_core::forward_planner::review
