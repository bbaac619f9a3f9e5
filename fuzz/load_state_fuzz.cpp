// The loader's state file reader on any text: it never crashes, and what it
// takes (the current form whole, or the first form) is written back in the
// current form and read again as the same entries. A damaged or foreign text
// yields no entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "load/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  load::StateEntries e;
  std::string why;
  load::StateForm form = load::parse_state_text(text, &e, &why);
  if (form == load::StateForm::damaged || form == load::StateForm::foreign) {
    if (why.empty() || !e.loaded.empty() || !e.rejected.empty() || !e.in_flight.empty()) abort();
    return 0;
  }
  std::string again = load::state_text(e);
  load::StateEntries back;
  if (load::parse_state_text(again, &back, &why) != load::StateForm::whole) abort();
  if (back.loaded != e.loaded || back.rejected != e.rejected || back.in_flight != e.in_flight) abort();
  // The written form is whole only as written: a byte less is damage.
  if (load::parse_state_text(std::string_view(again).substr(0, again.size() - 1), &back, &why) !=
      load::StateForm::damaged)
    abort();
  return 0;
}
