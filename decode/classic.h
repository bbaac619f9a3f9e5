// NetFlow v1/v5/v7 datagram decoding (classic collector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode_report.h"
#include "decode/sampling.h"
#include "base/record_sink.h"

// Decodes one datagram of len bytes from the exporter at src, handing every
// record to sink as read (rules are the receiver's step); what it drops goes
// to report. Version 1 records carry no AS numbers: both AS fields hold
// kNoAsNumber. With sampling (on in its policy), bytes and packets are
// multiplied by the datagram's rate: forced, the v5 header's, or default.
void nf_classic_decode(const uint8_t* buf, size_t len, RecordSink sink,
                       uint32_t src = 0, const DecodeReport& report = DecodeReport{},
                       ClassicSampling* sampling = nullptr);
