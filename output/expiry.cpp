#include "output/expiry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "format/dump_reader.h"

namespace expiry {

bool list_final_logs(const std::string& place, std::vector<FinalLog>* out, std::string* error) {
  std::string dir = place, prefix;
  struct stat sb;
  if (stat(place.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    // A dump prefix: its directory and the name before "_XXXXXXXX".
    size_t slash = place.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : place.substr(0, slash);
    prefix = slash == std::string::npos ? place : place.substr(slash + 1);
    if (prefix.empty()) {
      *error = place + ": not a directory or a dump prefix";
      return false;
    }
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *error = dir + ": cannot read directory: " + strerror(errno);
    return false;
  }
  std::vector<FinalLog> found;
  std::string base = dir == "/" ? "/" : dir + "/";
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    uint32_t t;
    if (!dump_final_log_name(name, &t)) continue;
    if (!prefix.empty() && name.compare(0, name.size() - 9, prefix) != 0) continue;
    if (!prefix.empty() && name.size() - 9 != prefix.size()) continue;
    std::string path = base + name;
    // The writer makes regular files; a link or directory is someone else's.
    if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    found.push_back({path, t, static_cast<uint64_t>(sb.st_size)});
  }
  int saved = errno;
  closedir(d);
  if (saved != 0) {
    *error = dir + ": cannot read directory: " + strerror(saved);
    return false;
  }
  std::sort(found.begin(), found.end(), [](const FinalLog& a, const FinalLog& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

std::vector<FinalLog> plan(const std::vector<std::vector<FinalLog>>& places, const Limits& limits, uint32_t now) {
  // Candidates: all but the newest of each place, oldest first over all.
  std::vector<FinalLog> candidates;
  uint64_t total = 0;
  for (const std::vector<FinalLog>& p : places) {
    for (const FinalLog& f : p) total += f.size;
    if (!p.empty()) candidates.insert(candidates.end(), p.begin(), p.end() - 1);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const FinalLog& a, const FinalLog& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  std::vector<FinalLog> out;
  for (const FinalLog& f : candidates) {
    bool too_old = limits.have_age && static_cast<uint64_t>(f.time) + limits.max_age < now;
    bool too_big = limits.have_size && total > limits.max_size;
    if (!too_old && !too_big) break;  // oldest first: the rest are younger and fit
    out.push_back(f);
    total -= f.size;
  }
  return out;
}

bool parse_size(const std::string& text, uint64_t* out) {
  const char* s = text.c_str();
  if (*s < '0' || *s > '9') return false;
  char* end;
  errno = 0;
  double v = strtod(s, &end);
  if (errno != 0 || end == s) return false;
  std::string unit = end;
  double mult = 1;
  if (!unit.empty()) {
    const char* kUnits = "KMGT";
    const char* u = strchr(kUnits, unit[0] == 'k' ? 'K' : unit[0]);
    if (unit[0] == 'B' && unit.size() == 1) {
      unit.clear();
    } else if (u == nullptr || unit[0] == '\0') {
      return false;
    } else {
      mult = std::pow(1024.0, static_cast<double>(u - kUnits + 1));
      std::string rest = unit.substr(1);
      if (!rest.empty() && rest != "B" && rest != "iB") return false;
    }
  }
  double bytes = std::floor(v * mult);
  if (!(bytes >= 0) || bytes > 9.0e18) return false;
  *out = static_cast<uint64_t>(bytes);
  return true;
}

bool parse_age(const std::string& text, uint32_t* out) {
  const char* s = text.c_str();
  if (*s < '0' || *s > '9') return false;
  char* end;
  errno = 0;
  unsigned long long n = strtoull(s, &end, 10);
  if (errno != 0 || end[0] == '\0' || end[1] != '\0') return false;
  uint64_t mult;
  switch (end[0]) {
    case 's': mult = 1; break;
    case 'm': mult = 60; break;
    case 'h': mult = 3600; break;
    case 'd': mult = 86400; break;
    case 'w': mult = 7 * 86400; break;
    default: return false;
  }
  if (n > UINT32_MAX / mult) return false;
  *out = static_cast<uint32_t>(n * mult);
  return true;
}

}  // namespace expiry
