// Baseline configuration files of any content, read as either collector
// (the first byte picks which).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "baseline/baseline.h"
#include "base/settings.h"
#include "tests/support/baseline.h"

// The baseline under test, reset for every input.
static Baseline bl;
#include "fuzz/fuzz_conf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qxtest::fresh_baseline_for_conf(bl);
  bl.baselineV9 = (data[0] & 1) != 0;
  const int r = bl.readBaselineConf(fuzz_conf::write_input(data + 1, size - 1));
  if (r != 0 && r != 1) abort();
  if (bl.rule_num > static_cast<unsigned>(MAX_RULE_SETS)) abort();
  if (r == 1 && bl.rule_num == 0) abort();
  // Every text setting stays a terminated string within its slot.
  for (unsigned k = 0; k < bl.rule_num; ++k)
    if (memchr(bl.network_conf[k], 0, CONF_NAME_LEN) == nullptr ||
        memchr(bl.port_conf[k], 0, CONF_NAME_LEN) == nullptr ||
        memchr(bl.keyopts_conf[k], 0, CONF_NAME_LEN) == nullptr)
      abort();
  if (memchr(bl.baselineDataFile, 0, CONF_NAME_LEN) == nullptr ||
      memchr(bl.baselineHistFile, 0, CONF_NAME_LEN) == nullptr)
    abort();
  return 0;
}
