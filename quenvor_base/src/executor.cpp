#include "quenvor_base/executor.hpp"

#include <pthread.h>

namespace quenvor_base::executor {

void name_this_thread(std::string_view name) {
  // Linux refuses names longer than 15 bytes; a shorter name beats none.
  const std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace quenvor_base::executor
