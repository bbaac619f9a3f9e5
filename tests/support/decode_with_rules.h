// Decoding with a rule set, as the collector does it: through the datagram
// intake, which decodes, reduces each batch by the flavour's step and hands
// the records to the sink. For tests, fuzzers and benchmarks that feed
// decoders directly; no allow list is in force.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/datagram_sender.h"
#include "base/record_sink.h"
#include "collector/datagram_intake.h"
#include "decode/classic.h"
#include "decode/v9.h"
#include "rules/rule_set.h"

inline void nf_classic_decode(const uint8_t* buf, size_t len, const RuleSet& rs, RecordSink sink,
                              uint32_t src = 0, const DecodeReport& report = DecodeReport{}) {
  DatagramIntake intake(rs, nullptr, sink, RecordSink6{}, report);
  intake.take(buf, len, DatagramSender::ipv4(src));
}

// The IPv6 records go to sink6 when it is set; without it they count as
// records of an ineligible template.
inline void nf_v9_decode(V9State& st, const uint8_t* buf, size_t len, uint32_t srcaddr,
                         const RuleSet& rs, RecordSink sink, RecordSink6 sink6 = {}) {
  DatagramIntake intake(rs, &st, sink, sink6);
  intake.take(buf, len, DatagramSender::ipv4(srcaddr));
}
