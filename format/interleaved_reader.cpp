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

}  // namespace

std::vector<DumpReadResult> read_dump_files_interleaved(const std::vector<std::string>& paths,
                                                        const ClientId& client, const DumpFilesLineFn& fn,
                                                        DumpDamage damage, size_t lanes, ScramLanePath path) {
  std::vector<DumpReadResult> results(paths.size());
  if (lanes < 1) lanes = 1;
  if (lanes > kScramLanes) lanes = kScramLanes;
  scram_state fresh;
  scram_seed(&fresh, client, -1);
  ScramBodyLanes bodies(path);

  // The serial reader for the rest of a file, its first lines skipped.
  auto serial = [&](size_t file, uint64_t skip) {
    uint64_t seen = 0;
    results[file] = read_dump_file_each(
        paths[file], client,
        [&](std::string_view line, int run, uint64_t offset) {
          if (seen++ >= skip) fn(file, line, run, offset);
        },
        damage);
  };
  // A new run at the lane's position: a freshly seeded header line.
  std::vector<char> buf(kDumpMaxLineLength);
  auto new_run = [&](Lane& l) {
    scram_state st = fresh;
    size_t len = 0, used = 0;
    if (scram_decode_line(&st, l.data.data() + l.pos, l.data.size() - l.pos, buf.size(), buf.data(), &len,
                          &used) != ScramDecode::ok ||
        !is_header(buf.data(), len) || !parse_dump_line(std::string_view(buf.data(), len)))
      return false;
    ++l.runs;
    fn(l.file, std::string_view(buf.data(), len), l.runs, l.pos);
    ++l.emitted;
    l.cont = st;
    l.pos += used;
    return true;
  };

  std::vector<std::unique_ptr<Lane>> active;
  size_t next = 0;
  for (;;) {
    while (active.size() < lanes && next < paths.size()) {
      auto l = std::make_unique<Lane>();
      l->file = next++;
      if (!slurp(paths[l->file], &l->data) || !new_run(*l)) {
        serial(l->file, l->emitted);
        continue;
      }
      active.push_back(std::move(l));
    }
    if (active.empty()) break;
    // The next line of every lane, decoded together.
    scram_state* st[kScramLanes];
    char* body[kScramLanes];
    size_t len[kScramLanes];
    Lane* stepping[kScramLanes];
    size_t n = 0;
    std::vector<Lane*> other;
    for (auto& lp : active) {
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
    bodies.decode(st, body, len, n);
    for (size_t i = 0; i < n; ++i) {
      Lane& l = *stepping[i];
      std::string_view line(l.body.data(), l.len);
      if (!is_header(l.body.data(), l.len) && parse_dump_line(line)) {
        fn(l.file, line, l.runs, l.pos);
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
    for (size_t i = 0; i < active.size();) {
      Lane& l = *active[i];
      if (l.pos == l.data.size() || l.pos == SIZE_MAX) {
        if (l.pos != SIZE_MAX) {
          results[l.file].ok = true;
          results[l.file].runs = l.runs;
        }
        active.erase(active.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  return results;
}
