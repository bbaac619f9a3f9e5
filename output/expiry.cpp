#include "output/expiry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "format/dump_reader.h"

namespace expiry {

namespace {

// Splits a place into its directory and the prefix its names must carry
// (empty for a whole directory).
void split_place(const std::string& place, std::string* dir, std::string* prefix) {
  struct stat sb;
  *dir = place;
  prefix->clear();
  if (stat(place.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return;
  size_t slash = place.rfind('/');
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : place.substr(0, slash);
  *prefix = slash == std::string::npos ? place : place.substr(slash + 1);
}

}  // namespace

std::string place_directory(const std::string& place) {
  std::string dir, prefix;
  split_place(place, &dir, &prefix);
  return dir;
}

bool list_final_logs(const std::string& place, std::vector<std::vector<FinalLog>>* series, std::string* error) {
  std::string dir, prefix;
  split_place(place, &dir, &prefix);
  if (dir != place && prefix.empty()) {
    *error = place + ": not a directory or a dump prefix";
    return false;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *error = dir + ": cannot read directory: " + strerror(errno);
    return false;
  }
  // Series name (the file name without its digits) -> its files.
  std::map<std::string, std::vector<FinalLog>> found;
  std::string base = dir == "/" ? "/" : dir + "/";
  int saved = 0;
  for (;;) {
    errno = 0;  // readdir leaves errno alone at the end; an earlier call's must not linger
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      saved = errno;
      break;
    }
    std::string_view name = e->d_name;
    uint32_t t;
    const bool v6 = dump_final_log6_name(name, &t);
    if (!v6 && !dump_final_log_name(name, &t)) continue;
    std::string_view stem = name.substr(0, name.size() - (v6 ? 12 : 9));
    if (!prefix.empty() && stem != prefix) continue;
    // The writer makes regular files; a link or directory is someone else's.
    // A file removed meanwhile (another run, an operator) no longer counts.
    struct stat sb;
    if (fstatat(dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) continue;
    std::string key = std::string(stem) + (v6 ? "_.v6" : "_");
    found[key].push_back({base + std::string(name), t, static_cast<uint64_t>(sb.st_size)});
  }
  closedir(d);
  if (saved != 0) {
    *error = dir + ": cannot read directory: " + strerror(saved);
    return false;
  }
  for (auto& [key, files] : found) {
    std::sort(files.begin(), files.end(), [](const FinalLog& a, const FinalLog& b) {
      return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    series->push_back(std::move(files));
  }
  return true;
}

std::string prefix6_of_options(const std::string& options) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < options.size()) {
    while (i < options.size() && (options[i] == ' ' || options[i] == '\t')) ++i;
    size_t j = i;
    while (j < options.size() && options[j] != ' ' && options[j] != '\t') ++j;
    if (j > i) words.push_back(options.substr(i, j - i));
    i = j;
  }
  std::string found;
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k] == "--prefix6" && k + 1 < words.size()) found = words[++k];
    else if (words[k].rfind("--prefix6=", 0) == 0) found = words[k].substr(10);
  }
  return found;
}

std::vector<FinalLog> plan(const std::vector<std::vector<FinalLog>>& places, const Limits& limits, uint32_t now) {
  // Candidates: all but the newest of each series, oldest first over all.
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
