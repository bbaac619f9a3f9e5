#include "base/big_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace qx {
namespace {

constexpr size_t kHuge = size_t{2} << 20;

size_t round_up(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

void* big_alloc(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
  const size_t len = round_up(bytes, 4096);
  if (len < kHuge) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Map a huge page more than asked and trim to a 2 MiB boundary, so that
  // every whole 2 MiB stretch of the block can be one huge page.
  const size_t map_len = len + kHuge;
  void* raw = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + map_len;
  if (end > aligned + len) munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
  void* p = reinterpret_cast<void*>(aligned);
  // Advice only: without transparent huge pages the block works as it is.
  madvise(p, len, MADV_HUGEPAGE);
  return p;
}

void big_free(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, round_up(bytes, 4096));
}

}  // namespace qx
