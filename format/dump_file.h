// Writing dump files: the header line and the encoding of one run. A run is
// every line of one interval, encoded from a freshly seeded state; a file
// holds one run, or several where a working log kept a run its rename
// failed to publish. Reading them back is format/dump_reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/client_id.h"
#include "format/line_codec.h"

// Longest line a writer puts in a file (the reader takes longer ones).
inline constexpr size_t kDumpWriteLineMax = 1023;
// The header is held to 1021 characters so that, with its two-byte length
// prefix, its encoded form still fits in 1023 bytes.
inline constexpr size_t kDumpHeaderMax = 1021;

// The start of an interval's header line: "CR", two random numbers and the
// time, run together in lower-case hexadecimal.
std::string make_header_line();

// What the header line gains at the dump instant, in this order.
struct DumpHeaderEnd {
  uint32_t router = 0;      // exporter address, "|NL%08X" (0: none)
  bool counts = false;      // with a router: "|PR%d|PL%d" as well
  int32_t pr = 0, pl = 0;
  std::string_view alerts[3];  // entry, traffic and rule-change texts; empty: none
};

// Completes the header line in line (room for kDumpHeaderMax + 1): the
// additions, then the closing "|\n". Text past kDumpHeaderMax is cut, never
// the closing. Returns the new length.
size_t complete_dump_header(char* line, size_t len, const DumpHeaderEnd& end);

// Encodes the lines of one run in the order given.
class DumpRunEncoder {
 public:
  // Room out needs for what one call places.
  static constexpr size_t kOutRoom = kDumpWriteLineMax + 1 + 5;

  explicit DumpRunEncoder(const ClientId& client) : enc_(seeded(client)) {}
  // Takes the next line (at most kDumpWriteLineMax bytes) and places
  // encoded bytes in out; returns how many (often those of the line before).
  // An empty line is left out: it would advance the state without leaving a
  // trace in the file, and no reader could follow the lines after it.
  size_t line(const char* s, size_t len, unsigned char* out) {
    return len == 0 ? 0 : enc_.push(s, len, out);
  }
  // The bytes still held back, once all lines are in.
  size_t finish(unsigned char* out) { return enc_.finish(out); }

 private:
  static scram_state seeded(const ClientId& client);
  ScramRunEncoder enc_;
};
