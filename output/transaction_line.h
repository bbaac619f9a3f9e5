// A table's transactions as dump lines: the table's record turned into the
// dump file's transaction record (format/dump_records.h), which writes it.
#pragma once

#include <cstddef>

#include "base/flow_record.h"
#include "base/flow_record6.h"
#include "format/dump_records.h"

// The fields both families share, copied alike.
template <typename Flow>
inline TransactionRecord common_record(const Flow& T) {
  TransactionRecord r;
  r.time = T.gmt_start;
  r.bytes = T.bytecount;
  r.packets = T.pktcount;
  r.flows = T.flowcount;
  r.sport = T.sourceport;
  r.dport = T.destport;
  r.proto = T.proto;
  r.in_if = T.snmpin;
  r.out_if = T.snmpout;
  r.tos = T.typsvc;
  r.src_as = T.asnsrc;
  r.dst_as = T.asndst;
  r.duration = T.gmt_end - T.gmt_start;
  return r;
}

inline TransactionRecord transaction_record(const FlowRecord& T) {
  TransactionRecord r = common_record(T);
  r.src = T.source;
  r.dst = T.dest;
  r.nexthop = T.nexthop;
  return r;
}

inline TransactionRecord transaction_record(const FlowRecord6& T) {
  TransactionRecord r = common_record(T);
  r.v6 = true;
  r.src6 = T.source;
  r.dst6 = T.dest;
  r.nexthop6 = T.nexthop;
  return r;
}

// T's transaction line in out (room for kDumpWriteLineMax + 1 characters); its
// length. all_fields: the v9 form (format_transaction).
inline size_t format_transaction_line(const FlowRecord* T, char* out, bool all_fields) {
  return format_transaction(transaction_record(*T), out, all_fields);
}
// The IPv6 transaction line.
inline size_t format_transaction6_line(const FlowRecord6* T, char* out) {
  return format_transaction(transaction_record(*T), out, true);
}
