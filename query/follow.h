// Follows a dump directory as `tail -f` follows a file: reports each final
// log published there after the start (or each .v6 file, for the IPv6
// series), once, in the order of the times in the names. Publishing renames (or links) a finished file into place, so a
// name that appears is whole; the working log never matches a final log's
// name and is never reported. inotify tells when a name appears; a periodic
// rescan catches what a full event queue or a rename from elsewhere missed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace query {

class DirFollower {
 public:
  DirFollower() = default;
  ~DirFollower();
  DirFollower(const DirFollower&) = delete;
  DirFollower& operator=(const DirFollower&) = delete;

  // Starts watching dir for final logs, or with ipv6 for the .v6 files;
  // those already there are taken as seen. False with *err when dir cannot
  // be watched or read.
  bool start(const std::string& dir, bool ipv6, std::string* err);
  // Waits until at least one new final log is there (or rescan_ms have
  // passed, then rescans) and returns the new ones, oldest name time first;
  // may return none. False with *err when the directory cannot be read any
  // more.
  bool next(int rescan_ms, std::vector<std::string>* files, std::string* err);

 private:
  bool scan(std::vector<std::pair<uint32_t, std::string>>* fresh, std::string* err);
  bool wanted(const std::string& name, uint32_t* time) const;
  void take(const std::string& name, std::vector<std::pair<uint32_t, std::string>>* fresh);

  std::string dir_;
  bool ipv6_ = false;
  int fd_ = -1;
  std::set<std::string> seen_;
};

}  // namespace query
