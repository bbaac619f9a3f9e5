// Reading dump files back: the decoding side of the scrambled line encoding,
// for qx_dump and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_id.h"
#include "format/dump_records.h"

struct DumpReadResult {
  bool ok = false;
  std::vector<std::string> lines;  // decoded lines of every run, in file order
                                   // (when !ok: the lines before the fault)
  int runs = 0;                    // independently seeded runs found
  std::string error;               // "<file>: ... at byte offset N" when !ok
  // Added for callers that need to place lines: the byte offset at which each
  // line's encoding starts, and the run (1, 2, ...) it belongs to.
  std::vector<uint64_t> offsets;
  std::vector<int> line_runs;
  int64_t error_offset = -1;       // byte offset of the fault, -1 when ok
  // When reading on past damage: one message per damaged stretch that was
  // skipped to the next run (the reason and the bytes skipped), and their
  // sum. A file with any is not ok; error then holds only a fault that
  // ended reading (damage with no run after it), or nothing.
  std::vector<std::string> skipped;
  uint64_t skipped_bytes = 0;
};

// What a reader does at damage inside a file that began with a readable
// run: stop there, or look for the next run start (a freshly seeded header
// line) and read on from it.
enum class DumpDamage { stop, skip };

// Decodes a final or working log written with the client identifier given.
DumpReadResult read_dump_file(const std::string& path, const ClientId& client);
// Decodes dump file contents held in memory; name is used in messages.
DumpReadResult read_dump_bytes(const unsigned char* data, size_t size, const std::string& name,
                               const ClientId& client);

// Streaming form: every decoded line goes to fn (its text, run number and
// byte offset) as soon as it is decoded, and the result holds no lines. For
// files too large to keep decoded in memory.
using DumpLineFn = std::function<void(std::string_view line, int run, uint64_t offset)>;
DumpReadResult read_dump_file_each(const std::string& path, const ClientId& client,
                                   const DumpLineFn& fn, DumpDamage damage = DumpDamage::stop);
DumpReadResult read_dump_bytes_each(const unsigned char* data, size_t size,
                                    const std::string& name, const ClientId& client,
                                    const DumpLineFn& fn, DumpDamage damage = DumpDamage::stop);

// Same from an open descriptor (a file, a pipe, standard input), read in a
// window of a few hundred kilobytes: memory stays flat whatever the input.
// A length prefix above the longest possible line ends reading there.
DumpReadResult read_dump_fd_each(int fd, const std::string& name, const ClientId& client,
                                 const DumpLineFn& fn, DumpDamage damage = DumpDamage::stop);

// True when the last path component has the final log form
// "<prefix>_XXXXXXXX"; *time (if given) receives the time in it.
bool dump_final_log_name(std::string_view path, uint32_t* time);
// The same for the IPv6 files: "<prefix6>_XXXXXXXX.v6".
bool dump_final_log6_name(std::string_view path, uint32_t* time);

// Longest line this reader accepts. Writers keep every line below 1024
// bytes; the reader is more lenient so that a long but well-formed line is
// never mistaken for damage.
inline constexpr size_t kDumpMaxLineLength = 65535;
