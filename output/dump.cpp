// The dump cycle: flush the interval into the result list, write it through
// the line scrambler into the working log, and publish that under a final
// name carrying the time.
#include "output/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseline/baseline_typedef.h"
#include "collector/clock.h"
#include "collector/config.h"
#include "collector/export_stats.h"
#include "collector/nf_v9.h"
#include "output/output.h"
#include "output/scramline.h"
#include "table/transfer.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// Line buffer: a list line is at most 1023 characters. The header is held to
// 1021 so that, with its two-byte length prefix, its encoded form still fits
// in 1023 bytes; over-long alert text is cut, never the closing "|\n".
constexpr size_t kLineBuf = 1024;
constexpr size_t kHeaderMax = 1021;

// How many successive seconds a final name may move forward when taken.
constexpr uint32_t kMaxNameTries = 86400;

int g_rename_mode = DUMP_RENAME_AUTO;
chown_F* g_chown = ::chown;

void append_bounded(char* line, size_t* len, size_t room, const char* s, size_t n) {
  if (*len >= room) return;
  if (n > room - *len) n = room - *len;
  memcpy(line + *len, s, n);
  *len += n;
}

// Completes the header line in place: exporter field, pending alert texts,
// closing "|\n". Returns the new length.
size_t complete_header(char* line, size_t len, int32_t pr, int32_t pl) {
  const size_t room = kHeaderMax - 2;
  if (len > room) len = room;
  uint32_t& addr = is_v9() ? routerIPtemp : routerIP;
  if (addr != 0) {
    char field[128];
    int n = is_v9() ? snprintf(field, sizeof field, "|NL%08X|PR%d|PL%d", addr, pr, pl)
                    : snprintf(field, sizeof field, "|NL%08X", addr);
    append_bounded(line, &len, room, field, static_cast<size_t>(n));
    addr = 0;
  }
  if (entryAlertFlag != 0) {
    append_bounded(line, &len, room, entryAlertMsg.data(), entryAlertMsg.size());
    entryAlertFlag = 0;
  }
  if (trafficAlertFlag != 0) {
    append_bounded(line, &len, room, trafficAlertMsg.data(), trafficAlertMsg.size());
    trafficAlertFlag = 0;
  }
  if (ruleChangeFlag != 0) {
    append_bounded(line, &len, room, ruleChangeMsg.data(), ruleChangeMsg.size());
    ruleChangeFlag = 0;
  }
  memcpy(line + len, "|\n", 3);
  return len + 2;
}

// Renames from to to unless to exists. -1 with errno EEXIST when it does;
// -1 with another errno on other failures.
int rename_noreplace(const char* from, const char* to) {
  int mode = g_rename_mode;
  if (mode == DUMP_RENAME_AUTO) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    mode = DUMP_RENAME_LINK;  // the filesystem does not take the flag
  }
  if (mode == DUMP_RENAME_LINK) {
    if (link(from, to) == 0) {
      if (unlink(from) != 0) {
        // Both names now lead to the same file; the next cycle would append
        // to a published log. Take the final name back and report.
        int e = errno;
        unlink(to);
        errno = e;
        return -1;
      }
      return 0;
    }
    if (errno == EEXIST) return -1;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
      return -1;
    // Hard links are refused here: the best left is to look before renaming.
  }
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

std::string final_name(uint32_t t) {
  char tail[16];
  snprintf(tail, sizeof tail, "_%08X", t);
  return finallogfilename + tail;
}

// Gives the working log its final name: the dump time, or the next free
// second when an earlier dump already holds that name. Returns the name
// used, or an empty string after reporting the failure.
std::string publish(uint32_t t) {
  std::string name;
  for (uint32_t k = 0; k < kMaxNameTries; ++k) {
    name = final_name(t + k);
    if (rename_noreplace(logfilename.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) break;
  }
  perror(name.c_str());
  return std::string();
}

void write_dump_file(uint32_t t, int32_t pr, int32_t pl) {
  FILE* fp = fopen(logfilename.c_str(), "a");
  if (fp == nullptr) {
    // Nothing is written; the alert texts and the exporter address wait for
    // the next file.
    perror(logfilename.c_str());
    return;
  }
  static char iobuf[1 << 20];
  setvbuf(fp, iobuf, _IOFBF, sizeof iobuf);

  bool io_failed = false;
  auto report_io = [&]() {
    if (!io_failed) perror(logfilename.c_str());
    io_failed = true;
  };

  char line[kLineBuf];
  const char* s;
  while ((s = next_result()) != nullptr) {
    size_t len = strnlen(s, kLineBuf - 1);
    memcpy(line, s, len);
    line[len] = '\0';
    if (len >= 2 && s[0] == 'C' && s[1] == 'R') len = complete_header(line, len, pr, pl);
    // An empty line would advance the scrambler state without leaving a
    // trace in the file, and no reader could follow the lines after it.
    if (len == 0) continue;
    scramline_fputs(line, fp);
    if (!io_failed && ferror(fp)) report_io();
  }
  if (fflush(fp) != 0) report_io();
  if (fclose(fp) != 0) report_io();

  std::string name = publish(t);
  if (name.empty()) return;  // the working log stays; the next cycle appends to it
  if (g_chown(name.c_str(), static_cast<uid_t>(userID), static_cast<gid_t>(groupID)) != 0)
    perror(name.c_str());
}

}  // namespace

void make_header_line() {
  long r1 = random();
  uint32_t n = qx_clock::now_sec();
  long r2 = random();
  char buf[64];
  int len = snprintf(buf, sizeof buf, "CR%lx%x%lx", r2, n, r1);
  output_copy_n(buf, static_cast<size_t>(len));
}

void alarm_handler_lagged() {
  int32_t pr = 0;
  int32_t pl = 0;
  if (is_v9()) v9_take_header_counts(&pr, &pl);

  const uint32_t t = qx_clock::now_sec();
  dump_table();

  if (is_v9() && ExportLossList != nullptr) {
    for (int i = 0; i < ExpLossCount; ++i) {
      char buf[kLineBuf];
      memset(buf, 0, sizeof buf);
      if (buildOutput(&ExportLossList[i], buf) > 0) {
        buf[kLineBuf - 1] = '\0';
        output_copy(buf);
      }
      reset(&ExportLossList[i]);
    }
  }

  output_sort();
  scramline_init(-1);
  if (has_output() != 0) write_dump_file(t, pr, pl);
  output_clear();
  make_header_line();
}

void dump_set_rename_mode_for_tests(int mode) { g_rename_mode = mode; }
void dump_set_chown_for_tests(chown_F* fn) { g_chown = fn != nullptr ? fn : ::chown; }

void dump_reset_for_tests() {
  g_rename_mode = DUMP_RENAME_AUTO;
  g_chown = ::chown;
}
