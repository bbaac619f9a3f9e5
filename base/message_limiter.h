// Keeps a repeated message from flooding standard output: each message is
// printed at most once per exporter (or source address) per dump interval;
// the repeats are counted instead and shown in the counters line. A message
// is its kind and what it says besides the source (a version number), so
// that one message from a source never hides a different one.
#pragma once

#include <cstdint>
#include <vector>

class MessageLimiter {
 public:
  enum Kind : uint8_t {
    kUnsupportedVersion = 1,  // detail: the version
    kTooManyTemplates = 2,
    kExporterTableFull = 3,
    kNotAllowed = 4,
  };

  // Remembers up to max_sources distinct (message, source) pairs per interval;
  // beyond that, messages from further sources are suppressed too, so a
  // flood of spoofed addresses costs neither memory nor output.
  explicit MessageLimiter(uint32_t max_sources = 4096);

  // True when this message is to be printed now; otherwise it is counted.
  bool allow(Kind kind, uint32_t address, uint32_t source_id = 0, uint32_t detail = 0);

  // Repeats suppressed since the last call; resets the count.
  uint64_t take_suppressed();
  uint64_t suppressed() const { return suppressed_; }

  // A new interval: every source may be heard once more.
  void new_interval();

 private:
  struct Slot {
    uint32_t address;
    uint32_t source_id;
    uint32_t detail;
    uint8_t kind;  // 0: empty
  };
  std::vector<Slot> slots_;
  uint32_t mask_;
  uint32_t used_ = 0;
  uint32_t max_;
  uint64_t suppressed_ = 0;
};
