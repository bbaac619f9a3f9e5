// Reading dump files back.
//
// A file is a sequence of runs; each run was written from a freshly seeded
// scrambler state and starts with a header line. Normally a file holds one
// run, but a working log whose rename failed receives the next dump behind
// the old one. Nothing in the file marks where a run begins, so at every line
// the reader first continues with the state left by the previous line and,
// only if that yields no well-formed line, tries a fresh seed, which is
// accepted only when it yields a header line. A line that neither gives is
// reported as damage, with the byte offset at which it starts; no line is
// ever handed out that does not pass the line grammar.
#include "format/dump_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/line_codec.h"

namespace {

std::string offset_text(size_t off) { return std::to_string(off); }

// Where the bytes come from: all in memory, or read from a descriptor into a
// window that slides along the file. Either way at least the longest
// encoded line is in view whenever the input has that much left, so a line
// that runs past the view runs past the end of the input.
class Source {
 public:
  Source(const unsigned char* data, size_t size)
      : data_(data), end_(size), eof_(true), bounded_(true) {}
  // size_hint: the input's size when known (0 if not); a small file needs
  // no more room than its own size.
  Source(int fd, uint64_t size_hint, bool bounded)
      : fd_(fd),
        buf_(size_hint > 0 && size_hint < kWindow ? static_cast<size_t>(size_hint) + 1 : kWindow),
        data_(buf_.data()),
        bounded_(bounded) {}

  // Bytes in view from the current position; refills first when short.
  const unsigned char* view() const { return data_ + pos_; }
  size_t avail() const { return end_ - pos_; }
  bool at_eof() const { return eof_; }
  // A regular file or memory: the input has an end of known distance.
  bool bounded() const { return bounded_; }
  uint64_t offset() const { return base_ + pos_; }
  void advance(size_t n) { pos_ += n; }
  // False on a read error (errno kept).
  bool fill() {
    if (eof_ || avail() >= kMaxEncoded) return true;
    memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    base_ += pos_;
    end_ -= pos_;
    pos_ = 0;
    for (;;) {
      if (end_ == buf_.size()) {
        if (buf_.size() >= kWindow) break;
        // The input is longer than its size said (a file still growing).
        buf_.resize(kWindow);
        data_ = buf_.data();
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {
        eof_ = true;
        break;
      }
      end_ += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  // Longest encoded line: prefix of at most 3 bytes for 65535, and its body.
  static constexpr size_t kMaxEncoded = kDumpMaxLineLength + 5;
  static constexpr size_t kWindow = 4 * kMaxEncoded;
  int fd_ = -1;
  std::vector<unsigned char> buf_;
  const unsigned char* data_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
  bool bounded_ = false;
};

// Damage on an input without a known end (a pipe, a device) is read past
// for this far at most, so an endless stream of noise still ends.
constexpr uint64_t kMaxSkipUnbounded = uint64_t{256} << 20;

// The key bytes a freshly seeded state gives first: the same at every
// offset, so a run start can be ruled out with a few XORs.
struct FreshKeys {
  FreshKeys() = default;
  explicit FreshKeys(const scram_state& fresh) {
    scram_state st = fresh;
    for (unsigned char& k : key) k = scram_key_byte(&st);
  }
  // False when no header line can start at data: its length prefix and the
  // closing line feed (keyed first, and never moved by the permutation)
  // must come out right.
  bool may_start_run(const unsigned char* data, size_t avail) const {
    uint64_t len = 0;
    size_t pos = 0;
    for (;;) {
      if (pos >= avail || pos >= 3) return false;  // 3 prefix bytes reach 65535
      unsigned char c = data[pos] ^ key[pos];
      ++pos;
      if ((c & 0x80) == 0) {
        len += c;
        break;
      }
      len = (len + (c & 0x7F)) * 128;
    }
    if (len < 4 || len > kDumpMaxLineLength || avail - pos < len) return false;
    return (data[pos + len - 1] ^ key[pos]) == '\n';
  }
  unsigned char key[4] = {};
};

// Reads the lines of a source run by run (see the top of this file).
class RunReader {
 public:
  RunReader(Source& src, const std::string& name, const ClientId& client, const DumpLineFn& fn)
      : src_(src), name_(name), fn_(fn), buf_(kDumpMaxLineLength) {
    scram_seed(&fresh_, client, -1);
    fresh_keys_ = FreshKeys(fresh_);
  }

  DumpReadResult read(DumpDamage damage) {
    for (;;) {
      if (!src_.fill()) {
        r_.error = name_ + ": read error at byte offset " + offset_text(src_.offset()) + ": " +
                   strerror(errno);
        r_.error_offset = static_cast<int64_t>(src_.offset());
        return std::move(r_);
      }
      if (src_.avail() == 0) break;
      const uint64_t off = src_.offset();
      if (continue_run(off) || start_run(off)) continue;
      r_.error_offset = static_cast<int64_t>(off);
      r_.error = damage_text(off);
      // A file that never began with a readable run is no dump to read on in.
      if (damage == DumpDamage::stop || !have_cont_ || !skip_to_next_run(off))
        return std::move(r_);
    }
    r_.ok = r_.skipped.empty();
    return std::move(r_);
  }

 private:
  bool is_header(size_t len) const { return len >= 2 && buf_[0] == 'C' && buf_[1] == 'R'; }
  bool well_formed(size_t len) const { return parse_dump_line(std::string_view(buf_.data(), len)); }

  // The next line of the run under way; only the first line of a run is a
  // header.
  bool continue_run(uint64_t off) {
    if (!have_cont_) return false;
    scram_state st = cont_;
    size_t len = 0, used = 0;
    cont_result_ =
        scram_decode_line(&st, src_.view(), src_.avail(), buf_.size(), buf_.data(), &len, &used);
    cont_len_ = len;
    if (cont_result_ != ScramDecode::ok || is_header(len) || !well_formed(len)) return false;
    fn_(std::string_view(buf_.data(), len), r_.runs, off);
    cont_ = st;
    src_.advance(used);
    return true;
  }

  // A new run: a freshly seeded header line.
  bool start_run(uint64_t off) {
    scram_state st = fresh_;
    size_t len = 0, used = 0;
    fresh_result_ =
        scram_decode_line(&st, src_.view(), src_.avail(), buf_.size(), buf_.data(), &len, &used);
    fresh_len_ = len;
    if (fresh_result_ != ScramDecode::ok || !is_header(len) || !well_formed(len)) return false;
    ++r_.runs;
    fn_(std::string_view(buf_.data(), len), r_.runs, off);
    cont_ = st;
    have_cont_ = true;
    src_.advance(used);
    return true;
  }

  // Why the line at off is neither.
  std::string damage_text(uint64_t off) const {
    const ScramDecode why = have_cont_ ? cont_result_ : fresh_result_;
    const size_t why_len = have_cont_ ? cont_len_ : fresh_len_;
    // A prefix that has not ended within the whole view (while more input
    // follows) is far longer than any line's.
    if (why == ScramDecode::bad_length || (why == ScramDecode::end_in_prefix && !src_.at_eof())) {
      std::string length = why == ScramDecode::bad_length && why_len > 0
                               ? std::to_string(why_len) + " bytes, "
                               : std::string();
      return name_ + ": damaged line at byte offset " + offset_text(off) +
             ": its length prefix gives " + length + "above the longest possible line (" +
             std::to_string(kDumpMaxLineLength) + " bytes)";
    }
    if (!have_cont_)
      return name_ + ": no readable header line at byte offset " + offset_text(off) +
             ": not a dump file, written with another client identifier, or cut short";
    if (cont_result_ == ScramDecode::end_in_prefix || cont_result_ == ScramDecode::end_in_body)
      return name_ + ": truncated or damaged line at byte offset " + offset_text(off) +
             ": it runs past the end of the file";
    return name_ + ": damaged line at byte offset " + offset_text(off) +
           ": it does not decode to a dump line (damaged, or written with another client "
           "identifier)";
  }

  // Looks past the damage at off for the next run start; false when there
  // is none (reading ends at the damage). The damage is then recorded as
  // skipped.
  bool skip_to_next_run(uint64_t off) {
    bool found = false;
    src_.advance(1);
    for (;;) {
      if (!src_.fill() || src_.avail() == 0) break;
      if (!src_.bounded() && src_.offset() - off > kMaxSkipUnbounded) break;
      if (fresh_keys_.may_start_run(src_.view(), src_.avail()) && header_at_view()) {
        found = true;
        break;
      }
      src_.advance(1);
    }
    if (!found) return false;
    const uint64_t skip = src_.offset() - off;
    r_.skipped.push_back(r_.error + "; skipped " + std::to_string(skip) +
                         " bytes to the next run at byte offset " + offset_text(src_.offset()));
    r_.skipped_bytes += skip;
    r_.error.clear();
    r_.error_offset = -1;
    have_cont_ = false;  // the run at this offset starts afresh
    return true;
  }

  bool header_at_view() {
    scram_state st = fresh_;
    size_t len = 0, used = 0;
    return scram_decode_line(&st, src_.view(), src_.avail(), buf_.size(), buf_.data(), &len,
                             &used) == ScramDecode::ok &&
           is_header(len) && well_formed(len);
  }

  Source& src_;
  const std::string& name_;
  const DumpLineFn& fn_;
  std::vector<char> buf_;
  scram_state fresh_;
  FreshKeys fresh_keys_;
  scram_state cont_{};
  bool have_cont_ = false;
  ScramDecode cont_result_ = ScramDecode::bad_length, fresh_result_ = ScramDecode::bad_length;
  size_t cont_len_ = 0, fresh_len_ = 0;
  DumpReadResult r_;
};

DumpReadResult read_source(Source& src, const std::string& name, const ClientId& client,
                           const DumpLineFn& fn, DumpDamage damage) {
  RunReader reader(src, name, client, fn);
  return reader.read(damage);
}

}  // namespace

DumpReadResult read_dump_bytes_each(const unsigned char* data, size_t size,
                                    const std::string& name, const ClientId& client,
                                    const DumpLineFn& fn, DumpDamage damage) {
  Source src(data, size);
  return read_source(src, name, client, fn, damage);
}

DumpReadResult read_dump_fd_each(int fd, const std::string& name, const ClientId& client,
                                 const DumpLineFn& fn, DumpDamage damage) {
  struct stat sb;
  const bool regular = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
  uint64_t hint = regular ? static_cast<uint64_t>(sb.st_size) : 0;
  Source src(fd, hint, regular);
  return read_source(src, name, client, fn, damage);
}

bool dump_final_log6_name(std::string_view path, uint32_t* time) {
  if (path.size() < 3 || path.substr(path.size() - 3) != ".v6") return false;
  return dump_final_log_name(path.substr(0, path.size() - 3), time);
}

bool dump_final_log_name(std::string_view path, uint32_t* time) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.size() < 10 || path[path.size() - 9] != '_') return false;
  uint32_t t = 0;
  for (char c : path.substr(path.size() - 8)) {
    if (c >= '0' && c <= '9') t = t * 16 + static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') t = t * 16 + static_cast<uint32_t>(c - 'A' + 10);
    else return false;
  }
  if (time != nullptr) *time = t;
  return true;
}

namespace {

// Keeps every line in the result (the collecting forms below).
DumpLineFn collect_into(DumpReadResult* r) {
  return [r](std::string_view line, int run, uint64_t offset) {
    r->lines.emplace_back(line);
    r->line_runs.push_back(run);
    r->offsets.push_back(offset);
  };
}

DumpReadResult with_status(DumpReadResult lines, DumpReadResult status) {
  lines.ok = status.ok;
  lines.runs = status.runs;
  lines.error = std::move(status.error);
  lines.error_offset = status.error_offset;
  lines.skipped = std::move(status.skipped);
  lines.skipped_bytes = status.skipped_bytes;
  return lines;
}

}  // namespace

DumpReadResult read_dump_bytes(const unsigned char* data, size_t size, const std::string& name,
                               const ClientId& client) {
  DumpReadResult r;
  DumpReadResult status = read_dump_bytes_each(data, size, name, client, collect_into(&r));
  return with_status(std::move(r), std::move(status));
}

DumpReadResult read_dump_file_each(const std::string& path, const ClientId& client,
                                   const DumpLineFn& fn, DumpDamage damage) {
  DumpReadResult r;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = path + ": cannot open: " + strerror(errno);
    return r;
  }
  struct stat sb;
  if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
    close(fd);
    r.error = path + ": cannot read: " + strerror(EISDIR);
    return r;
  }
  // Every dump starts with a header line, so an empty final log is a dump
  // that was lost on the way to disk, not an empty interval. (A working log
  // is empty between runs.)
  if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 0 &&
      dump_final_log_name(path, nullptr)) {
    close(fd);
    r.error = path + ": damaged at byte offset 0: the final log is empty (every dump has a "
                     "header line)";
    r.error_offset = 0;
    return r;
  }
  r = read_dump_fd_each(fd, path, client, fn, damage);
  close(fd);
  return r;
}

DumpReadResult read_dump_file(const std::string& path, const ClientId& client) {
  DumpReadResult r;
  DumpReadResult status = read_dump_file_each(path, client, collect_into(&r));
  return with_status(std::move(r), std::move(status));
}
