// The datagram intake: which exporter identity a sender's records are decoded
// under, and which senders are refused before anything is decoded.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collector/allow_list.h"
#include "base/datagram_sender.h"
#include "base/message_limiter.h"
#include "collector/datagram_intake.h"
#include "rules/rule_set.h"
#include "tests/support/bytes.h"

namespace {

qx::Addr6 a6(const char* text) {
  qx::Addr6 a;
  EXPECT_TRUE(qx::Addr6::parse(text, &a)) << text;
  return a;
}
DatagramSender v6(const char* text) { return DatagramSender::ipv6(a6(text), 2055); }
DatagramSender v4(uint32_t a) { return DatagramSender::ipv4(a, 2055); }

// A v5 datagram with one record.
std::vector<uint8_t> v5_one_record() {
  std::vector<uint8_t> d;
  put16(d, 5);
  put16(d, 1);
  for (int i = 0; i < 5; ++i) put32(d, 0);
  std::vector<uint8_t> rec(48, 0);
  put32(rec, 0, 0x0A000001);
  put32(rec, 4, 0xC0A80102);
  put32(rec, 16, 1);
  put32(rec, 20, 100);
  rec[38] = 17;
  d.insert(d.end(), rec.begin(), rec.end());
  return d;
}

struct Fixture {
  RuleSet rules;
  DumpCounters counters;
  MessageLimiter limiter;
  size_t saved = 0;
  DatagramIntake intake{rules, nullptr,
                        RecordSink{[](void* c, const FlowRecord&) { ++*static_cast<size_t*>(c); },
                                   &saved},
                        RecordSink6{}, DecodeReport{&counters, &limiter}};
  AllowList allow;

  // Takes the datagram from `from`: the identity its records went under (0:
  // refused) and what was printed.
  uint32_t take(const DatagramSender& from, std::string* out) {
    const std::vector<uint8_t> d = v5_one_record();
    intake.router_ip() = 0;
    testing::internal::CaptureStdout();
    const bool taken = intake.take(d.data(), d.size(), from);
    *out = testing::internal::GetCapturedStdout();
    return taken ? intake.router_ip() : 0;
  }
};

TEST(DatagramIntake, IdentitiesOfIpv4MappedAliasedAndMappedSenders) {
  Fixture f;
  std::string err, out;
  ASSERT_TRUE(f.allow.parse("127.0.0.0/8\n2001:db8::/32\n2001:db8::7 alias 10.255.0.7\n", "a",
                            &err));
  f.intake.use_allow_list(&f.allow);

  // an IPv4 exporter is its address, over either socket, and nothing is said
  EXPECT_EQ(f.take(v4(0x7F000001), &out), 0x7F000001u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.take(v6("::ffff:127.0.0.1"), &out), 0x7F000001u);
  EXPECT_EQ(out, "");
  // an aliased IPv6 exporter is its alias, said once
  EXPECT_EQ(f.take(v6("2001:db8::7"), &out), 0x0AFF0007u);
  EXPECT_EQ(out, "exporter 2001:db8::7 is 0AFF0007 in dump headers (its alias 10.255.0.7)\n");
  EXPECT_EQ(f.take(v6("2001:db8::7"), &out), 0x0AFF0007u);
  EXPECT_EQ(out, "");
  // another one maps into 240.0.0.0/4, the same in every run
  const uint32_t id = f.take(v6("2001:db8::8"), &out);
  EXPECT_EQ(id, ExporterIdentities::mapped(a6("2001:db8::8")));
  EXPECT_EQ(id, 0xF7A191C2u) << std::hex << id;  // pinned: dump headers keep it across upgrades
  char line[80];
  snprintf(line, sizeof line, "exporter 2001:db8::8 is %08X in dump headers\n", id);
  EXPECT_EQ(out, line);
  // one outside the list is refused before any identity is taken
  EXPECT_EQ(f.take(v6("2001:db9::1"), &out), 0u);
  EXPECT_EQ(out, "not in the allow list: datagrams from 2001:db9::1 dropped\n");
  EXPECT_EQ(f.saved, 5u);
  EXPECT_EQ(f.counters.datagrams, 6u);
  EXPECT_EQ(f.counters.not_allowed, 1u);
  EXPECT_EQ(f.intake.exporters_seen(), 3u);
}

// An identity belongs to the exporter that took it first; any other that
// would take it is refused, named once per interval, and counted.
TEST(DatagramIntake, CollidingIdentitiesAreRefused) {
  // an IPv4 exporter sends from an IPv6 exporter's alias, in either order
  for (bool ipv4_first : {true, false}) {
    SCOPED_TRACE(ipv4_first);
    Fixture f;
    std::string err, out;
    ASSERT_TRUE(f.allow.parse("10.0.0.0/8\n2001:db8::7 alias 10.255.0.7\n", "a", &err));
    f.intake.use_allow_list(&f.allow);
    const DatagramSender first = ipv4_first ? v4(0x0AFF0007) : v6("2001:db8::7");
    const DatagramSender second = ipv4_first ? v6("2001:db8::7") : v4(0x0AFF0007);
    EXPECT_EQ(f.take(first, &out), 0x0AFF0007u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(f.take(second, &out), 0u);
      EXPECT_EQ(out, i == 0 ? "exporter " + second.address_text() +
                                  " refused: its identity 0AFF0007 in dump headers is " +
                                  first.address_text() + "'s\n"
                            : "");
    }
    EXPECT_EQ(f.take(first, &out), 0x0AFF0007u);
    EXPECT_EQ(f.saved, 2u);
    EXPECT_EQ(f.counters.exporter_table_full, 2u);
  }

  // two IPv6 exporters whose addresses map to the same identity
  Fixture f;
  std::map<uint32_t, std::string> seen;
  std::string a, b;
  for (unsigned n = 1; a.empty(); ++n) {
    ASSERT_LT(n, 2000000u) << "no two addresses share an identity";
    char text[48];
    snprintf(text, sizeof text, "2001:db8::%x:%x", n >> 16, n & 0xFFFF);
    const std::string canonical = a6(text).str();  // as messages print it
    auto [it, fresh] = seen.emplace(ExporterIdentities::mapped(a6(text)), canonical);
    if (!fresh) {
      a = it->second;
      b = canonical;
    }
  }
  std::string out;
  const uint32_t id = f.take(v6(a.c_str()), &out);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(f.take(v6(b.c_str()), &out), 0u);
  char line[160];
  snprintf(line, sizeof line, "exporter %s refused: its identity %08X in dump headers is %s's\n",
           b.c_str(), id, a.c_str());
  EXPECT_EQ(out, line);
  // and an IPv4 exporter in 240.0.0.0/4 that sends from a taken identity
  EXPECT_EQ(f.take(v4(id), &out), 0u);
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_EQ(f.take(v6(a.c_str()), &out), id);
}

}  // namespace
