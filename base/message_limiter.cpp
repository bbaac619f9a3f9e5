#include "base/message_limiter.h"

#include <algorithm>
#include <cstring>

namespace {

// What each kind's overflow line calls its messages.
const char* kind_text(int kind) {
  switch (kind) {
    case MessageLimiter::kUnsupportedVersion:
      return "unsupported version";
    case MessageLimiter::kTooManyTemplates:
      return "too many templates";
    case MessageLimiter::kExporterTableFull:
      return "exporter table full";
    case MessageLimiter::kNotAllowed:
      return "not in the allow list";
    case MessageLimiter::kExporterIdentity:
      return "exporter identity";
  }
  return "?";
}

}  // namespace

MessageLimiter::MessageLimiter(uint32_t max_sources) : max_(std::max<uint32_t>(max_sources, 1)) {
  size_ = 2;
  while (size_ < 2 * max_) size_ *= 2;  // at most half full: short probe runs
}

bool MessageLimiter::allow(Kind kind, const DatagramSender& source, uint32_t source_id,
                           uint32_t detail) {
  if (kind < 1 || kind > kKinds) {
    ++suppressed_;
    return false;
  }
  Room& room = rooms_[kind - 1];
  if (room.slots.empty()) room.slots.assign(size_, Slot{});
  Slot key{};
  key.family = source.is_ipv4() ? 4 : 6;
  if (source.is_ipv4()) {
    for (int i = 0; i < 4; ++i) key.address.b[12 + i] = static_cast<uint8_t>(source.v4 >> (24 - 8 * i));
  } else {
    key.address = source.v6;
  }
  key.source_id = source_id;
  key.detail = detail;
  uint64_t a, b;
  memcpy(&a, key.address.b, 8);
  memcpy(&b, key.address.b + 8, 8);
  uint64_t h = (a * 0xFF51AFD7ED558CCDull) ^ (b + key.family);
  h = (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<uint64_t>(detail) << 32 | source_id) * 0xC2B2AE3D27D4EB4Full;
  const uint32_t mask = size_ - 1;
  for (uint32_t i = static_cast<uint32_t>(h >> 32) & mask;; i = (i + 1) & mask) {
    Slot& s = room.slots[i];
    if (s.family == 0) {
      if (room.used >= max_) {
        ++room.overflow;
        break;
      }
      s = key;
      ++room.used;
      return true;
    }
    if (s.family == key.family && s.address == key.address && s.source_id == source_id &&
        s.detail == detail)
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

std::vector<std::string> MessageLimiter::overflow_lines() const {
  std::vector<std::string> lines;
  for (int k = 0; k < kKinds; ++k) {
    const Room& room = rooms_[k];
    if (room.overflow == 0) continue;
    lines.push_back(std::string(kind_text(k + 1)) + ": " + std::to_string(room.overflow) +
                    " more message" + (room.overflow == 1 ? "" : "s") +
                    " suppressed this interval, beyond the " + std::to_string(max_) +
                    " sources named\n");
  }
  return lines;
}

void MessageLimiter::new_interval() {
  for (Room& room : rooms_) {
    if (room.used != 0) std::fill(room.slots.begin(), room.slots.end(), Slot{});
    room.used = 0;
    room.overflow = 0;
  }
}
