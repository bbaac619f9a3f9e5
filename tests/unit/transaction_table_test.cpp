// Accumulation of flow records into transactions and the transaction line.
#include "table/transaction_table.h"
#include "output/transaction_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"

namespace {

// Each test starts with a 1009-slot table. Lines come from two sources: transactions the table cut
// while saving, which it keeps in cut(), and those that drain empties out. cut_taken_ counts how
// many entries of cut() have already been copied into pending_.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tab_.create(1009)); }
  // Puts the real clock back after every test.
  void TearDown() override { qx_clock::use_real(); }

  // The old storage is released before the new size is created, and the stats are zeroed so counts
  // from the earlier table do not carry over.
  void make_table(uint32_t slots) {
    tab_.release();
    tab_.stats = TableStats{};
    ASSERT_TRUE(tab_.create(slots));
  }
  // Every save uses the fixture's maximum duration, and the counters in c_ accumulate across
  // saves.
  void save_packet(const FlowRecord* r) { tab_.save(*r, max_duration_, c_); }
  // Empties the table into the lines still to be taken, after the
  // transactions cut so far.
  void dump_table() {
    // Cut transactions are copied before the drain so none are lost. Resetting cut_taken_ to 0
    // makes later counts start again from the beginning of cut().
    for (; cut_taken_ < tab_.cut().size(); ++cut_taken_)
      pending_.push_back(line_of(tab_.cut()[cut_taken_]));
    tab_.drain([&](const FlowRecord& t) { pending_.push_back(line_of(t)); });
    cut_taken_ = 0;
  }
  // Lines not yet taken: transactions cut since the last take, and those a
  // dump_table emptied out.
  size_t has_output() const { return pending_.size() + tab_.cut().size() - cut_taken_; }
  // Every line not yet taken, in sorted order.
  std::vector<std::string> take_lines() {
    for (; cut_taken_ < tab_.cut().size(); ++cut_taken_)
      pending_.push_back(line_of(tab_.cut()[cut_taken_]));
    std::vector<std::string> out;
    out.swap(pending_);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The buffer holds kDumpWriteLineMax characters plus a terminator. The returned length must
  // equal strlen, so the formatter ends the line with a nul and puts no nul inside it.
  std::string line_of(const FlowRecord& t) const {
    char buf[kDumpWriteLineMax + 1];
    size_t n = format_transaction_line(&t, buf, v9_);
    EXPECT_EQ(n, strlen(buf));
    return std::string(buf, n);
  }

  TransactionTable tab_;
  TrafficCounters c_;
  long max_duration_ = 60;
  bool v9_ = false;
  std::vector<std::string> pending_;
  size_t cut_taken_ = 0;
};

// A TCP record from 0x0A000001 to 0xC0A80102 lasting 5 s, with one flow and every other key field
// zero.
FlowRecord record(uint32_t start, double bytes, double pkts) {
  FlowRecord r{};
  r.gmt_start = start;
  r.gmt_end = start + 5;
  r.bytecount = bytes;
  r.pktcount = pkts;
  r.flowcount = 1;
  r.source = 0x0A000001;
  r.dest = 0xC0A80102;
  r.proto = 6;
  return r;
}

// The line as the printf family formats it, field by field, for comparison.
std::string reference_line(const FlowRecord& t, bool v9) {
  // In classic form a key field is written only when it is nonzero. In v9 form ports, protocol,
  // next hop, interfaces and AS numbers are always written. TS and DU appear in both forms. The
  // result is cut to kDumpWriteLineMax characters, as the formatter's line is.
  char buf[4096];
  int n = snprintf(buf, sizeof buf, "TI%08X", t.gmt_start);
  auto add = [&](const char* fmt, auto v) {
    n += snprintf(buf + n, sizeof buf - n, fmt, v);
  };
  if (t.bytecount != 0) add("|BY%.0f", t.bytecount);
  if (t.pktcount != 0) add("|PK%.0f", t.pktcount);
  if (t.flowcount != 0) add("|FL%.0f", t.flowcount);
  if (t.source != 0) add("|SI%08X", t.source);
  if (t.dest != 0) add("|DI%08X", t.dest);
  if (v9 || t.sourceport != 0) add("|SP%X", t.sourceport);
  if (v9 || t.destport != 0) add("|DP%X", t.destport);
  if (v9 || t.proto != 0) add("|PR%X", t.proto);
  // %8X pads the next hop with spaces to eight characters, which gives "NH       0" for zero.
  if (v9 || t.nexthop != 0) add("|NH%8X", t.nexthop);
  if (v9 || t.snmpin != 0) add("|MI%X", t.snmpin);
  if (v9 || t.snmpout != 0) add("|MO%X", t.snmpout);
  add("|TS%X", t.typsvc);
  if (v9 || t.asnsrc != 0) add("|AS%X", t.asnsrc);
  if (v9 || t.asndst != 0) add("|AD%X", t.asndst);
  // Unsigned subtraction, so an end before the start wraps around to a large value.
  add("|DU%X", t.gmt_end - t.gmt_start);
  std::string s(buf);
  return s.substr(0, kDumpWriteLineMax);
}

// 1270000000 is 4BB2A980 in hex, the 30 s span prints as DU1E and port 80 as SP50. Classic form
// leaves out zero fields while v9 form keeps them.
TEST_F(TransferTest, WorkedExampleLinesForBothCollectors) {
  FlowRecord t{};
  t.gmt_start = 1270000000;
  t.gmt_end = 1270000030;
  t.bytecount = 1500;
  t.pktcount = 3;
  t.flowcount = 2;
  t.source = 0x0A000001;
  t.dest = 0xC0A80102;
  t.sourceport = 80;
  t.proto = 6;
  t.snmpin = 1;
  EXPECT_EQ(line_of(t), "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|PR6|MI1|TS0|DU1E");
  v9_ = true;
  EXPECT_EQ(line_of(t),
            "TI4BB2A980|BY1500|PK3|FL2|SI0A000001|DIC0A80102|SP50|DP0|PR6|NH       0"
            "|MI1|MO0|TS0|AS0|AD0|DU1E");
  // 0x0A000101 fills only seven hex digits, so it prints as " A000101". Being nonzero, it appears
  // in classic form too.
  t.nexthop = 0x0A000101;
  EXPECT_NE(line_of(t).find("|NH A000101|"), std::string::npos);
  v9_ = false;
  EXPECT_NE(line_of(t).find("|PR6|NH A000101|MI1|"), std::string::npos);
}

TEST_F(TransferTest, SparseAndOddValues) {
  struct Case {
    const char* name;
    FlowRecord t;
    const char* classic;
    const char* v9;
  };
  FlowRecord zero{};
  zero.gmt_start = 0x10;
  zero.gmt_end = 0x10;
  zero.flowcount = 3;
  FlowRecord back = zero;  // end before start: the difference wraps
  back.gmt_end = 0x0B;
  back.typsvc = 0xB8;
  FlowRecord wide{};
  wide.gmt_start = 0xFFFFFFFF;
  wide.gmt_end = 0xFFFFFFFF;
  wide.bytecount = 4294967296.0 * 4294967296.0;  // 2^64 goes the printf way
  wide.pktcount = 9007199254740993.0;            // nearest double above 2^53
  wide.sourceport = 0xFFFFFFB0;                  // a negated port
  wide.asnsrc = 0xFFFF;
  wide.nexthop = 0xFFFFFFFF;
  const Case cases[] = {
      {"all key fields zero", zero, "TI00000010|FL3|TS0|DU0",
       "TI00000010|FL3|SP0|DP0|PR0|NH       0|MI0|MO0|TS0|AS0|AD0|DU0"},
      {"end before start", back, "TI00000010|FL3|TSB8|DUFFFFFFFB",
       "TI00000010|FL3|SP0|DP0|PR0|NH       0|MI0|MO0|TSB8|AS0|AD0|DUFFFFFFFB"},
      {"widest values", wide,
       "TIFFFFFFFF|BY18446744073709551616|PK9007199254740992|SPFFFFFFB0|NHFFFFFFFF|TS0|ASFFFF|DU0",
       "TIFFFFFFFF|BY18446744073709551616|PK9007199254740992|SPFFFFFFB0|DP0|PR0|NHFFFFFFFF"
       "|MI0|MO0|TS0|ASFFFF|AD0|DU0"},
  };
  for (const Case& c : cases) {
    v9_ = false;
    EXPECT_EQ(line_of(c.t), c.classic) << c.name;
    v9_ = true;
    EXPECT_EQ(line_of(c.t), c.v9) << c.name;
  }
}

// 20000 records drawn from a fixed seed compare the formatter with printf, alternating classic and
// v9 form on the low bit of i. The doubles include signed zero, halves that test rounding,
// infinity, NaN and values above 2^53.
TEST_F(TransferTest, FormattingMatchesPrintfOnRandomRecords) {
  std::mt19937_64 rng(12345);
  const double specials[] = {0.0,   -0.0,  0.5,    1.5,     2.5,      -3.0,      1e15 + 0.5,
                             1e300, -1e300, 1e308, 123.456, 4503599627370497.0, INFINITY, NAN,
                             9007199254740992.0 * 3, 18446744073709549568.0};
  auto pick32 = [&]() -> uint32_t {
    switch (rng() % 4) {
      case 0: return 0;
      case 1: return static_cast<uint32_t>(rng() % 256);
      default: return static_cast<uint32_t>(rng());
    }
  };
  auto pickd = [&]() -> double {
    switch (rng() % 4) {
      case 0: return specials[rng() % (sizeof specials / sizeof specials[0])];
      case 1: return static_cast<double>(rng() % 100000);
      case 2: return static_cast<double>(rng() >> (rng() % 64));
      default: return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 20);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    FlowRecord t{};
    t.gmt_start = pick32();
    t.gmt_end = pick32();
    t.bytecount = pickd();
    t.pktcount = pickd();
    t.flowcount = pickd();
    uint32_t* keys = &t.source;
    for (int k = 0; k < 11; ++k) keys[k] = pick32();
    bool v9 = (i & 1) != 0;
    v9_ = v9;
    ASSERT_EQ(line_of(t), reference_line(t, v9)) << "record " << i;
  }
}

// Three doubles near 1e308 print with over 300 digits each, which pushes the v9 line past
// kDumpWriteLineMax. The line must be cut to exactly that length and match the reference's cut.
TEST_F(TransferTest, OverlongLineIsCutAt1023) {
  FlowRecord t{};
  t.bytecount = 1.7e308;
  t.pktcount = 1.6e308;
  t.flowcount = 1.5e308;
  uint32_t* keys = &t.source;
  for (int k = 0; k < 11; ++k) keys[k] = 0xFFFFFFFF;
  t.gmt_end = 0xFFFFFFFF;
  v9_ = true;
  std::string s = line_of(t);
  EXPECT_EQ(s.size(), kDumpWriteLineMax);
  EXPECT_EQ(s, reference_line(t, true));
}

TEST_F(TransferTest, RecordsMergeAndRestartAfterMaxDuration) {
  // Records at 0, 60 and 121 s with a 60 s limit: the first two merge; the
  // third writes the transaction out and starts it again.
  const uint32_t t0 = 1270000000;
  FlowRecord r = record(t0, 100, 2);
  r.gmt_end = t0 + 10;
  save_packet(&r);
  r = record(t0 + 60, 200, 3);
  r.gmt_end = t0 + 60;
  save_packet(&r);
  // The second record starts 60 s after the first, within the limit, so it merges and nothing is
  // cut yet.
  EXPECT_EQ(has_output(), 0);
  r = record(t0 + 121, 50, 1);
  r.gmt_end = t0 + 125;
  save_packet(&r);
  // The third record starts 121 s after the first, beyond 60, so the stored transaction is cut. It
  // holds 300 bytes, 5 packets and 2 flows, with DU3C = 60 s from t0 to the second record's end.
  ASSERT_EQ(has_output(), 1);
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"TI4BB2A980|BY300|PK5|FL2|SI0A000001|DIC0A80102|PR6|TS0|DU3C"});
  dump_table();
  // The restarted transaction holds only the third record, starting at t0+121 and lasting 4 s.
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"TI4BB2A9F9|BY50|PK1|FL1|SI0A000001|DIC0A80102|PR6|TS0|DU4"});
  // The counters show one transaction and all 350 bytes of the three records.
  EXPECT_EQ(c_.trans_count, 1);
  EXPECT_EQ(c_.byte_count, 350);
}

// A start 60 s after the stored one, exactly the limit, still merges. The end becomes 1055, the
// later record's end, so DU37 = 55 s.
TEST_F(TransferTest, ExactlyMaxDurationStillMergesAndEndIsTheLatestNotTheLargest) {
  FlowRecord a = record(1000, 1, 1);
  a.gmt_end = 1050;
  save_packet(&a);
  FlowRecord b = record(1060, 1, 1);
  b.gmt_end = 1055;  // earlier end than the stored one: still replaces it
  save_packet(&b);
  dump_table();
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"TI000003E8|BY2|PK2|FL2|SI0A000001|DIC0A80102|PR6|TS0|DU37"});
}

// A start 10 s earlier than the stored one cuts the stored transaction and starts again at 990,
// which is 3DE in hex.
TEST_F(TransferTest, ClockStepBackRestartsTheTransaction) {
  FlowRecord a = record(1000, 7, 1);
  save_packet(&a);
  FlowRecord b = record(990, 9, 2);
  save_packet(&b);
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"TI000003E8|BY7|PK1|FL1|SI0A000001|DIC0A80102|PR6|TS0|DU5"});
  dump_table();
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"TI000003DE|BY9|PK2|FL1|SI0A000001|DIC0A80102|PR6|TS0|DU5"});
}

// Three saves give FL3. Zero bytes and packets leave BY and PK out of the line.
TEST_F(TransferTest, ZeroCountersStillCountFlows) {
  FlowRecord a = record(1000, 0, 0);
  a.flowcount = 42;  // a new transaction starts at 1 whatever the record holds
  save_packet(&a);
  save_packet(&a);
  save_packet(&a);
  dump_table();
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"TI000003E8|FL3|SI0A000001|DIC0A80102|PR6|TS0|DU5"});
}

// With one slot, a second key has nowhere to go. It is counted in the traffic counters and the
// overflow stats but not stored, and the collision count is unchanged. 0xFFFFFFF0 + 0x20, with the
// 0.75 dropped, is 0x100000010, and its low 32 bits are 0x10.
TEST_F(TransferTest, FullTableDropsAndCountsOnly) {
  make_table(1);
  FlowRecord a = record(1000, 100, 1);
  save_packet(&a);
  EXPECT_EQ(c_.trans_count, 1);
  tab_.stats = TableStats{};
  tab_.stats.overflow_bytes = 0xFFFFFFF0u;
  const uint32_t collisions = tab_.stats.collision_count;

  FlowRecord b = record(1000, 0x20 + 0.75, 1);
  b.dest = 1;
  save_packet(&b);
  EXPECT_EQ(c_.trans_count, 2);
  EXPECT_EQ(c_.byte_count, 100 + 0x20 + 0.75);
  EXPECT_EQ(tab_.stats.overflow_packets, 1u);
  EXPECT_EQ(tab_.stats.overflow_bytes, 0x10u);  // sum truncated, low 32 bits kept
  EXPECT_EQ(tab_.stats.collision_count, collisions);
  EXPECT_EQ(has_output(), 0);

  // A huge byte count keeps only its low 32 bits: 3 * 2^32 + 5.
  b.bytecount = 12884901893.0;
  save_packet(&b);
  // 12884901893 modulo 2^32 is 5, so 0x10 + 5 = 0x15.
  EXPECT_EQ(tab_.stats.overflow_bytes, 0x15u);
  EXPECT_EQ(tab_.stats.overflow_packets, 2u);

  // The stored key keeps merging.
  save_packet(&a);
  dump_table();
  auto lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The stored key merged once more: 100+100 bytes, 2 packets, 2 flows.
  EXPECT_NE(lines[0].find("|BY200|PK2|FL2|"), std::string::npos);
}

// When allocation fails, the record is counted as overflow just as in a full table, with 10 bytes,
// one packet and nothing stored. Once allocation works again, the same record is stored.
TEST_F(TransferTest, StorageThatCannotBeHadCountsLikeAFullTable) {
  tab_.fail_allocations_for_tests(true);
  FlowRecord a = record(1000, 10, 1);
  save_packet(&a);
  EXPECT_EQ(c_.trans_count, 1);
  EXPECT_EQ(tab_.stats.overflow_packets, 1u);
  EXPECT_EQ(tab_.stats.overflow_bytes, 10u);
  dump_table();
  EXPECT_EQ(has_output(), 0);
  tab_.fail_allocations_for_tests(false);
  save_packet(&a);
  dump_table();
  EXPECT_EQ(take_lines().size(), 1u);
}

// With two slots, the home slot is the top bit of the 32-bit hash. typsvc is raised until b's home
// slot matches a's, so b must probe one slot past a.
TEST_F(TransferTest, CollisionsAddProbeDistances) {
  make_table(2);
  // Two keys with the same home slot of two: the second passes over the first.
  FlowRecord a{}, b{};
  a.source = 1;
  const uint32_t home_a = static_cast<uint32_t>(qx::FlowTable::hash(a)) >> 31;
  for (b.typsvc = 1; static_cast<uint32_t>(qx::FlowTable::hash(b)) >> 31 != home_a; ++b.typsvc) {
  }
  save_packet(&a);
  save_packet(&b);
  EXPECT_EQ(tab_.stats.collision_count, 1u);
  // b is found again past a; a found key adds nothing
  save_packet(&b);
  // Finding b again at its probed slot adds no collision.
  EXPECT_EQ(tab_.stats.collision_count, 1u);
  std::vector<FlowRecord> stored;
  // Drain returns a first and then b, whose two saves merged into FL2.
  tab_.drain([&](const FlowRecord& t) { stored.push_back(t); });
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].source, 1u);
  EXPECT_EQ(stored[0].flowcount, 1);
  EXPECT_EQ(stored[1].typsvc, b.typsvc);
  EXPECT_EQ(stored[1].flowcount, 2);
}

// Sources 0 to 1007, plus the default source 0x0A000001 of record, make 1009 distinct keys that
// fill every slot. The second save of r merges instead of needing a new slot.
TEST_F(TransferTest, DumpTableEmptiesEverySlotAndKeysStartAfresh) {
  for (uint32_t i = 0; i < 1008; ++i) {
    FlowRecord r = record(1000, 1, 1);
    r.source = i;
    save_packet(&r);
  }
  FlowRecord r = record(1000, 1, 1);
  save_packet(&r);
  save_packet(&r);
  dump_table();
  EXPECT_EQ(tab_.stored(), 0u);
  EXPECT_EQ(take_lines().size(), 1009u);
  // After the drain, r is new again, so its line shows one flow and not three.
  save_packet(&r);
  dump_table();
  auto lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("|FL1|"), std::string::npos);
}

// Each of four rounds saves 4000 keys into 5000 slots, with the byte count equal to the
// destination. Reading both back from each line checks that no counts were mixed when slots were
// reused.
TEST_F(TransferTest, ManyIntervalsReuseStorage) {
  make_table(5000);
  for (int round = 0; round < 4; ++round) {
    for (uint32_t i = 0; i < 4000; ++i) {
      FlowRecord r = record(2000 + round, i, 1);
      r.dest = i;
      save_packet(&r);
    }
    dump_table();
    auto lines = take_lines();
    ASSERT_EQ(lines.size(), 4000u);
    // Every transaction kept its own counts through the reuse.
    for (const std::string& l : lines) {
      unsigned dest = 0;
      double bytes = -1;
      size_t di = l.find("|DI");
      // For i = 0 both DI and BY are left out of the line, so dest and bytes both stay 0 and still
      // match.
      if (di != std::string::npos) sscanf(l.c_str() + di, "|DI%8X", &dest);
      size_t by = l.find("|BY");
      bytes = by == std::string::npos ? 0 : atof(l.c_str() + by + 3);
      ASSERT_EQ(bytes, dest) << l;
    }
  }
}

}  // namespace
