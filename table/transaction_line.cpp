// The transaction line and the statistics line of a dump file, formatted
// without printf on the writer's hot path.
#include "table/transaction_line.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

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
  void addr6(const qx::Addr6& a) {
    a.hex32(p);
    p += 32;
  }
};

}  // namespace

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

size_t format_transaction6_line(const transfer6_S* T, char* out) {
  // The v9 form of the IPv4 line: every field present, the addresses
  // always (an unset address is all zeros), the next hop only when set.
  char buf[512];
  LineWriter w{buf};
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
  w.lit("|S6", 3);
  w.addr6(T->source);
  w.lit("|D6", 3);
  w.addr6(T->dest);
  w.lit("|SP", 3);
  w.hex(T->sourceport);
  w.lit("|DP", 3);
  w.hex(T->destport);
  w.lit("|PR", 3);
  w.hex(T->proto);
  if (!T->nexthop.zero()) {
    w.lit("|N6", 3);
    w.addr6(T->nexthop);
  }
  w.lit("|MI", 3);
  w.hex(T->snmpin);
  w.lit("|MO", 3);
  w.hex(T->snmpout);
  w.lit("|TS", 3);
  w.hex(T->typsvc);
  w.lit("|AS", 3);
  w.hex(T->asnsrc);
  w.lit("|AD", 3);
  w.hex(T->asndst);
  w.lit("|DU", 3);
  w.hex(T->gmt_end - T->gmt_start);
  size_t len = static_cast<size_t>(w.p - buf);
  if (len > kLineMax) len = kLineMax;
  memcpy(out, buf, len);
  out[len] = '\0';
  return len;
}

