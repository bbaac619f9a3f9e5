// Accumulation of flow records into transactions, and the transaction line.
#include "table/transfer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector/clock.h"
#include "collector/config.h"
#include "output/output.h"

transfer_S pk;
genhash_T trans_tab;

double trans_count = 0;
double byte_count = 0;

uint32_t trans_tab_overflow_packets = 0;
uint32_t trans_tab_overflow_bytes = 0;
uint32_t trans_tab_collision_count = 0;
uint32_t trans_tab_overflow_counter = 0;
int64_t stats_gmt_start = 0;

namespace {

constexpr size_t kKeyOffset = offsetof(transfer_S, source);
constexpr size_t kKeyBytes = 11 * sizeof(uint32_t);
static_assert(offsetof(transfer_S, typsvc) + sizeof(uint32_t) - kKeyOffset == kKeyBytes,
              "the eleven key fields must be contiguous");

inline bool same_key(const transfer_S* a, const transfer_S* b) {
  return memcmp(reinterpret_cast<const char*>(a) + kKeyOffset,
                reinterpret_cast<const char*>(b) + kKeyOffset, kKeyBytes) == 0;
}

// ---- transaction storage --------------------------------------------------
// Transactions live in chunks that are handed out in order and all taken back
// at once when the table is emptied, so a new key costs a pointer bump rather
// than a general allocation. Chunks are kept for the next interval; their
// total never exceeds what the table can hold.

struct Chunk {
  Chunk* next;
  size_t cap;
  transfer_S* recs() { return reinterpret_cast<transfer_S*>(this + 1); }
};
static_assert(sizeof(Chunk) % alignof(transfer_S) == 0, "records follow the chunk header");

constexpr size_t kFirstChunk = 1024;
constexpr size_t kMaxChunk = 65536;

Chunk* g_chunks = nullptr;    // every chunk, in order of allocation
Chunk* g_cur = nullptr;       // chunk being filled; null before the first
size_t g_cur_used = 0;        // records taken from g_cur
bool g_fail_alloc = false;    // test switch: new chunks cannot be had

transfer_S* new_transaction() {
  if (g_cur != nullptr && g_cur_used < g_cur->cap) return g_cur->recs() + g_cur_used++;
  Chunk* next = g_cur != nullptr ? g_cur->next : g_chunks;
  if (next == nullptr) {
    if (g_fail_alloc) return nullptr;
    size_t cap = g_cur != nullptr ? g_cur->cap * 2 : kFirstChunk;
    if (cap > kMaxChunk) cap = kMaxChunk;
    next = static_cast<Chunk*>(malloc(sizeof(Chunk) + cap * sizeof(transfer_S)));
    if (next == nullptr) return nullptr;
    next->next = nullptr;
    next->cap = cap;
    if (g_cur != nullptr)
      g_cur->next = next;
    else
      g_chunks = next;
  }
  g_cur = next;
  g_cur_used = 1;
  return g_cur->recs();
}

// Takes back the transaction handed out last (its insert was refused).
void give_back_last() {
  if (g_cur != nullptr && g_cur_used > 0) --g_cur_used;
}

// Every transaction handed out so far becomes free again.
void recycle_transactions() {
  g_cur = nullptr;
  g_cur_used = 0;
}

void release_chunks() {
  while (g_chunks != nullptr) {
    Chunk* n = g_chunks->next;
    free(g_chunks);
    g_chunks = n;
  }
  recycle_transactions();
}

// Low 32 bits of a double sum truncated toward zero, as the statistics keep it.
uint32_t low32(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<uint32_t>(m);
}

void count_dropped(const transfer_T* P) {
  trans_tab_overflow_bytes = low32(static_cast<double>(trans_tab_overflow_bytes) + P->bytecount);
  trans_tab_overflow_packets = low32(static_cast<double>(trans_tab_overflow_packets) + 1.0);
}

void merge_into(transfer_S* T, const transfer_T* P) {
  if (static_cast<uint32_t>(P->gmt_start - T->gmt_start) > MAXDURATION) {
    emit_packet(T, 1);
    T->bytecount = 0;
    T->pktcount = 0;
    T->flowcount = 0;
    T->gmt_start = P->gmt_start;
  }
  T->gmt_end = P->gmt_end;
  T->bytecount = add_ovflw(T->bytecount, P->bytecount);
  T->pktcount = add_ovflw(T->pktcount, P->pktcount);
  T->flowcount = add_ovflw(T->flowcount, 1);
}

// Stores a new transaction for P at an empty slot found by the caller.
// False when no storage could be had.
bool store_new(void** slot, const transfer_T* P) {
  transfer_S* N = new_transaction();
  if (N == nullptr) return false;
  *N = *P;
  N->flowcount = 1;
  *slot = N;
  return true;
}

// The general path, through the table's own operations; used when trans_tab
// is not set up with the transaction functions (or has no slots yet).
void save_generic(const transfer_T* P) {
  void* found = nullptr;
  if (get_from_hash(&trans_tab, P, &found) >= 0 && found != nullptr) {
    merge_into(static_cast<transfer_S*>(found), P);
    return;
  }
  transfer_S* N = new_transaction();
  int dist = -1;
  if (N != nullptr) {
    *N = *P;
    N->flowcount = 1;
    void* displaced = nullptr;
    dist = insert_into_hash(&trans_tab, N, &displaced);
    if (displaced != nullptr) {
      fprintf(stderr, "should not happen\n");
      exit(-1);
    }
    if (dist < 0) give_back_last();
  }
  if (dist < 0)
    count_dropped(P);
  else
    trans_tab_collision_count += static_cast<uint32_t>(dist);
  trans_count += 1;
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

int trans_tab_create(uint32_t size) {
  trans_tab.hfn = trans_hash;
  trans_tab.cfn = trans_compare;
  trans_tab.val = trans_checkvalid;
  trans_tab.tablesize = size;
  free(trans_tab.table);
  trans_tab.table = static_cast<void**>(calloc(size != 0 ? size : 1, sizeof(void*)));
  if (trans_tab.table == nullptr) {
    fprintf(stderr, "out of memory\n");
    return -1;
  }
  return 0;
}

void trans_tab_release() {
  free(trans_tab.table);
  trans_tab.table = nullptr;
  release_chunks();
}

double add_ovflw(double a, double b) { return a + b; }

int save_packet(const transfer_T* P) {
  genhash_T* G = &trans_tab;
  const ub4 size = G->tablesize;
  if (G->hfn != trans_hash || G->cfn != trans_compare || G->table == nullptr ||
      static_cast<int32_t>(size) <= 0) {
    save_generic(P);
    byte_count += P->bytecount;
    return 0;
  }
  // One walk of the probe sequence serves both the lookup and, for a new
  // key, the insert: the first empty slot is where the insert would land.
  void** slots = G->table;
  ub4 pos = trans_hash(P) % size;
  ub4 probed = 0;
  for (; probed < size; ++probed) {
    transfer_S* T = static_cast<transfer_S*>(slots[pos]);
    if (T == nullptr) break;
    if (same_key(T, P)) {
      merge_into(T, P);
      byte_count += P->bytecount;
      return 0;
    }
    pos = (pos + 1 == size) ? 0 : pos + 1;
  }
  if (probed < size && store_new(&slots[pos], P))
    trans_tab_collision_count += probed;
  else
    count_dropped(P);  // table full, or no storage for the copy
  trans_count += 1;
  byte_count += P->bytecount;
  return 0;
}

size_t format_transaction_line(const transfer_T* T, char* out) {
  // Room for every field at its widest; the result is then cut to the
  // 1023 characters a line may hold.
  char buf[2048];
  LineWriter w{buf};
  const bool all = is_v9();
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

int emit_packet(const transfer_T* T, int i) {
  char line[kLineMax + 1];
  size_t len = format_transaction_line(T, line);
  if (i != 0)
    output_copy_n(line, len);
  else
    printf("%s\n", line);
  return 0;
}

int dump_table() {
  void** slots = trans_tab.table;
  if (slots != nullptr) {
    const ub4 size = trans_tab.tablesize;
    for (ub4 i = 0; i < size; ++i) {
      if (slots[i] == nullptr) continue;
      emit_packet(static_cast<const transfer_S*>(slots[i]), 1);
      slots[i] = nullptr;
    }
  }
  recycle_transactions();
  return 0;
}

void wipe_trans_tab_stats() {
  trans_tab_overflow_packets = 0;
  trans_tab_overflow_bytes = 0;
  trans_tab_collision_count = 0;
  trans_tab_overflow_counter = 0;
  stats_gmt_start = qx_clock::now().sec;
}

int emit_stats(unsigned int memory_used) {
  char line[kLineMax + 1];
  snprintf(line, sizeof line, "TI%08lX|BY%X|DU%lX|HC%X|MM%X|MU%X|NO%X|PK%X",
           static_cast<unsigned long>(stats_gmt_start), trans_tab_overflow_bytes,
           static_cast<unsigned long>(static_cast<long>(ALARMDURATION)),
           trans_tab_collision_count, static_cast<unsigned>(trans_tab.tablesize * 80u),
           memory_used, trans_tab_overflow_counter, trans_tab_overflow_packets);
  output_copy(line);
  return 0;
}

void transfer_fail_allocations_for_tests(bool fail) { g_fail_alloc = fail; }

void transfer_reset_for_tests() {
  trans_tab_release();
  trans_tab = genhash_T{};
  pk = transfer_S{};
  trans_count = 0;
  byte_count = 0;
  trans_tab_overflow_packets = 0;
  trans_tab_overflow_bytes = 0;
  trans_tab_collision_count = 0;
  trans_tab_overflow_counter = 0;
  stats_gmt_start = 0;
  g_fail_alloc = false;
}
