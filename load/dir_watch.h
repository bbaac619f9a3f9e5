// Finding the final logs to load: a scan of the dump directories, and
// inotify on them to scan again as soon as a collector publishes a file
// (it renames the working log to its final name, IN_MOVED_TO; a copy into
// the directory ends with IN_CLOSE_WRITE). The working log itself never
// has a final log's name, so it is never picked up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace load {

struct DumpFile {
  std::string path;   // DIR/NAME as found
  uint32_t time = 0;  // the time in the final log's name
  uint64_t size = 0;
  bool v6 = false;    // an IPv6 file (<prefix6>_XXXXXXXX.v6)
};

// Every final log (IPv4 and .v6) directly in the directories, oldest name time first (ties
// by path). Unreadable directories go to *errors, one message each. Only
// regular files count: a symbolic link with a final log's name (which could
// point at any file the loader may read) goes to *links when given, and is
// never loaded.
std::vector<DumpFile> scan_dump_dirs(const std::vector<std::string>& dirs, std::vector<std::string>* errors,
                                     std::vector<std::string>* links = nullptr);

class DirWatch {
 public:
  DirWatch();
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  bool add(const std::string& dir, std::string* error);
  int fd() const { return fd_; }
  // Reads the pending events; true when one named a final log (or the
  // event queue overflowed, so anything may have arrived).
  bool drain();

 private:
  int fd_ = -1;
};

}  // namespace load
