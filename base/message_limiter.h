// Keeps a repeated message from flooding standard output: each message is
// printed at most once per exporter (or source address) per dump interval;
// the repeats are counted instead and shown in the counters line. A message
// is its kind and what it says besides the source (a version number), so
// that one message from a source never hides a different one.
//
// Each kind has room of its own for the sources it remembers, so that a
// flood of one kind (spoofed refused sources, say) hides no message of
// another kind. Once a kind's room is full, its messages for further
// sources are suppressed too; how many is told once at the interval's end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/datagram_sender.h"

class MessageLimiter {
 public:
  enum Kind : uint8_t {
    kUnsupportedVersion = 1,  // detail: the version
    kTooManyTemplates = 2,
    kExporterTableFull = 3,
    kNotAllowed = 4,
    kExporterIdentity = 5,  // an exporter refused the identity it would take
  };
  static constexpr int kKinds = 5;

  // Remembers up to max_sources distinct (message, source) pairs of each
  // kind per interval; beyond that, that kind's messages from further
  // sources are suppressed too, so a flood of spoofed addresses costs
  // neither memory nor output.
  explicit MessageLimiter(uint32_t max_sources = 4096);

  // True when this message is to be printed now; otherwise it is counted.
  bool allow(Kind kind, const DatagramSender& source, uint32_t source_id = 0, uint32_t detail = 0);
  // The same for an exporter known by its 32-bit identity (host order).
  bool allow(Kind kind, uint32_t address, uint32_t source_id = 0, uint32_t detail = 0) {
    return allow(kind, DatagramSender::ipv4(address), source_id, detail);
  }

  // Repeats suppressed since the last call; resets the count.
  uint64_t take_suppressed();
  uint64_t suppressed() const { return suppressed_; }

  // The lines that say, for each kind whose room ran out this interval, how
  // many of its messages for sources beyond the room were not printed
  // (each ends in a newline; none when no room ran out).
  std::vector<std::string> overflow_lines() const;

  // A new interval: every source may be heard once more.
  void new_interval();

 private:
  struct Slot {
    qx::Addr6 address;  // IPv4: the address in the last four bytes, family 4
    uint32_t source_id;
    uint32_t detail;
    uint8_t family;  // 0: empty, 4 or 6
  };
  struct Room {
    std::vector<Slot> slots;  // allocated at the kind's first message
    uint32_t used = 0;
    uint64_t overflow = 0;  // messages for sources beyond the room
  };
  Room rooms_[kKinds];
  uint32_t size_;
  uint32_t max_;
  uint64_t suppressed_ = 0;
};
