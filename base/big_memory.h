// Large, long-lived zeroed blocks (the transaction tables) backed by huge
// pages where the system allows it. A table lookup lands on a random line of
// a block of many megabytes; with 4 KiB pages nearly every one of them also
// misses the TLB, and the page walk costs as much as the line itself.
#pragma once

#include <cstddef>

namespace qx {

// Zero-filled block of at least `bytes`; pages are only backed once touched.
// Null when the memory cannot be had.
void* big_alloc(size_t bytes);
// Gives back a block from big_alloc with the same `bytes`.
void big_free(void* p, size_t bytes);

}  // namespace qx
