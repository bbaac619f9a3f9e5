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

// ---------------------------------------------------------------- grammar

enum class Val {
  cr_hex,  // three lower-case hexadecimal numbers run together
  hex8,    // exactly 8 upper-case hexadecimal digits
  hexn,    // 1 to 8 upper-case hexadecimal digits
  nh,      // "%8X": 8 characters, blanks then hexadecimal digits
  udec,    // unsigned 32-bit decimal
  sdec,    // signed 32-bit decimal
  fdec,    // "%.0f"
  alert,   // "%4.2f,%4.2f,%4.2f,%d"
  rc,      // "%d,%d\n"
  one,     // the fixed "1"
  hex32,   // exactly 32 upper-case hexadecimal digits (an IPv6 address)
};

struct Rule {
  char tag[3];
  Val val;
  bool required;
};

constexpr Rule kHeaderRules[] = {
    {"CR", Val::cr_hex, true}, {"NL", Val::hex8, false},  {"PR", Val::sdec, false},
    {"PL", Val::sdec, false},  {"SH", Val::alert, false}, {"SL", Val::alert, false},
    {"BH", Val::alert, false}, {"BL", Val::alert, false}, {"RC", Val::rc, false},
};

constexpr Rule kExporterRules[] = {
    {"EG", Val::udec, true}, {"VE", Val::udec, true}, {"RC", Val::udec, true},
    {"DL", Val::udec, true}, {"CL", Val::udec, true}, {"OO", Val::udec, true},
    {"OM", Val::udec, true}, {"SQ", Val::udec, true}, {"EQ", Val::udec, true},
    {"ST", Val::udec, true}, {"CT", Val::udec, true}, {"DI", Val::one, true},
};

// The classic collector leaves out zero fields that the v9 collector always
// writes; both follow this one order.
constexpr Rule kTransactionRules[] = {
    {"TI", Val::hex8, true},  {"BY", Val::fdec, false}, {"PK", Val::fdec, false},
    {"FL", Val::fdec, false}, {"SI", Val::hex8, false}, {"DI", Val::hex8, false},
    {"SP", Val::hexn, false}, {"DP", Val::hexn, false}, {"PR", Val::hexn, false},
    {"NH", Val::nh, false},   {"MI", Val::hexn, false}, {"MO", Val::hexn, false},
    {"TS", Val::hexn, true},  {"AS", Val::hexn, false}, {"AD", Val::hexn, false},
    {"DU", Val::hexn, true},
};

// The IPv6 transaction line of the .v6 files: the v9 transaction line with
// the addresses under S6, D6 and N6.
constexpr Rule kTransaction6Rules[] = {
    {"TI", Val::hex8, true},  {"BY", Val::fdec, false}, {"PK", Val::fdec, false},
    {"FL", Val::fdec, false}, {"S6", Val::hex32, true}, {"D6", Val::hex32, true},
    {"SP", Val::hexn, false}, {"DP", Val::hexn, false}, {"PR", Val::hexn, false},
    {"N6", Val::hex32, false}, {"MI", Val::hexn, false}, {"MO", Val::hexn, false},
    {"TS", Val::hexn, true},  {"AS", Val::hexn, false}, {"AD", Val::hexn, false},
    {"DU", Val::hexn, true},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

bool all_of(std::string_view v, bool (*pred)(char)) {
  for (char c : v)
    if (!pred(c)) return false;
  return true;
}

bool valid_udec(std::string_view v) {
  if (v.empty() || v.size() > 10 || !all_of(v, is_digit)) return false;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n <= UINT32_MAX;
}

bool valid_sdec(std::string_view v) {
  bool neg = !v.empty() && v[0] == '-';
  if (neg) v.remove_prefix(1);
  if (v.empty() || v.size() > 10 || !all_of(v, is_digit)) return false;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n <= (neg ? 2147483648u : 2147483647u);
}

bool is_inf_or_nan(std::string_view v) { return v == "inf" || v == "nan"; }

// "%.0f" of a non-negative double can run to some 310 digits.
bool valid_fdec(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (is_inf_or_nan(v)) return true;
  return !v.empty() && v.size() <= 400 && all_of(v, is_digit);
}

// "%4.2f": padded to four characters, so only inf and nan carry a blank.
bool valid_fixed2(std::string_view v) {
  while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (is_inf_or_nan(v)) return true;
  size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 400) return false;
  return all_of(v.substr(0, dot), is_digit) && v.size() == dot + 3 &&
         all_of(v.substr(dot + 1), is_digit);
}

bool valid_alert(std::string_view v) {
  for (int i = 0; i < 3; ++i) {
    size_t comma = v.find(',');
    if (comma == std::string_view::npos || !valid_fixed2(v.substr(0, comma))) return false;
    v.remove_prefix(comma + 1);
  }
  return valid_sdec(v);
}

bool valid_value(Val val, std::string_view v) {
  switch (val) {
    case Val::cr_hex:
      return v.size() >= 3 && v.size() <= 24 && all_of(v, is_lower_hex);
    case Val::hex8:
      return v.size() == 8 && all_of(v, is_upper_hex);
    case Val::hexn:
      return !v.empty() && v.size() <= 8 && all_of(v, is_upper_hex);
    case Val::nh: {
      if (v.size() != 8) return false;
      size_t i = 0;
      while (i < 8 && v[i] == ' ') ++i;
      return i < 8 && all_of(v.substr(i), is_upper_hex);
    }
    case Val::udec:
      return valid_udec(v);
    case Val::sdec:
      return valid_sdec(v);
    case Val::fdec:
      return valid_fdec(v);
    case Val::alert:
      return valid_alert(v);
    case Val::rc: {
      if (v.empty() || v.back() != '\n') return false;
      v.remove_suffix(1);
      size_t comma = v.find(',');
      return comma != std::string_view::npos && valid_sdec(v.substr(0, comma)) &&
             valid_sdec(v.substr(comma + 1));
    }
    case Val::one:
      return v == "1";
    case Val::hex32:
      return v.size() == 32 && all_of(v, is_upper_hex);
  }
  return false;
}

template <size_t N>
bool match_fields(std::string_view body, const Rule (&rules)[N], DumpLine* out,
                  bool present[N]) {
  size_t next_rule = 0;
  for (;;) {
    size_t bar = body.find('|');
    std::string_view tok = body.substr(0, bar);
    if (tok.size() < 2) return false;
    std::string_view tag = tok.substr(0, 2);
    size_t k = next_rule;
    while (k < N && tag != rules[k].tag) {
      if (rules[k].required) return false;
      ++k;
    }
    if (k == N || !valid_value(rules[k].val, tok.substr(2))) return false;
    present[k] = true;
    if (out != nullptr) out->fields.push_back(DumpField{tag, tok.substr(2)});
    next_rule = k + 1;
    if (bar == std::string_view::npos) break;
    body.remove_prefix(bar + 1);
  }
  for (size_t k = next_rule; k < N; ++k)
    if (rules[k].required) return false;
  return true;
}

// ---------------------------------------------------------------- reading

std::string offset_text(size_t off) { return std::to_string(off); }

}  // namespace

bool parse_dump_line(std::string_view line, DumpLine* out) {
  if (out != nullptr) out->fields.clear();
  if (line.size() < 2) return false;
  std::string_view lead = line.substr(0, 2);
  if (lead == "CR") {
    // The header ends in "|\n"; line feeds elsewhere only close an RC field.
    if (line.size() < 4 || line.substr(line.size() - 2) != "|\n") return false;
    if (out != nullptr) out->kind = DumpLineKind::header;
    bool present[std::size(kHeaderRules)] = {};
    if (!match_fields(line.substr(0, line.size() - 2), kHeaderRules, out, present)) return false;
    bool nl = present[1], pr = present[2], pl = present[3];
    if (pr != pl || (pr && !nl)) return false;
    if ((present[4] && present[5]) || (present[6] && present[7])) return false;
    return true;
  }
  if (lead == "EG") {
    if (out != nullptr) out->kind = DumpLineKind::exporter;
    bool present[std::size(kExporterRules)] = {};
    return match_fields(line, kExporterRules, out, present);
  }
  if (lead == "TI") {
    if (out != nullptr) out->kind = DumpLineKind::transaction;
    bool present[std::size(kTransactionRules)] = {};
    if (match_fields(line, kTransactionRules, out, present)) return true;
    if (out != nullptr) {
      out->fields.clear();
      out->kind = DumpLineKind::transaction6;
    }
    bool present6[std::size(kTransaction6Rules)] = {};
    return match_fields(line, kTransaction6Rules, out, present6);
  }
  return false;
}

namespace {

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
  unsigned char key[4];
};

DumpReadResult read_source(Source& src, const std::string& name, const ClientId& client,
                           const DumpLineFn& fn, DumpDamage damage) {
  DumpReadResult r;
  scram_state fresh;
  scram_seed(&fresh, client, -1);
  const FreshKeys fresh_keys(fresh);
  scram_state cont{};
  bool have_cont = false;
  std::vector<char> buf(kDumpMaxLineLength);
  auto is_header = [&buf](size_t len) { return len >= 2 && buf[0] == 'C' && buf[1] == 'R'; };
  // A prefix that has not ended within the whole view (while more input
  // follows) is far longer than any line's.
  auto too_long = [&src](ScramDecode d) {
    return d == ScramDecode::bad_length || (d == ScramDecode::end_in_prefix && !src.at_eof());
  };
  for (;;) {
    if (!src.fill()) {
      r.error = name + ": read error at byte offset " + offset_text(src.offset()) + ": " +
                strerror(errno);
      r.error_offset = static_cast<int64_t>(src.offset());
      return r;
    }
    if (src.avail() == 0) break;
    const unsigned char* data = src.view();
    size_t avail = src.avail();
    uint64_t off = src.offset();
    size_t len = 0, used = 0, cont_len = 0;
    ScramDecode cont_result = ScramDecode::bad_length;
    if (have_cont) {
      scram_state st = cont;
      cont_result = scram_decode_line(&st, data, avail, buf.size(), buf.data(), &len, &used);
      cont_len = len;
      // Only the first line of a run is a header.
      if (cont_result == ScramDecode::ok && !is_header(len) &&
          parse_dump_line(std::string_view(buf.data(), len))) {
        fn(std::string_view(buf.data(), len), r.runs, off);
        cont = st;
        src.advance(used);
        continue;
      }
    }
    scram_state st = fresh;
    len = 0;
    ScramDecode fresh_result =
        scram_decode_line(&st, data, avail, buf.size(), buf.data(), &len, &used);
    if (fresh_result == ScramDecode::ok && is_header(len) &&
        parse_dump_line(std::string_view(buf.data(), len))) {
      ++r.runs;
      fn(std::string_view(buf.data(), len), r.runs, off);
      cont = st;
      have_cont = true;
      src.advance(used);
      continue;
    }
    r.error_offset = static_cast<int64_t>(off);
    ScramDecode why = have_cont ? cont_result : fresh_result;
    size_t why_len = have_cont ? cont_len : len;
    if (too_long(why)) {
      std::string length = why == ScramDecode::bad_length && why_len > 0
                               ? std::to_string(why_len) + " bytes, "
                               : std::string();
      r.error = name + ": damaged line at byte offset " + offset_text(off) +
                ": its length prefix gives " + length + "above the longest possible line (" +
                std::to_string(kDumpMaxLineLength) + " bytes)";
    } else if (!have_cont) {
      r.error = name + ": no readable header line at byte offset " + offset_text(off) +
                ": not a dump file, written with another client identifier, or cut short";
    } else if (cont_result == ScramDecode::end_in_prefix ||
               cont_result == ScramDecode::end_in_body) {
      r.error = name + ": truncated or damaged line at byte offset " + offset_text(off) +
                ": it runs past the end of the file";
    } else {
      r.error = name + ": damaged line at byte offset " + offset_text(off) +
                ": it does not decode to a dump line (damaged, or written with another client "
                "identifier)";
    }
    // A file that never began with a readable run is no dump to read on in.
    if (damage == DumpDamage::stop || !have_cont) return r;
    // Look for the next run start: a freshly seeded header line.
    std::vector<char> probe(kDumpMaxLineLength);
    bool found = false;
    src.advance(1);
    for (;;) {
      if (!src.fill()) break;
      if (src.avail() == 0) break;
      if (!src.bounded() && src.offset() - off > kMaxSkipUnbounded) break;
      const unsigned char* d = src.view();
      if (fresh_keys.may_start_run(d, src.avail())) {
        scram_state st2 = fresh;
        size_t l2 = 0, u2 = 0;
        if (scram_decode_line(&st2, d, src.avail(), probe.size(), probe.data(), &l2, &u2) ==
                ScramDecode::ok &&
            l2 >= 2 && probe[0] == 'C' && probe[1] == 'R' &&
            parse_dump_line(std::string_view(probe.data(), l2))) {
          found = true;
          break;
        }
      }
      src.advance(1);
    }
    if (!found) return r;  // no run after the damage: reading ends there
    const uint64_t skip = src.offset() - off;
    r.skipped.push_back(r.error + "; skipped " + std::to_string(skip) +
                        " bytes to the next run at byte offset " + offset_text(src.offset()));
    r.skipped_bytes += skip;
    r.error.clear();
    r.error_offset = -1;
    have_cont = false;  // the run at this offset starts afresh
  }
  r.ok = r.skipped.empty();
  return r;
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
