// The v1/v5/v7 decoder against small annotated datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/decode_with_rules.h"
#include "base/clock.h"
#include "decode/classic.h"
#include "base/record_sink.h"
#include "rules/key_options.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/bytes.h"
#include "tests/support/rule_set.h"

// The rule set in force for the code under test.

namespace {

// Each record the decoder hands to the sink is appended here. It is cleared in SetUp and before
// each sub-case, so a size check counts one decode only.
std::vector<FlowRecord> g_seen;
void recorder_fn(void*, const FlowRecord& p) { g_seen.push_back(p); }
const RecordSink recorder{recorder_fn, nullptr};

class ClassicDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    // A fixed fake clock lets V5RecordFields compare gmt_start and gmt_end with the exact number
    // 1270000000.
    qx_clock::set_fake(1270000000);
    // g_rs is shared by every test, so the key options are zeroed both here and in TearDown; a
    // test that sets them cannot leak into the next one.
    g_rs.keys.input_interface = g_rs.keys.output_interface = g_rs.keys.source_as = g_rs.keys.dest_as = 0;
  }
  void TearDown() override {
    qx_clock::use_real();
    g_rs.keys.input_interface = g_rs.keys.output_interface = g_rs.keys.source_as = g_rs.keys.dest_as = 0;
  }
  void decode(const std::vector<uint8_t>& d) {
    nf_classic_decode(d.data(), d.size(), g_rs, recorder);
  }
};

// One v5 record, field by field.
const uint8_t kV5Record[48] = {
    0x0A, 0x00, 0x00, 0x01,  //  0 source address 10.0.0.1
    0xC0, 0xA8, 0x01, 0x02,  //  4 destination address 192.168.1.2
    0x0A, 0x00, 0x01, 0x01,  //  8 next hop 10.0.1.1 (not taken)
    0x00, 0x03,              // 12 input interface 3
    0x00, 0x04,              // 14 output interface 4
    0x00, 0x00, 0x00, 0x05,  // 16 packets 5
    0x00, 0x00, 0x05, 0xDC,  // 20 bytes 1500
    0x00, 0x00, 0x00, 0x10,  // 24 first switched (not taken)
    0x00, 0x00, 0x00, 0x20,  // 28 last switched (not taken)
    0x00, 0x50,              // 32 source port 80
    0x1F, 0x90,              // 34 destination port 8080
    0x00,                    // 36 pad
    0x1B,                    // 37 TCP flags (not taken)
    0x06,                    // 38 protocol 6
    0x08,                    // 39 type of service 8
    0xFD, 0xE8,              // 40 source AS 65000
    0x00, 0x64,              // 42 destination AS 100
    0x18, 0x10, 0x00, 0x00,  // 44 masks and pad (not taken)
};

// The header is 16 bytes for version 1 and 24 otherwise, zero-filled, with version and count as
// 16-bit values at offsets 0 and 2. Each slot gets the 48-byte record, so a 52-byte v7 slot ends
// in four zero bytes. The source is rewritten as 0x0A000001 + k to show record order. For example,
// version 7 with 2 records is 24 + 2 * 52 = 128 bytes.
std::vector<uint8_t> datagram(int version, int count, int records, size_t recsize) {
  size_t header = version == 1 ? 16 : 24;
  std::vector<uint8_t> d(header + recsize * records, 0);
  put16(d, 0, version);
  put16(d, 2, count);
  for (int k = 0; k < records; ++k) {
    memcpy(&d[header + k * recsize], kV5Record, 48);
    put32(d, header + k * recsize, 0x0A000001 + k);  // distinct sources
  }
  return d;
}

// Next hop is expected to be 0 even though the record carries one, and flowcount is expected to be
// 0. Both times come from the fake clock, not from the switched fields.
TEST_F(ClassicDecoder, V5RecordFields) {
  decode(datagram(5, 1, 1, 48));
  ASSERT_EQ(g_seen.size(), 1u);
  const FlowRecord& r = g_seen[0];
  EXPECT_EQ(r.source, 0x0A000001u);
  EXPECT_EQ(r.dest, 0xC0A80102u);
  EXPECT_EQ(r.nexthop, 0u);
  EXPECT_EQ(r.snmpin, 3u);
  EXPECT_EQ(r.snmpout, 4u);
  EXPECT_EQ(r.pktcount, 5.0);
  EXPECT_EQ(r.bytecount, 1500.0);
  EXPECT_EQ(r.flowcount, 0.0);
  EXPECT_EQ(r.sourceport, 80u);
  EXPECT_EQ(r.destport, 8080u);
  EXPECT_EQ(r.proto, 6u);
  EXPECT_EQ(r.typsvc, 8u);
  EXPECT_EQ(r.asnsrc, 65000u);
  EXPECT_EQ(r.asndst, 100u);
  EXPECT_EQ(r.gmt_start, 1270000000u);
  EXPECT_EQ(r.gmt_end, 1270000000u);
}

// In each case, want is the smaller of the header count and the records actually present, except
// that count 0 yields none.
TEST_F(ClassicDecoder, RecordSizesAndCounts) {
  struct Case {
    int version, count, records;
    size_t recsize;
    size_t want;
  } cases[] = {
      {5, 30, 30, 48, 30},  // 24 + 30 * 48 = 1464 bytes
      {5, 30, 10, 48, 10},  // count larger than the records present
      {5, 0, 3, 48, 0},     // count 0 ends the datagram
      {1, 2, 2, 48, 2},
      {7, 3, 3, 52, 3},
      {5, 65535, 31, 48, 31},
  };
  for (const auto& c : cases) {
    g_seen.clear();
    decode(datagram(c.version, c.count, c.records, c.recsize));
    ASSERT_EQ(g_seen.size(), c.want) << "v" << c.version << " count " << c.count;
    for (size_t k = 0; k < g_seen.size(); ++k) EXPECT_EQ(g_seen[k].source, 0x0A000001u + k);
  }
}

// Offset 76 is the 24-byte header plus one 52-byte v7 record, so this checks that v7 records are
// stepped by 52, not 48.
TEST_F(ClassicDecoder, V7SecondRecordAtOffset76) {
  std::vector<uint8_t> d = datagram(7, 2, 2, 52);
  put32(d, 76, 0x01020304);
  decode(d);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].source, 0x01020304u);
}

// Version 1 records are expected to give all-ones AS numbers even with the source_as and dest_as
// keys turned on.
TEST_F(ClassicDecoder, V1HasAllOnesAsNumbersWhateverTheKeyOptions) {
  g_rs.keys.source_as = 1;
  g_rs.keys.dest_as = 1;
  decode(datagram(1, 1, 1, 48));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].asnsrc, 0xFFFFFFFFu);
  EXPECT_EQ(g_seen[0].asndst, 0xFFFFFFFFu);
}

// A nonzero input_interface and dest_as key zero snmpin and asndst. The untouched output interface
// and source AS keep their values.
TEST_F(ClassicDecoder, KeyOptionsClearFields) {
  g_rs.keys.input_interface = 1;
  g_rs.keys.dest_as = 2;
  decode(datagram(5, 2, 2, 48));
  ASSERT_EQ(g_seen.size(), 2u);
  for (const auto& r : g_seen) {
    EXPECT_EQ(r.snmpin, 0u);
    EXPECT_EQ(r.snmpout, 4u);
    EXPECT_EQ(r.asnsrc, 65000u);
    EXPECT_EQ(r.asndst, 0u);
  }
}

// Offsets 24 + 16 and 24 + 20 are the packet and byte counters of the first v5 record. 0x80000000
// would be negative if read as signed 32-bit, so 2147483648 shows they are read unsigned.
TEST_F(ClassicDecoder, CountersAreUnsigned) {
  std::vector<uint8_t> d = datagram(5, 1, 1, 48);
  put32(d, 24 + 16, 0xFFFFFFFF);
  put32(d, 24 + 20, 0x80000000);
  decode(d);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].pktcount, 4294967295.0);
  EXPECT_EQ(g_seen[0].bytecount, 2147483648.0);
}

// The version word is overwritten after the datagram is built, so only the version differs from a
// valid v5 datagram; the exact refusal text on stdout is checked.
TEST_F(ClassicDecoder, UnsupportedVersions) {
  for (int v : {9, 8, 0, 10, 65535}) {
    std::vector<uint8_t> d = datagram(5, 1, 1, 48);
    put16(d, 0, v);
    testing::internal::CaptureStdout();
    decode(d);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "The Cisco netflow version " + std::to_string(v) + " is not supported.\n");
  }
  EXPECT_TRUE(g_seen.empty());
}

// Every cut of a datagram yields exactly the whole records before the cut.
TEST_F(ClassicDecoder, TruncationSweep) {
  // The expected count is whole = (len - header) / recsize, capped at the header count of 3. For
  // example, v5 at len 100 gives (100 - 24) / 48 = 1, and any len below the header gives 0.
  for (int version : {1, 5, 7}) {
    size_t header = version == 1 ? 16 : 24;
    size_t recsize = version == 7 ? 52 : 48;
    std::vector<uint8_t> full = datagram(version, 3, 3, recsize);
    for (size_t len = 0; len <= full.size(); ++len) {
      g_seen.clear();
      // a copy of exactly len bytes, so a sanitizer sees any read past it
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
      nf_classic_decode(cut.data(), cut.size(), g_rs, recorder);
      size_t whole = len < header ? 0 : (len - header) / recsize;
      EXPECT_EQ(g_seen.size(), std::min<size_t>(whole, 3)) << "v" << version << " len " << len;
    }
  }
}

}  // namespace
