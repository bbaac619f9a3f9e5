#include "query/follow.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "format/dump_reader.h"

namespace query {

DirFollower::~DirFollower() {
  if (fd_ >= 0) close(fd_);
}

bool DirFollower::start(const std::string& dir, bool ipv6, std::string* err) {
  dir_ = dir;
  ipv6_ = ipv6;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    *err = std::string("inotify: ") + strerror(errno);
    return false;
  }
  // A final log appears by a rename into place, or a link where the
  // filesystem has no exclusive rename.
  if (inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE | IN_ONLYDIR) < 0) {
    *err = dir + ": cannot watch: " + strerror(errno);
    return false;
  }
  std::vector<std::pair<uint32_t, std::string>> old;
  return scan(&old, err);
}

bool DirFollower::wanted(const std::string& name, uint32_t* time) const {
  return ipv6_ ? dump_final_log6_name(name, time) : dump_final_log_name(name, time);
}

void DirFollower::take(const std::string& name,
                       std::vector<std::pair<uint32_t, std::string>>* fresh) {
  uint32_t t = 0;
  if (!wanted(name, &t) || seen_.count(name)) return;
  seen_.insert(name);
  fresh->emplace_back(t, dir_ + "/" + name);
}

bool DirFollower::scan(std::vector<std::pair<uint32_t, std::string>>* fresh, std::string* err) {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) {
    *err = dir_ + ": cannot read directory: " + strerror(errno);
    return false;
  }
  // Names gone from the directory are forgotten, so that what is kept
  // stays as small as the directory.
  std::set<std::string> present;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!wanted(name, nullptr)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    present.insert(name);
    take(name, fresh);
  }
  closedir(d);
  std::set<std::string> kept;
  for (const std::string& n : seen_)
    if (present.count(n)) kept.insert(n);
  seen_.swap(kept);
  return true;
}

bool DirFollower::next(int rescan_ms, std::vector<std::string>* files, std::string* err) {
  files->clear();
  std::vector<std::pair<uint32_t, std::string>> fresh;
  struct pollfd p {};
  p.fd = fd_;
  p.events = POLLIN;
  int r = poll(&p, 1, rescan_ms);
  if (r < 0 && errno != EINTR) {
    *err = std::string("poll: ") + strerror(errno);
    return false;
  }
  bool rescan = r == 0;
  if (r > 0) {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) rescan = true;
        if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) rescan = true;
        if (ev->len > 0 && (ev->mask & IN_ISDIR) == 0) take(ev->name, &fresh);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  }
  if (rescan && !scan(&fresh, err)) return false;
  std::sort(fresh.begin(), fresh.end());
  for (auto& f : fresh) files->push_back(std::move(f.second));
  return true;
}

}  // namespace query
