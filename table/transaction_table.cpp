// Accumulation of flow records into transactions, and the transaction line.
#include "table/transaction_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kKeyOffset = offsetof(transfer_S, source);
constexpr size_t kKeyBytes = 11 * sizeof(uint32_t);
static_assert(offsetof(transfer_S, typsvc) + sizeof(uint32_t) - kKeyOffset == kKeyBytes,
              "the eleven key fields must be contiguous");

inline bool same_key(const transfer_S* a, const transfer_S* b) {
  return memcmp(reinterpret_cast<const char*>(a) + kKeyOffset,
                reinterpret_cast<const char*>(b) + kKeyOffset, kKeyBytes) == 0;
}


// Low 32 bits of a double sum truncated toward zero, as the statistics keep it.
uint32_t low32(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<uint32_t>(m);
}

// ---- line formatting ------------------------------------------------------

const char kHex[] = "0123456789ABCDEF";

struct LineWriter {
  char* p;
  void lit(const char* s, size_t n) {
    memcpy(p, s, n);
    p += n;
  }
  void hex(uint32_t v) {  // "%X"
    char tmp[8];
    int n = 0;
    do {
      tmp[n++] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
  }
  void hex08(uint32_t v) {  // "%08X"
    for (int s = 28; s >= 0; s -= 4) *p++ = kHex[(v >> s) & 15];
  }
  void hex8(uint32_t v) {  // "%8X": right-aligned, blank-filled
    char* end = p + 8;
    char* q = end;
    do {
      *--q = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (q > p) *--q = ' ';
    p = end;
  }
  void dec(uint64_t v) {
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
  }
  // "%.0f". Integral values below 2^64 are exact in an unsigned 64-bit
  // integer and printf prints exactly that integer; anything else (fractions,
  // huge values, infinities, NaN) goes to printf itself.
  void f0(double v) {
    const double a = std::fabs(v);
    if (a < 18446744073709551616.0 && a == std::trunc(a)) {
      if (std::signbit(v)) *p++ = '-';
      dec(static_cast<uint64_t>(a));
      return;
    }
    p += snprintf(p, 400, "%.0f", v);
  }
};

}  // namespace

void TransactionTable::count_dropped(const transfer_T& P, qx::FlowTable::Outcome why) {
  stats.overflow_bytes = low32(static_cast<double>(stats.overflow_bytes) + P.bytecount);
  stats.overflow_packets = low32(static_cast<double>(stats.overflow_packets) + 1.0);
  stats.dropped_no_slot += why == qx::FlowTable::Outcome::Refused;
  stats.dropped_no_storage += why == qx::FlowTable::Outcome::NoStorage;
}

bool TransactionTable::create(uint32_t size, bool populate) {
  cut_.clear();
  if (size == 0) {  // no slot: every new key is dropped and counted
    table_.release();
    return true;
  }
  if (!table_.create(size, populate)) {
    fprintf(stderr, "out of memory\n");
    return false;
  }
  return true;
}

void TransactionTable::release() {
  table_.release();
  cut_.clear();
}

void TransactionTable::save_hashed(const transfer_T& P, uint64_t h, long max_duration,
                                   TrafficCounters& c) {
  using Outcome = qx::FlowTable::Outcome;
  c.byte_count += P.bytecount;
  // One walk of the probe sequence serves both the lookup and, for a new
  // key, the insert.
  const qx::FlowTable::Result r = table_.find_or_insert(P, h);
  transfer_S* T = r.txn;
  if (r.outcome == Outcome::Found) {
    if (static_cast<uint32_t>(P.gmt_start - T->gmt_start) > max_duration) {
      cut_.push_back(*T);
      T->bytecount = 0;
      T->pktcount = 0;
      T->flowcount = 0;
      T->gmt_start = P.gmt_start;
    }
    T->gmt_end = P.gmt_end;
    T->bytecount += P.bytecount;
    T->pktcount += P.pktcount;
    T->flowcount += 1;
    return;
  }
  c.trans_count += 1;
  if (r.outcome == Outcome::Stored) {
    T->flowcount = 1;  // the table stored a copy of the whole record
    stats.collision_count += r.distance;
  } else {
    count_dropped(P, r.outcome);  // no free slot, or no storage for the copy
  }
}

void TransactionTable::save_batch(const transfer_T* recs, size_t n, long max_duration,
                                  TrafficCounters& c) {
  // Hash every record and start loading its home slot, then start loading
  // the transactions those slots name, then merge: the loads of a whole
  // datagram overlap instead of each record waiting on its own.
  constexpr size_t kAhead = 32;
  uint64_t h[kAhead];
  while (n > 0) {
    const size_t m = n < kAhead ? n : kAhead;
    for (size_t i = 0; i < m; ++i) {
      h[i] = qx::FlowTable::hash(recs[i]);
      table_.prefetch_slot(h[i]);
    }
    for (size_t i = 0; i < m; ++i) table_.prefetch_txn(h[i]);
    for (size_t i = 0; i < m; ++i) save_hashed(recs[i], h[i], max_duration, c);
    recs += m;
    n -= m;
  }
}

ub4 trans_hash(const void* item) {
  const transfer_S* t = static_cast<const transfer_S*>(item);
  const uint32_t key[11] = {t->source, t->dest,   t->sourceport, t->destport,
                            t->proto,  t->nexthop, t->snmpin,     t->snmpout,
                            t->asnsrc, t->asndst,  t->typsvc};
  ub4 h = 0;
  for (uint32_t w : key) {
    for (int b = 0; b < 4; ++b) {  // least significant byte first
      h ^= (h << 11) | (h << 3);
      h += (w >> (8 * b)) & 0xFF;
    }
  }
  return h;
}

int trans_compare(const void* a, const void* b) {
  return same_key(static_cast<const transfer_S*>(a), static_cast<const transfer_S*>(b)) ? 0 : -1;
}

int trans_checkvalid(const void*) { return 0; }


size_t format_transaction_line(const transfer_T* T, char* out, bool all_fields) {
  // Room for every field at its widest; the result is then cut to the
  // 1023 characters a line may hold.
  char buf[2048];
  LineWriter w{buf};
  const bool all = all_fields;
  w.lit("TI", 2);
  w.hex08(T->gmt_start);
  if (T->bytecount != 0) {
    w.lit("|BY", 3);
    w.f0(T->bytecount);
  }
  if (T->pktcount != 0) {
    w.lit("|PK", 3);
    w.f0(T->pktcount);
  }
  if (T->flowcount != 0) {
    w.lit("|FL", 3);
    w.f0(T->flowcount);
  }
  if (T->source != 0) {
    w.lit("|SI", 3);
    w.hex08(T->source);
  }
  if (T->dest != 0) {
    w.lit("|DI", 3);
    w.hex08(T->dest);
  }
  if (all || T->sourceport != 0) {
    w.lit("|SP", 3);
    w.hex(T->sourceport);
  }
  if (all || T->destport != 0) {
    w.lit("|DP", 3);
    w.hex(T->destport);
  }
  if (all || T->proto != 0) {
    w.lit("|PR", 3);
    w.hex(T->proto);
  }
  if (all || T->nexthop != 0) {
    w.lit("|NH", 3);
    w.hex8(T->nexthop);
  }
  if (all || T->snmpin != 0) {
    w.lit("|MI", 3);
    w.hex(T->snmpin);
  }
  if (all || T->snmpout != 0) {
    w.lit("|MO", 3);
    w.hex(T->snmpout);
  }
  w.lit("|TS", 3);
  w.hex(T->typsvc);
  if (all || T->asnsrc != 0) {
    w.lit("|AS", 3);
    w.hex(T->asnsrc);
  }
  if (all || T->asndst != 0) {
    w.lit("|AD", 3);
    w.hex(T->asndst);
  }
  w.lit("|DU", 3);
  w.hex(T->gmt_end - T->gmt_start);
  size_t len = static_cast<size_t>(w.p - buf);
  if (len > kLineMax) len = kLineMax;
  memcpy(out, buf, len);
  out[len] = '\0';
  return len;
}

size_t format_stats_line(const TableStats& s, long alarm_duration, uint32_t slots,
                         unsigned memory_used, char* out) {
  int n = snprintf(out, kLineMax + 1, "TI%08lX|BY%X|DU%lX|HC%X|MM%X|MU%X|NO%X|PK%X",
                   static_cast<unsigned long>(s.gmt_start), s.overflow_bytes,
                   static_cast<unsigned long>(alarm_duration), s.collision_count,
                   static_cast<unsigned>(slots * 80u), memory_used, s.overflow_counter,
                   s.overflow_packets);
  return n < 0 ? 0 : static_cast<size_t>(n) > kLineMax ? kLineMax : static_cast<size_t>(n);
}
