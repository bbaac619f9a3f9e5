// IPFIX parsing and compact templates: annotated messages as exporters send
// them, and the hostile lengths a collector on an open port meets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/decode_with_rules.h"
#include "base/byte_reader.h"
#include "base/clock.h"
#include "collector/exporter_records.h"
#include "decode/exporter_stats.h"
#include "decode/flow_template.h"
#include "decode/ipfix.h"
#include "base/record_sink.h"
#include "decode/v9.h"
#include "rules/rule_set.h"
#include "table/transaction_table.h"
#include "tests/support/bytes.h"
#include "tests/support/rule_set.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Annotated messages.

// A template set and a data set of two records in one message.
const Bytes kTemplateAndData = {
    // message header
    0x00, 0x0A,              // version 10
    0x00, 0x80,              // length 128
    0x4B, 0xB2, 0xA9, 0x80,  // export time
    0x00, 0x00, 0x00, 0x64,  // sequence 100 (data records sent before)
    0x00, 0x00, 0x00, 0x07,  // observation domain 7
    // template set
    0x00, 0x02,  // set ID 2: templates
    0x00, 0x30,  // length 48 = 4 + 4 + 10 * 4
    0x01, 0x00,  // template ID 256
    0x00, 0x0A,  // 10 fields
    0x00, 0x08, 0x00, 0x04,  // sourceIPv4Address, 4
    0x00, 0x0C, 0x00, 0x04,  // destinationIPv4Address, 4
    0x00, 0x07, 0x00, 0x02,  // sourceTransportPort, 2
    0x00, 0x0B, 0x00, 0x02,  // destinationTransportPort, 2
    0x00, 0x04, 0x00, 0x01,  // protocolIdentifier, 1
    0x00, 0x05, 0x00, 0x01,  // ipClassOfService, 1
    0x00, 0x0A, 0x00, 0x02,  // ingressInterface, 2
    0x00, 0x0E, 0x00, 0x02,  // egressInterface, 2
    0x00, 0x01, 0x00, 0x08,  // octetDeltaCount, 8
    0x00, 0x02, 0x00, 0x04,  // packetDeltaCount, 4
    // data set
    0x01, 0x00,  // set ID 256
    0x00, 0x40,  // length 64 = 4 + 2 * 30
    // record 1
    0x0A, 0x00, 0x00, 0x01,  // 10.0.0.1
    0xC0, 0xA8, 0x01, 0x02,  // 192.168.1.2
    0x00, 0x50,              // port 80
    0xC3, 0x50,              // port 50000
    0x06,                    // TCP
    0x10,                    // class of service 0x10
    0x00, 0x03,              // in 3
    0x00, 0x05,              // out 5
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // 4 GiB: kept whole
    0x00, 0x00, 0x00, 0x0A,  // 10 packets
    // record 2
    0x0A, 0x00, 0x00, 0x02,  // 10.0.0.2
    0xC0, 0xA8, 0x01, 0x03,  // 192.168.1.3
    0x00, 0x35,              // port 53
    0x04, 0x00,              // port 1024
    0x11,                    // UDP
    0x00,                    // class of service 0
    0x00, 0x01,              // in 1
    0x00, 0x02,              // out 2
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28,  // 40 bytes
    0x00, 0x00, 0x00, 0x01,  // 1 packet
};

// Variable-length fields in both length forms, and an enterprise element
// whose type number is that of sourceIPv4Address.
const Bytes kVariableAndEnterprise = {
    // message header
    0x00, 0x0A,              // version 10
    0x01, 0x6C,              // length 364
    0x00, 0x00, 0x00, 0x00,  // export time
    0x00, 0x00, 0x00, 0x00,  // sequence 0
    0x00, 0x00, 0x00, 0x01,  // observation domain 1
    // template set
    0x00, 0x02,  // set ID 2
    0x00, 0x3C,  // length 60 = 4 + 4 + 12 * 4 + 4 (enterprise number)
    0x01, 0x01,  // template ID 257
    0x00, 0x0C,  // 12 fields
    0x00, 0x52, 0xFF, 0xFF,  // interfaceName, variable length
    0x80, 0x08, 0x00, 0x04,  // enterprise bit + element 8, 4 bytes ...
    0x00, 0x00, 0x73, 0x2B,  // ... of enterprise 29483: not an address
    0x00, 0x08, 0x00, 0x04,  // sourceIPv4Address, 4
    0x00, 0x0C, 0x00, 0x04,  // destinationIPv4Address, 4
    0x00, 0x07, 0x00, 0x02,  // sourceTransportPort, 2
    0x00, 0x0B, 0x00, 0x02,  // destinationTransportPort, 2
    0x00, 0x04, 0x00, 0x01,  // protocolIdentifier, 1
    0x00, 0x05, 0x00, 0x01,  // ipClassOfService, 1
    0x00, 0x0A, 0x00, 0x04,  // ingressInterface, 4
    0x00, 0x0E, 0x00, 0x04,  // egressInterface, 4
    0x00, 0x01, 0xFF, 0xFF,  // octetDeltaCount, variable length
    0x00, 0x02, 0x00, 0x08,  // packetDeltaCount, 8
    // data set
    0x01, 0x01,  // set ID 257
    0x01, 0x20,  // length 288 = 4 + 41 + 241 + 2 bytes of padding
    // record 1: short length forms (41 bytes)
    0x03, 'e', 't', '0',     // interfaceName: 1-byte length 3
    0xDE, 0xAD, 0xBE, 0xEF,  // enterprise element
    0x0A, 0x00, 0x00, 0x01,  // 10.0.0.1
    0x0A, 0x00, 0x00, 0x02,  // 10.0.0.2
    0x00, 0x16, 0xD4, 0x31,  // ports 22 -> 54321
    0x06, 0x00,              // TCP, class 0
    0x00, 0x00, 0x00, 0x01,  // in 1
    0x00, 0x00, 0x00, 0x02,  // out 2
    0x02, 0x05, 0xDC,        // octetDeltaCount: 1-byte length 2, 1500
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,  // 3 packets
    // record 2: long length forms (241 bytes)
    0xFF, 0x00, 0xC8,        // interfaceName: 255, then 2-byte length 200
    // 200 bytes of name, below
};
// The rest of kVariableAndEnterprise after the 200 name bytes.
const Bytes kVariableTail = {
    0x01, 0x02, 0x03, 0x04,  // enterprise element
    0x0A, 0x00, 0x00, 0x03,  // 10.0.0.3
    0x0A, 0x00, 0x00, 0x04,  // 10.0.0.4
    0x00, 0x35, 0x00, 0x35,  // ports 53 -> 53
    0x11, 0x00,              // UDP, class 0
    0x00, 0x00, 0x00, 0x07,  // in 7
    0x00, 0x00, 0x00, 0x08,  // out 8
    0xFF, 0x00, 0x01, 0x2A,  // octetDeltaCount: 255, 2-byte length 1, 42
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // 1 packet
    0x00, 0x00,              // padding
};

Bytes cat2(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes variable_message() {
  Bytes b = kVariableAndEnterprise;
  b.insert(b.end(), 200, 'x');
  b.insert(b.end(), kVariableTail.begin(), kVariableTail.end());
  return b;
}

// Withdrawals, an options template and padding in one message.
const Bytes kWithdrawOptionsPadding = {
    // message header
    0x00, 0x0A,              // version 10
    0x00, 0x40,              // length 64
    0x00, 0x00, 0x00, 0x00,  // export time
    0x00, 0x00, 0x00, 0x05,  // sequence 5
    0x00, 0x00, 0x00, 0x01,  // observation domain 1
    // options template set
    0x00, 0x03,  // set ID 3: options templates
    0x00, 0x1C,  // length 28 = 4 + 6 + 3 * 4 + 6 bytes of padding
    0x01, 0x02,  // template ID 258
    0x00, 0x03,  // 3 fields
    0x00, 0x01,  // 1 of them scope
    0x00, 0x95, 0x00, 0x04,  // observationDomainId, 4 (scope)
    0x00, 0x29, 0x00, 0x08,  // exportedMessageTotalCount, 8
    0x00, 0x2A, 0x00, 0x08,  // exportedFlowRecordTotalCount, 8
    0x00, 0x00, 0x00, 0x00,  // padding: reads as ID 0 withdrawn, which withdraws nothing
    0x00, 0x00,              // padding too short for a record
    // template set of withdrawals
    0x00, 0x02,  // set ID 2
    0x00, 0x0C,  // length 12
    0x01, 0x00,  // template ID 256 ...
    0x00, 0x00,  // ... 0 fields: withdrawn
    0x00, 0x02,  // template ID 2 ...
    0x00, 0x00,  // ... 0 fields: all templates withdrawn
    // a set ID below 256 that is no template set
    0x00, 0x04,  // set ID 4: reserved
    0x00, 0x08,  // length 8
    0x01, 0x00, 0x00, 0x00,  // skipped unread
};

// The message length ends before the datagram does; the bytes after it (a
// data set that would parse) are no part of the message.
const Bytes kShortMessageLength = {
    // message header
    0x00, 0x0A,              // version 10
    0x00, 0x14,              // length 20: the header and one empty set
    0x00, 0x00, 0x00, 0x00,  // export time
    0x00, 0x00, 0x00, 0x00,  // sequence 0
    0x00, 0x00, 0x00, 0x01,  // observation domain 1
    0x01, 0x00,  // set ID 256 ...
    0x00, 0x04,  // ... with no records
    // past the message
    0x01, 0x00,  // set ID 256
    0x00, 0x08,  // length 8
    0xAA, 0xBB, 0xCC, 0xDD,
};

// ---------------------------------------------------------------------------
// A visitor that keeps what it is told, and a template cache to decode with.

struct Event {
  std::string what;
  uint16_t id;
  std::vector<FieldSpec> fields;
  size_t start = 0, end = 0;
};

struct Recorder : IpfixVisitor {
  std::vector<Event> events;
  void on_template(uint16_t id, const FieldSpec* f, int n) override {
    events.push_back({"template", id, std::vector<FieldSpec>(f, f + n)});
  }
  void on_template_too_long(uint16_t id) override { events.push_back({"too long", id, {}}); }
  void on_options_template(uint16_t id, const FieldSpec*, int, int) override {
    events.push_back({"options", id, {}});
  }
  void on_withdraw_all_options() override { events.push_back({"withdraw all options", 3, {}}); }
  void on_withdraw(uint16_t id) override { events.push_back({"withdraw", id, {}}); }
  void on_withdraw_all() override { events.push_back({"withdraw all", 2, {}}); }
  void on_data_set(uint16_t id, size_t start, size_t end) override {
    events.push_back({"data", id, {}, start, end});
  }
};

struct TemplDeleter {
  void operator()(FlowTemplate* t) const { templ_free(t); }
};
using TemplPtr = std::unique_ptr<FlowTemplate, TemplDeleter>;

TemplPtr build(uint16_t id, const std::vector<FieldSpec>& f, bool ipfix = true) {
  return TemplPtr(templ_build(id, f.data(), static_cast<int>(f.size()), ipfix));
}

// Decodes every record of [start, end) through t, as the collector does.
std::vector<FlowRecord> decode_set(const FlowTemplate* t, const ByteReader& r, size_t start,
                                   size_t end) {
  std::vector<FlowRecord> out;
  FlowRecord rec;
  if (!t->variable) {
    const size_t len = static_cast<size_t>(t->total_length);
    for (size_t p = start; len > 0 && len <= end - p; p += len) {
      templ_decode_fixed(t, r, p, &rec);
      out.push_back(rec);
    }
    return out;
  }
  for (size_t p = start; end - p >= static_cast<size_t>(t->total_length);) {
    const size_t len = templ_decode_var(t, r, p, end, &rec);
    if (len == 0) break;
    out.push_back(rec);
    p += len;
  }
  return out;
}

// Parses a whole message from an exact-size heap copy (so a read past the
// datagram is caught by the address sanitizer) and decodes its data sets
// through the templates of the same message.
struct Parsed {
  bool ok = false;
  IpfixHeader h{};
  size_t message_end = 0;
  Recorder rec;
  std::vector<FlowRecord> records;
  uint32_t counted = 0;  // records counted for the sequence
};

Parsed parse(const Bytes& d) {
  Parsed p;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[d.empty() ? 1 : d.size()]);
  if (!d.empty()) memcpy(copy.get(), d.data(), d.size());
  const ByteReader r(copy.get(), d.size());
  p.ok = ipfix_header(r, &p.h, &p.message_end);
  if (!p.ok) return p;
  ipfix_walk(r, p.message_end, p.rec);
  std::map<uint16_t, TemplPtr> cache;
  for (const Event& e : p.rec.events) {
    if (e.what == "template") cache[e.id] = build(e.id, e.fields);
    if (e.what == "data" && cache.count(e.id)) {
      auto recs = decode_set(cache[e.id].get(), r, e.start, e.end);
      p.records.insert(p.records.end(), recs.begin(), recs.end());
      p.counted += templ_count_records(cache[e.id].get(), r, e.start, e.end);
    }
  }
  return p;
}

// ---------------------------------------------------------------------------

TEST(Ipfix, TemplateAndDataInOneMessage) {
  Parsed p = parse(kTemplateAndData);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.h.length, 128u);
  EXPECT_EQ(p.h.sequence, 100u);
  EXPECT_EQ(p.h.domain, 7u);
  EXPECT_EQ(p.h.export_time, 0x4BB2A980u);
  ASSERT_EQ(p.rec.events.size(), 2u);
  EXPECT_EQ(p.rec.events[0].what, "template");
  EXPECT_EQ(p.rec.events[0].fields.size(), 10u);
  EXPECT_EQ(p.rec.events[1].what, "data");
  EXPECT_EQ(p.rec.events[1].end - p.rec.events[1].start, 60u);

  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.counted, 2u);
  const FlowRecord& a = p.records[0];
  EXPECT_EQ(a.source, 0x0A000001u);
  EXPECT_EQ(a.dest, 0xC0A80102u);
  EXPECT_EQ(a.sourceport, 80u);
  EXPECT_EQ(a.destport, 50000u);
  EXPECT_EQ(a.proto, 6u);
  EXPECT_EQ(a.typsvc, 0x10u);
  EXPECT_EQ(a.snmpin, 3u);
  EXPECT_EQ(a.snmpout, 5u);
  EXPECT_EQ(a.bytecount, 4294967296.0);
  EXPECT_EQ(a.pktcount, 10.0);
  EXPECT_EQ(p.records[1].proto, 17u);
  EXPECT_EQ(p.records[1].bytecount, 40.0);
  EXPECT_EQ(p.records[1].pktcount, 1.0);
}

TEST(Ipfix, VariableLengthFieldsAndEnterpriseElements) {
  const Bytes m = variable_message();
  ASSERT_EQ(m.size(), 364u);
  Parsed p = parse(m);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.rec.events.size(), 2u);
  const std::vector<FieldSpec>& f = p.rec.events[0].fields;
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(f[1].type, 0x8008);  // keeps its enterprise bit
  EXPECT_EQ(f[2].type, 8);       // the next specifier starts after the number

  const TemplPtr t = build(257, f);
  EXPECT_TRUE(t->variable);
  EXPECT_TRUE(t->eligible);
  EXPECT_EQ(t->total_length, 36);  // least record: 34 fixed and a length byte each

  ASSERT_EQ(p.records.size(), 2u);  // the padding is no record
  EXPECT_EQ(p.counted, 2u);
  EXPECT_EQ(p.records[0].source, 0x0A000001u);  // not the enterprise element
  EXPECT_EQ(p.records[0].dest, 0x0A000002u);
  EXPECT_EQ(p.records[0].sourceport, 22u);
  EXPECT_EQ(p.records[0].destport, 54321u);
  EXPECT_EQ(p.records[0].snmpout, 2u);
  EXPECT_EQ(p.records[0].bytecount, 1500.0);
  EXPECT_EQ(p.records[0].pktcount, 3.0);
  EXPECT_EQ(p.records[1].source, 0x0A000003u);
  EXPECT_EQ(p.records[1].proto, 17u);
  EXPECT_EQ(p.records[1].snmpin, 7u);
  EXPECT_EQ(p.records[1].bytecount, 42.0);
  EXPECT_EQ(p.records[1].pktcount, 1.0);
}

TEST(Ipfix, EnterpriseElementNeverCountsAsRequired) {
  // the ten required elements, but source address only as an enterprise one
  std::vector<FieldSpec> f = {{1, 4}, {2, 4}, {4, 1}, {5, 1}, {7, 2},
                              {0x8008, 4}, {10, 2}, {11, 2}, {12, 4}, {14, 2}};
  EXPECT_FALSE(build(256, f)->eligible);
  f[5].type = 8;
  EXPECT_TRUE(build(256, f)->eligible);
}

TEST(Ipfix, WithdrawalsOptionsTemplatesAndPadding) {
  Parsed p = parse(kWithdrawOptionsPadding);
  ASSERT_TRUE(p.ok);
  std::vector<std::string> seen;
  for (const Event& e : p.rec.events) seen.push_back(e.what + " " + std::to_string(e.id));
  EXPECT_EQ(seen, (std::vector<std::string>{"options 258", "withdraw 256", "withdraw all 2"}));
}

TEST(Ipfix, MessageLengthShorterThanTheDatagram) {
  Parsed p = parse(kShortMessageLength);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message_end, 20u);
  ASSERT_EQ(p.rec.events.size(), 1u);
  EXPECT_EQ(p.rec.events[0].start, p.rec.events[0].end);  // the empty set only
}

TEST(Ipfix, HeaderChecks) {
  Bytes m = kTemplateAndData;
  EXPECT_FALSE(parse(Bytes(m.begin(), m.begin() + 15)).ok);  // no whole header
  m[1] = 9;
  EXPECT_FALSE(parse(m).ok);  // not version 10
  m = kTemplateAndData;
  m[2] = 0;
  m[3] = 15;  // message length below the header
  EXPECT_FALSE(parse(m).ok);
  // a message length past the datagram: read up to the datagram's end only
  m = kTemplateAndData;
  m[2] = 0xFF;
  Parsed p = parse(m);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message_end, m.size());
  EXPECT_EQ(p.records.size(), 2u);
}

// Every cut of every fixture: never a read past the bytes (address
// sanitizer), never more records than the whole message gives, and a set
// that reaches past the cut is never looked at.
TEST(Ipfix, TruncationSweep) {
  for (const Bytes& whole : {kTemplateAndData, variable_message(), kWithdrawOptionsPadding}) {
    const size_t full = parse(whole).records.size();
    for (size_t n = 0; n < whole.size(); ++n) {
      Bytes cut(whole.begin(), whole.begin() + n);
      // as a cut datagram, and as a whole datagram whose message length lies
      for (bool fix_length : {false, true}) {
        if (fix_length && n >= 4) {
          cut[2] = static_cast<uint8_t>(n >> 8);
          cut[3] = static_cast<uint8_t>(n);
        }
        Parsed p = parse(cut);
        EXPECT_LE(p.records.size(), full) << n;
        for (const Event& e : p.rec.events) {
          if (e.what == "data") {
            EXPECT_LE(e.end, n);
          }
        }
      }
    }
  }
}

TEST(Ipfix, HostileTemplateRecords) {
  struct Case {
    const char* name;
    Bytes set;  // one template set, length filled in
    std::vector<std::string> want;
  };
  auto field_spec = [](Bytes& b, uint16_t type, uint16_t len) {
    for (uint16_t v : {type, len}) {
      b.push_back(static_cast<uint8_t>(v >> 8));
      b.push_back(static_cast<uint8_t>(v));
    }
  };
  Bytes big = {0x01, 0x05, 0x01, 0x01};  // ID 261, 257 fields
  for (int i = 0; i < 257; ++i) field_spec(big, 8, 4);
  Bytes lying = {0x01, 0x06, 0xFF, 0xFF};  // ID 262, 65535 fields
  field_spec(lying, 8, 4);
  Bytes enterprise_cut = {0x01, 0x07, 0x00, 0x01};  // ID 263, 1 field ...
  field_spec(enterprise_cut, 0x8001, 4);                   // ... whose number is missing
  Bytes reserved = {0x00, 0x05, 0x00, 0x01};        // ID 5: no template ID
  field_spec(reserved, 8, 4);
  Bytes after = {0x01, 0x08, 0x00, 0x01};
  field_spec(after, 8, 4);
  reserved.insert(reserved.end(), after.begin(), after.end());

  const std::vector<Case> cases = {
      {"more than 256 fields", big, {"too long 261"}},
      {"field count past the set", lying, {}},
      {"enterprise number past the set", enterprise_cut, {}},
      {"reserved template ID skipped by length", reserved, {"template 264"}},
  };
  for (const Case& c : cases) {
    Bytes m = {0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x02, 0, 0};
    m.insert(m.end(), c.set.begin(), c.set.end());
    m[2] = static_cast<uint8_t>(m.size() >> 8);
    m[3] = static_cast<uint8_t>(m.size());
    m[18] = static_cast<uint8_t>((m.size() - 16) >> 8);
    m[19] = static_cast<uint8_t>(m.size() - 16);
    Parsed p = parse(m);
    std::vector<std::string> seen;
    for (const Event& e : p.rec.events) seen.push_back(e.what + " " + std::to_string(e.id));
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

// A variable-length field whose length runs past the set ends the set; the
// records before it stay decoded.
TEST(Ipfix, VariableLengthRunningPastTheSetEndsIt) {
  const TemplPtr t = build(300, {{8, 4}, {82, kVarLength}});
  struct Case {
    const char* name;
    Bytes set;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"short form too long", {1, 2, 3, 4, 0x00, 5, 6, 7, 8, 0x09, 'x'}, 1},
      {"long form cut", {1, 2, 3, 4, 0x01, 'a', 5, 6, 7, 8, 0xFF, 0x00}, 1},
      {"long form too long", {1, 2, 3, 4, 0xFF, 0x00, 0x05, 'a', 'b'}, 0},
      {"length byte missing", {1, 2, 3, 4, 0x00, 5, 6, 7, 8}, 1},
  };
  for (const Case& c : cases) {
    Bytes d(24, 0);  // records lie past a header, as in a datagram
    d.insert(d.end(), c.set.begin(), c.set.end());
    std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size()]);
    memcpy(copy.get(), d.data(), d.size());
    const ByteReader r(copy.get(), d.size());
    EXPECT_EQ(decode_set(t.get(), r, 24, d.size()).size(), c.want) << c.name;
    EXPECT_EQ(templ_count_records(t.get(), r, 24, d.size()), c.want) << c.name;
  }
}

// The compact form holds only what decoding needs: a fixed layout costs the
// same whatever its number of unused fields; a variable one 2 bytes a field.
TEST(Ipfix, TemplateSizeFollowsTheLayout) {
  std::vector<FieldSpec> ten = {{1, 4}, {2, 4}, {4, 1}, {5, 1}, {7, 2},
                                {8, 4}, {10, 2}, {11, 2}, {12, 4}, {14, 2}};
  const size_t small = templ_bytes(build(256, ten).get());
  EXPECT_LE(small, 64u);
  std::vector<FieldSpec> wide = ten;
  wide.insert(wide.end(), 240, FieldSpec{99, 4});
  EXPECT_EQ(templ_bytes(build(256, wide).get()), small);
  wide.push_back({82, kVarLength});
  EXPECT_EQ(templ_bytes(build(256, wide).get()), small + 251 * 2);
  // in v9, 65535 is just a long field
  EXPECT_FALSE(build(256, wide, false)->variable);
}

// ---------------------------------------------------------------------------
// Through the collector: exporter table, template cache, sequence statistics.

constexpr uint32_t kRouter = 0x7F000001;

std::vector<FlowRecord> g_records;
void record_fn(void*, const FlowRecord& p) { g_records.push_back(p); }
const RecordSink record{record_fn, nullptr};
V9State* g_v9 = nullptr;  // the exporter state of the test running

void feed(const Bytes& d, uint32_t from = kRouter) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[d.empty() ? 1 : d.size()]);
  if (!d.empty()) memcpy(copy.get(), d.data(), d.size());
  nf_v9_decode(*g_v9, copy.get(), d.size(), from, g_rs, record);
}

Bytes with_domain(Bytes m, uint32_t domain) {
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<uint8_t>(domain >> (24 - 8 * i));
  return m;
}
// A message of the given sets, each (set ID, body).
Bytes message(uint32_t seq, uint32_t domain, const std::vector<std::pair<uint16_t, Bytes>>& sets) {
  Bytes b;
  put16(b, 10);
  put16(b, 0);
  put32(b, 0);
  put32(b, seq);
  put32(b, domain);
  for (const auto& [id, body] : sets) {
    put16(b, id);
    put16(b, static_cast<uint32_t>(body.size() + 4));
    b.insert(b.end(), body.begin(), body.end());
  }
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

// Template 256 of the ten required fields (26-byte records).
Bytes ten_field_template(uint16_t id = 256) {
  Bytes b;
  put16(b, id);
  put16(b, 10);
  for (auto [type, len] : std::vector<std::pair<int, int>>{
           {1, 4}, {2, 4}, {4, 1}, {5, 1}, {7, 2}, {8, 4}, {10, 2}, {11, 2}, {12, 4}, {14, 2}}) {
    put16(b, static_cast<uint32_t>(type));
    put16(b, static_cast<uint32_t>(len));
  }
  return b;
}
// n records of that template, source addresses src, src + 1, ...
Bytes ten_field_records(int n, uint32_t src = 0x0A000001) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    put32(b, 100);  // bytes
    put32(b, 1);    // packets
    b.push_back(6);
    b.push_back(0);
    put16(b, 1000);
    put32(b, src + static_cast<uint32_t>(i));
    put16(b, 1);
    put16(b, 80);
    put32(b, 0x0A0000FE);
    put16(b, 2);
  }
  return b;
}

std::string stats_line(int idx) {
  return statistics_line(g_v9->exporter(idx).sequence);
}

class IpfixCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    v9_ = std::make_unique<V9State>();
    g_v9 = v9_.get();
    ASSERT_EQ(v9_tables_create(*g_v9), 0);
    ASSERT_EQ(export_stats_create(g_v9->stats), 0);
    g_records.clear();
    g_rs.keys.input_interface = g_rs.keys.output_interface = g_rs.keys.source_as = g_rs.keys.dest_as = 0;
    qx_clock::set_fake(1270000000);
  }
  void TearDown() override {
    qx_clock::use_real();
    v9_.reset();
    g_v9 = nullptr;
  }
  std::unique_ptr<V9State> v9_;
};

TEST_F(IpfixCollector, FixturesDecodeAsFlowRecords) {
  feed(kTemplateAndData);
  feed(variable_message(), 0x7F000002);
  ASSERT_EQ(g_records.size(), 4u);
  EXPECT_EQ(g_records[0].bytecount, 4294967296.0);  // 8-byte counter whole
  EXPECT_EQ(g_records[0].gmt_start, 1270000000u);
  EXPECT_EQ(g_records[3].source, 0x0A000003u);
  EXPECT_EQ(g_records[3].bytecount, 42.0);
  ASSERT_EQ(g_v9->exporter_count(), 2);
  EXPECT_EQ(v9_find_exporter(*g_v9, kRouter, 7, 10), 0);  // (address, observation domain)
  EXPECT_EQ(v9_find_exporter(*g_v9, kRouter, 7, 9), -1);
  EXPECT_EQ(g_v9->latest_exporter_addr, 0x7F000002u);
  EXPECT_EQ(stats_line(0), "EG7|VE10|RC1|DL0|CL0|OO0|OM0|SQ100|EQ100|ST1|CT2|DI1");

  // only the message's own bytes: the data set past its length is not read
  feed(with_domain(kShortMessageLength, 7));
  EXPECT_EQ(g_records.size(), 4u);
}

TEST_F(IpfixCollector, KeyOptionsAndV9FromTheSameAddressStayApart) {
  g_rs.keys.input_interface = g_rs.keys.dest_as = 1;
  feed(kTemplateAndData);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].snmpin, 0u);
  EXPECT_EQ(g_records[0].snmpout, 5u);
  // a v9 exporter with source ID 7 behind the same address: its own entry
  Bytes v9 = {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7};
  feed(v9);
  EXPECT_EQ(g_v9->exporter_count(), 2);
  EXPECT_EQ(g_v9->exporter(1).template_count(), 0);
  EXPECT_EQ(g_v9->exporter(0).template_count(), 1);
}

TEST_F(IpfixCollector, WithdrawalsAndOptionsTemplatesEmptyTheCache) {
  // set 2 of two templates, then withdraw one: the other still decodes
  feed(message(0, 1, {{2, cat2(ten_field_template(256), ten_field_template(300))}}));
  ASSERT_EQ(g_v9->exporter(0).template_count(), 2);
  feed(message(0, 1, {{2, {0x01, 0x00, 0x00, 0x00}}, {256, ten_field_records(1)},
                      {300, ten_field_records(2)}}));
  EXPECT_EQ(g_v9->exporter(0).template_count(), 1);
  EXPECT_EQ(g_records.size(), 2u);  // none of the withdrawn 256

  // an options template takes over ID 300: its data are no flow records
  Bytes opt = {0x01, 0x2C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x95, 0x00, 0x04};
  feed(message(2, 1, {{3, opt}, {300, ten_field_records(1)}}));
  EXPECT_EQ(g_v9->exporter(0).template_count(), 0);
  EXPECT_EQ(g_records.size(), 2u);

  // withdraw all (the annotated fixture) after the variable-length template
  feed(variable_message());  // domain 1
  EXPECT_EQ(g_v9->exporter(0).template_count(), 1);
  feed(kWithdrawOptionsPadding);
  EXPECT_EQ(g_v9->exporter(0).template_count(), 0);
  EXPECT_EQ(g_v9->exporter(0).find_template(257), nullptr);
}

TEST_F(IpfixCollector, WithdrawingFreesRoomUnderTheCap) {
  Bytes many;
  for (uint16_t id = 256; id < 256 + 256; ++id) {
    Bytes t = ten_field_template(id);
    many.insert(many.end(), t.begin(), t.end());
  }
  feed(message(0, 1, {{2, many}}));
  EXPECT_EQ(g_v9->exporter(0).template_count(), 256);
  testing::internal::CaptureStdout();
  feed(message(0, 1, {{2, ten_field_template(600)}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exceeding max templates number of 256\n");
  feed(message(0, 1, {{2, {0x01, 0x05, 0x00, 0x00}}, {2, ten_field_template(600)},
                      {600, ten_field_records(1)}}));
  EXPECT_EQ(g_v9->exporter(0).template_count(), 256);
  EXPECT_EQ(g_records.size(), 1u);
  // every other template still found through the rebuilt index
  for (uint16_t id = 256; id < 512; ++id)
    EXPECT_EQ(g_v9->exporter(0).find_template(id) != nullptr, id != 261) << id;
}

// Sequence numbers count data records; the statistics line's loss fields
// count records, RC / OO / OM count messages.
TEST_F(IpfixCollector, SequenceStatisticsCountRecords) {
  auto data = [](uint32_t seq, int n) {
    return message(seq, 5, {{2, ten_field_template()}, {256, ten_field_records(n)}});
  };
  feed(data(0, 3));                                   // new exporter: 0..2
  feed(data(3, 2));                                   // in order: 3..4
  feed(message(5, 5, {{2, ten_field_template()}}));   // templates only: still 5
  feed(data(5, 4));                                   // in order: 5..8
  feed(data(12, 1));                                  // 9..11 lost
  feed(data(10, 2));                                  // 10..11 late
  EXPECT_EQ(stats_line(0), "EG5|VE10|RC6|DL0|CL1|OO1|OM0|SQ0|EQ10|ST1|CT1|DI1");
  int32_t pr = 0, pl = 0;
  v9_take_header_counts(*g_v9, &pr, &pl);
  EXPECT_EQ(pr, 5);  // a new exporter's first message is not counted
  EXPECT_EQ(pl, 3 - 2);
  g_v9->exporter(0).sequence.next_interval();

  // next interval: measured from 12 + 1 record, not from the late 10
  feed(data(15, 1));  // 13..14 lost before
  feed(data(13, 2));  // they arrive late
  feed(data(11, 1));  // before the last interval's end: stale
  EXPECT_EQ(stats_line(0), "EG5|VE10|RC3|DL0|CL0|OO1|OM1|SQ15|EQ11|ST0|CT1|DI1");
}

// The compact cache under the caps: 256 templates of the 45-byte router
// layout for one exporter take a few kilobytes, not 256 x 2 KiB.
TEST_F(IpfixCollector, TemplateMemoryFollowsTheLayout) {
  Bytes many;
  for (uint16_t id = 256; id < 256 + 256; ++id) {
    Bytes t = ten_field_template(id);
    many.insert(many.end(), t.begin(), t.end());
  }
  feed(message(0, 1, {{2, many}}));
  EXPECT_LE(v9_template_bytes(*g_v9), 256u * 64u);
}

}  // namespace
