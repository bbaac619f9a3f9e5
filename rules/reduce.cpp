#include "rules/reduce.h"

#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "rules/rules6.h"

void reduce_classic(const RuleSet& rs, transfer_T* recs, size_t n) {
  const bool keys = rs.RESET_SNMPINITF != 0 || rs.RESET_SNMPOUITF != 0 ||
                    rs.RESET_ASNSOURCE != 0 || rs.RESET_ASNDESTIN != 0;
  // Without network or port rules the sifting leaves every field as read.
  const bool sift = !rs.net.empty() || !rs.ports.empty();
  if (!keys && !sift) return;
  for (size_t i = 0; i < n; ++i) {
    transfer_T& pk = recs[i];
    if (rs.RESET_SNMPINITF) pk.snmpin = 0;
    if (rs.RESET_SNMPOUITF) pk.snmpout = 0;
    if (rs.RESET_ASNSOURCE && pk.asnsrc != kNoAsNumber) pk.asnsrc = 0;
    if (rs.RESET_ASNDESTIN && pk.asndst != kNoAsNumber) pk.asndst = 0;
    if (!sift) continue;

    const uint32_t tmpdport = pk.destport;
    const uint32_t tmpsip = pk.source;
    const uint32_t tmpdip = pk.dest;
    int sipDone = 0, sportDone = 0, dipDone = 0, dportDone = 0;
    const int proto = static_cast<int>(pk.proto);
    pk.source = ipSift(rs, pk.source, 'S', proto, pk.sourceport, &pk.dest, &sipDone, &dipDone);
    {
      int oppo = static_cast<int>(pk.destport);
      pk.sourceport = portSift(rs, tmpsip, 'S', proto, static_cast<int>(pk.sourceport), &oppo,
                               &sportDone, &dportDone);
      pk.destport = static_cast<uint32_t>(oppo);
    }
    if (dipDone == 0) {
      pk.dest = ipSift(rs, pk.dest, 'D', proto, tmpdport, &pk.source, &dipDone, &sipDone);
    }
    if (dportDone == 0) {
      int oppo = static_cast<int>(pk.sourceport);
      pk.destport = portSift(rs, tmpdip, 'D', proto, static_cast<int>(tmpdport), &oppo,
                             &dportDone, &sportDone);
      pk.sourceport = static_cast<uint32_t>(oppo);
    }
  }
}

void reduce_v9(const RuleSet& rs, transfer_T* recs, size_t n) {
  const bool keys = rs.RESET_SNMPINITF != 0 || rs.RESET_SNMPOUITF != 0 ||
                    rs.RESET_ASNSOURCE != 0 || rs.RESET_ASNDESTIN != 0;
  if (!keys && rs.net.empty() && rs.ports.empty()) return;
  for (size_t i = 0; i < n; ++i) {
    transfer_T& pk = recs[i];
    const uint32_t srcDecoded = pk.source;
    const uint32_t dstDecoded = pk.dest;

    if (rs.RESET_SNMPINITF) pk.snmpin = 0;
    if (rs.RESET_SNMPOUITF) pk.snmpout = 0;
    if (rs.RESET_ASNSOURCE) pk.asnsrc = 0;
    if (rs.RESET_ASNDESTIN) pk.asndst = 0;

    ipFilter(rs, &pk.source, &pk.dest, pk.sourceport, pk.destport, pk.proto);
    portFilter(rs, srcDecoded, dstDecoded, &pk.sourceport, &pk.destport, pk.proto);
  }
}

void reduce_v9_6(const RuleSet& rs, transfer6_S* recs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    transfer6_S& r = recs[i];
    if (rs.RESET_SNMPINITF) r.snmpin = 0;
    if (rs.RESET_SNMPOUITF) r.snmpout = 0;
    if (rs.RESET_ASNSOURCE) r.asnsrc = 0;
    if (rs.RESET_ASNDESTIN) r.asndst = 0;
    if (rs.v6 != nullptr) {
      sift6(*rs.v6, r);
    } else {
      r.source = r.source.cut(qx_rules::kDefaultCut6);
      r.dest = r.dest.cut(qx_rules::kDefaultCut6);
    }
  }
}
