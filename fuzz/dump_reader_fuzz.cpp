// Arbitrary bytes as a dump file: the reader must neither crash nor hand out
// a line outside the line grammar. The first bytes pick the client
// identifier, so runs that do decode are reached as well as garbage.
//
// Everything stays in memory and the sample is built once per process.
// Inputs are cut to kMaxInput bytes: each line costs a full decode, and a
// few dozen lines reach every path of the reader, where a long file only
// repeats them and slows the search a hundredfold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "format/dump_reader.h"
#include "format/line_codec.h"

namespace {

// A valid file as a base for mutation-like inputs: a header with every
// addition, exporter and transaction lines, encoded with client 0,0,0,0.
std::vector<unsigned char> g_sample;

void build_sample() {
  const ClientId client{};
  scram_state st;
  scram_seed(&st, client, -1);
  const char* lines[] = {
      "CR6b8b45674bb2aa48327b23c6|NL0A000001|PR12|PL0|SH121.00,100.00,10.00,2|RC1,2\n|\n",
      "EG0|VE9|RC12|DL0|CL1|OO0|OM0|SQ1000|EQ1011|ST1|CT30|DI1",
      "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|PR6|MI1|TS0|DU1E",
  };
  for (const char* l : lines) {
    std::string s = l;
    std::vector<unsigned char> out(s.size() + 5);
    size_t n = scram_encode_line(&st, s.data(), s.size(), out.data());
    g_sample.insert(g_sample.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
}

}  // namespace

constexpr size_t kMaxInput = 1024;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_sample();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size = std::min(size, kMaxInput);
  const ClientId zero{};
  // Mode 0: the bytes as they are. Mode 1: the sample with the input XORed
  // over it from an offset, so damage to a real file is explored.
  std::vector<unsigned char> file;
  if (data[0] & 1) {
    file = g_sample;
    size_t at = size > 1 ? data[1] % file.size() : 0;
    for (size_t i = 2; i < size && at < file.size(); ++i, ++at) file[at] ^= data[i];
  } else {
    file.assign(data + 1, data + size);
  }
  DumpReadResult r = read_dump_bytes(file.data(), file.size(), "fuzz", zero);
  for (const std::string& l : r.lines)
    if (!parse_dump_line(l)) abort();
  if (r.ok != (r.error_offset < 0)) abort();
  if (!r.ok && (r.error_offset > static_cast<int64_t>(file.size()) || r.error.empty())) abort();

  // Reading on past damage, with a whole run behind it to be found: every
  // line still passes the grammar, and what was skipped fits in the file.
  if (data[0] & 2) {
    file.insert(file.end(), g_sample.begin(), g_sample.end());
    uint64_t last = 0;
    DumpReadResult s = read_dump_bytes_each(
        file.data(), file.size(), "fuzz", zero,
        [&last](std::string_view line, int, uint64_t offset) {
          if (!parse_dump_line(line) || (last != 0 && offset <= last)) abort();
          last = offset;
        },
        DumpDamage::skip);
    if (s.ok != (s.skipped.empty() && s.error.empty())) abort();
    if (s.skipped_bytes > file.size()) abort();
  }
  return 0;
}
