/*
 * Reads, checks and writes the loader's state text, and guards the state file with an exclusive
 * lock. parse_state_text sorts text into four forms: the current form (version line, entries, and
 * an end line with count and checksum), the first form, damaged text and foreign text. state_text
 * writes the current form. StateFile::open takes the lock on PATH.lock, reads and sorts the file,
 * and sets a damaged copy aside. begin, finish, reject and forget then change the in-memory
 * entries and save the whole text after each change.
 */
#include "load/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/file_io.h"

namespace load {

namespace {

// The first form's version line: a file starting with it is read entry by entry, with no count or
// checksum, as StateForm::old.
const char kMagic1[] = "quorix qx_load state 1";
// The current form's version line, written first by state_text. A text cut inside this line counts
// as damaged, not foreign.
const char kMagic2[] = "quorix qx_load state 2";

// Names are kept one a line: line feeds and backslashes escaped.
std::string esc(const std::string& s) {
  // Tabs are escaped too, because an R line separates the file name from its reason with a raw
  // tab.
  std::string o;
  for (char c : s) {
    if (c == '\\') o += "\\\\";
    else if (c == '\n') o += "\\n";
    else if (c == '\t') o += "\\t";
    else o += c;
  }
  return o;
}

std::string unesc(std::string_view s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash followed by n or t gives a line feed or a tab, and followed by any other
    // character gives that character, so two backslashes give one. A lone backslash at the very
    // end is kept as it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      o += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      o += s[i];
    }
  }
  return o;
}

// FNV-1a, 64 bits: enough to tell a cut or altered file from a whole one.
uint64_t checksum(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// One entry line into e; false when it is no entry.
bool entry(std::string_view line, StateEntries* e) {
  // Every entry is a kind letter, one space, then escaped text. An empty line, or one without that
  // space, is no entry.
  if (line.size() < 2 || line[1] != ' ') return false;
  std::string_view rest = line.substr(2);
  switch (line[0]) {
    case 'L': e->loaded.insert(unesc(rest)); return true;
    case 'F': e->in_flight.insert(unesc(rest)); return true;
    case 'R': {
      size_t tab = rest.find('\t');
      // With no tab the reason is empty. Name and reason are unescaped apart, so an escaped tab
      // inside either is never taken as the separator. A second R line for the same file replaces
      // the reason.
      e->rejected[unesc(rest.substr(0, tab))] = tab == std::string_view::npos ? "" : unesc(rest.substr(tab + 1));
      return true;
    }
    default: return false;
  }
}

}  // namespace

StateForm parse_state_text(std::string_view text, StateEntries* out, std::string* why) {
  *out = StateEntries{};
  // *out was reset above, so it stays empty for damaged and foreign text.
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  if (nl == std::string_view::npos) {
    // Nothing whole, not even the version line: cut short if it could be one.
    std::string_view magic = kMagic2;
    if (text.empty() || magic.substr(0, text.size()) == text) {
      *why = text.empty() ? "empty" : "cut short in its first line";
      return StateForm::damaged;
    }
    *why = "not a qx_load state file";
    return StateForm::foreign;
  }
  std::string_view body = text.substr(nl + 1);
  if (first == kMagic1) {
    for (size_t p = 0; p < body.size();) {
      size_t e = body.find('\n', p);
      if (e == std::string_view::npos) e = body.size();
      entry(body.substr(p, e - p), out);  // the first form skipped what it did not know
      p = e + 1;
    }
    return StateForm::old;
  }
  if (first != kMagic2) {
    *why = first.rfind("quorix qx_load state ", 0) == 0 ? "written by another version of qx_load"
                                                          : "not a qx_load state file";
    return StateForm::foreign;
  }
  // "end COUNT CHECKSUM" closes the file; the checksum covers all before it.
  if (body.empty() || body.back() != '\n') {
    *why = "cut short (no end line)";
    return StateForm::damaged;
  }
  // Searching from the byte before the final line feed finds the line feed that ends the last
  // entry. For a body of "L a", line feed, "end 1 H", line feed, that line feed is at index 3, so
  // last is 4 and the end line is "end 1 H". With no entries, last becomes 0.
  size_t last = body.rfind('\n', body.size() - 2);
  last = last == std::string_view::npos ? 0 : last + 1;
  std::string_view end_line = body.substr(last, body.size() - 1 - last);
  unsigned long long count = 0;
  uint64_t sum = 0;
  char tail = 0;
  std::string end_text(end_line);
  // sscanf must fill exactly the count and the sum. The trailing %c catches anything after the hex
  // digits, making it return 3, so trailing text reads as damaged.
  if (end_line.rfind("end ", 0) != 0 ||
      sscanf(end_text.c_str(), "end %llu %16" SCNx64 "%c", &count, &sum, &tail) != 2) {
    *why = "cut short (no end line)";
    return StateForm::damaged;
  }
  // The sum covers the version line and every entry line with its line feed: the same bytes
  // state_text sums before it appends the end line.
  if (sum != checksum(text.substr(0, nl + 1 + last))) {
    *why = "damaged (its checksum does not match)";
    return StateForm::damaged;
  }
  StateEntries e;
  unsigned long long n = 0;
  // Every line before the end line must be a known entry. Each ends in a line feed, so q is always
  // found before last.
  for (size_t p = 0; p < last;) {
    size_t q = body.find('\n', p);
    if (!entry(body.substr(p, q - p), &e)) {
      *why = "damaged (an unknown line)";
      return StateForm::damaged;
    }
    ++n;
    p = q + 1;
  }
  if (n != count) {
    *why = "damaged (" + std::to_string(n) + " entries where its end line says " + std::to_string(count) + ")";
    return StateForm::damaged;
  }
  *out = std::move(e);
  return StateForm::whole;
}

std::string state_text(const StateEntries& e) {
  std::string s = std::string(kMagic2) + "\n";
  size_t n = 0;
  // Sets and the map iterate in sorted order, so the same entries always give the same text.
  for (const std::string& f : e.in_flight) s += "F " + esc(f) + "\n", ++n;
  for (const std::string& f : e.loaded) s += "L " + esc(f) + "\n", ++n;
  for (const auto& [f, why] : e.rejected) s += "R " + esc(f) + "\t" + esc(why) + "\n", ++n;
  char end[64];
  // The sum is taken over s before the end line is added, and printed as 16 hex digits, which the
  // %16 width in the parse reads back.
  snprintf(end, sizeof end, "end %zu %016" PRIx64 "\n", n, checksum(s));
  return s + end;
}

// Closing the descriptor drops the flock taken in open.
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
  // The lock is held for the object's lifetime. A second loader fails at once instead of waiting.
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = path_ + ": in use by another qx_load";
    return false;
  }
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty state. existed_ stays false, so trusted() is false even though
    // form_ keeps its default.
    if (errno == ENOENT) return true;
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // errno is saved before close, which may change it.
  int read_errno = errno;
  close(fd);
  if (n < 0) {
    *error = path_ + ": " + strerror(read_errno);
    return false;
  }
  existed_ = true;
  std::string why;
  // For damaged text the parse leaves e_ empty, so the loader starts from no entries.
  form_ = parse_state_text(text, &e_, &why);
  if (form_ == StateForm::foreign) {
    // Perhaps another program's file named by mistake: never overwrite it.
    *error = path_ + ": " + why;
    return false;
  }
  if (form_ == StateForm::damaged) {
    damage_ = path_ + ": " + why;
    // Kept for a look; the next save replaces the state file itself.
    qx::FileIoError e = qx::replace_file_durably(path_ + ".damaged", text, 0644);
    if (e) damage_ += " (could not keep a copy: " + e.path + ": " + strerror(e.err) + ")";
    else damage_ += "; kept as " + path_ + ".damaged";
  }
  return true;
}

bool StateFile::begin(const std::vector<std::string>& files, std::string* error) {
  // Names already under way stay marked, and the set drops duplicates.
  e_.in_flight.insert(files.begin(), files.end());
  return save(error);
}

bool StateFile::finish(const std::vector<std::string>& files, const std::string& next, std::string* error) {
  for (const std::string& f : files) {
    e_.loaded.insert(f);
    e_.in_flight.erase(f);
  }
  // One save covers both changes, so no written state shows these files loaded while next is not
  // yet marked under way.
  if (!next.empty()) e_.in_flight.insert(next);
  return save(error);
}

bool StateFile::reject(const std::string& file, const std::string& reason, std::string* error) {
  // A second rejection of the same file replaces its reason.
  e_.rejected[file] = reason;
  e_.in_flight.erase(file);
  return save(error);
}

bool StateFile::save(std::string* error) {
  // The rename itself reaches the disk before the next insert is sent.
  qx::FileIoError e = qx::replace_file_durably(path_, state_text(e_), 0644);
  if (e) {
    *error = e.path + ": " + strerror(e.err);
    return false;
  }
  return true;
}

}  // namespace load
