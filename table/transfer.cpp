// STAND-IN: replaced by the real transaction module.
#include "table/transfer.h"
transfer_S pk;
genhash_T trans_tab;
double trans_count, byte_count;
uint32_t trans_tab_overflow_packets, trans_tab_overflow_bytes, trans_tab_collision_count,
    trans_tab_overflow_counter;
int64_t stats_gmt_start;
ub4 trans_hash(const void*) { return 0; }
int trans_compare(const void*, const void*) { return -1; }
int trans_checkvalid(const void*) { return 0; }
int trans_tab_create(uint32_t) { return 0; }
void trans_tab_release() {}
int save_packet(const transfer_T* P) { trans_count += 1; byte_count += P->bytecount; return 0; }
double add_ovflw(double a, double b) { return a + b; }
int emit_packet(const transfer_T*, int) { return 0; }
int dump_table() { return 0; }
void wipe_trans_tab_stats() {}
int emit_stats(unsigned int) { return 0; }
void transfer_reset_for_tests() {}
