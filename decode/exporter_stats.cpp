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

void SequenceStats::start(uint32_t addr, uint32_t sid, uint32_t refSeq,
                          uint32_t refVer, uint32_t firstIntervalMark) {
  *this = SequenceStats{};
  routerAddr = addr;
  sourceId = sid;
  highSeq = refSeq;
  prevEndSeq = refSeq;
  refVersion = refVer;
  firstInterval = firstIntervalMark;
}

namespace {

// IPFIX sequence numbers count data records: a message numbered s with n
// records is followed by s + n. Loss fields count records, late arrivals
// give their records back; RC, OO and OM count messages. recCount holds the
// records of the message that set highSeq, so the next expected number is
// highSeq + recCount. Messages of no data records (templates only) share
// the number of the next one, so "at or after the expected number" is the
// first test, not the last.
int take_ipfix_message(SequenceStats* r, uint32_t seq, uint32_t n) {
  const int32_t nn = static_cast<int32_t>(n);
  if (r->recvCount == 0) {
    if (r->refVersion == 0) {
      r->lostBefore = 0;
      r->highSeq = seq;
      r->recCount = n;
    } else {
      const int32_t d = seq_diff(seq, r->highSeq + r->recCount);
      if (d < 0) {
        r->stale += 1;  // the expected number stays
      } else {
        r->lostBefore = d;
        r->highSeq = seq;
        r->recCount = n;
      }
    }
    r->recvCount += 1;
    r->lostWithin = 0;
    r->version = 10;
    r->firstSeq = seq;
    r->endSeq = seq;
    r->refVersion = 10;
    return 1;
  }
  r->recvCount += 1;
  const int32_t d = seq_diff(seq, r->highSeq + r->recCount);
  if (d >= 0) {
    r->lostWithin = add_wrap(r->lostWithin, d);
    r->highSeq = seq;
    r->recCount = n;
  } else if (r->firstInterval == 0 && seq_diff(r->prevEndSeq, seq) > 0) {
    r->stale += 1;
  } else if (seq_diff(r->firstSeq, seq) > 0) {
    r->lostBefore = add_wrap(r->lostBefore, -nn);
    r->outOfOrder += 1;
  } else {
    r->lostWithin = add_wrap(r->lostWithin, -nn);
    r->outOfOrder += 1;
  }
  r->version = 10;
  r->endSeq = seq;
  return 1;
}

}  // namespace

int SequenceStats::take_packet(uint32_t packetVersion, uint32_t seq, uint32_t recordCount) {
  SequenceStats* const r = this;
  if (packetVersion == 10) return take_ipfix_message(r, seq, recordCount);
  if (r->recvCount == 0) {
    // first packet of an interval
    if (r->refVersion == 0) {
      r->recvCount = 1;
      r->lostBefore = 0;
      r->lostWithin = 0;
      r->recCount = recordCount;
    } else {
      r->recvCount += 1;
      r->lostWithin = 0;
      if (r->recCount == 0) r->recCount = recordCount;
      int32_t d = seq_diff(seq, r->highSeq);
      if (d < 0)
        r->stale += 1;
      else
        r->lostBefore = add_wrap(d, -1);
    }
    r->version = packetVersion;
    r->firstSeq = seq;
    r->endSeq = seq;
    r->highSeq = seq;
    r->refVersion = packetVersion;
    return 1;
  }

  r->recvCount += 1;
  int32_t d = seq_diff(seq, r->highSeq);
  if (seq_diff(r->prevEndSeq, seq) >= 0) {
    r->stale += 1;
  } else if (seq_diff(r->firstSeq, seq) >= 0) {
    r->lostBefore = add_wrap(r->lostBefore, -1);
    r->outOfOrder += 1;
  } else if (d >= 0) {
    r->lostWithin = add_wrap(r->lostWithin, add_wrap(d, -1));
    r->highSeq = seq;
    r->recCount = recordCount;
  } else {
    r->lostWithin = add_wrap(r->lostWithin, -1);
    r->outOfOrder += 1;
  }
  r->version = packetVersion;
  r->endSeq = seq;
  return 1;
}

void SequenceStats::next_interval() {
  SequenceStats* const r = this;
  if (r->recvCount == 0) return;
  // IPFIX gaps are measured from the highest message and its records; the
  // latest message may have been a late one; and what lies before the next
  // expected number is stale from now on
  if (r->version != 10) {
    r->highSeq = r->endSeq;
    r->prevEndSeq = r->endSeq;
  } else {
    r->prevEndSeq = r->highSeq + r->recCount;
  }
  r->refVersion = r->version;
  r->firstInterval = 0;
  r->recvCount = 0;
  r->lostBefore = 0;
  r->lostWithin = 0;
  r->firstSeq = 0;
  r->endSeq = 0;
  r->outOfOrder = 0;
  r->stale = 0;
}
