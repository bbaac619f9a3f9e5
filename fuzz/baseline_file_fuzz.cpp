// Loads arbitrary bytes as a baseline data file, saves the result, loads
// that again and saves once more. The loader must stay inside its tables,
// nothing non-finite may reach a file, and a file this module wrote must
// load and save back unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseline/baseline.h"
#include "base/clock.h"
#include "base/settings.h"
#include "tests/support/baseline.h"

// The baseline under test, reset for every input.
static Baseline bl;

namespace {

std::string g_dir, g_in, g_out;

void cleanup() {
  unlink(g_in.c_str());
  unlink(g_out.c_str());
  if (g_dir != "/tmp") rmdir(g_dir.c_str());
}

std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // tmpfs keeps the save's sync cheap.
  std::string dir = "/dev/shm/qx_baseline_fuzz_" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0700) != 0) dir = "/tmp";
  g_dir = dir;
  g_in = dir + "/in.dat";
  g_out = dir + "/out.dat";
  atexit(cleanup);
  setenv("TZ", "UTC", 1);
  qx_clock::set_fake(1700000000);
  bl.baselineInterval = 60;
  bl.alertToSec = 1;
  // Silence the loader's messages.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_in.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  qxtest::restart_baseline(bl);
  bl.setInitialConditions();
  bl.readOldBaseline(g_in.c_str());
  if (bl.dumpBaseline(g_out.c_str()) != 1) abort();
  const std::string first = slurp(g_out);
  if (first.find("nan") != std::string::npos || first.find("inf") != std::string::npos) abort();

  // Lines are read up to 511 characters; values are bounded, so every
  // written line is far shorter and reads back whole.
  size_t start = 0, longest = 0;
  for (size_t nl; (nl = first.find('\n', start)) != std::string::npos; start = nl + 1)
    longest = std::max(longest, nl - start);
  if (longest > 511) abort();

  bl.setInitialConditions();
  bl.readOldBaseline(g_out.c_str());
  if (bl.dumpBaseline(g_out.c_str()) != 1) abort();
  if (slurp(g_out) != first) abort();
  return 0;
}
