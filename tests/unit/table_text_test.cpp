// The readable table's units, ports, protocol names and shares, and the
// summary table's columns.
#include "query/table_text.h"

#include <gtest/gtest.h>

namespace {

// Bytes use decimal steps of 1000 with one rounded decimal. 999949 is 999.949 kB and prints as
// 999.9 kB, but 999950 would round to 1000.0 kB, so it moves up to 1.0 MB. Counts stay plain up to
// 99999, and rates below one keep two decimals.
TEST(TableText, UnitsPortsAndNames) {
  struct {
    double bytes;
    const char* text;
  } bytes[] = {{0, "0 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {1499, "1.5 kB"}, {999949, "999.9 kB"},
               {999950, "1.0 MB"}, {78295048, "78.3 MB"}, {2.5e12, "2.5 TB"}};
  for (const auto& c : bytes) EXPECT_EQ(query::readable_bytes(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(query::readable_count(99999), "99999");
  EXPECT_EQ(query::readable_count(100000), "100.0 k");
  EXPECT_EQ(query::readable_count(4.2e9), "4.2 G");
  EXPECT_EQ(query::readable_rate(1536000, "bit/s"), "1.5 Mbit/s");
  EXPECT_EQ(query::readable_rate(12, "bit/s"), "12.0 bit/s");
  EXPECT_EQ(query::readable_rate(0.01, "pkt/s"), "0.01 pkt/s");
  EXPECT_EQ(query::readable_rate(0, "pkt/s"), "0 pkt/s");
  // A negated port is the client side of the service it names.
  EXPECT_EQ(query::port_text(0xFFFFFFB0), "-80");
  EXPECT_EQ(query::port_text(443), "443");
  EXPECT_EQ(query::proto_text(6), "TCP");
  EXPECT_EQ(query::proto_text(17), "UDP");
  EXPECT_EQ(query::proto_text(1), "ICMP");
  // A protocol number without a name prints as the number itself.
  EXPECT_EQ(query::proto_text(253), "253");
  EXPECT_EQ(query::share_text(1, 3), "33.3%");
  // A zero total prints "-" instead of dividing by zero.
  EXPECT_EQ(query::share_text(0, 0), "-");
}

TEST(TableText, LinesOfADump) {
  query::TextLines lines(true);
  query::Flow f;
  f.time = 1270000259;  // 2010-03-31 01:50:59 UTC
  f.proto = 17;
  f.src = 0x0A000001;
  f.sport = 0xFFFFFFC5;  // -59
  f.dst = 0xC0A80102;
  f.dport = 53;
  f.packets = 3;
  f.bytes = 1500;
  f.flows = 2;
  std::string out;
  lines.transaction(f, &out);
  EXPECT_EQ(out, "2010-03-31 01:50:59  UDP     10.0.0.1:-59           192.168.1.2:53                3     1.5 kB       2\n");
  // Every transaction line is as wide as the heading, so the columns line up.
  EXPECT_EQ(out.size(), query::TextLines::heading().size());
  f.time += 2;  // within the same minute and into the next
  out.clear();
  lines.transaction(f, &out);
  // Only the timestamp of the second line is checked, two seconds after the first.
  EXPECT_EQ(out.substr(0, 19), "2010-03-31 01:51:01");

  // The header record is parsed by parse_dump_record before it is formatted. The 0x4BB2AA48 passed
  // to header matches the hex after CR1, and 0A000001 comes out as the exporter 10.0.0.1.
  std::string header = "CR1" "4bb2aa48" "2|NL0A000001|PR12|PL-3|SH121.00,100.00,10.00,2|RC1,2\n|\n";
  DumpRecord r;
  ASSERT_TRUE(parse_dump_record(header, &r));
  out.clear();
  lines.header(r.header, true, 0x4BB2AA48, &out);
  EXPECT_EQ(out, "interval 2010-03-31 01:50:00, exporter 10.0.0.1, 12 export packets, -3 lost, ALERT transactions "
                 "121.00 above the band (mean 100.00, deviation 10.00, fold 2), rules 1 -> 2\n");
  // DL4294967295 prints as "lost -1 before", the 32-bit value read as signed.
  std::string eg = "EG7|VE10|RC5|DL4294967295|CL2|OO1|OM0|SQ100|EQ140|ST1|CT8|DI1";
  ASSERT_TRUE(parse_dump_record(eg, &r));
  out.clear();
  lines.exporter(r.exporter, &out);
  EXPECT_EQ(out, "  exporter domain 7 (IPFIX): 5 packets, lost -1 before + 2 within (records), 1 late, 0 stale, "
                 "sequence 100..140, first interval\n");
}

TEST(TableText, SummaryTableHasSharesAndReadableBytes) {
  query::Summary s({query::Field::proto}, false);
  query::Flow f;
  f.proto = 6;
  f.bytes = 3000000;
  f.packets = 10;
  f.flows = 1;
  s.add(f);
  f.proto = 17;
  f.bytes = 1000000;
  s.add(f);
  // Ordered by bytes, at most 10 rows. TCP holds 3000000 of the 4000000 bytes, so its share is
  // 75.0% and UDP's is 25.0%. The total line gives the plain byte sum.
  std::string t = query::summary_table(s, query::Order::bytes, 10, "proto", false);
  EXPECT_EQ(t,
            "proto  transactions  flows  packets   bytes  share\n"
            "TCP               1      1       10  3.0 MB  75.0%\n"
            "UDP               1      1       10  1.0 MB  25.0%\n"
            "total: 2 transactions, 2 flows, 20 packets, 4000000 bytes\n");
}

}  // namespace
