#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

int write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int sync_file(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int sync_dir(const std::string& path) {
  int fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = sync_file(fd);
  // Some filesystems cannot sync a directory; their entries are as safe as
  // they get.
  if (e == EINVAL || e == EROFS) e = 0;
  close(fd);
  return e;
}

std::string replace_tmp_name(const std::string& path) { return path + ".tmp"; }

FileIoError replace_file_durably(const std::string& path, const std::string& text, mode_t mode) {
  FileIoError r;
  const std::string tmp = replace_tmp_name(path);
  // O_NOFOLLOW: a link planted at the temporary name redirects no write.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    r.err = errno;
    r.step = "create";
    r.path = tmp;
    return r;
  }
  auto fail = [&](int e, const char* step, const std::string& p) {
    r.err = e;
    r.step = step;
    r.path = p;
  };
  int e;
  // The umask narrowed the mode of a new file, and a file left by a crash
  // keeps its own: set it outright.
  if (fchmod(fd, mode) != 0) fail(errno, "fchmod", tmp);
  if (!r && (e = write_all(fd, text.data(), text.size())) != 0) fail(e, "write", tmp);
  if (!r && (e = sync_file(fd)) != 0) fail(e, "fsync", tmp);
  if (close(fd) != 0 && !r) fail(errno, "close", tmp);
  if (!r && rename(tmp.c_str(), path.c_str()) != 0) fail(errno, "rename", path);
  if (r) {
    unlink(tmp.c_str());
    return r;
  }
  const std::string dir = dir_of(path);
  if ((e = sync_dir(dir)) != 0) fail(e, "fsync", dir.empty() ? std::string(".") : dir);
  return r;
}

}  // namespace qx
