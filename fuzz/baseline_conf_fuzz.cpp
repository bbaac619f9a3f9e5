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
  bl.settings().v9 = (data[0] & 1) != 0;
  const int r = bl.read_conf(fuzz_conf::write_input(data + 1, size - 1));
  if (r != 0 && r != 1) abort();
  if (bl.rule_sets() > static_cast<unsigned>(MAX_RULE_SETS)) abort();
  if (r == 1 && bl.rule_sets() == 0) abort();
  // Every file name stays within the length a value may have.
  auto too_long = [](const char* name) { return strlen(name) >= CONF_NAME_LEN; };
  for (unsigned k = 0; k < bl.rule_sets(); ++k) {
    const RuleBlockFiles f = bl.rule_files(k);
    if (too_long(f.network) || too_long(f.port) || too_long(f.keyopts) || too_long(f.network6) ||
        too_long(f.port6))
      abort();
  }
  if (too_long(bl.settings().data_file.c_str()) || too_long(bl.settings().history_file.c_str()))
    abort();
  return 0;
}
