#include "base/helper_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

void become_helper_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  const int nice = base + kHelperNice > 19 ? 19 : base + kHelperNice;
  // On Linux a thread id names just that thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

}  // namespace qx
