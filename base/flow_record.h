// The flow record a decoder fills for every record of a datagram, which is
// also the stored transaction.
#pragma once

#include <cstdint>

struct FlowRecord {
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

// The AS fields of a record whose format has none (NetFlow v1). No 16-bit AS
// field can hold it, so key options tell it from a number read.
constexpr uint32_t kNoAsNumber = 0xFFFFFFFFu;
