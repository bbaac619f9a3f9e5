#include "collector/socket_drops.h"

#include <sys/stat.h>

#include <cstdio>

bool socket_queue_drops(int fd, uint64_t* drops) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  FILE* f = fopen("/proc/net/udp", "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  if (fgets(line, sizeof line, f) != nullptr) {  // the column titles
    while (!found && fgets(line, sizeof line, f) != nullptr) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      unsigned long long inode = 0, drop = 0;
      int n = sscanf(line, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %*s %*s %llu", &inode,
                     &drop);
      if (n == 2 && inode == static_cast<unsigned long long>(st.st_ino)) {
        *drops = drop;
        found = true;
      }
    }
  }
  fclose(f);
  return found;
}
