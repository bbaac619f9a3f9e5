// Feeds arbitrary datagrams to the classic decoder with the real transaction
// table behind it.
#include <cstddef>
#include <cstdint>

#include "collector/nf_classic.h"
#include "output/output.h"
#include "table/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = trans_tab_create(4096) == 0;
  if (!ready) return 0;
  // the receive buffer holds at most 1500 bytes
  if (size > 1500) size = 1500;
  pk = transfer_S{};
  nf_classic_decode(data, size);
  dump_table();
  output_clear();
  return 0;
}
