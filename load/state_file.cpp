#include "load/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file_io.h"

namespace load {

namespace {

const char kMagic[] = "quorix qx_load state 1";

// Names are kept one a line: line feeds and backslashes escaped.
std::string esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\\') o += "\\\\";
    else if (c == '\n') o += "\\n";
    else if (c == '\t') o += "\\t";
    else o += c;
  }
  return o;
}

std::string unesc(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      o += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      o += s[i];
    }
  }
  return o;
}

}  // namespace

StateFile::~StateFile() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool StateFile::open(std::string* error) {
  std::string lock = path_ + ".lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    *error = lock + ": " + strerror(errno);
    return false;
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = path_ + ": in use by another qx_load";
    return false;
  }
  std::ifstream in(path_);
  if (!in) {
    if (errno == ENOENT) return true;
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || line != kMagic) {
    *error = path_ + ": not a qx_load state file";
    return false;
  }
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[1] != ' ') continue;
    std::string rest = line.substr(2);
    switch (line[0]) {
      case 'L': loaded_.insert(unesc(rest)); break;
      case 'F': in_flight_.insert(unesc(rest)); break;
      case 'R': {
        size_t tab = rest.find('\t');
        rejected_[unesc(rest.substr(0, tab))] = tab == std::string::npos ? "" : unesc(rest.substr(tab + 1));
        break;
      }
      default: break;
    }
  }
  return true;
}

bool StateFile::begin(const std::vector<std::string>& files, std::string* error) {
  in_flight_.insert(files.begin(), files.end());
  return save(error);
}

bool StateFile::finish(const std::vector<std::string>& files, const std::string& next, std::string* error) {
  for (const std::string& f : files) {
    loaded_.insert(f);
    in_flight_.erase(f);
  }
  if (!next.empty()) in_flight_.insert(next);
  return save(error);
}

bool StateFile::reject(const std::string& file, const std::string& reason, std::string* error) {
  rejected_[file] = reason;
  in_flight_.erase(file);
  return save(error);
}

bool StateFile::save(std::string* error) {
  std::string s = std::string(kMagic) + "\n";
  for (const std::string& f : in_flight_) s += "F " + esc(f) + "\n";
  for (const std::string& f : loaded_) s += "L " + esc(f) + "\n";
  for (const auto& [f, why] : rejected_) s += "R " + esc(f) + "\t" + esc(why) + "\n";
  // The rename itself reaches the disk before the next insert is sent.
  qx::FileIoError e = qx::replace_file_durably(path_, s, 0644, path_ + ".tmpXXXXXX");
  if (e) {
    *error = e.path + ": " + strerror(e.err);
    return false;
  }
  return true;
}

}  // namespace load
