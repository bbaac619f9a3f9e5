// Sampled exports: the layouts routers send (options templates with their
// scopes, sampler IDs, rate fields in records, the v5 header), what each
// record is multiplied by, what is counted and what the operator is told.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/dump_counters.h"
#include "base/record_sink.h"
#include "collector/exporter_records.h"
#include "decode/classic.h"
#include "decode/sampling.h"
#include "decode/v9.h"
#include "format/sampling_rates_file.h"
#include "tests/support/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kRouter = 0x7F000001;  // 127.0.0.1

// One template field: its type and its length in bytes.
struct F {
  uint16_t type, len;
};
// A value of n bytes.
struct V {
  uint64_t v;
  int n;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes each value big-endian in exactly its n bytes.
Bytes vals(std::initializer_list<V> vs) {
  Bytes b;
  for (const V& v : vs) put_be(b, v.v, v.n);
  return b;
}
// A flowset or set: ID, length, body.
Bytes set(uint16_t id, const Bytes& body) {
  Bytes b;
  put16(b, id);
  // The length covers the 4-byte header, so a 26-byte body gives 30.
  put16(b, 4 + body.size());
  return cat({b, body});
}
Bytes field_list(const std::vector<F>& f) {
  Bytes b;
  for (const F& x : f) put16(b, x.type), put16(b, x.len);
  return b;
}
Bytes tmpl(uint16_t id, const std::vector<F>& f) {
  Bytes b;
  put16(b, id);
  // Template ID, then the number of fields.
  put16(b, f.size());
  return cat({b, field_list(f)});
}
// v9 options template: scope and option lengths in bytes.
Bytes v9opt(uint16_t id, const std::vector<F>& scopes, const std::vector<F>& opts) {
  Bytes b;
  put16(b, id);
  // v9 gives scope and option lengths in bytes, 4 per field: one scope and two options give 4 and
  // 8.
  put16(b, 4 * scopes.size());
  put16(b, 4 * opts.size());
  return cat({b, field_list(scopes), field_list(opts)});
}
// IPFIX options template: field count, scope field count.
Bytes ixopt(uint16_t id, const std::vector<F>& scopes, const std::vector<F>& opts) {
  Bytes b;
  put16(b, id);
  // IPFIX gives the total field count, scopes included, then the scope count: one scope and two
  // options give 3 and 1.
  put16(b, scopes.size() + opts.size());
  put16(b, scopes.size());
  return cat({b, field_list(scopes), field_list(opts)});
}
Bytes v9(uint32_t seq, std::initializer_list<Bytes> flowsets) {
  Bytes b;
  // The header holds version 9, the number of flowsets passed, zero uptime and time, the sequence
  // number, and source ID 0, the domain that kWho names.
  put16(b, 9), put16(b, flowsets.size()), put32(b, 0), put32(b, 0), put32(b, seq), put32(b, 0);
  for (const Bytes& f : flowsets) b.insert(b.end(), f.begin(), f.end());
  return b;
}
Bytes ipfix(uint32_t seq, std::initializer_list<Bytes> sets) {
  Bytes b;
  put16(b, 10), put16(b, 0), put32(b, 0), put32(b, seq), put32(b, 0);
  for (const Bytes& s : sets) b.insert(b.end(), s.begin(), s.end());
  // The message length is known only once every set is appended, so it is patched in at offset 2.
  put16(b, 2, b.size());
  return b;
}

// A flow layout of the ten key fields (26 bytes), and its records: 1000
// bytes and 10 packets as sent, from input interface `in`.
const std::vector<F> kFlow = {{1, 4},  {2, 4},  {4, 1},  {5, 1},  {7, 2},
                              {8, 4},  {10, 2}, {11, 2}, {12, 4}, {14, 2}};
std::vector<F> flow_with(std::initializer_list<F> extra) {
  std::vector<F> f = kFlow;
  // Extra fields follow the ten key fields, so their values end each record.
  f.insert(f.end(), extra);
  return f;
}
Bytes flow(uint32_t in, const Bytes& extra = {}) {
  // Values follow kFlow order: 1000 in the first 4-byte field and 10 in the second, which the test
  // checks as bytes and packets, and `in` in the 2-byte type 10 field.
  return cat({vals({{1000, 4}, {10, 4}, {6, 1}, {0, 1}, {1, 2}, {0x0A000001, 4}, {in, 2},
                    {2, 2}, {0x0A000002, 4}, {0, 2}}),
              extra});
}

// Templates the cases share: 256 plain, 257 with a 1-byte sampler ID 48,
// 258 with a 2-byte one, 259 with an 8-byte selector ID 302, 260 with a
// samplingInterval 34 in each record.
const Bytes kTemplates = set(0, cat({tmpl(256, kFlow), tmpl(257, flow_with({{48, 1}})),
                                     tmpl(258, flow_with({{48, 2}}))}));
// IPFIX templates are sent in set 2, while the v9 templates above use flowset 0.
const Bytes kIpfixTemplates = set(2, cat({tmpl(256, kFlow), tmpl(259, flow_with({{302, 8}})),
                                          tmpl(260, flow_with({{34, 4}}))}));
// v9 scope System with samplingInterval and samplingAlgorithm.
const Bytes kSystemOpt = set(1, v9opt(300, {{1, 4}}, {{34, 4}, {35, 1}}));
Bytes system_rate(uint32_t rate, uint32_t algorithm = 2) {
  // One record for template 300: scope value 0, the rate and the 1-byte algorithm, 9 bytes as
  // kSystemOpt lays them out.
  return set(300, vals({{0, 4}, {rate, 4}, {algorithm, 1}}));
}

// Field order matches the brace lists in kCases: options records, scaled, default, forced,
// unknown, ignored.
struct Counts {
  uint64_t options_records, scaled, rate_default, rate_forced, rate_unknown, options_ignored;
  bool operator==(const Counts&) const = default;
};
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "options_records=" << c.options_records << " scaled=" << c.scaled
      << " rate_default=" << c.rate_default << " rate_forced=" << c.rate_forced
      << " rate_unknown=" << c.rate_unknown << " options_ignored=" << c.options_ignored;
}

// One run feeds the datagrams in order through one state, then checks the records, counters and
// printed lines.
struct Case {
  const char* name;
  std::vector<Bytes> datagrams;
  std::vector<double> multipliers;  // of each record handed on, in order
  Counts counts;
  std::vector<std::string> messages;  // lines printed, in order
  const char* rates = "";             // the rates file
  bool drop = false;                  // --sampling-unknown drop
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kWho = "exporter 127.0.0.1 domain 0: ";

// Worked trace of SamplerIdRunsBesideInterfaceRates. Sampler 1 gives 100 twice. ID 0 on interface
// 13 falls back to that interface's 2000. ID 0 on interface 14 finds no rate, stays at 1 and is
// not counted unknown. Sampler 1 gives 100 again. Sampler 3 twice gives 1 and counts 2 unknown.
// Interface 13 with ID 0 gives 2000. That makes five scaled records, and the unknown message
// appears once.
const Case kCases[] = {
    {"SystemScopeScalesTheDataAfterIt",
     {v9(1, {kTemplates, kSystemOpt, system_rate(100), set(256, flow(1))})},
     {100},
     {1, 1, 0, 0, 0, 0},
     {kWho + "rate 1:100 learned"}},
    {"SampledDataBeforeTheOptionsIsUnknown",
     // in an earlier datagram, then in the same one before the options
     {v9(1, {kTemplates, set(257, flow(1, vals({{1, 1}})))}),
      v9(2, {set(257, flow(1, vals({{1, 1}}))), kSystemOpt, system_rate(100),
             set(257, flow(1, vals({{1, 1}})))})},
     {1, 1, 100},
     {1, 1, 0, 0, 2, 0},
     {kWho + "sampled records of no known rate kept unscaled", kWho + "rate 1:100 learned"}},
    {"TwoSamplersInOneSetEachItsRate",
     // 48 (2 bytes), 50, 49, an 84 name and 34: sampler 1 announces 50,
     // sampler 2 announces 34; sampler 3 was never announced
     {v9(1, {kTemplates,
             set(1, v9opt(301, {{1, 4}}, {{48, 2}, {50, 4}, {49, 1}, {84, 8}, {34, 4}})),
             set(301, cat({vals({{0, 4}, {1, 2}, {100, 4}, {2, 1}, {0x7331, 8}, {0, 4}}),
                           vals({{0, 4}, {2, 2}, {0, 4}, {1, 1}, {0x7332, 8}, {1000, 4}})})),
             set(258, cat({flow(1, vals({{1, 2}})), flow(1, vals({{2, 2}})),
                           flow(1, vals({{3, 2}}))}))})},
     {100, 1000, 1},
     {2, 2, 0, 0, 1, 0},
     {kWho + "sampler 1 rate 1:100 learned", kWho + "sampler 2 rate 1:1000 learned",
      kWho + "sampled records of no known rate kept unscaled"}},
    {"PerInterfaceRates",
     // interface 15 has no rate and the record names no sampler: unsampled
     {v9(1, {kTemplates, set(1, v9opt(302, {{2, 4}}, {{34, 4}})),
             set(302, vals({{13, 4}, {2000, 4}, {14, 4}, {1000, 4}})),
             set(256, cat({flow(13), flow(14), flow(15)}))})},
     {2000, 1000, 1},
     {2, 2, 0, 0, 0, 0},
     {kWho + "interface 13 rate 1:2000 learned", kWho + "interface 14 rate 1:1000 learned"}},
    {"InterfaceScopeZeroIsTheWholeExporterNotPackets",
     // as softflowd sends it: no interface has index 0
     {v9(1, {kTemplates, set(1, v9opt(302, {{2, 2}}, {{34, 4}})), set(302, vals({{0, 2}, {50, 4}})),
             set(256, cat({flow(0), flow(3)}))})},
     {50, 50},
     {1, 2, 0, 0, 0, 0},
     {kWho + "rate 1:50 learned"}},
    {"IntervalZeroSaysNothing",
     {v9(1, {kTemplates, kSystemOpt, system_rate(0), set(256, flow(1))})},
     {1},
     {1, 0, 0, 0, 0, 0},
     {}},
    {"UnknownAlgorithmIsIgnored",
     {v9(1, {kTemplates, kSystemOpt, system_rate(100, 131), set(256, flow(1))})},
     {1},
     {1, 0, 0, 0, 0, 1},
     {kWho + "sampling algorithm 131 cannot be renormalized, options ignored"}},
    {"OptionsRecordShorterThanItsTemplate",
     {v9(1, {kTemplates, kSystemOpt, set(300, vals({{0, 4}, {100, 4}})), set(256, flow(1))})},
     {1},
     {0, 0, 0, 0, 0, 0},
     {}},
    {"RateChangeTakesEffectFromTheNextRecord",
     {v9(1, {kTemplates, kSystemOpt, system_rate(10000), set(256, flow(1))}),
      v9(2, {system_rate(5000), set(256, flow(1))})},
     {10000, 5000},
     {2, 2, 0, 0, 0, 0},
     {kWho + "rate 1:10000 learned", kWho + "rate 1:5000 learned (was 1:10000)"}},
    {"UnsampledTemplateOnASamplingExporter",
     {v9(1, {kTemplates, set(1, v9opt(303, {{1, 4}}, {{48, 1}, {34, 4}})),
             set(303, vals({{0, 4}, {1, 1}, {10, 4}})), set(257, flow(1, vals({{1, 1}}))),
             set(256, flow(1))})},
     {10, 1},
     {1, 1, 0, 0, 0, 0},
     {kWho + "sampler 1 rate 1:10 learned"}},
    {"IpfixPacketIntervalAndSpaceOfAnEightByteSelector",
     // (1, 9): 1 in 10; (1, 0): every packet
     {ipfix(0, {kIpfixTemplates, set(3, ixopt(400, {{302, 8}}, {{305, 4}, {306, 4}})),
                set(400, vals({{7, 8}, {1, 4}, {9, 4}, {8, 8}, {1, 4}, {0, 4}})),
                set(259, cat({flow(1, vals({{7, 8}})), flow(1, vals({{8, 8}}))}))})},
     {10, 1},
     {2, 1, 0, 0, 0, 0},
     {kWho + "sampler 7 rate 1:10 learned", kWho + "sampler 8 rate 1:1 learned"}},
    {"IpfixSizeAndPopulationForTheDomain",
     {ipfix(0, {kIpfixTemplates, set(3, ixopt(401, {{149, 4}}, {{309, 4}, {310, 4}})),
                set(401, vals({{0, 4}, {1, 4}, {100, 4}})), set(256, flow(1))})},
     {100},
     {1, 1, 0, 0, 0, 0},
     {kWho + "rate 1:100 learned"}},
    {"IpfixRateInsideEachRecord",
     {ipfix(0, {kIpfixTemplates,
                set(260, cat({flow(1, vals({{50, 4}})), flow(1, vals({{0, 4}}))}))})},
     {50, 1},
     {0, 1, 0, 0, 0, 0},
     {}},
    {"IpfixTimeBasedSamplingIsIgnored",
     {ipfix(0, {kIpfixTemplates, set(3, ixopt(402, {{149, 4}}, {{304, 1}, {307, 4}, {308, 4}})),
                set(402, vals({{0, 4}, {2, 1}, {10, 4}, {90, 4}})), set(256, flow(1))})},
     {1},
     {1, 0, 0, 0, 0, 1},
     {kWho + "time-based sampling cannot be renormalized, options ignored"}},
    {"LearnedRateSurvivesTheOptionsTemplatesWithdrawal",
     {ipfix(0, {kIpfixTemplates, set(3, ixopt(401, {{149, 4}}, {{309, 4}, {310, 4}})),
                set(401, vals({{0, 4}, {1, 4}, {100, 4}}))}),
      ipfix(1, {set(3, vals({{401, 2}, {0, 2}})), set(3, vals({{3, 2}, {0, 2}})), set(256, flow(1))})},
     {100},
     {1, 1, 0, 0, 0, 0},
     {kWho + "rate 1:100 learned"}},
    {"ForcedRateOverridesTheAnnouncedOne",
     {v9(1, {kTemplates, kSystemOpt, system_rate(100), set(256, flow(1))})},
     {20},
     {1, 1, 0, 1, 0, 0},
     {kWho + "rate 1:100 learned"},
     "127.0.0.1 20 force\n"},
    {"DefaultUntilTheExporterAnnounces",
     {v9(1, {kTemplates, set(256, flow(1)), kSystemOpt, system_rate(100), set(256, flow(1))})},
     {30, 100},
     {1, 2, 1, 0, 0, 0},
     {kWho + "rate 1:100 learned"},
     "# the lab's routers\n127.0.0.0/8 domain 0 30\n10.0.0.0/8 99 force\n"},
    {"ForcedRateOfOneSampler",
     {v9(1, {kTemplates, set(257, cat({flow(1, vals({{2, 1}})), flow(1, vals({{1, 1}}))}))})},
     {7, 1},
     {0, 1, 0, 1, 1, 0},
     {kWho + "sampled records of no known rate kept unscaled"},
     "127.0.0.1 sampler 2 7 force\n"},
    {"SamplerIdRunsBesideInterfaceRates",
     // the answer for one sampler ID and interface is reused while both
     // repeat; a change of either, an ID of 0 or an unknown ID asks again
     {v9(1, {kTemplates, set(1, v9opt(303, {{1, 4}}, {{48, 1}, {34, 4}})),
             set(303, vals({{0, 4}, {1, 1}, {100, 4}})), set(1, v9opt(302, {{2, 4}}, {{34, 4}})),
             set(302, vals({{13, 4}, {2000, 4}})),
             set(257, cat({flow(13, vals({{1, 1}})), flow(13, vals({{1, 1}})),
                           flow(13, vals({{0, 1}})), flow(14, vals({{0, 1}})),
                           flow(14, vals({{1, 1}})), flow(14, vals({{3, 1}})),
                           flow(14, vals({{3, 1}})), flow(13, vals({{0, 1}}))}))})},
     {100, 100, 2000, 1, 100, 1, 1, 2000},
     {2, 5, 0, 0, 2, 0},
     {kWho + "sampler 1 rate 1:100 learned", kWho + "interface 13 rate 1:2000 learned",
      kWho + "sampled records of no known rate kept unscaled"}},
    {"UnknownSamplerDroppedBesideAKnownOne",
     {v9(1, {kTemplates, set(1, v9opt(303, {{1, 4}}, {{48, 1}, {34, 4}})),
             set(303, vals({{0, 4}, {1, 1}, {100, 4}})),
             set(257, cat({flow(1, vals({{3, 1}})), flow(1, vals({{3, 1}})),
                           flow(1, vals({{1, 1}})), flow(1, vals({{3, 1}})),
                           flow(1, vals({{1, 1}}))}))})},
     {100, 100},
     {1, 2, 0, 0, 3, 0},
     {kWho + "sampler 1 rate 1:100 learned", kWho + "sampled records of no known rate dropped"},
     "",
     true},
    {"UnknownRateDropped",
     {v9(1, {kTemplates, set(257, flow(1, vals({{1, 1}}))), set(256, flow(1))})},
     {1},
     {0, 0, 0, 0, 1, 0},
     {kWho + "sampled records of no known rate dropped"},
     "",
     true},
};

// Each case runs with the clock pinned to a fixed time, and the real clock is restored afterwards.
class Sampling : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { qx_clock::set_fake(1270000000); }
  void TearDown() override { qx_clock::use_real(); }
};

// record_fn appends every record the decoder hands on; each test clears the vector first.
std::vector<FlowRecord> g_records;
void record_fn(void*, const FlowRecord& r) { g_records.push_back(r); }

// Splits at each newline. A final newline adds no empty line and empty text gives none, so "a",
// newline, "b", newline yields two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t p = 0; p < text.size();) {
    const size_t e = text.find('\n', p);
    out.push_back(text.substr(p, e - p));
    // When no newline remains, the rest of the text is taken and the loop ends.
    p = e == std::string::npos ? text.size() : e + 1;
  }
  return out;
}

TEST_P(Sampling, RecordsCountersAndMessages) {
  const Case& c = GetParam();
  SamplingRates rates;
  std::string err;
  // Even the empty rates text of most cases must parse.
  ASSERT_TRUE(parse_sampling_rates(c.rates, "rates", &rates, &err)) << err;
  DumpCounters counters;
  V9State st;
  st.report.counters = &counters;
  // Sampling is on, with the case's drop choice and its rates.
  st.sampling = SamplingPolicy{true, c.drop, &rates};
  // The tables must be created before any datagram is decoded.
  ASSERT_EQ(v9_tables_create(st), 0);
  g_records.clear();
  testing::internal::CaptureStdout();
  for (const Bytes& d : c.datagrams) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);  // over-reads are caught
    memcpy(exact.get(), d.data(), d.size());
    nf_v9_decode(st, exact.get(), d.size(), kRouter, RecordSink{record_fn, nullptr});
  }
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()), c.messages);
  ASSERT_EQ(g_records.size(), c.multipliers.size());
  for (size_t i = 0; i < g_records.size(); ++i) {
    // Each record was sent with 1000 bytes and 10 packets, so both must scale by the same
    // multiplier, e.g. 100000 and 1000 for a rate of 100.
    EXPECT_DOUBLE_EQ(g_records[i].bytecount, 1000 * c.multipliers[i]) << "record " << i;
    EXPECT_DOUBLE_EQ(g_records[i].pktcount, 10 * c.multipliers[i]) << "record " << i;
  }
  EXPECT_EQ((Counts{counters.options_records, counters.scaled, counters.rate_default,
                    counters.rate_forced, counters.rate_unknown, counters.options_ignored}),
            c.counts);
  EXPECT_EQ(counters.unknown_template, 0u);  // options data are read, not unknown
}

INSTANTIATE_TEST_SUITE_P(RouterLayouts, Sampling, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sampling off: options data are still read (no unknown flowsets, and in
// IPFIX they count in the sequence), but nothing is scaled or said.
TEST(SamplingOff, OptionsReadRecordsAsSent) {
  // st.sampling is left as constructed here, and the test expects nothing scaled and nothing
  // printed.
  DumpCounters counters;
  V9State st;
  st.report.counters = &counters;
  ASSERT_EQ(v9_tables_create(st), 0);
  // take_exporter_records below reads the statistics this creates.
  ASSERT_EQ(export_stats_create(st.stats), 0);
  g_records.clear();
  testing::internal::CaptureStdout();
  // message 0 holds 2 records (an options record and a flow), so the next is 2
  const Bytes m0 = ipfix(0, {kIpfixTemplates, set(3, ixopt(401, {{149, 4}}, {{309, 4}, {310, 4}})),
                             set(401, vals({{0, 4}, {1, 4}, {100, 4}})), set(256, flow(1))});
  const Bytes m1 = ipfix(2, {set(256, flow(1))});
  // m2 carries only an options record, under the options template that m0 defined.
  const Bytes m2 = ipfix(3, {set(401, vals({{0, 4}, {1, 4}, {100, 4}}))});
  for (const Bytes* m : {&m0, &m1, &m2})
    nf_v9_decode(st, m->data(), m->size(), kRouter, RecordSink{record_fn, nullptr});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The flow records come from m0 and m1; m2 has none.
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].bytecount, 1000);
  // m0 and m2 contribute one options record each.
  EXPECT_EQ(counters.options_records, 2u);
  EXPECT_EQ(counters.unknown_template, 0u);
  EXPECT_EQ(counters.scaled, 0u);
  const std::vector<ExporterRecord> eg = take_exporter_records(st);
  ASSERT_EQ(eg.size(), 1u);
  // no loss: the options records count in the sequence
  EXPECT_EQ(format_exporter(eg[0]), "EG0|VE10|RC3|DL0|CL0|OO0|OM0|SQ0|EQ3|ST1|CT1|DI1");
}

// Messages once per exporter and interval: a flood of unknown records or
// changing rates names the exporter once until the next dump.
TEST(SamplingMessages, OncePerExporterAndInterval) {
  DumpCounters counters;
  V9State st;
  st.report.counters = &counters;
  st.sampling.on = true;
  ASSERT_EQ(v9_tables_create(st), 0);
  g_records.clear();
  const Bytes unknown = v9(1, {kTemplates, set(257, flow(1, vals({{1, 1}})))});
  const Bytes a = v9(2, {kSystemOpt, system_rate(10)});
  const Bytes b = v9(3, {kSystemOpt, system_rate(20)});
  auto feed = [&](const Bytes& d) {
    nf_v9_decode(st, d.data(), d.size(), kRouter, RecordSink{record_fn, nullptr});
  };
  testing::internal::CaptureStdout();
  // The two unknown datagrams print once. The rate then goes 10, 20, 10, 20, but only the first
  // learn and the first change print in this interval.
  feed(unknown), feed(unknown), feed(a), feed(b), feed(a), feed(b);
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{kWho + "sampled records of no known rate kept unscaled",
                                      kWho + "rate 1:10 learned",
                                      kWho + "rate 1:20 learned (was 1:10)"}));
  // Both outputs are null; the call serves here only to close the interval so that messages may
  // repeat.
  v9_take_header_counts(st, nullptr, nullptr);  // the next interval
  testing::internal::CaptureStdout();
  feed(a);
  // The switch from 20 back to 10 is reported again after the boundary.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kWho + "rate 1:10 learned (was 1:20)\n");
  // Counting goes on while messages are held back, so both unknown datagrams count.
  EXPECT_EQ(counters.rate_unknown, 2u);
}

// The v5 header's sampling field: 2 bits of mode (only reported), 14 bits
// of interval; v1 and v7 carry none. A default from the rates file covers
// the unsampled header and the versions without one.
struct HeaderCase {
  // rate is the multiplier expected on the record, and message the exact output expected.
  int version;
  uint16_t field;
  double rate;
  const char* message;
};
TEST(ClassicSampling, V5HeaderField) {
  // The top 2 bits are the mode and the low 14 the interval: 0x400A is mode 1, interval 10; 0xFFFF
  // is mode 3, interval 16383. An interval of 0 or 1 leaves the rate at 1 and prints nothing, and
  // v1 and v7 ignore these bytes.
  const HeaderCase cases[] = {
      {5, 0x0000, 1, ""},
      {5, 0x400A, 10, "exporter 127.0.0.1: v5 header rate 1:10 (mode 1) learned\n"},
      {5, 0x800A, 10, "exporter 127.0.0.1: v5 header rate 1:10 (mode 2) learned\n"},
      {5, 0x000A, 10, "exporter 127.0.0.1: v5 header rate 1:10 (mode 0) learned\n"},
      {5, 0x4001, 1, ""},
      {5, 0xFFFF, 16383, "exporter 127.0.0.1: v5 header rate 1:16383 (mode 3) learned\n"},
      {1, 0x400A, 1, ""},
      {7, 0x400A, 1, ""},
  };
  for (const HeaderCase& hc : cases) {
    SCOPED_TRACE(testing::Message() << "v" << hc.version << " 0x" << std::hex << hc.field);
    // The header is 16 bytes in v1 and 24 otherwise; a record is 52 bytes in v7 and 48 otherwise.
    const size_t head = hc.version == 1 ? 16 : 24, rec = hc.version == 7 ? 52 : 48;
    Bytes d(head + rec, 0);
    put16(d, 0, hc.version);
    // Record count 1.
    put16(d, 2, 1);
    put16(d, 22, hc.field);  // in v1, the first record's bytes
    // In this layout, packets and bytes sit at offsets 16 and 20 of the record for all three
    // versions.
    put32(d, head + 16, 10);    // packets
    put32(d, head + 20, 1000);  // bytes
    DumpCounters counters;
    DecodeReport report;
    report.counters = &counters;
    ClassicSampling sampling;
    sampling.policy.on = true;
    g_records.clear();
    testing::internal::CaptureStdout();
    nf_classic_decode(d.data(), d.size(), RecordSink{record_fn, nullptr}, kRouter, report,
                      &sampling);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), hc.message);
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_DOUBLE_EQ(g_records[0].pktcount, 10 * hc.rate);
    EXPECT_DOUBLE_EQ(g_records[0].bytecount, 1000 * hc.rate);
    // Only a rate other than 1 counts as scaled.
    EXPECT_EQ(counters.scaled, hc.rate != 1 ? 1u : 0u);
  }
}

TEST(ClassicSampling, RatesFileDefaultAndForced) {
  SamplingRates rates;
  std::string err;
  ASSERT_TRUE(parse_sampling_rates("127.0.0.1 50\n127.0.0.2 3 force\n", "r", &rates, &err));
  ClassicSampling sampling;
  sampling.policy = SamplingPolicy{true, false, &rates};
  DumpCounters counters;
  DecodeReport report;
  report.counters = &counters;
  testing::internal::CaptureStdout();
  // A header field of 0 says unsampled, so the default applies; -1 stands for the versions that
  // have no such field.
  EXPECT_EQ(sampling.datagram_rate(kRouter, 0, 2, report), 50);      // unsampled header
  EXPECT_EQ(sampling.datagram_rate(kRouter, -1, 2, report), 50);     // v1, v7
  // A header rate beats a default line.
  EXPECT_EQ(sampling.datagram_rate(kRouter, 0x400A, 2, report), 10);  // the header first
  // A forced line beats the header's 10.
  EXPECT_EQ(sampling.datagram_rate(kRouter + 1, 0x400A, 2, report), 3);
  EXPECT_EQ(sampling.datagram_rate(kRouter + 2, 0, 2, report), 1);
  testing::internal::GetCapturedStdout();
  // Each expected count is twice the number of calls of its kind: two default calls give 4, one
  // forced call gives 2, and the four calls with a rate above 1 give 8.
  EXPECT_EQ(counters.rate_default, 4u);
  EXPECT_EQ(counters.rate_forced, 2u);
  EXPECT_EQ(counters.scaled, 8u);
}

// The rates file: what a line may say, and what refuses the file.
TEST(SamplingRatesFile, LinesAndTheirErrors) {
  // Each error reads name:line: reason, with the offending word quoted.
  const struct {
    const char* text;
    const char* error;  // "" for a good file
  } cases[] = {
      {"# comment\n\n10.0.0.1 10\n10.0.0.0/8 domain 3 sampler 7 2.5 force  # note\n", ""},
      {"0.0.0.0/0 1\n", ""},
      {"10.0.0.1\n", "f:1: no rate"},
      {"10.0.0.1 0\n", "f:1: not a rate of 1 or more: '0'"},
      {"10.0.0.1 0.5\n", "f:1: not a rate of 1 or more: '0.5'"},
      {"10.0.0.1 1:10\n", "f:1: not a rate of 1 or more: '1:10'"},
      {"ok 10\n", "f:1: not an IPv4 exporter: 'ok'"},
      {"10.0.0.1 10\n10.0.0.1/33 10\n", "f:2: not a prefix length: '10.0.0.1/33'"},
      {"10.0.0.1/8 10\n", "f:1: address bits past the prefix: '10.0.0.1/8'"},
      {"10.0.0.1 domain x 10\n", "f:1: domain needs a number: 'x'"},
      {"10.0.0.1 domain 4294967296 10\n", "f:1: domain needs a number: '4294967296'"},
      {"10.0.0.1 sampler\n", "f:1: sampler needs a number"},
      {"10.0.0.1 10 force now\n", "f:1: unexpected 'now'"},
      {"10.0.0.1 sampler 1 domain 2 10\n", "f:1: not a rate of 1 or more: 'domain'"},
  };
  for (const auto& c : cases) {
    SamplingRates rates;
    std::string err;
    // Parsing succeeds exactly when no error is expected.
    EXPECT_EQ(parse_sampling_rates(c.text, "f", &rates, &err), *c.error == '\0') << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  std::string err;
  SamplingRates rates;
  EXPECT_FALSE(read_sampling_rates("/nonexistent/rates", &rates, &err));
  // A file that cannot be opened is reported with its path and the system's error text.
  EXPECT_EQ(err, "/nonexistent/rates: No such file or directory");
}

TEST(SamplingRatesFile, MostSpecificLineWins) {
  SamplingRates rates;
  std::string err;
  ASSERT_TRUE(parse_sampling_rates("10.0.0.0/8 2\n10.1.0.0/16 3\n10.1.0.0/16 domain 5 4\n"
                                   "10.0.0.0/8 sampler 9 5\n10.1.2.3 6 force\n",
                                   "f", &rates, &err));
  // Returns 0 when no line matches.
  auto rate = [&](uint32_t a, uint32_t d, const uint64_t* s, bool force) {
    const SamplingRateLine* l = rates.find(a, d, s, force);
    return l == nullptr ? 0.0 : l->rate;
  };
  const uint64_t nine = 9, eight = 8;
  EXPECT_EQ(rate(0x0A020304, 0, nullptr, false), 2);
  EXPECT_EQ(rate(0x0A010304, 0, nullptr, false), 3);  // the longer prefix
  EXPECT_EQ(rate(0x0A010304, 5, nullptr, false), 4);  // a domain named
  EXPECT_EQ(rate(0x0A010304, 5, &nine, false), 5);    // a sampler named
  EXPECT_EQ(rate(0x0A010304, 5, &eight, false), 4);
  EXPECT_EQ(rate(0x0B000001, 0, nullptr, false), 0);
  EXPECT_EQ(rate(0x0A010203, 0, nullptr, true), 6);
  EXPECT_EQ(rate(0x0A010204, 0, nullptr, true), 0);
}

// Memory: an exporter holds no sampler table until it announces a rate;
// a full one holds 256 rates and refuses the next, reported once.
TEST(SamplerTable, BoundedAndCheapWhenUnused) {
  SamplerTable t;
  // Nothing is held before the first rate is learned.
  EXPECT_EQ(t.bytes(), 0u);
  double old = 0;
  // Fills the table with samplers 0 to kMaxEntries - 1, each at a rate of 10 plus its ID.
  for (uint64_t i = 0; i < SamplerTable::kMaxEntries; ++i)
    ASSERT_EQ(t.learn(SamplerScope::Sampler, i, 10.0 + static_cast<double>(i), &old),
              SamplerTable::kNew);
  EXPECT_EQ(t.learn(SamplerScope::Sampler, 1000, 3, &old), SamplerTable::kFull);
  EXPECT_EQ(t.learn(SamplerScope::Exporter, 0, 3, &old), SamplerTable::kNew);  // kept apart
  // Sampler 255 was learned at 10 + 255.
  EXPECT_EQ(t.find(SamplerScope::Sampler, 255), 265);
  // The same ID under the interface scope is a separate key, so it is not found.
  EXPECT_EQ(t.find(SamplerScope::Interface, 255), 0);
  EXPECT_EQ(t.learn(SamplerScope::Sampler, 7, 17, &old), SamplerTable::kSame);
  // Learning a different rate for a known sampler reports a change and hands back the previous 17.
  EXPECT_EQ(t.learn(SamplerScope::Sampler, 7, 18, &old), SamplerTable::kChanged);
  EXPECT_EQ(old, 17);
}

}  // namespace
