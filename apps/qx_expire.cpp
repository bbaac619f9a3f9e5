// qx_expire: removes the oldest dump files of one or more dump directories
// until they are within a size and an age limit. Meant to run from a timer
// (qx_expire@.timer) next to a collector instance; see output/expiry.h for
// which files count.
//
// Runs that overlap (the hourly timer and one started by hand) take turns:
// each holds an exclusive lock on every directory it works in, taken in one
// order, for the whole run. Files removed by anyone else meanwhile are not
// an error.
//
// Exit status: 0 when the limits hold or only the newest files are left; 1
// when a directory could not be read or a file could not be removed; 2 for a
// usage error.
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "output/expiry.h"

namespace {

const char kUsage[] =
    "usage: qx_expire [--max-size SIZE] [--max-age AGE] [-n] DIR|PREFIX...\n"
    "Removes the oldest quorix dump files (final logs, NAME_XXXXXXXX and the\n"
    "IPv6 series NAME_XXXXXXXX.v6) until the given directories are within both\n"
    "limits, and prints each file removed.\n"
    "\n"
    "  DIR                 every final log name in DIR (not below it)\n"
    "  PREFIX              only PREFIX_XXXXXXXX and PREFIX_XXXXXXXX.v6, e.g.\n"
    "                      /var/lib/quorix/v9/dumps/pkt (the collector's -d value)\n"
    "  --max-size SIZE     the final logs of all DIRs together take at most SIZE\n"
    "                      bytes: 500M, 20G, 1.5T (K, M, G, T are powers of 1024)\n"
    "  --max-age AGE       final logs whose name's time is older than AGE go:\n"
    "                      90d, 36h, 2w, 30m, 3600s\n"
    "  --collector-options TEXT\n"
    "                      a collector's further options (an instance's\n"
    "                      QX_OPTIONS): its --prefix6 value is one PREFIX more\n"
    "  -n, --dry-run       print what would be removed, remove nothing\n"
    "  --version           the version\n"
    "  -h, --help          this text\n"
    "\n"
    "The working log, files of other names, links and directories are never\n"
    "removed or counted, and the newest final log of each series (one NAME,\n"
    "its .v6 files apart) is always kept. Runs that overlap take turns.\n"
    "An empty SIZE or AGE (--max-size=) sets no such limit; at least one limit\n"
    "is needed.\n"
    "\n"
    "Exit status: 0 done, 1 a directory unreadable or a file not removed, 2 usage error.\n";

int usage_error(const std::string& msg) {
  fprintf(stderr, "qx_expire: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

std::string utc_text(uint32_t t) {
  time_t tt = t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// Takes an exclusive lock on each directory, in the order of their device and
// inode numbers so that two runs naming them in other orders cannot wait on
// each other; a run waits for one already working there. The descriptors
// stay open (and the locks held) until the process ends. A directory that
// cannot be opened is skipped here and reported when it is read.
void lock_directories(const std::vector<std::string>& dirs) {
  std::vector<std::pair<std::pair<dev_t, ino_t>, int>> fds;
  for (const std::string& d : dirs) {
    int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
      close(fd);
      continue;
    }
    fds.push_back({{sb.st_dev, sb.st_ino}, fd});
  }
  std::sort(fds.begin(), fds.end());
  for (size_t i = 0; i < fds.size(); ++i) {
    if (i > 0 && fds[i].first == fds[i - 1].first) continue;  // one lock per directory
    while (flock(fds[i].second, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

// What the command line asks for.
struct ExpireCommand {
  expiry::Limits limits;
  bool dry_run = false;
  std::vector<std::string> places;  // DIR|PREFIX arguments, then a collector's --prefix6
};

constexpr int kRun = -1;

// kRun, or the exit status when the command line is done with (help,
// version) or refused.
int parse_options(int argc, char** argv, ExpireCommand* cmd) {
  enum { o_size = 1000, o_age, o_version, o_collector_options };
  static const struct option kOptions[] = {{"max-size", required_argument, nullptr, o_size},
                                           {"max-age", required_argument, nullptr, o_age},
                                           {"dry-run", no_argument, nullptr, 'n'},
                                           {"collector-options", required_argument, nullptr, o_collector_options},
                                           {"version", no_argument, nullptr, o_version},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  expiry::Limits& limits = cmd->limits;
  std::string prefix6;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "hn", kOptions, nullptr)) != -1) {
    switch (opt) {
      case o_size:
        if (*optarg == '\0') break;
        if (!expiry::parse_size(optarg, &limits.max_size))
          return usage_error(std::string("--max-size: not a size: ") + optarg);
        limits.have_size = true;
        break;
      case o_age:
        if (*optarg == '\0') break;
        if (!expiry::parse_age(optarg, &limits.max_age))
          return usage_error(std::string("--max-age: not an age: ") + optarg);
        limits.have_age = true;
        break;
      case 'n': cmd->dry_run = true; break;
      case o_collector_options: prefix6 = expiry::prefix6_of_options(optarg); break;
      case o_version:
        printf("qx_expire %s (%s)\n", QX_EXPIRE_VERSION, QX_VERSION_DATE);
        return 0;
      case 'h': fputs(kUsage, stdout); return 0;
      default:
        return usage_error(optopt != 0 ? std::string("option needs a value: ") + argv[optind - 1]
                                       : std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  if (!limits.have_size && !limits.have_age) return usage_error("no limit given (--max-size, --max-age)");
  if (optind >= argc) return usage_error("no dump directory given");
  cmd->places.assign(argv + optind, argv + argc);
  if (!prefix6.empty()) cmd->places.push_back(prefix6);
  return kRun;
}

// The series of final logs of every place; a file named by two places
// counts once. A place that cannot be read is reported and sets *status.
std::vector<std::vector<expiry::FinalLog>> list_places(const std::vector<std::string>& place_args, int* status) {
  std::vector<std::vector<expiry::FinalLog>> places;
  std::set<std::string> seen;
  for (const std::string& p : place_args) {
    std::vector<std::vector<expiry::FinalLog>> series;
    std::string error;
    if (!expiry::list_final_logs(p, &series, &error)) {
      fprintf(stderr, "qx_expire: %s\n", error.c_str());
      *status = 1;
      continue;
    }
    for (std::vector<expiry::FinalLog>& s : series) {
      std::vector<expiry::FinalLog> fresh;
      for (expiry::FinalLog& f : s)
        if (seen.insert(f.path).second) fresh.push_back(std::move(f));
      if (!fresh.empty()) places.push_back(std::move(fresh));
    }
  }
  return places;
}

// Files and their bytes.
struct Tally {
  uint64_t bytes = 0;
  size_t files = 0;
};

// Removes the doomed files (names them only, dry_run) and prints each. A
// file gone meanwhile leaves *all; one that stays sets *status.
Tally remove_files(const std::vector<expiry::FinalLog>& doomed, bool dry_run, Tally* all, int* status) {
  Tally removed;
  for (const expiry::FinalLog& f : doomed) {
    if (!dry_run && unlink(f.path.c_str()) != 0) {
      if (errno == ENOENT) {  // gone meanwhile: no longer counts
        all->bytes -= f.size, --all->files;
        continue;
      }
      fprintf(stderr, "qx_expire: %s: cannot remove: %s\n", f.path.c_str(), strerror(errno));
      *status = 1;
      continue;
    }
    printf("%s %s (%llu bytes, %s)\n", dry_run ? "would remove" : "removed", f.path.c_str(),
           static_cast<unsigned long long>(f.size), utc_text(f.time).c_str());
    removed.bytes += f.size;
    ++removed.files;
  }
  return removed;
}

}  // namespace

int main(int argc, char** argv) {
  ExpireCommand cmd;
  int parsed = parse_options(argc, argv, &cmd);
  if (parsed != kRun) return parsed;

  std::vector<std::string> dirs;
  for (const std::string& p : cmd.places) dirs.push_back(expiry::place_directory(p));
  if (!cmd.dry_run) lock_directories(dirs);

  int status = 0;
  std::vector<std::vector<expiry::FinalLog>> places = list_places(cmd.places, &status);
  Tally all;
  for (const auto& p : places)
    for (const expiry::FinalLog& f : p) all.bytes += f.size, ++all.files;

  std::vector<expiry::FinalLog> doomed = expiry::plan(places, cmd.limits, qx_clock::now_sec());
  Tally removed = remove_files(doomed, cmd.dry_run, &all, &status);
  printf("qx_expire: %zu file(s) %s, %llu bytes; %zu final log(s) kept, %llu bytes\n", removed.files,
         cmd.dry_run ? "to remove" : "removed", static_cast<unsigned long long>(removed.bytes),
         all.files - removed.files, static_cast<unsigned long long>(all.bytes - removed.bytes));
  if (fflush(stdout) != 0) {
    perror("qx_expire: standard output");
    return 1;
  }
  return status;
}
