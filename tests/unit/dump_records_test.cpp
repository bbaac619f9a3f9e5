// The dump file's records: each kind written, parsed back and compared, the
// written text pinned where it shows the table's order and forms, and
// lines the parser must refuse.
#include "format/dump_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Parses the text with qx::Addr6::parse; a parse failure is marked as a test failure, but the
// address is still returned so the case goes on.
qx::Addr6 addr6(const char* text) {
  qx::Addr6 a;
  EXPECT_TRUE(qx::Addr6::parse(text, &a)) << text;
  return a;
}

// Formats into a stack buffer with room for kDumpWriteLineMax plus one byte, and builds the string
// from the length format_transaction returns; `all_fields` picks the long form, which writes SP,
// DP, PR, NH, MI, MO, AS and AD even when they are zero.
std::string written(const TransactionRecord& r, bool all_fields) {
  char buf[kDumpWriteLineMax + 1];
  return std::string(buf, format_transaction(r, buf, all_fields));
}

// Each case is formatted, compared with its pinned text, parsed back and compared as a whole
// record. The texts fix the order NL, PR, PL, entry alert (S plus H or L), traffic alert (B plus H
// or L), then RC with its own line feed. Numbers take two decimals; infinity comes out as " inf",
// and 1e15 is written out in full.
TEST(DumpRecords, HeaderRoundTrips) {
  HeaderRecord plain;
  plain.id = "1a2b3c4d";
  HeaderRecord full = plain;
  full.has_exporter = true;
  full.exporter = 0x0A000001;
  full.has_counts = true;
  full.export_packets = 12;
  full.export_lost = -3;
  full.entry = DumpAlert{DumpAlert::high, 121, 100, 10, 2};
  full.traffic = DumpAlert{DumpAlert::low, 1.25, 2, 0.5, 3};
  full.rules = DumpRuleChange{true, 1, 2};
  // An exporter without `has_counts`: NL is written but PR and PL are not.
  HeaderRecord other = plain;
  other.has_exporter = true;
  other.exporter = 0xFFFFFFFF;
  other.entry = DumpAlert{DumpAlert::low, INFINITY, -2.5, 0, -1};
  other.traffic = DumpAlert{DumpAlert::high, 1e15, 7, 0, 2147483647};
  other.rules = DumpRuleChange{true, 3, 1};
  struct Case {
    HeaderRecord rec;
    const char* text;
  } cases[] = {
      {plain, "CR1a2b3c4d|\n"},
      {full, "CR1a2b3c4d|NL0A000001|PR12|PL-3|SH121.00,100.00,10.00,2|BL1.25,2.00,0.50,3|RC1,2\n|\n"},
      {other, "CR1a2b3c4d|NLFFFFFFFF|SL inf,-2.50,0.00,-1|BH1000000000000000.00,7.00,0.00,2147483647"
              "|RC3,1\n|\n"},
  };
  for (const Case& c : cases) {
    const std::string line = format_header(c.rec);
    EXPECT_EQ(line, c.text);
    DumpRecord back;
    ASSERT_TRUE(parse_dump_record(line, &back)) << line;
    EXPECT_EQ(back.kind, DumpRecordKind::header);
    EXPECT_EQ(back.header, c.rec) << line;
  }
}

// A header with no exporter leaves its counts out; numbers of 7e300 overflow the header's room.
TEST(DumpRecords, HeaderWritesCountsOnlyWithAnExporterAndCutsBeforeItsClosing) {
  HeaderRecord h;
  h.id = "1a2b3c4d";
  h.has_counts = true;  // no exporter: PR and PL would break the grammar
  h.export_packets = 5;
  EXPECT_EQ(format_header(h), "CR1a2b3c4d|\n");

  h.entry = DumpAlert{DumpAlert::high, 7e300, 7e300, 7e300, 2};
  h.traffic = DumpAlert{DumpAlert::low, 7e300, 7e300, 7e300, 2};
  char buf[kDumpWriteLineMax + 1];
  const size_t n = format_header(h, buf);
  // A result of exactly kDumpHeaderMax shows the text was cut at the cap, yet the last two bytes
  // still close the header.
  EXPECT_EQ(n, kDumpHeaderMax);
  EXPECT_EQ(std::string(buf + n - 2), "|\n");
}

// Exporter lines are written field by field in the order EG, VE, RC, DL, CL, OO, OM, SQ, EQ, ST,
// CT, and DI1 ends both lines. A negative DL is written as its unsigned 32-bit value: -1 gives
// 4294967295 and INT32_MIN gives 2147483648.
TEST(DumpRecords, ExporterRoundTrips) {
  ExporterRecord small{7, 10, 5, -1, 2, 1, 0, 100, 140, 1, 8};
  ExporterRecord large{UINT32_MAX, 9, UINT32_MAX, INT32_MIN, INT32_MAX, UINT32_MAX, UINT32_MAX,
                       UINT32_MAX, 0, 0, UINT32_MAX};
  struct Case {
    ExporterRecord rec;
    const char* text;
  } cases[] = {
      {small, "EG7|VE10|RC5|DL4294967295|CL2|OO1|OM0|SQ100|EQ140|ST1|CT8|DI1"},
      {large, "EG4294967295|VE9|RC4294967295|DL2147483648|CL2147483647|OO4294967295|OM4294967295"
              "|SQ4294967295|EQ0|ST0|CT4294967295|DI1"},
  };
  for (const Case& c : cases) {
    const std::string line = format_exporter(c.rec);
    EXPECT_EQ(line, c.text);
    DumpRecord back;
    ASSERT_TRUE(parse_dump_record(line, &back)) << line;
    EXPECT_EQ(back.kind, DumpRecordKind::exporter);
    EXPECT_EQ(back.exporter, c.rec) << line;
  }
}

// The short form drops zero fields but always keeps TI, TS and DU. NH is right-aligned in eight
// places, so 0xA0001 gives "   A0001". Hex is upper case, and BY is a decimal integer (1e20 is
// written in full). An IPv6 record writes S6 and D6 as 32 hex digits, with DP, MO, AS and AD
// present even in the short form. N6 appears only when `nexthop6` is set, and NH never appears.
TEST(DumpRecords, TransactionRoundTripsInEachForm) {
  TransactionRecord zero;
  zero.time = 0x4BB2A980;
  TransactionRecord v4 = zero;
  v4.bytes = 1500;
  v4.packets = 3;
  v4.flows = 2;
  v4.src = 0x0A000001;
  v4.dst = 0xC0A80102;
  v4.sport = 0x50;
  v4.proto = 6;
  v4.nexthop = 0xA0001;
  v4.in_if = 1;
  v4.duration = 0x1E;
  TransactionRecord big = zero;
  big.bytes = 1e20;
  big.sport = 0xFFFFFFC5;  // a negated port as the v9 decoder can give it
  big.tos = 0xFF;
  big.src_as = big.dst_as = 0xFFFFFFFF;
  big.duration = 0xFFFFFFFF;
  TransactionRecord v6 = v4;
  v6.v6 = true;
  v6.src = v6.dst = v6.nexthop = 0;
  v6.src6 = addr6("2001:db8::1");
  v6.dst6 = addr6("fe80::2");
  TransactionRecord v6_hop = v6;
  v6_hop.nexthop6 = addr6("2001:db8::ff");
  struct Case {
    TransactionRecord rec;
    bool all_fields;
    const char* text;
  } cases[] = {
      {zero, false, "TI4BB2A980|TS0|DU0"},
      {zero, true, "TI4BB2A980|SP0|DP0|PR0|NH       0|MI0|MO0|TS0|AS0|AD0|DU0"},
      {v4, false, "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|PR6|NH   A0001|MI1|TS0|DU1E"},
      {v4, true,
       "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|DP0|PR6|NH   A0001|MI1|MO0|TS0|AS0|AD0|DU1E"},
      {big, false,
       "TI4BB2A980|BY100000000000000000000|SPFFFFFFC5|TSFF|ASFFFFFFFF|ADFFFFFFFF|DUFFFFFFFF"},
      {v6, false,
       "TI4BB2A980|BY1500|PK3|FL2|S620010DB8000000000000000000000001|D6FE800000000000000000000000000002"
       "|SP50|DP0|PR6|MI1|MO0|TS0|AS0|AD0|DU1E"},
      {v6_hop, false,
       "TI4BB2A980|BY1500|PK3|FL2|S620010DB8000000000000000000000001|D6FE800000000000000000000000000002"
       "|SP50|DP0|PR6|N620010DB80000000000000000000000FF|MI1|MO0|TS0|AS0|AD0|DU1E"},
  };
  for (const Case& c : cases) {
    const std::string line = written(c.rec, c.all_fields);
    EXPECT_EQ(line, c.text);
    DumpRecord back;
    ASSERT_TRUE(parse_dump_record(line, &back)) << line;
    EXPECT_EQ(back.kind, DumpRecordKind::transaction);
    EXPECT_EQ(back.transaction, c.rec) << line;
    // Every written form also passes the plain line grammar.
    EXPECT_TRUE(parse_dump_line(line)) << line;
  }
}

// Each line must be refused both by the record parser and by the line grammar.
TEST(DumpRecords, RefusesWhatTheGrammarRefuses) {
  const char* bad[] = {
      "CR1a2b3c4d|NL0A000001|PR1|\n",                 // PR without PL
      "CR1a2b3c4d|SH1.00,1.00,1.00,1|SL1.00,1.00,1.00,1|\n",  // both sides
      "CR1a2b3c4d|RC1,2|\n",                          // RC without its line feed
      "CR1a2b3c4d|BL1.00,1.00,1.00|\n",               // three alert numbers
      "EG1|VE9|RC1|DL0|CL0|OO0|OM0|SQ0|EQ0|ST1|CT0",  // no DI
      "EG1|VE9|RC-1|DL0|CL0|OO0|OM0|SQ0|EQ0|ST1|CT0|DI1",
      "TI4BB2A980|FL1|TS0",                           // no DU
      "TI4BB2A980|SI0A000001|S620010DB8000000000000000000000001|TS0|DU0",  // families mixed
      "TI4BB2A980|S620010DB8000000000000000000000001|TS0|DU0",  // IPv6 without D6
      "TI4BB2A980|NH A00010|TS0|DU0",                 // NH is 8 wide
  };
  for (const char* l : bad) {
    DumpRecord r;
    EXPECT_FALSE(parse_dump_record(l, &r)) << l;
    EXPECT_FALSE(parse_dump_line(l)) << l;
  }
}

TEST(DumpRecords, HeaderTimeFromItsId) {
  uint32_t t = 0;
  // random 1, time 4bb2aa48, random 2: only one split has an 8-digit time
  ASSERT_TRUE(header_time("14bb2aa482", false, 0, &t));
  EXPECT_EQ(t, 0x4BB2AA48u);
  // "12" is too short to hold an eight-digit time, so no split works and the call fails.
  EXPECT_FALSE(header_time("12", false, 0, &t));
}

}  // namespace
