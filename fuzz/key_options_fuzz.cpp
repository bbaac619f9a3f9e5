// Key option files of any content.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_conf_file.h"
#include "rules/key_options.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Any nonzero status aborts, so every input the reader refuses is reported as a finding, not
  // only crashes.
  if (read_key_options(g_rs, fuzz_conf::write_input(data, size)) != 0) abort();
  return 0;
}
