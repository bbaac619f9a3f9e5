#include "base/message_limiter.h"

#include <algorithm>

MessageLimiter::MessageLimiter(uint32_t max_sources) : max_(std::max<uint32_t>(max_sources, 1)) {
  uint32_t size = 2;
  while (size < 2 * max_) size *= 2;  // at most half full: short probe runs
  slots_.assign(size, Slot{0, 0, 0, 0});
  mask_ = size - 1;
}

bool MessageLimiter::allow(Kind kind, uint32_t address, uint32_t source_id, uint32_t detail) {
  uint64_t h = (static_cast<uint64_t>(address) << 32 | source_id) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<uint64_t>(detail) << 8 | kind) * 0xC2B2AE3D27D4EB4Full;
  for (uint32_t i = static_cast<uint32_t>(h >> 32) & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.kind == 0) {
      if (used_ >= max_) break;
      s = Slot{address, source_id, detail, kind};
      ++used_;
      return true;
    }
    if (s.kind == kind && s.address == address && s.source_id == source_id && s.detail == detail)
      break;
  }
  ++suppressed_;
  return false;
}

uint64_t MessageLimiter::take_suppressed() {
  uint64_t n = suppressed_;
  suppressed_ = 0;
  return n;
}

void MessageLimiter::new_interval() {
  if (used_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), Slot{0, 0, 0, 0});
  used_ = 0;
}
