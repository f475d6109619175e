// quenvor-crm-gateway: the fleet CRM's HTTP/JSON service under "/api/v1".
#include <malloc.h>

#include "quenvor_crm_gateway/server/startup.hpp"

int main() {
  // Large answers (list pages of hundreds of kilobytes) get pages of their own that go back to
  // the system when freed; glibc's threshold would otherwise rise with them and keep every page
  // a burst of them ever used.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  return quenvor_crm_gateway::app::run_gateway();
}
