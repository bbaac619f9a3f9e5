/*
 * Finds final dump logs by name in each directory and notices new ones through one inotify
 * descriptor. scan_dump_dirs reads each directory, keeps entries whose name parses as an IPv4 or
 * .v6 final log, checks them with lstat and returns regular files sorted by name time, then path.
 * DirWatch opens a nonblocking inotify instance, add registers a directory for completed moves in
 * and closed writes, and drain empties the event queue and reports whether a rescan is due; fd()
 * exposes the descriptor for waiting.
 */
#include "load/dir_watch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/dump_reader.h"

namespace load {

std::vector<DumpFile> scan_dump_dirs(const std::vector<std::string>& dirs, std::vector<std::string>* errors,
                                     std::vector<std::string>* links) {
  std::vector<DumpFile> out;
  for (const std::string& dir : dirs) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      errors->push_back(dir + ": cannot read directory: " + strerror(errno));
      continue;
    }
    while (struct dirent* e = readdir(d)) {
      uint32_t t;
      // The .v6 name test runs first; an entry matching neither name form is skipped.
      const bool v6 = dump_final_log6_name(e->d_name, &t);
      if (!v6 && !dump_final_log_name(e->d_name, &t)) continue;
      std::string path = dir + (dir.back() == '/' ? "" : "/") + e->d_name;
      struct stat st;
      // lstat judges a link itself rather than its target, so a link is recorded in links and then
      // skipped as not regular.
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode) && links != nullptr) links->push_back(path);
      if (!S_ISREG(st.st_mode)) continue;
      out.push_back({path, t, static_cast<uint64_t>(st.st_size), v6});
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end(), [](const DumpFile& a, const DumpFile& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  return out;
}

DirWatch::DirWatch() { fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

DirWatch::~DirWatch() {
  if (fd_ >= 0) close(fd_);
}

bool DirWatch::add(const std::string& dir, std::string* error) {
  if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    *error = dir + ": cannot watch: " + strerror(errno);
    return false;
  }
  return true;
}

bool DirWatch::drain() {
  bool found = false;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    // The descriptor is nonblocking, so once the queue is empty read fails and the loop ends.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if ((ev->mask & IN_Q_OVERFLOW) != 0 || (ev->len > 0 && (dump_final_log_name(ev->name, nullptr) ||
                                                                 dump_final_log6_name(ev->name, nullptr))))
        found = true;
      // Each event is the fixed header followed by len bytes of padded name.
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  return found;
}

}  // namespace load
