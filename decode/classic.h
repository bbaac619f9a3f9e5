// NetFlow v1/v5/v7 datagram decoding (classic collector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/record_sink.h"

// Decodes one datagram of len bytes, handing every record to sink.
void nf_classic_decode(const uint8_t* buf, size_t len, RecordSink sink);
