// The dump cycle: flush the interval into the result list, encode it as one
// run (format/dump_file.h) into the working log, and publish that under a
// final name carrying the time.
#include "output/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/file_io.h"
#include "format/dump_reader.h"
#include "output/transaction_line.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// How many successive seconds a final name may move forward when taken.
constexpr uint32_t kMaxNameTries = 86400;

}  // namespace

// The header: the id begun at the interval's start, the exporter and the
// pending alerts (the .v6 files carry "CR" and "NL" alone).
HeaderRecord DumpWriter::header_record(const Interval& iv, std::string_view id) const {
  HeaderRecord h;
  h.id.assign(id);
  h.has_exporter = iv.router != 0;
  h.exporter = iv.router;
  h.has_counts = iv.v9_counts && !ipv6_;
  h.export_packets = iv.pr;
  h.export_lost = iv.pl;
  if (!ipv6_) {
    h.entry = iv.alerts.entry;
    h.traffic = iv.alerts.traffic;
    h.rules = iv.alerts.rule_change;
  }
  return h;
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
    name = final_ + tail + (ipv6_ ? ".v6" : "");
    if (rename_noreplace(working_.c_str(), name.c_str()) == 0) return name;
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
    // The buffer is filled to the brim, lines split across writes: a crash
    // between two writes then leaves a line cut short, which the next start
    // sees and mends. Writes ending on line boundaries would leave a cut run
    // that reads as whole.
    while (err_ == 0 && n != 0) {
      size_t k = std::min(n, buf_->size() - len_);
      memcpy(buf_->data() + len_, p, k);
      len_ += k;
      p += k;
      n -= k;
      if (len_ == buf_->size()) flush();
    }
  }
  void flush() {
    if (len_ != 0 && err_ == 0) write_all(buf_->data(), len_);
    len_ = 0;
  }
  int error() const { return err_; }

 private:
  void write_all(const unsigned char* p, size_t n) { err_ = qx::write_all(fd_, p, n); }

  int fd_ = -1;
  std::vector<unsigned char>* buf_ = nullptr;
  std::vector<unsigned char>* into_ = nullptr;
  size_t len_ = 0;
  int err_ = 0;
};

// Encodes the sorted lines as one run (a fresh line encoding state), the
// header completed; counts the transaction lines.
void DumpWriter::encode_run(const Interval& iv, RunOut& out, size_t* records) {
  DumpRunEncoder encoder(s_.client_id);
  unsigned char enc[DumpRunEncoder::kOutRoom];
  char line[kDumpWriteLineMax + 1];
  size_t n_records = 0;
  lines_.rewind();
  const char* s;
  while ((s = lines_.next()) != nullptr) {
    size_t len = strnlen(s, kDumpWriteLineMax);
    memcpy(line, s, len);
    line[len] = '\0';
    if (len >= 2 && s[0] == 'C' && s[1] == 'R') {
      len = format_header(header_record(iv, std::string_view(s + 2, len - 2)), line);
    } else if (len >= 2 && !(s[0] == 'E' && s[1] == 'G')) {
      ++n_records;
    }
    out.put(enc, encoder.line(line, len, enc));
  }
  out.put(enc, encoder.finish(enc));
  *records = n_records;
}

void DumpWriter::report_lost() {
  fprintf(stderr, "%s: dump at %08X lost (%zu records)\n", working_.c_str(), pending_.t,
          pending_.records);
  ++lost_intervals_;
  pending_ = Pending{};
}

void DumpWriter::end() {
  if (pending_.held) report_lost();
}

// A run that cannot be written whole (the working log cannot be opened, a
// write, the sync or the close fails) is cut off the working log again and
// kept, so that no final name ever holds a cut or empty dump.
void DumpWriter::write_file(const Interval& iv) {
  const char* path = working_.c_str();
  // Read access too: a working log left by someone else is checked before
  // anything is appended to it.
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  bool readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A vanished folder (a lost mount, a clean-up) is a failed write: the
    // interval waits for the folder to come back.
    perror(path);
    keep_pending(iv);
    return;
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
  if (readable && cut_back && start > 0 && start != whole_size_) start = mend(fd, start);

  iobuf_.resize(1 << 20);
  RunOut out(fd, iobuf_);
  if (pending_.held) out.put(pending_.bytes.data(), pending_.bytes.size());
  size_t records = 0;
  encode_run(iv, out, &records);
  out.flush();
  int err = out.error();
  // The bytes reach stable storage before the name is given: a power cut
  // after the rename must not leave a published file empty or cut.
  if (err == 0 && cut_back) err = qx::sync_file(fd);
  int cut_err = 0;
  off_t written = cut_back ? lseek(fd, 0, SEEK_END) : -1;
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
    whole_size_ = cut_err == 0 ? start : -1;
    keep_pending(iv);
    return;
  }
  if (pending_.held) pending_ = Pending{};  // gives its memory back

  std::string name = publish(iv.t);
  if (name.empty()) {
    whole_size_ = written;  // the working log stays; the next cycle appends to it
    return;
  }
  whole_size_ = 0;
  // The new name itself reaches stable storage (and the old one's removal,
  // where the working log lies in another directory).
  const std::string final_dir = qx::dir_of(name);
  const std::string work_dir = qx::dir_of(working_);
  for (const std::string* d : {&final_dir, &work_dir}) {
    if (d == &work_dir && work_dir == final_dir) break;
    if (int e = qx::sync_dir(*d)) {
      errno = e;
      perror(d->empty() ? "." : d->c_str());
    }
  }
  last_published = name;
  chown_F* ch = chown_fn != nullptr ? chown_fn : ::chown;
  if (ch(name.c_str(), static_cast<uid_t>(s_.user_id), static_cast<gid_t>(s_.group_id)) != 0)
    perror(name.c_str());
  return;
}

// The interval's run waits in memory for the next file; one interval at
// most: the older one is given up.
void DumpWriter::keep_pending(const Interval& iv) {
  if (pending_.held) report_lost();
  size_t records = 0;
  RunOut keep(&pending_.bytes);
  encode_run(iv, keep, &records);
  pending_.held = true;
  pending_.records = records;
  pending_.t = iv.t;
}

void DumpWriter::check_working_log() {
  int fd = open(working_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    whole_size_ = 0;  // absent (or unreachable: the first dump says so)
    return;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    whole_size_ = st.st_size > 0 ? mend(fd, st.st_size) : 0;
  close(fd);
}

// Reads the working log through; when it ends in a damaged run (a crash
// while writing), moves everything from that run's start to a file named
// "<working log>.damaged-<time>" and cuts the working log back to its whole
// runs. Returns the size left. Nothing is cut unless the bytes are safe
// beside it first.
off_t DumpWriter::mend(int fd, off_t size) {
  const char* path = working_.c_str();
  uint64_t run_start = 0;
  int last_run = 0;
  if (lseek(fd, 0, SEEK_SET) != 0) return size;
  DumpReadResult r = read_dump_fd_each(fd, working_, s_.client_id,
                                       [&](std::string_view, int run, uint64_t offset) {
                                         if (run != last_run) run_start = offset;
                                         last_run = run;
                                       });
  if (r.ok) return size;
  if (r.error.find(": read error at byte offset") != std::string::npos) {
    fprintf(stderr, "%s\n", r.error.c_str());
    return size;
  }
  const off_t keep = last_run > 0 ? static_cast<off_t>(run_start) : 0;
  const int whole_runs = last_run > 0 ? last_run - 1 : 0;

  char stamp[32];
  time_t now = static_cast<time_t>(qx_clock::now_sec());
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string aside;
  int out = -1;
  for (int k = 1; k < 100 && out < 0; ++k) {
    aside = working_ + ".damaged-" + stamp + (k > 1 ? "-" + std::to_string(k) : "");
    out = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && errno != EEXIST) break;
  }
  int e = out < 0 ? errno : 0;
  std::vector<unsigned char> buf(1 << 16);
  for (off_t at = keep; e == 0 && at < size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(buf.size())));
    ssize_t n = pread(fd, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      break;
    }
    e = qx::write_all(out, buf.data(), static_cast<size_t>(n));
    at += n;
  }
  if (e == 0) e = qx::sync_file(out);
  if (out >= 0 && close(out) != 0 && e == 0) e = errno;
  if (e == 0) e = qx::sync_dir(qx::dir_of(aside));
  if (e != 0) {
    fprintf(stderr, "%s: ends in a damaged run, but it cannot be kept aside in %s: %s; left as it is\n",
            path, aside.c_str(), strerror(e));
    return size;
  }
  if (ftruncate(fd, keep) != 0 || qx::sync_file(fd) != 0) {
    perror(path);
    return size;
  }
  fprintf(stderr, "%s: ends in a damaged run (cut short while writing): kept %lld bytes (%d whole run%s), moved %lld bytes to %s\n",
          path, static_cast<long long>(keep), whole_runs, whole_runs == 1 ? "" : "s",
          static_cast<long long>(size - keep), aside.c_str());
  return keep;
}

qx::Status DumpWriter::write(Interval& iv) {
  last_published.clear();
  const bool all = s_.v9();
  char line[kDumpWriteLineMax + 1];
  // every line is taken (the table is emptied whatever happens)
  bool held = lines_.copy_n(iv.header.data(), iv.header.size());
  auto hold = [&](size_t len) { held &= lines_.copy_n(line, len); };
  if (ipv6_) {
    if (iv.table6 != nullptr) {
      for (const FlowRecord6& T : iv.table6->cut()) hold(format_transaction6_line(&T, line));
      iv.table6->drain([&](const FlowRecord6& T) { hold(format_transaction6_line(&T, line)); });
    }
  } else if (iv.table != nullptr) {
    for (const FlowRecord& T : iv.table->cut()) hold(format_transaction_line(&T, line, all));
    iv.table->drain([&](const FlowRecord& T) { hold(format_transaction_line(&T, line, all)); });
  }
  if (!ipv6_)
    for (const ExporterRecord& e : iv.exporters) held &= lines_.copy_n(line, format_exporter(e, line));

  held = held && lines_.sort();
  if (held && lines_.size() != 0) write_file(iv);
  lines_.clear();
  return held ? qx::Status::ok() : qx::Status::error("out of memory");
}
