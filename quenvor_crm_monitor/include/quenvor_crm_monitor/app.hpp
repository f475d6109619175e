// The agent program: start-up (logging, enrollment, configuration, clients, runtime) and its
// exit statuses: 0 after help or a successful run-once cycle, 1 after a failed one, 2 for a
// usage error or an invalid configuration. The loop mode does not return.
#pragma once

namespace quenvor_crm_monitor::app {

// Runs the agent with the process's command line and environment; returns the exit status.
int monitor_main(int argc, char** argv);

}  // namespace quenvor_crm_monitor::app
