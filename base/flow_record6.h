// The IPv6 flow record and stored IPv6 transaction: the IPv4 record's
// fields with 128-bit addresses. The flow label, prefix lengths and IP
// version are not kept, so they never split a transaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/addr6.h"

struct FlowRecord6 {
  uint32_t gmt_start;
  uint32_t gmt_end;
  double bytecount;
  double pktcount;
  double flowcount;
  // the key: twenty words from source to typsvc
  qx::Addr6 source;
  qx::Addr6 dest;
  qx::Addr6 nexthop;
  uint32_t sourceport;
  uint32_t destport;
  uint32_t proto;
  uint32_t snmpin;
  uint32_t snmpout;
  uint32_t asnsrc;
  uint32_t asndst;
  uint32_t typsvc;
};
static_assert(offsetof(FlowRecord6, typsvc) + sizeof(uint32_t) - offsetof(FlowRecord6, source) ==
                  20 * sizeof(uint32_t),
              "the IPv6 key fields must be contiguous");
