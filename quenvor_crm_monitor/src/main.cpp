/*
 * Passes the command line to monitor_main and exits with its status.
 */
#include "quenvor_crm_monitor/app.hpp"

int main(int argc, char** argv) { return quenvor_crm_monitor::app::monitor_main(argc, argv); }
