// Export sequence tracking: per exporter, how many packets came in the
// current dump interval, how many went missing before and within it, and how
// many arrived late or stale.
#include "decode/exporter_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Sequence numbers wrap at 2^32: b is at or after a when b - a, taken as a
// signed 32-bit number, is not negative. The difference is formed unsigned,
// so the wrap is defined.
inline int32_t seq_diff(uint32_t b, uint32_t a) { return static_cast<int32_t>(b - a); }

// Loss counts may run below zero and wrap; keep the arithmetic unsigned.
inline int32_t add_wrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

int export_stats_create(ExporterStats& s) {
  s.kept = true;
  return 0;
}

void SequenceStats::start(uint32_t addr, uint32_t sid, uint32_t ref_seq,
                          uint32_t ver, uint32_t first_interval_mark) {
  *this = SequenceStats{};
  exporter_addr = addr;
  source_id = sid;
  high_seq = ref_seq;
  prev_end_seq = ref_seq;
  ref_version = ver;
  first_interval = first_interval_mark;
}

namespace {

// IPFIX sequence numbers count data records: a message numbered s with n
// records is followed by s + n. Loss fields count records, late arrivals
// give their records back; RC, OO and OM count messages. high_records holds the
// records of the message that set high_seq, so the next expected number is
// high_seq + high_records. Messages of no data records (templates only) share
// the number of the next one, so "at or after the expected number" is the
// first test, not the last.
int take_ipfix_message(SequenceStats* r, uint32_t seq, uint32_t n) {
  const int32_t nn = static_cast<int32_t>(n);
  if (r->received_count == 0) {
    if (r->ref_version == 0) {
      r->lost_before = 0;
      r->high_seq = seq;
      r->high_records = n;
    } else {
      const int32_t d = seq_diff(seq, r->high_seq + r->high_records);
      if (d < 0) {
        r->stale += 1;  // the expected number stays
      } else {
        r->lost_before = d;
        r->high_seq = seq;
        r->high_records = n;
      }
    }
    r->received_count += 1;
    r->lost_within = 0;
    r->version = 10;
    r->first_seq = seq;
    r->end_seq = seq;
    r->ref_version = 10;
    return 1;
  }
  r->received_count += 1;
  const int32_t d = seq_diff(seq, r->high_seq + r->high_records);
  if (d >= 0) {
    r->lost_within = add_wrap(r->lost_within, d);
    r->high_seq = seq;
    r->high_records = n;
  } else if (r->first_interval == 0 && seq_diff(r->prev_end_seq, seq) > 0) {
    r->stale += 1;
  } else if (seq_diff(r->first_seq, seq) > 0) {
    r->lost_before = add_wrap(r->lost_before, -nn);
    r->out_of_order += 1;
  } else {
    r->lost_within = add_wrap(r->lost_within, -nn);
    r->out_of_order += 1;
  }
  r->version = 10;
  r->end_seq = seq;
  return 1;
}

}  // namespace

int SequenceStats::take_packet(uint32_t packet_version, uint32_t seq, uint32_t record_count) {
  SequenceStats* const r = this;
  if (packet_version == 10) return take_ipfix_message(r, seq, record_count);
  if (r->received_count == 0) {
    // first packet of an interval
    if (r->ref_version == 0) {
      r->received_count = 1;
      r->lost_before = 0;
      r->lost_within = 0;
      r->high_records = record_count;
    } else {
      r->received_count += 1;
      r->lost_within = 0;
      if (r->high_records == 0) r->high_records = record_count;
      int32_t d = seq_diff(seq, r->high_seq);
      if (d < 0)
        r->stale += 1;
      else
        r->lost_before = add_wrap(d, -1);
    }
    r->version = packet_version;
    r->first_seq = seq;
    r->end_seq = seq;
    r->high_seq = seq;
    r->ref_version = packet_version;
    return 1;
  }

  r->received_count += 1;
  int32_t d = seq_diff(seq, r->high_seq);
  if (seq_diff(r->prev_end_seq, seq) >= 0) {
    r->stale += 1;
  } else if (seq_diff(r->first_seq, seq) >= 0) {
    r->lost_before = add_wrap(r->lost_before, -1);
    r->out_of_order += 1;
  } else if (d >= 0) {
    r->lost_within = add_wrap(r->lost_within, add_wrap(d, -1));
    r->high_seq = seq;
    r->high_records = record_count;
  } else {
    r->lost_within = add_wrap(r->lost_within, -1);
    r->out_of_order += 1;
  }
  r->version = packet_version;
  r->end_seq = seq;
  return 1;
}

void SequenceStats::next_interval() {
  SequenceStats* const r = this;
  if (r->received_count == 0) return;
  // IPFIX gaps are measured from the highest message and its records; the
  // latest message may have been a late one; and what lies before the next
  // expected number is stale from now on
  if (r->version != 10) {
    r->high_seq = r->end_seq;
    r->prev_end_seq = r->end_seq;
  } else {
    r->prev_end_seq = r->high_seq + r->high_records;
  }
  r->ref_version = r->version;
  r->first_interval = 0;
  r->received_count = 0;
  r->lost_before = 0;
  r->lost_within = 0;
  r->first_seq = 0;
  r->end_seq = 0;
  r->out_of_order = 0;
  r->stale = 0;
}
