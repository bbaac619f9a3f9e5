// Export sequence tracking: the exporter statistics line over sequences of
// packets and dump cycles.
#include "decode/exporter_stats.h"
#include "collector/exporter_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One step of an exporter's life: a packet (seq, record count), or a dump
// cycle that expects the given line ("" for no line).
struct Step {
  bool dump;
  uint32_t seq;
  uint32_t count;
  const char* line;
};
Step pkt(uint32_t seq, uint32_t count = 1) { return Step{false, seq, count, nullptr}; }
Step dump(const char* line) { return Step{true, 0, 0, line}; }

// What the dump cycle does with one record: build the line, then reset.
std::string dump_cycle(SequenceStats* r) {
  std::string line = statistics_line(*r);
  r->next_interval();
  return line;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Sequences : public ::testing::TestWithParam<Case> {};

TEST_P(Sequences, LinesAtEachDump) {
  SequenceStats r;
  memset(static_cast<void*>(&r), 0xAB, sizeof r);  // start must clear everything it does not set
  r.start(0x7F000001, 7, 0, 0, 1);
  int n = 0;
  for (const Step& s : GetParam().steps) {
    if (s.dump) {
      EXPECT_EQ(dump_cycle(&r), s.line) << "dump #" << n;
      ++n;
    } else {
      r.take_packet(9, s.seq, s.count);
    }
  }
}

const Case kCases[] = {
    {"FirstThenNextInterval",
     {pkt(1000, 5), pkt(1001, 6), pkt(1003, 7),
      dump("EG7|VE9|RC3|DL0|CL1|OO0|OM0|SQ1000|EQ1003|ST1|CT7|DI1"),
      // two missing before 1006, one of them (1005) arrives late; 1002 is
      // before the previous interval's end
      pkt(1006, 3), pkt(1002, 2), pkt(1005, 4),
      dump("EG7|VE9|RC3|DL1|CL0|OO1|OM1|SQ1006|EQ1005|ST0|CT7|DI1")}},
    {"SilentIntervalMeasuresFromLastPacket",
     {pkt(1000), pkt(1001), pkt(1003),
      dump("EG7|VE9|RC3|DL0|CL1|OO0|OM0|SQ1000|EQ1003|ST1|CT1|DI1"), pkt(1005), pkt(1006),
      dump("EG7|VE9|RC2|DL1|CL0|OO0|OM0|SQ1005|EQ1006|ST0|CT1|DI1"), dump(""), dump(""),
      pkt(1010), dump("EG7|VE9|RC1|DL3|CL0|OO0|OM0|SQ1010|EQ1010|ST0|CT1|DI1")}},
    {"StaleLastPacketIsTheReference",
     {pkt(1000), pkt(1001), pkt(1003),
      dump("EG7|VE9|RC3|DL0|CL1|OO0|OM0|SQ1000|EQ1003|ST1|CT1|DI1"), pkt(1006), pkt(1005),
      pkt(1002), dump("EG7|VE9|RC3|DL1|CL0|OO1|OM1|SQ1006|EQ1002|ST0|CT1|DI1"), dump(""),
      pkt(1010), dump("EG7|VE9|RC1|DL7|CL0|OO0|OM0|SQ1010|EQ1010|ST0|CT1|DI1")}},
    {"WrapInFirstIntervalIsStale",
     {pkt(4294967295u), pkt(0),
      dump("EG7|VE9|RC2|DL0|CL0|OO0|OM1|SQ4294967295|EQ0|ST1|CT1|DI1")}},
    {"FirstIntervalHalfRangeBehindZeroIsStale",
     {pkt(5), pkt(0), pkt(2147483653u), pkt(2147483647u),
      dump("EG7|VE9|RC4|DL0|CL2147483641|OO0|OM2|SQ5|EQ2147483647|ST1|CT1|DI1")}},
    {"WrapAfterFirstIntervalIsInOrder",
     {pkt(4294967295u), dump("EG7|VE9|RC1|DL0|CL0|OO0|OM0|SQ4294967295|EQ4294967295|ST1|CT1|DI1"),
      pkt(0), pkt(1), pkt(3), dump("EG7|VE9|RC3|DL0|CL1|OO0|OM0|SQ0|EQ3|ST0|CT1|DI1")}},
    {"RepeatedLastSequenceGivesMinusOne",
     {pkt(1003), dump("EG7|VE9|RC1|DL0|CL0|OO0|OM0|SQ1003|EQ1003|ST1|CT1|DI1"), pkt(1003),
      dump("EG7|VE9|RC1|DL4294967295|CL0|OO0|OM0|SQ1003|EQ1003|ST0|CT1|DI1")}},
    {"RepeatWithinIntervalLowersLoss",
     {pkt(100), pkt(101), pkt(101),
      dump("EG7|VE9|RC3|DL0|CL4294967295|OO0|OM0|SQ100|EQ101|ST1|CT1|DI1")}},
    {"LateBetweenFirstAndHigh",
     {pkt(10, 1), pkt(14, 2), pkt(12, 3), pkt(10, 4),
      // 12 fills one of three gaps; 10 repeats the interval's first
      dump("EG7|VE9|RC4|DL4294967295|CL2|OO2|OM0|SQ10|EQ10|ST1|CT2|DI1")}},
    {"RecordCountFollowsHighestOnly",
     {pkt(50, 9), dump("EG7|VE9|RC1|DL0|CL0|OO0|OM0|SQ50|EQ50|ST1|CT9|DI1"),
      // the first packet of a later interval keeps a non-zero count
      pkt(51, 4), pkt(53, 6), pkt(52, 8),
      dump("EG7|VE9|RC3|DL0|CL0|OO1|OM0|SQ51|EQ52|ST0|CT6|DI1")}},
};

INSTANTIATE_TEST_SUITE_P(Worked, Sequences, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExportStats, StartSetsReferenceAndClearsTheRest) {
  SequenceStats r;
  memset(static_cast<void*>(&r), 0xFF, sizeof r);
  r.start(0x0A000001, 3, 77, 9, 0);
  EXPECT_EQ(r.exporter_addr, 0x0A000001u);
  EXPECT_EQ(r.source_id, 3u);
  EXPECT_EQ(r.high_seq, 77u);
  EXPECT_EQ(r.prev_end_seq, 77u);
  EXPECT_EQ(r.ref_version, 9u);
  EXPECT_EQ(r.first_interval, 0u);
  EXPECT_EQ(r.received_count, 0u);
  EXPECT_EQ(r.lost_before, 0);
  EXPECT_EQ(r.lost_within, 0);
  EXPECT_EQ(r.first_seq | r.end_seq | r.version | r.out_of_order | r.stale | r.high_records, 0u);
}

TEST(ExportStats, NoLineWithoutPackets) {
  SequenceStats r;
  r.start(1, 2, 0, 0, 1);
  EXPECT_EQ(statistics_line(r), "");
  // closing an interval without packets changes nothing (it stays "new")
  r.next_interval();
  EXPECT_EQ(r.first_interval, 1u);
  EXPECT_EQ(r.ref_version, 0u);
}

TEST(ExportStats, LargestValuesFitTheLine) {
  SequenceStats r;
  r.start(1, 4294967295u, 0, 0, 1);
  r.take_packet(9, 4294967295u, 65535);
  EXPECT_EQ(statistics_line(r), "EG4294967295|VE9|RC1|DL0|CL0|OO0|OM0|SQ4294967295|EQ4294967295|ST1|CT65535|DI1");
}

}  // namespace
