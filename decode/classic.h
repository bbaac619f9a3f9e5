// NetFlow v1/v5/v7 datagram decoding (classic collector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/record_sink.h"
#include "rules/rule_set.h"

// Decodes one datagram of len bytes under the rule set rs, handing every
// record to sink.
void nf_classic_decode(const uint8_t* buf, size_t len, const RuleSet& rs, RecordSink sink);
