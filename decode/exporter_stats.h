// Per-exporter export sequence tracking. (Its line in the dump file is the
// exporter record: collector/exporter_records.h.)
#pragma once

#include <cstdint>

constexpr int maxExpLossCount = 1000;

// One exporter's sequence statistics for the dump interval being received:
// packets in, records or packets missing before and within the interval,
// late and stale arrivals.
struct SequenceStats {
  uint32_t routerAddr = 0;
  uint32_t sourceId = 0;
  uint32_t version = 0;
  uint32_t recvCount = 0;
  int32_t lostBefore = 0;
  int32_t lostWithin = 0;
  uint32_t firstSeq = 0;
  uint32_t endSeq = 0;
  uint32_t firstInterval = 0;
  uint32_t outOfOrder = 0;
  uint32_t stale = 0;
  uint32_t highSeq = 0;
  uint32_t refVersion = 0;
  uint32_t recCount = 0;
  uint32_t prevEndSeq = 0;

  // Starts the statistics of a new exporter.
  void start(uint32_t routerAddr, uint32_t sourceId, uint32_t refSeq, uint32_t refVersion,
             uint32_t firstIntervalMark);
  // Takes in one packet (v9) or message (IPFIX, with its data records).
  int take_packet(uint32_t version, uint32_t seq, uint32_t recordCount);
  // Closes the interval: what was received becomes the next one's reference.
  void next_interval();
};

// Whether exporter entries keep their sequence statistics (the v9
// collector's exporter statistics lines); decoders fed without it skip them.
struct ExporterStats {
  bool kept = false;
};

// Turns the statistics on. 0 (it cannot fail; kept for the callers that
// check it).
int export_stats_create(ExporterStats& s);
