// quenvor-crm-dashboard: the operator dashboard's web server.
#include "quenvor_crm_dashboard/server.hpp"

int main() { return quenvor_crm_dashboard::server::run_dashboard(); }
