// Per-exporter export sequence tracking. (Its line in the dump file is the
// exporter record: collector/exporter_records.h.)
#pragma once

#include <cstdint>

// One exporter's sequence statistics for the dump interval being received:
// packets in, records or packets missing before and within the interval,
// late and stale arrivals.
struct SequenceStats {
  uint32_t exporter_addr = 0;
  uint32_t source_id = 0;
  uint32_t version = 0;
  uint32_t received_count = 0;
  int32_t lost_before = 0;
  int32_t lost_within = 0;
  uint32_t first_seq = 0;
  uint32_t end_seq = 0;
  uint32_t first_interval = 0;
  uint32_t out_of_order = 0;
  uint32_t stale = 0;
  uint32_t high_seq = 0;
  uint32_t ref_version = 0;
  uint32_t high_records = 0;
  uint32_t prev_end_seq = 0;

  // Starts the statistics of a new exporter.
  void start(uint32_t addr, uint32_t sid, uint32_t ref_seq, uint32_t ver,
             uint32_t first_interval_mark);
  // Takes in one packet (v9) or message (IPFIX, with its data records).
  int take_packet(uint32_t version, uint32_t seq, uint32_t record_count);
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
