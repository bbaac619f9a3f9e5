// NetFlow v1/v5/v7 datagram decoding (classic collector).
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes one datagram of len bytes; routerIP has already been stored.
void nf_classic_decode(const uint8_t* buf, size_t len);
