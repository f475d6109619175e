// quenvor-crm-gateway: the fleet CRM's HTTP/JSON service under "/api/v1".
#include "quenvor_crm_gateway/server/startup.hpp"

int main() { return quenvor_crm_gateway::app::run_gateway(); }
