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

#include "base/clock.h"
#include "format/line_codec.h"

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

void append_bounded(char* line, size_t* len, size_t room, const char* s, size_t n) {
  if (*len >= room) return;
  if (n > room - *len) n = room - *len;
  memcpy(line + *len, s, n);
  *len += n;
}

}  // namespace

// Completes the header line in place: exporter field, pending alert texts,
// closing "|\n". Returns the new length.
size_t DumpWriter::complete_header(char* line, size_t len, const Interval& iv) {
  const size_t room = kHeaderMax - 2;
  if (len > room) len = room;
  if (iv.router != 0) {
    char field[128];
    int n = iv.v9_counts
                ? snprintf(field, sizeof field, "|NL%08X|PR%d|PL%d", iv.router, iv.pr, iv.pl)
                : snprintf(field, sizeof field, "|NL%08X", iv.router);
    append_bounded(line, &len, room, field, static_cast<size_t>(n));
  }
  for (const std::string* a : {&iv.alerts.entry, &iv.alerts.traffic, &iv.alerts.rule_change})
    append_bounded(line, &len, room, a->data(), a->size());
  memcpy(line + len, "|\n", 3);
  return len + 2;
}

// Renames from to to unless to exists. -1 with errno EEXIST when it does;
// -1 with another errno on other failures.
int DumpWriter::rename_noreplace(const char* from, const char* to) {
  int mode = rename_mode;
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


// Gives the working log its final name: the dump time, or the next free
// second when an earlier dump already holds that name. Returns the name
// used, or an empty string after reporting the failure.
std::string DumpWriter::publish(uint32_t t) {
  std::string name;
  for (uint32_t k = 0; k < kMaxNameTries; ++k) {
    char tail[16];
    snprintf(tail, sizeof tail, "_%08X", t + k);
    name = s_.final_log + tail;
    if (rename_noreplace(s_.working_log.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) break;
  }
  perror(name.c_str());
  return std::string();
}

// Appends to an open file through the writer's buffer, or to a byte vector.
// The first failure ends all further writing and is kept with its errno.
class DumpWriter::RunOut {
 public:
  RunOut(int fd, std::vector<unsigned char>& buf) : fd_(fd), buf_(&buf) {}
  explicit RunOut(std::vector<unsigned char>* into) : into_(into) {}

  void put(const unsigned char* p, size_t n) {
    if (into_ != nullptr) {
      into_->insert(into_->end(), p, p + n);
      return;
    }
    if (err_ != 0) return;
    if (len_ + n > buf_->size()) {
      flush();
      if (n >= buf_->size()) {
        write_all(p, n);
        return;
      }
    }
    memcpy(buf_->data() + len_, p, n);
    len_ += n;
  }
  void flush() {
    if (len_ != 0 && err_ == 0) write_all(buf_->data(), len_);
    len_ = 0;
  }
  int error() const { return err_; }

 private:
  void write_all(const unsigned char* p, size_t n) {
    while (n > 0 && err_ == 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err_ = w < 0 ? errno : EIO;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  int fd_ = -1;
  std::vector<unsigned char>* buf_ = nullptr;
  std::vector<unsigned char>* into_ = nullptr;
  size_t len_ = 0;
  int err_ = 0;
};

// Encodes the sorted lines as one run (a fresh line encoding state), the
// header completed; counts the transaction lines.
void DumpWriter::encode_run(const Interval& iv, RunOut& out, size_t* records) {
  scram_state st;
  const uint32_t client[4] = {client_ID_00, client_ID_16, client_ID_32, client_ID_48};
  scram_seed(&st, client, -1);
  ScramRunEncoder encoder(st);
  unsigned char enc[kLineBuf + 5];
  char line[kLineBuf];
  size_t n_records = 0;
  lines_.rewind();
  const char* s;
  while ((s = lines_.next()) != nullptr) {
    size_t len = strnlen(s, kLineBuf - 1);
    memcpy(line, s, len);
    line[len] = '\0';
    if (len >= 2 && s[0] == 'C' && s[1] == 'R') {
      len = complete_header(line, len, iv);
    } else if (len >= 2 && !(s[0] == 'E' && s[1] == 'G')) {
      ++n_records;
    }
    // An empty line would advance the scrambler state without leaving a
    // trace in the file, and no reader could follow the lines after it.
    if (len == 0) continue;
    size_t n = encoder.push(line, len, enc);
    out.put(enc, n);
  }
  out.put(enc, encoder.finish(enc));
  *records = n_records;
}

void DumpWriter::report_lost() {
  fprintf(stderr, "%s: dump at %08X lost (%zu records)\n", s_.working_log.c_str(), pending_.t,
          pending_.records);
  ++lost_intervals_;
  pending_ = Pending{};
}

void DumpWriter::end() {
  if (pending_.held) report_lost();
}

// Returns false when the working log could not be opened (nothing written).
// A run that cannot be written whole is cut off the working log again and
// kept, so that no final name ever holds a cut or empty dump.
bool DumpWriter::write_file(const Interval& iv) {
  const char* path = s_.working_log.c_str();
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    perror(path);
    return false;
  }
  // Where this dump begins: runs before it (left by a failed rename) stay.
  // Only a regular file can be cut back (a device keeps nothing anyway).
  struct stat st;
  off_t start = -1;
  bool cut_back = false;
  if (fstat(fd, &st) == 0) {
    start = st.st_size;
    cut_back = S_ISREG(st.st_mode);
  }

  iobuf_.resize(1 << 20);
  RunOut out(fd, iobuf_);
  if (pending_.held) out.put(pending_.bytes.data(), pending_.bytes.size());
  size_t records = 0;
  encode_run(iv, out, &records);
  out.flush();
  int err = out.error();
  int cut_err = 0;
  if (err != 0) {
    if (cut_back && ftruncate(fd, start) != 0) cut_err = errno;
    close(fd);
  } else if (close(fd) != 0) {
    err = errno;
    if (cut_back && truncate(path, start) != 0) cut_err = errno;
  }

  if (err != 0) {
    errno = err;
    perror(path);
    if (cut_err != 0) {
      errno = cut_err;
      perror(path);
    }
    // One interval waits at most: the older one is given up.
    if (pending_.held) report_lost();
    RunOut keep(&pending_.bytes);
    encode_run(iv, keep, &records);
    pending_.held = true;
    pending_.records = records;
    pending_.t = iv.t;
    return true;
  }
  if (pending_.held) pending_ = Pending{};  // gives its memory back

  std::string name = publish(iv.t);
  if (name.empty()) return true;  // the working log stays; the next cycle appends to it
  last_published = name;
  chown_F* ch = chown_fn != nullptr ? chown_fn : ::chown;
  if (ch(name.c_str(), static_cast<uid_t>(s_.user_id), static_cast<gid_t>(s_.group_id)) != 0)
    perror(name.c_str());
  return true;
}

std::string make_header_line() {
  long r1 = random();
  uint32_t n = qx_clock::now_sec();
  long r2 = random();
  char buf[64];
  int len = snprintf(buf, sizeof buf, "CR%lx%x%lx", r2, n, r1);
  return std::string(buf, static_cast<size_t>(len));
}

void DumpWriter::write(Interval& iv) {
  last_published.clear();
  // What a header that could not be written left behind: the address
  // unless a newer one came, each alert text unless a newer one replaced it.
  if (iv.router == 0) iv.router = carry_router_;
  PendingAlerts& a = iv.alerts;
  if (a.entry.empty()) a.entry = std::move(carry_alerts_.entry);
  if (a.traffic.empty()) a.traffic = std::move(carry_alerts_.traffic);
  if (a.rule_change.empty()) a.rule_change = std::move(carry_alerts_.rule_change);
  carry_router_ = 0;
  carry_alerts_ = PendingAlerts{};

  const bool all = s_.v9();
  char line[kLineMax + 1];
  lines_.copy_n(iv.header.data(), iv.header.size());
  if (iv.table != nullptr) {
    for (const transfer_S& T : iv.table->cut()) lines_.copy_n(line, format_transaction_line(&T, line, all));
    iv.table->drain([&](const transfer_S& T) { lines_.copy_n(line, format_transaction_line(&T, line, all)); });
  }
  for (const std::string& e : iv.exporter_lines) lines_.copy_n(e.data(), e.size());

  lines_.sort();
  bool written = true;
  if (lines_.size() != 0) written = write_file(iv);
  if (!written) {
    carry_router_ = iv.router;
    carry_alerts_ = std::move(iv.alerts);
  }
  lines_.clear();
}
