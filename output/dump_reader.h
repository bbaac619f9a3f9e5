// Reading dump files back: the decoding side of the scrambled line encoding,
// for qx_dump and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DumpReadResult {
  bool ok = false;
  std::vector<std::string> lines;  // decoded lines of every run, in file order
  int runs = 0;                    // independently seeded runs found
  std::string error;               // "<file>: ... at byte offset N" when !ok
};

// Decodes a final or working log with the current client identifier.
DumpReadResult read_dump_file(const std::string& path);
