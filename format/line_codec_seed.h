// The fixed seed words of the scrambled line encoding, one per word of the
// permutation bank. They are part of the dump file format: every writer and
// every reader must use exactly these values (docs/dump-format.md lists them).
// They are not secret; the per-site client identifier is mixed in on top.
#pragma once

#include <cstdint>

// The first hexadecimal digits of the fraction of pi, so nobody need wonder
// where they came from.
inline constexpr uint32_t kScramSeedWords[13] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822,
    0x299F31D0, 0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377,
    0xBE5466CF, 0x34E90C6C, 0xC0AC29B7,
};
