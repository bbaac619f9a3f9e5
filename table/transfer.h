// The flow record / stored transaction, the transaction table trans_tab and
// the accumulation of flow records into transactions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/hashtab.h"

struct transfer_S {
  uint32_t gmt_start;
  uint32_t gmt_end;
  double bytecount;
  double pktcount;
  double flowcount;
  // the eleven key fields, in key order
  uint32_t source;
  uint32_t dest;
  uint32_t sourceport;
  uint32_t destport;
  uint32_t proto;
  uint32_t nexthop;
  uint32_t snmpin;
  uint32_t snmpout;
  uint32_t asnsrc;
  uint32_t asndst;
  uint32_t typsvc;
};
typedef transfer_S transfer_T;

// The scratch record the decoders fill for every flow record.
extern transfer_S pk;

extern genhash_T trans_tab;

// Traffic counters read and reset by the baseline.
extern double trans_count;
extern double byte_count;

// Table statistics of the current interval.
extern uint32_t trans_tab_overflow_packets;
extern uint32_t trans_tab_overflow_bytes;
extern uint32_t trans_tab_collision_count;
extern uint32_t trans_tab_overflow_counter;
extern int64_t stats_gmt_start;

ub4 trans_hash(const void* item);
int trans_compare(const void* a, const void* b);
int trans_checkvalid(const void* item);

// Sets trans_tab up with HASHSIZE empty slots. 0 on success; -1 after
// printing "out of memory\n" on standard error.
int trans_tab_create(uint32_t size);
// Releases every stored transaction and the slot array (termination).
void trans_tab_release();

// Longest line the result list is given, without its terminator.
constexpr size_t kLineMax = 1023;

int save_packet(const transfer_T* P);
// Formats T's transaction line into out (room for kLineMax + 1 characters)
// and returns its length.
size_t format_transaction_line(const transfer_T* T, char* out);
double add_ovflw(double a, double b);
int emit_packet(const transfer_T* T, int i);
int dump_table();
void wipe_trans_tab_stats();
int emit_stats(unsigned int memory_used);

// Restores the module to its start-up state (tests).
void transfer_reset_for_tests();
// Makes storage for new transactions unobtainable, as when memory runs out (tests).
void transfer_fail_allocations_for_tests(bool fail);
