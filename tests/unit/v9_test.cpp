// NetFlow v9 decoding: exporter table, template cache, data records and the
// hostile inputs a collector on an open UDP port meets.
#include "tests/support/decode_with_rules.h"
#include "collector/exporter_records.h"
#include "decode/v9.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "decode/exporter_stats.h"
#include "base/record_sink.h"
#include "rules/key_options.h"
#include "table/transaction_table.h"

#include "rules/rule_set.h"
#include "tests/support/bytes.h"
#include "tests/support/rule_set.h"

// The rule set in force for the code under test.

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRouter = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kNow = 1270000000;

std::vector<FlowRecord> g_records;
void record_fn(void*, const FlowRecord& p) { g_records.push_back(p); }
const RecordSink record{record_fn, nullptr};

// The exporter state of the test running.
V9State* g_v9 = nullptr;

// Decodes from an exact-size heap copy, so a read past the end is caught by
// the address sanitizer.
void feed(const Bytes& d, uint32_t from = kRouter) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[d.empty() ? 1 : d.size()]);
  if (!d.empty()) memcpy(copy.get(), d.data(), d.size());
  nf_v9_decode(*g_v9, copy.get(), d.size(), from, g_rs, record);
}

class V9 : public ::testing::Test {
 protected:
  void SetUp() override {
    v9_ = std::make_unique<V9State>();
    g_v9 = v9_.get();
    ASSERT_EQ(v9_tables_create(*g_v9), 0);
    ASSERT_EQ(export_stats_create(g_v9->stats), 0);
    g_records.clear();
    g_rs.keys.input_interface = g_rs.keys.output_interface = g_rs.keys.source_as = g_rs.keys.dest_as = 0;
    qx_clock::set_fake(kNow);
  }
  void TearDown() override {
    qx_clock::use_real();
    v9_.reset();
    g_v9 = nullptr;
  }
  std::unique_ptr<V9State> v9_;
};

// ---------------------------------------------------------------------------
// The main fixture, annotated field by field: one datagram with a template
// flowset and a data flowset of three 45-byte records and one byte of padding.
const Bytes kTemplateAndData = {
    // header
    0x00, 0x09,              // version 9
    0x00, 0x04,              // count: 1 template + 3 data records
    0x00, 0x00, 0x10, 0x00,  // system uptime (not read)
    0x4B, 0xB2, 0xA9, 0x80,  // export time (not read)
    0x00, 0x00, 0x03, 0xE8,  // sequence 1000
    0x00, 0x00, 0x00, 0x2A,  // source ID 42
    // template flowset
    0x00, 0x00,  // flowset ID 0: templates
    0x00, 0x50,  // length 80 = 4 + 4 + 18 * 4
    0x01, 0x00,  // template ID 256
    0x00, 0x12,  // 18 fields
    0x00, 0x08, 0x00, 0x04,  // IPV4_SRC_ADDR, 4
    0x00, 0x0C, 0x00, 0x04,  // IPV4_DST_ADDR, 4
    0x00, 0x0F, 0x00, 0x04,  // IPV4_NEXT_HOP, 4
    0x00, 0x0A, 0x00, 0x02,  // INPUT_SNMP, 2
    0x00, 0x0E, 0x00, 0x02,  // OUTPUT_SNMP, 2
    0x00, 0x02, 0x00, 0x04,  // IN_PKTS, 4
    0x00, 0x01, 0x00, 0x04,  // IN_BYTES, 4
    0x00, 0x16, 0x00, 0x04,  // FIRST_SWITCHED, 4 (not stored)
    0x00, 0x15, 0x00, 0x04,  // LAST_SWITCHED, 4 (not stored)
    0x00, 0x07, 0x00, 0x02,  // L4_SRC_PORT, 2
    0x00, 0x0B, 0x00, 0x02,  // L4_DST_PORT, 2
    0x00, 0x06, 0x00, 0x01,  // TCP_FLAGS, 1 (not stored)
    0x00, 0x04, 0x00, 0x01,  // PROTOCOL, 1
    0x00, 0x05, 0x00, 0x01,  // SRC_TOS, 1
    0x00, 0x10, 0x00, 0x02,  // SRC_AS, 2
    0x00, 0x11, 0x00, 0x02,  // DST_AS, 2
    0x00, 0x09, 0x00, 0x01,  // SRC_MASK, 1 (not stored)
    0x00, 0x0D, 0x00, 0x01,  // DST_MASK, 1 (not stored)
    // data flowset
    0x01, 0x00,  // flowset ID 256
    0x00, 0x8C,  // length 140 = 4 + 3 * 45 + 1 byte of padding
    // record 1
    0x0A, 0x00, 0x00, 0x01,  // src 10.0.0.1
    0xC0, 0xA8, 0x01, 0x02,  // dst 192.168.1.2
    0x0A, 0x00, 0x01, 0x01,  // next hop 10.0.1.1
    0x00, 0x03,              // input if 3
    0x00, 0x05,              // output if 5
    0x00, 0x00, 0x00, 0x0A,  // packets 10
    0x00, 0x00, 0x05, 0xDC,  // bytes 1500
    0x00, 0x00, 0x10, 0x00,  // first switched
    0x00, 0x00, 0x20, 0x00,  // last switched
    0x00, 0x50,              // src port 80
    0xC3, 0x50,              // dst port 50000
    0x1B,                    // tcp flags
    0x06,                    // protocol 6
    0x10,                    // tos 0x10
    0xFD, 0xE8,              // src AS 65000
    0x00, 0x64,              // dst AS 100
    0x18,                    // src mask
    0x10,                    // dst mask
    // record 2
    0x0A, 0x00, 0x00, 0x02,  // src 10.0.0.2
    0xC0, 0xA8, 0x01, 0x03,  // dst 192.168.1.3
    0x00, 0x00, 0x00, 0x00,  // next hop 0
    0x00, 0x01,              // input if 1
    0x00, 0x02,              // output if 2
    0x00, 0x00, 0x00, 0x01,  // packets 1
    0x00, 0x00, 0x00, 0x28,  // bytes 40
    0x00, 0x00, 0x10, 0x00,  // first switched
    0x00, 0x00, 0x20, 0x00,  // last switched
    0x00, 0x35,              // src port 53
    0x04, 0x00,              // dst port 1024
    0x00,                    // tcp flags
    0x11,                    // protocol 17
    0x00,                    // tos 0
    0x00, 0x00,              // src AS 0
    0x00, 0x00,              // dst AS 0
    0x00,                    // src mask
    0x00,                    // dst mask
    // record 3
    0xFF, 0xFF, 0xFF, 0xFF,  // src 255.255.255.255
    0x01, 0x02, 0x03, 0x04,  // dst 1.2.3.4
    0xFE, 0xDC, 0xBA, 0x98,  // next hop 254.220.186.152
    0xFF, 0xFF,              // input if 65535
    0x00, 0x00,              // output if 0
    0xFF, 0xFF, 0xFF, 0xFF,  // packets 4294967295
    0x80, 0x00, 0x00, 0x00,  // bytes 2147483648
    0x00, 0x00, 0x10, 0x00,  // first switched
    0x00, 0x00, 0x20, 0x00,  // last switched
    0xFF, 0xFF,              // src port 65535
    0x00, 0x00,              // dst port 0
    0x02,                    // tcp flags
    0x01,                    // protocol 1
    0xFF,                    // tos 0xFF
    0xFF, 0xFF,              // src AS 65535
    0x12, 0x34,              // dst AS 0x1234
    0x20,                    // src mask
    0x20,                    // dst mask
    0x00,                    // padding
};

// ---------------------------------------------------------------------------
// Builders for the variations.

Bytes header(uint32_t seq, uint32_t sid, uint32_t count = 1, uint32_t version = 9) {
  Bytes b;
  put16(b, version);
  put16(b, count);
  put32(b, 0x1000);  // uptime
  put32(b, kNow);    // export time
  put32(b, seq);
  put32(b, sid);
  return b;
}

using Layout = std::vector<std::pair<uint16_t, uint16_t>>;  // (type, length)

// The 45-byte layout of the fixture.
const Layout kStd = {{8, 4},  {12, 4}, {15, 4}, {10, 2}, {14, 2}, {2, 4},
                     {1, 4},  {22, 4}, {21, 4}, {7, 2},  {11, 2}, {6, 1},
                     {4, 1},  {5, 1},  {16, 2}, {17, 2}, {9, 1},  {13, 1}};
// Only the ten required fields, 26 bytes.
const Layout kMin = {{1, 4}, {2, 4}, {4, 1}, {5, 1}, {7, 2},
                     {8, 4}, {10, 2}, {11, 2}, {12, 4}, {14, 2}};

Bytes template_flowset(const std::vector<std::pair<uint16_t, Layout>>& ts, size_t pad = 0) {
  Bytes b;
  put16(b, 0);
  put16(b, 0);  // length, below
  for (const auto& [id, layout] : ts) {
    put16(b, id);
    put16(b, static_cast<uint32_t>(layout.size()));
    for (auto [type, len] : layout) {
      put16(b, type);
      put16(b, len);
    }
  }
  b.insert(b.end(), pad, 0);
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

Bytes flowset(uint32_t id, const Bytes& body, size_t pad = 0) {
  Bytes b;
  put16(b, id);
  put16(b, static_cast<uint32_t>(body.size() + pad + 4));
  b.insert(b.end(), body.begin(), body.end());
  b.insert(b.end(), pad, 0);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A data record for a layout: every stored type takes the value given for it
// (0 when absent); other types are filled with 0xEE.
Bytes rec(const Layout& layout, const std::vector<std::pair<int, uint64_t>>& vals) {
  Bytes b;
  for (auto [type, len] : layout) {
    bool found = false;
    uint64_t v = 0;
    for (auto [t, x] : vals)
      if (t == type) {
        v = x;
        found = true;
      }
    static const std::vector<int> kStored = {1, 2, 4, 5, 7, 8, 10, 11, 12, 14, 15, 16, 17};
    if (!found && std::find(kStored.begin(), kStored.end(), type) == kStored.end()) {
      b.insert(b.end(), len, 0xEE);
      continue;
    }
    put_be(b, v, len);
  }
  return b;
}

// A minimal-layout record with distinguishable source address and bytes.
Bytes min_rec(uint32_t src, uint64_t bytes = 100) {
  return rec(kMin, {{1, bytes}, {2, 1}, {4, 6}, {8, src}, {12, 0x0A000002}, {7, 1}, {11, 2}});
}

// ---------------------------------------------------------------------------

TEST_F(V9, DecodesAnnotatedFixture) {
  feed(kTemplateAndData);
  ASSERT_EQ(g_records.size(), 3u);  // the padding byte is no record

  const FlowRecord& a = g_records[0];
  EXPECT_EQ(a.source, 0x0A000001u);
  EXPECT_EQ(a.dest, 0xC0A80102u);
  EXPECT_EQ(a.nexthop, 0x0A000101u);
  EXPECT_EQ(a.snmpin, 3u);
  EXPECT_EQ(a.snmpout, 5u);
  EXPECT_EQ(a.pktcount, 10.0);
  EXPECT_EQ(a.bytecount, 1500.0);
  EXPECT_EQ(a.sourceport, 80u);
  EXPECT_EQ(a.destport, 50000u);
  EXPECT_EQ(a.proto, 6u);
  EXPECT_EQ(a.typsvc, 0x10u);
  EXPECT_EQ(a.asnsrc, 65000u);
  EXPECT_EQ(a.asndst, 100u);
  EXPECT_EQ(a.gmt_start, kNow);
  EXPECT_EQ(a.gmt_end, kNow);
  EXPECT_EQ(a.flowcount, 0.0);

  EXPECT_EQ(g_records[1].source, 0x0A000002u);
  EXPECT_EQ(g_records[1].proto, 17u);
  EXPECT_EQ(g_records[1].bytecount, 40.0);

  const FlowRecord& c = g_records[2];
  EXPECT_EQ(c.source, 0xFFFFFFFFu);
  EXPECT_EQ(c.nexthop, 0xFEDCBA98u);
  EXPECT_EQ(c.pktcount, 4294967295.0);
  EXPECT_EQ(c.bytecount, 2147483648.0);
  EXPECT_EQ(c.asndst, 0x1234u);

  ASSERT_EQ(g_v9->exporter_count(), 1);
  EXPECT_EQ(g_v9->exporter(0).exporter_addr, kRouter);
  EXPECT_EQ(g_v9->exporter(0).source_id, 42u);
  EXPECT_EQ(g_v9->exporter(0).template_count(), 1);
  const FlowTemplate* t = g_v9->exporter(0).template_at(0);
  EXPECT_EQ(t->template_id, 256);
  EXPECT_EQ(t->field_count, 18);
  EXPECT_EQ(t->total_length, 45);
  EXPECT_EQ(t->eligible, 1);
  EXPECT_EQ(g_v9->latest_exporter_addr, kRouter);
}

TEST_F(V9, KeyOptionsClearInterfacesAndAs) {
  g_rs.keys.input_interface = g_rs.keys.output_interface = g_rs.keys.source_as = g_rs.keys.dest_as = 1;
  feed(kTemplateAndData);
  ASSERT_EQ(g_records.size(), 3u);
  for (const FlowRecord& r : g_records) {
    EXPECT_EQ(r.snmpin | r.snmpout | r.asnsrc | r.asndst, 0u);
  }
  EXPECT_EQ(g_records[0].nexthop, 0x0A000101u);  // not a key option

  // one flag alone clears only its field
  SetUp();
  g_rs.keys.source_as = 1;
  feed(kTemplateAndData);
  ASSERT_EQ(g_records.size(), 3u);
  EXPECT_EQ(g_records[0].asnsrc, 0u);
  EXPECT_EQ(g_records[0].asndst, 100u);
  EXPECT_EQ(g_records[0].snmpin, 3u);
}

TEST_F(V9, TwoSourceIdsBehindOneAddressAreSeparateExporters) {
  // source ID 1 teaches template 300; source ID 2 sends data for 300 first
  feed(cat({header(10, 1), template_flowset({{300, kMin}})}));
  feed(cat({header(20, 2), flowset(300, min_rec(0x01010101))}));
  EXPECT_TRUE(g_records.empty());
  // source ID 2 defines 300 its own way: 8-byte bytes counter first
  Layout other = kMin;
  other[0] = {1, 8};
  feed(cat({header(21, 2), template_flowset({{300, other}}),
            flowset(300, rec(other, {{1, 7}, {8, 0x02020202}}))}));
  feed(cat({header(11, 1), flowset(300, min_rec(0x01010101, 9))}));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].source, 0x02020202u);
  EXPECT_EQ(g_records[0].bytecount, 7.0);
  EXPECT_EQ(g_records[1].source, 0x01010101u);
  EXPECT_EQ(g_records[1].bytecount, 9.0);

  ASSERT_EQ(g_v9->exporter_count(), 2);
  ASSERT_EQ(g_v9->exporter_count(), 2);
  EXPECT_EQ(v9_find_exporter(*g_v9, kRouter, 1), 0);
  EXPECT_EQ(v9_find_exporter(*g_v9, kRouter, 2), 1);
  EXPECT_EQ(v9_find_exporter(*g_v9, kRouter + 1, 1), -1);
  EXPECT_EQ(g_v9->exporter(0).sequence.source_id, 1u);
  EXPECT_EQ(g_v9->exporter(0).sequence.received_count, 2u);
  EXPECT_EQ(g_v9->exporter(1).sequence.source_id, 2u);
  EXPECT_EQ(g_v9->exporter(1).sequence.received_count, 2u);

  // the same source ID from another address is a third exporter
  feed(cat({header(1, 1), flowset(300, min_rec(0x03030303))}), kRouter + 1);
  EXPECT_EQ(g_v9->exporter_count(), 3);
  EXPECT_EQ(g_records.size(), 2u);
}

TEST_F(V9, DataBeforeItsTemplateIsSkippedThenDecoded) {
  const Bytes data = flowset(400, min_rec(0x0A0A0A0A));
  feed(cat({header(1, 5), data}));
  EXPECT_TRUE(g_records.empty());
  feed(cat({header(2, 5), template_flowset({{400, kMin}})}));
  EXPECT_TRUE(g_records.empty());
  feed(cat({header(3, 5), data}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].source, 0x0A0A0A0Au);
}

TEST_F(V9, EligibilityNeedsAllTenTypes) {
  // the full minimal layout decodes; dropping any one of the ten does not
  feed(cat({header(1, 1), template_flowset({{256, kMin}}), flowset(256, min_rec(1))}));
  EXPECT_EQ(g_records.size(), 1u);
  for (size_t drop = 0; drop < kMin.size(); ++drop) {
    SCOPED_TRACE(testing::Message() << "without type " << kMin[drop].first);
    SetUp();
    Layout l = kMin;
    l.erase(l.begin() + static_cast<long>(drop));
    l.push_back({15, 4});  // other types do not make up for it
    l.push_back({16, 2});
    feed(cat({header(1, 1), template_flowset({{256, l}}), flowset(256, rec(l, {{8, 1}}))}));
    EXPECT_TRUE(g_records.empty());
    ASSERT_EQ(g_v9->exporter(0).template_count(), 1);
    EXPECT_EQ(g_v9->exporter(0).template_at(0)->eligible, 0);
  }
}

TEST_F(V9, EligibilityAndLengthOnTemplateStruct) {
  std::vector<FieldSpec> f;
  for (auto [type, len] : kMin) f.push_back({type, len});
  auto built = [&](int n) {
    return std::unique_ptr<FlowTemplate, void (*)(FlowTemplate*)>(templ_build(256, f.data(), n, false),
                                                        templ_free);
  };
  EXPECT_EQ(built(10)->eligible, 1);
  EXPECT_EQ(built(10)->total_length, 26);
  // fields beyond the count given do not count
  EXPECT_EQ(built(9)->eligible, 0);
  EXPECT_EQ(built(9)->total_length, 24);
  f[9].type = 99;  // type 14 replaced
  EXPECT_EQ(built(10)->eligible, 0);
}

TEST_F(V9, CountersKeepEightBytesOtherFieldsFour) {
  // bytes: 8-byte counter above 4 GiB; packets: 16-byte field (last 8
  // count); source address in 6 bytes (last 4 count); destination port in 3
  const Layout l = {{1, 8},  {2, 16}, {4, 1},  {5, 1},  {7, 2},
                    {8, 6},  {10, 2}, {11, 3}, {12, 4}, {14, 2}, {16, 3}};
  Bytes r;
  put_be(r, 0x0000000123456789ull, 8);  // bytes 4886718345
  put_be(r, 0xAAAAAAAAAAAAAAAAull, 8);  // packets, high half (pushed out)
  put_be(r, 0x0000000200000003ull, 8);  //          low half: 8589934595
  r.push_back(6);                     // protocol
  r.push_back(0);                     // tos
  put_be(r, 1234, 2);                   // src port
  put_be(r, 0xBEEF0A000001ull, 6);      // src: BEEF dropped, 10.0.0.1
  put_be(r, 1, 2);                      // input if
  put_be(r, 0x012345, 3);               // dst port 0x12345 in 3 bytes
  put_be(r, 0x0A000002, 4);             // dst
  put_be(r, 2, 2);                      // output if
  put_be(r, 0xABCDEF, 3);               // src AS in 3 bytes
  feed(cat({header(1, 1), template_flowset({{256, l}}), flowset(256, r)}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].bytecount, 4886718345.0);
  EXPECT_EQ(g_records[0].pktcount, 8589934595.0);
  EXPECT_EQ(g_records[0].source, 0x0A000001u);
  EXPECT_EQ(g_records[0].destport, 0x12345u);
  EXPECT_EQ(g_records[0].asnsrc, 0xABCDEFu);
  EXPECT_EQ(g_records[0].snmpout, 2u);
}

TEST_F(V9, ShortCountersAndLaterDuplicateFieldWins) {
  // 1- and 3-byte counters; type 8 twice (the second, 0-byte one, wins and
  // stores 0), type 12 twice (the second wins)
  const Layout l = {{1, 3}, {2, 1}, {4, 1}, {5, 1}, {7, 2}, {8, 4}, {10, 2},
                    {11, 2}, {12, 4}, {14, 2}, {8, 0}, {12, 4}};
  Bytes r;
  put_be(r, 0x010203, 3);
  r.push_back(200);
  r.push_back(17);
  r.push_back(0);
  put_be(r, 53, 2);
  put_be(r, 0x0A000001, 4);
  put_be(r, 1, 2);
  put_be(r, 53, 2);
  put_be(r, 0x0A000002, 4);
  put_be(r, 2, 2);
  put_be(r, 0x0B000003, 4);
  feed(cat({header(1, 1), template_flowset({{256, l}}), flowset(256, r)}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].bytecount, 66051.0);
  EXPECT_EQ(g_records[0].pktcount, 200.0);
  EXPECT_EQ(g_records[0].source, 0u);
  EXPECT_EQ(g_records[0].dest, 0x0B000003u);
  EXPECT_EQ(g_v9->exporter(0).template_at(0)->total_length, 26);
}

TEST_F(V9, NoFieldLeaksFromOneRecordIntoTheNext) {
  // template 256 carries next hop and AS numbers, template 257 does not;
  // both in one datagram
  Layout rich = kMin;
  rich.push_back({15, 4});
  rich.push_back({16, 4});
  rich.push_back({17, 4});
  feed(cat({header(1, 1), template_flowset({{256, rich}, {257, kMin}}),
            flowset(256, rec(rich, {{8, 1}, {15, 0x0A0A0A0A}, {16, 64512}, {17, 64513}})),
            flowset(257, rec(kMin, {{8, 2}}))}));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].nexthop, 0x0A0A0A0Au);
  EXPECT_EQ(g_records[0].asnsrc, 64512u);
  EXPECT_EQ(g_records[1].source, 2u);
  EXPECT_EQ(g_records[1].nexthop, 0u);
  EXPECT_EQ(g_records[1].asnsrc, 0u);
  EXPECT_EQ(g_records[1].asndst, 0u);
}

TEST_F(V9, TemplateFlowsetEndingInTwoBytesOfPadding) {
  // two templates, then 2 bytes of padding, then a data flowset for each
  feed(cat({header(1, 1), template_flowset({{256, kMin}, {257, kStd}}, 2),
            flowset(256, min_rec(7)), flowset(257, rec(kStd, {{8, 8}}))}));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].source, 7u);
  EXPECT_EQ(g_records[1].source, 8u);
  EXPECT_EQ(g_v9->exporter(0).template_count(), 2);
}

TEST_F(V9, TemplateRecordRunningPastItsFlowsetIsPadding) {
  // after template 256 a record claims 3 fields but only one follows
  Bytes ts = template_flowset({{256, kMin}});
  put16(ts, 258);
  put16(ts, 3);
  put16(ts, 8);
  put16(ts, 4);
  ts[3] = static_cast<uint8_t>(ts.size());
  feed(cat({header(1, 1), ts, flowset(256, min_rec(5))}));
  EXPECT_EQ(g_v9->exporter(0).template_count(), 1);
  ASSERT_EQ(g_records.size(), 1u);  // the next flowset is still read
}

TEST_F(V9, TemplateCacheHoldsAtMost256) {
  // 256 templates in a few datagrams, the 257th new ID is refused
  for (int base = 0; base < 256; base += 32) {
    std::vector<std::pair<uint16_t, Layout>> ts;
    for (int i = 0; i < 32; ++i) ts.push_back({static_cast<uint16_t>(256 + base + i), kMin});
    feed(cat({header(1, 9), template_flowset(ts)}));
  }
  ASSERT_EQ(g_v9->exporter(0).template_count(), 256);

  testing::internal::CaptureStdout();
  feed(cat({header(2, 9), template_flowset({{600, kMin}}), flowset(600, min_rec(1))}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exceeding max templates number of 256\n");
  EXPECT_EQ(g_v9->exporter(0).template_count(), 256);
  EXPECT_EQ(g_v9->exporter(0).find_template(600), nullptr);
  EXPECT_TRUE(g_records.empty());

  // a cached ID is still updated, and further records of the flowset read
  Layout l = kMin;
  l.push_back({15, 4});
  testing::internal::CaptureStdout();
  feed(cat({header(3, 9), template_flowset({{601, kMin}, {300, l}, {602, kMin}}),
            flowset(300, rec(l, {{8, 3}, {15, 4}}))}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Exceeding max templates number of 256\nExceeding max templates number of 256\n");
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].nexthop, 4u);
  EXPECT_EQ(g_v9->exporter(0).find_template(300)->field_count, 11);
  // every cached ID is found through the index
  for (uint32_t id = 256; id < 512; ++id)
    ASSERT_NE(g_v9->exporter(0).find_template(id), nullptr) << id;
}

TEST_F(V9, ResentTemplateReplacesLayout) {
  feed(cat({header(1, 1), template_flowset({{256, kMin}}), flowset(256, min_rec(0x0A000001))}));
  // same ID, layout with the source address moved to the front and a
  // 2-byte skipped field
  const Layout l2 = {{8, 4}, {99, 2}, {1, 4}, {2, 4}, {4, 1}, {5, 1},
                     {7, 2}, {10, 2}, {11, 2}, {12, 4}, {14, 2}};
  feed(cat({header(2, 1), template_flowset({{256, l2}}),
            flowset(256, rec(l2, {{8, 0x0B000001}, {1, 55}}))}));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[1].source, 0x0B000001u);
  EXPECT_EQ(g_records[1].bytecount, 55.0);
  EXPECT_EQ(g_v9->exporter(0).template_count(), 1);
  EXPECT_EQ(g_v9->exporter(0).template_at(0)->total_length, 28);

  // re-sent without a required type: the ID turns ineligible
  Layout l3 = kMin;
  l3.pop_back();
  feed(cat({header(3, 1), template_flowset({{256, l3}}), flowset(256, rec(l3, {}))}));
  EXPECT_EQ(g_records.size(), 2u);
}

TEST_F(V9, TemplateOfMoreThan256FieldsIsNeverUsed) {
  Layout big = kMin;
  while (big.size() < 257) big.push_back({99, 0});
  // new ID: not cached
  feed(cat({header(1, 1), template_flowset({{256, big}})}));
  EXPECT_EQ(g_v9->exporter(0).template_count(), 0);
  // cached ID: becomes ineligible, its data is no longer decoded
  feed(cat({header(2, 1), template_flowset({{257, kMin}}), flowset(257, min_rec(1))}));
  ASSERT_EQ(g_records.size(), 1u);
  feed(cat({header(3, 1), template_flowset({{257, big}}), flowset(257, min_rec(2))}));
  EXPECT_EQ(g_records.size(), 1u);
  const FlowTemplate* t = g_v9->exporter(0).find_template(257);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->eligible, 0);
  EXPECT_LE(t->field_count, kMaxTemplateFields);
  // exactly 256 fields is fine
  big.resize(256);
  feed(cat({header(4, 1), template_flowset({{257, big}}), flowset(257, min_rec(3))}));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[1].source, 3u);
}

TEST_F(V9, WhatRealExportersSend) {
  // options template (ID 1) with its data flowset (ID 258, never a cached
  // template), odd flowset lengths at unaligned offsets, a header count that
  // counts flowsets, and padding after the last flowset
  Bytes opt;
  put16(opt, 258);  // options template ID
  put16(opt, 4);    // scope length
  put16(opt, 8);    // option length
  put16(opt, 1), put16(opt, 4);    // scope: system, 4
  put16(opt, 34), put16(opt, 4);   // sampling interval, 4
  put16(opt, 35), put16(opt, 1);   // sampling algorithm, 1
  Bytes options_data;
  put_be(options_data, 0x0A000001, 4);
  put_be(options_data, 100, 4);
  options_data.push_back(2);
  const Bytes d = cat({header(1, 1, /*count: flowsets*/ 5), flowset(1, opt, 2),
                       template_flowset({{256, kStd}}), flowset(258, options_data, 3),
                       flowset(256, rec(kStd, {{8, 1}})),  // 49 bytes: odd
                       flowset(256, rec(kStd, {{8, 2}})),  // at an odd offset
                       Bytes{0, 0, 0}});                   // trailing padding
  feed(d);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].source, 1u);
  EXPECT_EQ(g_records[1].source, 2u);
  EXPECT_EQ(g_v9->exporter(0).template_count(), 1);  // the options template is kept apart
  EXPECT_EQ(g_v9->exporter(0).options_template_count(), 1);
  EXPECT_EQ(g_v9->exporter(0).sequence.high_records, 5u);      // the count is only reported

  // 6 zero bytes after the last flowset: a flowset of length 0 ends it
  feed(cat({header(2, 1, 0), flowset(256, rec(kStd, {{8, 3}})), Bytes(6, 0)}));
  EXPECT_EQ(g_records.size(), 3u);
}

TEST_F(V9, ReservedFlowsetIdsAreSkipped) {
  // IDs 2..255 are skipped whole, even when they look like data
  feed(cat({header(1, 1), template_flowset({{256, kMin}}), flowset(2, min_rec(1)),
            flowset(255, min_rec(1)), flowset(256, min_rec(9))}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].source, 9u);
}

TEST_F(V9, TruncationSweep) {
  // template cached first; then a datagram with two data flowsets of two
  // records each; every cut is decoded from a fresh exact-size buffer
  feed(cat({header(1, 1), template_flowset({{256, kStd}})}));
  Bytes two = cat({rec(kStd, {{8, 1}}), rec(kStd, {{8, 2}})});
  const Bytes first = flowset(256, two);
  const Bytes d = cat({header(2, 1), first, flowset(256, two)});
  for (size_t cut = 0; cut <= d.size(); ++cut) {
    g_records.clear();
    feed(Bytes(d.begin(), d.begin() + static_cast<long>(cut)));
    size_t want = 0;
    if (cut >= 20 + first.size()) want += 2;  // the whole first flowset
    if (cut == d.size()) want += 2;
    ASSERT_EQ(g_records.size(), want) << "cut at " << cut;
  }
  // cuts through the template flowset itself: nothing cached, nothing read
  const Bytes with_template = kTemplateAndData;
  for (size_t cut = 0; cut < with_template.size(); ++cut) {
    SetUp();
    feed(Bytes(with_template.begin(), with_template.begin() + static_cast<long>(cut)));
    ASSERT_TRUE(g_records.empty()) << "cut at " << cut;
    if (cut >= 100) {
      ASSERT_EQ(g_v9->exporter_count(), 1);
      ASSERT_EQ(g_v9->exporter(0).template_count(), 1) << "cut at " << cut;
    }
  }
}

TEST_F(V9, HostileLengthsAndCounts) {
  struct Hostile {
    const char* name;
    Bytes body;  // after the header; template 256 (kMin) is cached
    size_t records;
  };
  Bytes count_max;  // a template claiming 65535 fields, 2 present
  put16(count_max, 0), put16(count_max, 16), put16(count_max, 300), put16(count_max, 65535);
  put16(count_max, 8), put16(count_max, 4), put16(count_max, 12), put16(count_max, 4);
  Layout zeros(10);
  for (size_t i = 0; i < kMin.size(); ++i) zeros[i] = {kMin[i].first, 0};
  Layout huge = kMin;
  huge.push_back({99, 65535});
  const Bytes good = flowset(256, min_rec(1));
  const Hostile cases[] = {
      {"flowset length 0", cat({Bytes{1, 0, 0, 0}, good}), 0},
      {"flowset length 3", cat({Bytes{1, 0, 0, 3, 0}, good}), 0},
      {"flowset length past datagram", cat({good, Bytes{1, 0, 0xFF, 0xFF, 0, 0}}), 1},
      {"flowset header cut", cat({good, Bytes{1}}), 1},
      {"field count 65535", cat({count_max, good}), 1},
      {"field lengths all 0", cat({template_flowset({{301, zeros}}), flowset(301, Bytes(40, 1)), good}), 1},
      {"field length 65535", cat({template_flowset({{302, huge}}), flowset(302, Bytes(1000, 1)), good}), 1},
      {"unknown template", cat({flowset(999, min_rec(2)), good}), 1},
      {"template id 0 record of 0 fields", cat({template_flowset({{0, {}}}), good}), 1},
      {"data shorter than a record", cat({flowset(256, Bytes(25, 1)), good}), 1},
      {"template flowset of 4 bytes", cat({Bytes{0, 0, 0, 4}, good}), 1},
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    SetUp();
    feed(cat({header(1, 1), template_flowset({{256, kMin}})}));
    feed(cat({header(2, 1), h.body}));
    EXPECT_EQ(g_records.size(), h.records);
  }
  // every cached field count stays within the kept 256
  SetUp();
  feed(cat({header(1, 1), count_max}));
  EXPECT_EQ(g_v9->exporter(0).template_count(), 0);
}

TEST_F(V9, ShortDatagramsAndOtherVersions) {
  Bytes d = cat({header(1, 1), template_flowset({{256, kMin}})});
  feed(Bytes(d.begin(), d.begin() + 19));
  feed(Bytes{});
  EXPECT_EQ(g_v9->exporter_count(), 0);
  EXPECT_EQ(g_v9->latest_exporter_addr, 0u);

  testing::internal::CaptureStdout();
  feed(header(1, 1, 1, 5));
  feed(header(1, 1, 1, 11));  // 10 is IPFIX (ipfix_test.cpp)
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The Cisco netflow version 5 is not supported.\n"
            "The Cisco netflow version 11 is not supported.\n");
  EXPECT_EQ(g_v9->exporter_count(), 0);
  EXPECT_EQ(g_v9->latest_exporter_addr, 0u);

  // a bare 20-byte header is accepted: exporter created, nothing decoded
  feed(header(7, 1), 0x0A000009);
  EXPECT_EQ(g_v9->exporter_count(), 1);
  EXPECT_EQ(g_v9->latest_exporter_addr, 0x0A000009u);
}

TEST_F(V9, HeaderPacketAndLossCounts) {
  // first packet of a new exporter counts nowhere; the second only sets
  // last_seq; then 101 adds 0, 105 adds 3, a repeated 105 subtracts 1
  feed(header(50, 1));
  EXPECT_EQ(g_v9->exporter(0).packet_count, 0);
  EXPECT_EQ(g_v9->exporter(0).last_seq, 0u);
  feed(header(100, 1));
  EXPECT_EQ(g_v9->exporter(0).packet_count, 1);
  EXPECT_EQ(g_v9->exporter(0).last_seq, 100u);
  EXPECT_EQ(g_v9->exporter(0).lost_count, 0);
  const int32_t lost[] = {0, 3, 2};
  const uint32_t seqs[] = {101, 105, 105};
  for (int i = 0; i < 3; ++i) {
    feed(header(seqs[i], 1));
    EXPECT_EQ(g_v9->exporter(0).lost_count, lost[i]) << seqs[i];
  }
  // wrap-around: 4294967295 then 0 loses nothing
  feed(header(4294967295u, 2));
  feed(header(4294967294u, 2));
  feed(header(4294967295u, 2));
  feed(header(0, 2));  // last_seq 0 again means "none yet"
  feed(header(1, 2));
  EXPECT_EQ(g_v9->exporter(1).packet_count, 4);
  EXPECT_EQ(g_v9->exporter(1).lost_count, 0);

  int32_t pr = -1, pl = -1;
  v9_take_header_counts(*g_v9, &pr, &pl);
  EXPECT_EQ(pr, 4 + 4);
  EXPECT_EQ(pl, 2);
  v9_take_header_counts(*g_v9, &pr, &pl);
  EXPECT_EQ(pr, 0);
  EXPECT_EQ(pl, 0);
  EXPECT_EQ(g_v9->exporter(0).last_seq, 105u);  // carries over
}

TEST_F(V9, ExporterStatisticsFollowPackets) {
  feed(cat({header(1000, 3, 4), template_flowset({{256, kMin}})}));
  feed(cat({header(1001, 3, 6)}));
  feed(cat({header(1003, 3, 7)}));
  ASSERT_EQ(g_v9->exporter_count(), 1);
  EXPECT_EQ(statistics_line(g_v9->exporter(0).sequence), "EG3|VE9|RC3|DL0|CL1|OO0|OM0|SQ1000|EQ1003|ST1|CT7|DI1");
  EXPECT_EQ(g_v9->exporter(0).sequence.exporter_addr, kRouter);
}

TEST_F(V9, ExporterTableHoldsAtMost1000) {
  for (uint32_t i = 0; i < 1000; ++i) feed(header(1, i));
  ASSERT_EQ(g_v9->exporter_count(), 1000);
  testing::internal::CaptureStdout();
  feed(cat({header(1, 5000), template_flowset({{256, kMin}}), flowset(256, min_rec(1))}));
  // dropped whole, its source named so that an operator sees who is missing
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "exporter table full: datagrams from 127.0.0.1 dropped\n");
  EXPECT_EQ(g_v9->exporter_count(), 1000);
  EXPECT_TRUE(g_records.empty());
  // known exporters go on as before, each found through the index
  for (uint32_t i = 0; i < 1000; i += 111) EXPECT_EQ(v9_find_exporter(*g_v9, kRouter, i), static_cast<int>(i));
  feed(cat({header(2, 999), template_flowset({{256, kMin}}), flowset(256, min_rec(1))}));
  EXPECT_EQ(g_records.size(), 1u);
}

TEST_F(V9, ClearTemplatesReleasesEverything) {
  feed(kTemplateAndData);
  clear_templates(*g_v9);
  EXPECT_EQ(g_v9->exporter_count(), 0);
  EXPECT_FALSE(g_v9->created);
  g_records.clear();
  feed(kTemplateAndData);  // no table: dropped, no crash
  EXPECT_TRUE(g_records.empty());
  clear_templates(*g_v9);
  ASSERT_EQ(v9_tables_create(*g_v9), 0);
  feed(kTemplateAndData);
  EXPECT_EQ(g_records.size(), 3u);
}

}  // namespace
