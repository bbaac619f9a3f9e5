// Datagrams larger than an Ethernet frame's payload (jumbo frames, IPv6
// transport, fragmented exports) reach the decoders whole: every record of
// a v9 datagram of 1,512, 9,060 and 65,500 bytes lands in the dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

// Flow count summed over the transaction lines of every final log.
double flows_in(const e2e::Collector& c) {
  double flows = 0;
  for (const std::string& f : c.final_logs())
    for (const std::string& line : e2e::dump_lines(f)) {
      const size_t p = line.find("|FL");
      if (line.rfind("TI", 0) == 0 && p != std::string::npos) flows += atof(line.c_str() + p + 3);
    }
  return flows;
}

TEST(LargeDatagramE2E, EveryRecordOfADatagramBeyond1500BytesIsKept) {
  for (size_t records : {42u, 264u, 1924u}) {
    e2e::TempDir dir;
    e2e::CollectorOptions o;
    o.program = "quorix_nf";
    e2e::Collector c(dir, o);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    std::vector<e2e::V5Record> recs(records);
    for (size_t i = 0; i < records; ++i) {
      recs[i].src = 0x0A000000u + static_cast<uint32_t>(i);
      recs[i].dst = 0xC0A80001u;
      recs[i].packets = 1;
      recs[i].bytes = 100;
      recs[i].proto = 6;
    }
    const std::vector<uint8_t> d = e2e::make_v9(recs);
    ASSERT_GT(d.size(), 1500u);
    c.send(d);
    ASSERT_TRUE(c.wait_drained());
    ASSERT_EQ(c.stop(), 0) << c.out() << c.err();
    EXPECT_EQ(flows_in(c), static_cast<double>(records)) << d.size() << "-byte datagram";
  }
}

}  // namespace
