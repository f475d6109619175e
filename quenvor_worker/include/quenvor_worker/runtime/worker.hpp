// The worker program: start-up (stop signals caught at once, logging, command line, data
// directory, the single-instance lock, database check, backup and migration, requeueing what an
// earlier run left running, time zone), the multi-thread runtime, the run phase and the exit
// status.
//
// Asio-free; the runtime lives in the .cpp file.
#pragma once

#include <span>
#include <string>

namespace quenvor_worker::runtime {

// Runs the worker as the program `quenvor-worker` does. Returns the exit status: 0 for help,
// version, a clean stop and a stop signal during start-up; 1 after "Error: ..." on standard
// error for a failed start-up or a database found damaged while running; 2 for a usage error.
// A shutdown that timed out returns the jobs still running to the queue, writes its error line
// and ends the process at once with status 1 (work still in flight is abandoned), so it does
// not return.
int worker_main(int argc, char** argv);

// Returns the text written for a failure: "Error: {outermost}" and, when there are causes,
// a blank line, "Caused by:" and one indented line per cause, outermost first.
std::string error_report(std::span<const std::string> chain);

}  // namespace quenvor_worker::runtime
