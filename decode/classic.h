// NetFlow v1/v5/v7 datagram decoding (classic collector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode_report.h"
#include "decode/record_sink.h"
#include "rules/rule_set.h"

// Decodes one datagram of len bytes from the exporter at src under the rule
// set rs, handing every record to sink; what it drops goes to report.
void nf_classic_decode(const uint8_t* buf, size_t len, const RuleSet& rs, RecordSink sink,
                       uint32_t src = 0, const DecodeReport& report = DecodeReport{});
