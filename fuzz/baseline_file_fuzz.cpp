// Loads arbitrary bytes as a baseline data file, saves the result, loads
// that again and saves once more. The loader must stay inside its tables,
// nothing non-finite may reach a file, and a file this module wrote must
// load and save back unchanged.
//
// All in memory: the text readers and the writer's text are the ones the
// file versions use, so no file is written or read per input, and the
// baseline is set up once per process (its start-up state restored per
// input by start, as the collector does).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "baseline/baseline.h"
#include "base/clock.h"

// The baseline under test: one for the process.
static Baseline bl;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  qx_clock::set_fake(1700000000);
  bl.settings().interval = 60;
  bl.settings().alert_to_sec = 1;
  // Silence the loader's messages.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  bl.start();
  bl.read_data_text(input, "fuzz.dat");
  const std::string first = bl.data_text();
  if (first.find("nan") != std::string::npos || first.find("inf") != std::string::npos) abort();

  // Lines are read up to 511 characters; values are bounded, so every
  // written line is far shorter and reads back whole.
  size_t start = 0, longest = 0;
  for (size_t nl; (nl = first.find('\n', start)) != std::string::npos; start = nl + 1)
    longest = std::max(longest, nl - start);
  if (longest > 511) abort();

  bl.start();
  bl.read_data_text(first, "fuzz.dat");
  if (bl.data_text() != first) abort();
  return 0;
}
