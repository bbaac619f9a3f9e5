#include "collector/startup_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "a//b" -> "a"
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

bool usable_directory(const std::string& what, const std::string& dir, struct stat* st,
                      std::string* message) {
  int err = 0;
  if (stat(dir.c_str(), st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st->st_mode)) {
    err = ENOTDIR;
  } else if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    err = errno;
  }
  if (err == 0) return true;
  *message = what + " directory " + dir + ": " + strerror(err);
  return false;
}

}  // namespace

bool check_writable_directory(const std::string& what, const std::string& dir,
                              std::string* message) {
  struct stat st {};
  return usable_directory(what, dir, &st, message);
}

bool check_dump_directories(const std::string& working_log, const std::string& final_prefix,
                            std::string* message) {
  const std::string wdir = directory_of(working_log);
  const std::string fdir = directory_of(final_prefix);
  struct stat ws {}, fs {};
  if (!usable_directory("working log", wdir, &ws, message)) return false;
  if (!usable_directory("final log", fdir, &fs, message)) return false;
  if (ws.st_dev != fs.st_dev) {
    *message = "working log " + working_log + " and final logs " + final_prefix +
               " lie on different filesystems: final logs are published by renaming the "
               "working log";
    return false;
  }
  return true;
}
