#include "format/interleaved_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "format/line_codec.h"

namespace {

struct Lane {
  size_t file = 0;
  std::vector<unsigned char> data;
  size_t pos = 0;
  scram_state cont{};
  int runs = 0;
  uint64_t emitted = 0;  // lines handed over
  // this lane's next line, while a step is under way
  scram_state st{};
  std::vector<char> body;
  size_t len = 0, used = 0;
};

// The whole of a regular, non-empty file; false for anything else.
bool slurp(const std::string& path, std::vector<unsigned char>* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat sb;
  bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
  if (ok) {
    out->resize(static_cast<size_t>(sb.st_size));
    size_t done = 0;
    while (ok && done < out->size()) {
      ssize_t n = read(fd, out->data() + done, out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

bool is_header(const char* p, size_t len) { return len >= 2 && p[0] == 'C' && p[1] == 'R'; }

// The length prefix of the next line under st (advanced past it) and the
// body copied out; false when the prefix is not that of a whole line.
bool prefix(Lane& l) {
  size_t prefix_len = 0;
  if (scram_decode_prefix(&l.st, l.data.data() + l.pos, l.data.size() - l.pos, kDumpMaxLineLength, &l.len,
                          &prefix_len) != ScramDecode::ok)
    return false;
  l.used = prefix_len + l.len;
  if (l.body.size() < l.len) l.body.resize(kDumpMaxLineLength);
  memcpy(l.body.data(), l.data.data() + l.pos + prefix_len, l.len);
  return true;
}

// The files' lanes stepped together; a file leaves its lane at its end or
// to the serial reader.
class Interleaved {
 public:
  Interleaved(const std::vector<std::string>& paths, const ClientId& client, const DumpFilesLineFn& fn,
              DumpDamage damage, size_t lanes, ScramLanePath path)
      : paths_(paths), client_(client), fn_(fn), damage_(damage), lanes_(lanes), bodies_(path),
        results_(paths.size()), buf_(kDumpMaxLineLength) {
    scram_seed(&fresh_, client, -1);
  }

  std::vector<DumpReadResult> read() {
    for (;;) {
      fill_lanes();
      if (active_.empty()) break;
      step();
      retire_finished();
    }
    return std::move(results_);
  }

 private:
  // The serial reader for the rest of a file, its first lines skipped.
  void serial(size_t file, uint64_t skip) {
    uint64_t seen = 0;
    results_[file] = read_dump_file_each(
        paths_[file], client_,
        [&](std::string_view line, int run, uint64_t offset) {
          if (seen++ >= skip) fn_(file, line, run, offset);
        },
        damage_);
  }

  // A new run at the lane's position: a freshly seeded header line.
  bool new_run(Lane& l) {
    scram_state st = fresh_;
    size_t len = 0, used = 0;
    if (scram_decode_line(&st, l.data.data() + l.pos, l.data.size() - l.pos, buf_.size(), buf_.data(), &len,
                          &used) != ScramDecode::ok ||
        !is_header(buf_.data(), len) || !parse_dump_line(std::string_view(buf_.data(), len)))
      return false;
    ++l.runs;
    fn_(l.file, std::string_view(buf_.data(), len), l.runs, l.pos);
    ++l.emitted;
    l.cont = st;
    l.pos += used;
    return true;
  }

  // Files into free lanes; one that does not start with a run in memory
  // goes to the serial reader at once.
  void fill_lanes() {
    while (active_.size() < lanes_ && next_ < paths_.size()) {
      auto l = std::make_unique<Lane>();
      l->file = next_++;
      if (!slurp(paths_[l->file], &l->data) || !new_run(*l)) {
        serial(l->file, l->emitted);
        continue;
      }
      active_.push_back(std::move(l));
    }
  }

  // The next line of every lane, decoded together.
  void step() {
    scram_state* st[kScramLanes];
    char* body[kScramLanes];
    size_t len[kScramLanes];
    Lane* stepping[kScramLanes];
    size_t n = 0;
    std::vector<Lane*> other;
    for (auto& lp : active_) {
      Lane& l = *lp;
      if (l.pos == l.data.size()) continue;
      l.st = l.cont;
      if (!prefix(l)) {
        other.push_back(&l);
        continue;
      }
      st[n] = &l.st;
      body[n] = l.body.data();
      len[n] = l.len;
      stepping[n++] = &l;
    }
    bodies_.decode(st, body, len, n);
    for (size_t i = 0; i < n; ++i) {
      Lane& l = *stepping[i];
      std::string_view line(l.body.data(), l.len);
      if (!is_header(l.body.data(), l.len) && parse_dump_line(line)) {
        fn_(l.file, line, l.runs, l.pos);
        ++l.emitted;
        l.cont = l.st;
        l.pos += l.used;
      } else {
        other.push_back(&l);
      }
    }
    // Not a line of the run: a new run starts here, or the serial reader
    // takes the file over from here (and says what is wrong).
    for (Lane* l : other)
      if (!new_run(*l)) {
        serial(l->file, l->emitted);
        l->pos = SIZE_MAX;
      }
  }

  // Lanes at their file's end, or handed to the serial reader, are freed.
  void retire_finished() {
    for (size_t i = 0; i < active_.size();) {
      Lane& l = *active_[i];
      if (l.pos == l.data.size() || l.pos == SIZE_MAX) {
        if (l.pos != SIZE_MAX) {
          results_[l.file].ok = true;
          results_[l.file].runs = l.runs;
        }
        active_.erase(active_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

  const std::vector<std::string>& paths_;
  const ClientId& client_;
  const DumpFilesLineFn& fn_;
  const DumpDamage damage_;
  const size_t lanes_;
  ScramBodyLanes bodies_;
  std::vector<DumpReadResult> results_;
  std::vector<char> buf_;
  scram_state fresh_;
  std::vector<std::unique_ptr<Lane>> active_;
  size_t next_ = 0;
};

}  // namespace

std::vector<DumpReadResult> read_dump_files_interleaved(const std::vector<std::string>& paths,
                                                        const ClientId& client, const DumpFilesLineFn& fn,
                                                        DumpDamage damage, size_t lanes, ScramLanePath path) {
  if (lanes < 1) lanes = 1;
  if (lanes > kScramLanes) lanes = kScramLanes;
  Interleaved reader(paths, client, fn, damage, lanes, path);
  return reader.read();
}
