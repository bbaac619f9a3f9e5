// NetFlow v1/v5/v7 decoding into flow records.
#include "decode/classic.h"

#include <cstdio>

#include "base/byte_reader.h"
#include "base/clock.h"
#include "base/record_sink.h"

void nf_classic_decode(const uint8_t* buf, size_t len, RecordSink sink,
                       uint32_t src, const DecodeReport& report, ClassicSampling* sampling) {
  // A classic record has no next hop.
  FlowRecord pk{};
  ByteReader in(buf, len);
  uint32_t netflowver = 0;
  uint32_t count = 0;
  if (!in.u16(0, &netflowver) || !in.u16(2, &count)) {
    report.count(&DumpCounters::malformed);
    return;
  }

  size_t offset;
  size_t recsiz;
  switch (netflowver) {
    case 1:
      offset = 16;
      recsiz = 48;
      break;
    case 5:
      offset = 24;
      recsiz = 48;
      break;
    case 7:
      offset = 24;
      recsiz = 52;
      break;
    default:
      report.count(&DumpCounters::unsupported_version);
      if (report.allow(MessageLimiter::kUnsupportedVersion, src, 0, netflowver)) {
        printf("The Cisco netflow version %d is not supported.\n", static_cast<int>(netflowver));
      }
      return;
  }

  const bool has_as = netflowver != 1;
  // One clock read serves the whole datagram; its records go on together.
  const uint32_t now = qx_clock::now_sec();
  RecordBatch out(sink);
  double rate = 1;
  if (sampling != nullptr && sampling->policy.on) {
    // the records the datagram holds whole
    const size_t room = len > offset ? (len - offset) / recsiz : 0;
    const uint32_t n = count < room ? count : static_cast<uint32_t>(room);
    // v5 header bytes 22-23: 2 bits of mode, 14 bits of interval
    const int header = netflowver == 5 && in.has(22, 2) ? static_cast<int>(in.u16_at(22)) : -1;
    rate = sampling->datagram_rate(src, header, n, report);
  }
  for (uint32_t k = 0; k < count; ++k) {
    const size_t bx = offset + k * recsiz;
    if (!in.has(bx, recsiz)) break;  // only whole records inside the datagram

    pk.proto = in.u8_at(bx + 38);
    pk.source = in.u32_at(bx + 0);
    pk.dest = in.u32_at(bx + 4);
    pk.nexthop = 0;
    pk.snmpin = in.u16_at(bx + 12);
    pk.snmpout = in.u16_at(bx + 14);
    pk.pktcount = static_cast<double>(in.u32_at(bx + 16));
    pk.bytecount = static_cast<double>(in.u32_at(bx + 20));
    pk.sourceport = in.u16_at(bx + 32);
    pk.destport = in.u16_at(bx + 34);

    pk.typsvc = in.u8_at(bx + 39);
    if (has_as) {
      pk.asnsrc = in.u16_at(bx + 40);
      pk.asndst = in.u16_at(bx + 42);
    } else {
      pk.asnsrc = kNoAsNumber;
      pk.asndst = kNoAsNumber;
    }
    pk.gmt_end = now;
    pk.gmt_start = now;
    if (rate != 1) {
      pk.pktcount *= rate;
      pk.bytecount *= rate;
    }
    out.add(pk);
  }
}
