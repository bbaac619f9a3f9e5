// Writing dump files: the header's id and the encoding of one run (the
// lines themselves are format/dump_records.h). A run is
// every line of one interval, encoded from a freshly seeded state; a file
// holds one run, or several where a working log kept a run its rename
// failed to publish. Reading them back is format/dump_reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/client_id.h"
#include "format/dump_records.h"
#include "format/line_codec.h"

// The start of an interval's header line: "CR", two random numbers and the
// time, run together in lower-case hexadecimal.
std::string make_header_line();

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
