// The rows qx_load inserts: one transaction line's RowBinary row byte for
// byte (every column in its width, little-endian, strings behind their
// LEB128 length), and the primitives where their widths and signs matter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/dump_rows.h"
#include "load/row_binary.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DumpRows, OneTransactionLineGivesThisRow) {
  load::EncodeOptions o;
  o.instance = "e1";
  // The name is 15 characters long, so its LEB128 length is the single byte 0x0F that follows "e1"
  // in the expected row.
  const std::string name = "/d/pkt_4BB2A980";
  const std::vector<load::DecodedLine> lines = {
      {"CRa4bb2a980b|NL0A000001|\n", 1},
      {"TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SPFFFFFFB0|DP35|PR11|MI1|TS0|DU1E", 1},
  };
  load::FileRows rows;
  std::string error;
  ASSERT_TRUE(load::encode_dump_lines(lines, name, o, &rows, &error)) << error;
  ASSERT_EQ(rows.transactions, 1u);
  ASSERT_FALSE(rows.inserts.empty());
  const load::Insert& in = rows.inserts.front();
  ASSERT_EQ(in.table, load::Table::transactions);
  EXPECT_EQ(in.rows, 1u);
  EXPECT_EQ(in.first_line, 2u);
  EXPECT_EQ(in.last_line, 2u);
  // The TI field 0x4BB2A980 is both interval_start and time. Stored little-endian, it becomes 80
  // A9 B2 4B.
  EXPECT_EQ(in.min_time, 0x4BB2A980u);
  // Most fields are read as hex: DP35 gives 0x35, PR11 gives 0x11 and DU1E gives 0x1E. BY1500
  // becomes 0x05DC, stored as DC 05. Addresses such as DI C0A80102 are written low byte first: 02
  // 01 A8 C0.
  const std::string want = bytes({0x02, 'e', '1', 0x0F}) + name +  // instance, file
                           bytes({0x02, 0, 0, 0,                   // line
                                  0x80, 0xA9, 0xB2, 0x4B,          // interval_start
                                  0x80, 0xA9, 0xB2, 0x4B,          // time
                                  0x01, 0x00, 0x00, 0x0A,          // exporter (the header's NL)
                                  0x01, 0x00, 0x00, 0x0A,          // src
                                  0x02, 0x01, 0xA8, 0xC0,          // dst
                                  0xB0, 0xFF, 0xFF, 0xFF,          // sport: a negated port stays negative
                                  0x35, 0, 0, 0,                   // dport
                                  0x11, 0,                         // proto
                                  0, 0, 0, 0,                      // nexthop (absent: 0)
                                  0x01, 0, 0, 0,                   // in_if
                                  0, 0, 0, 0,                      // out_if
                                  0, 0,                            // tos
                                  0, 0, 0, 0, 0, 0, 0, 0,          // src_as, dst_as
                                  0x1E, 0, 0, 0,                   // duration
                                  0xDC, 0x05, 0, 0, 0, 0, 0, 0,    // bytes 1500
                                  0x03, 0, 0, 0, 0, 0, 0, 0,       // packets
                                  0x02, 0, 0, 0, 0, 0, 0, 0});     // flows
  EXPECT_EQ(in.body, want);
}

// A ".v6" file holding a TI line fails as a whole. No insert is produced for any of its lines, not
// even the ones before the bad line.
TEST(DumpRows, ALineOfTheOtherFamilyLoadsNothingOfTheFile) {
  load::EncodeOptions o;
  o.instance = "e1";
  load::FileRows rows;
  std::string error;
  EXPECT_FALSE(load::encode_dump_lines({{"CRa4bb2a980b|\n", 1}, {"TI4BB2A980|TS0|DU0", 1}}, "/d/six_4BB2A980.v6", o,
                                       &rows, &error));
  EXPECT_EQ(error, "/d/six_4BB2A980.v6: an IPv4 transaction at line 2 of an IPv6 file");
  EXPECT_TRUE(rows.inserts.empty());
}

// Each value is written at its own width in two's complement or IEEE form. For example, i8(-2)
// gives FE, u16 0x0102 gives 02 01, and f64 1.0 is 0x3FF0000000000000, so it ends in F0 3F.
TEST(RowBinary, WidthsSignsAndStringLengths) {
  load::RowBinary r;
  r.i8(-2);
  r.u16(0x0102);
  r.i32(-1);
  r.i64(-2);
  r.f64(1.0);
  EXPECT_EQ(r.take(), bytes({0xFE, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // LEB128 lengths around the one-byte limit.
  struct Case {
    // LEB128 stores 7 bits per byte, with the high bit meaning more bytes follow. For 300, the low
    // bits 0x2C with the high bit set give 0xAC, then 300>>7 gives 0x02.
    size_t n;
    std::string prefix;
  } cases[] = {{0, bytes({0})}, {127, bytes({0x7F})}, {128, bytes({0x80, 0x01})}, {300, bytes({0xAC, 0x02})}};
  for (const Case& c : cases) {
    // Clearing the writer between cases means each comparison sees only one length prefix and its
    // string.
    r.clear();
    r.str(std::string(c.n, 'x'));
    EXPECT_EQ(r.bytes(), c.prefix + std::string(c.n, 'x')) << c.n;
  }
}

}  // namespace
