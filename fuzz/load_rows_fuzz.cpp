// qx_load's conversion of decoded dump lines into RowBinary inserts, on any
// lines. Input: a byte choosing the file (IPv4 or .v6 name) and the slice
// size, then lines separated by NUL bytes (no dump line holds one; a header
// holds line feeds); an empty line starts the next run. The inserts must account for every transaction, stay within their
// slice size, and each transaction row must have exactly the width of its
// columns (a row short of a field would shift every later one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "load/dump_rows.h"

namespace {

// RowBinary of a String: LEB128 length, then the bytes.
size_t str_size(const std::string& s) {
  size_t n = 1;
  for (size_t v = s.size(); v >= 0x80; v >>= 7) ++n;
  return n + s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v6 = (data[0] & 1) != 0;
  load::EncodeOptions o;
  o.instance = "edge1";
  o.slice_rows = 1 + ((data[0] >> 1) & 7);
  const std::string name = v6 ? "/d/six_6933C340.v6" : "/d/pkt_6933C340";
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<load::DecodedLine> lines;
  int run = 1;
  for (size_t p = 0; p <= text.size();) {
    size_t nl = text.find('\0', p);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(p, nl - p);
    if (line.empty()) ++run;
    else lines.push_back({line, run});
    p = nl + 1;
  }
  load::FileRows out;
  std::string error;
  if (!load::encode_dump_lines(lines, name, o, &out, &error)) {
    if (error.empty() || !out.inserts.empty()) abort();
    return 0;
  }
  // instance, file; then 14 four-byte, 2 two-byte and 3 eight-byte columns,
  // the three addresses 16 bytes each in a .v6 file.
  const size_t row = str_size(o.instance) + str_size(name) + (v6 ? 120 : 84);
  uint64_t transactions = 0;
  for (const load::Insert& in : out.inserts) {
    if (in.rows == 0 || in.first_line > in.last_line || in.min_time > in.max_time) abort();
    if (in.last_line > out.lines) abort();
    const bool tx = in.table == load::Table::transactions || in.table == load::Table::transactions6;
    if (!tx) {
      if (v6 && in.table == load::Table::intervals) abort();  // its headers are the IPv4 file's
      continue;
    }
    if ((in.table == load::Table::transactions6) != v6 || in.rows > o.slice_rows) abort();
    if (in.body.size() != in.rows * row) abort();
    transactions += in.rows;
  }
  if (transactions != out.transactions) abort();
  return 0;
}
