#include "rules/reduce.h"

#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "rules/rules6.h"

void reduce_classic(const RuleSet& rs, FlowRecord* recs, size_t n) {
  const bool keys = rs.keys.input_interface != 0 || rs.keys.output_interface != 0 ||
                    rs.keys.source_as != 0 || rs.keys.dest_as != 0;
  // Without network or port rules the sifting leaves every field as read.
  const bool sift = !rs.net.empty() || !rs.ports.empty();
  if (!keys && !sift) return;
  for (size_t i = 0; i < n; ++i) {
    FlowRecord& rec = recs[i];
    if (rs.keys.input_interface) rec.snmpin = 0;
    if (rs.keys.output_interface) rec.snmpout = 0;
    if (rs.keys.source_as && rec.asnsrc != kNoAsNumber) rec.asnsrc = 0;
    if (rs.keys.dest_as && rec.asndst != kNoAsNumber) rec.asndst = 0;
    if (!sift) continue;

    // Each side's rules match the fields as decoded.
    const uint32_t dport_decoded = rec.destport;
    const uint32_t src_decoded = rec.source;
    const uint32_t dst_decoded = rec.dest;
    int src_done = 0, sport_done = 0, dst_done = 0, dport_done = 0;
    const int proto = static_cast<int>(rec.proto);
    rec.source = sift_address(rs.net, rec.source, qx_rules::kSourceSide, proto, rec.sourceport,
                              &rec.dest, &src_done, &dst_done);
    {
      int opposite = static_cast<int>(rec.destport);
      rec.sourceport =
          sift_port(rs.ports, src_decoded, qx_rules::kSourceSide, proto,
                    static_cast<int>(rec.sourceport), &opposite, &sport_done, &dport_done);
      rec.destport = static_cast<uint32_t>(opposite);
    }
    if (dst_done == 0) {
      rec.dest = sift_address(rs.net, rec.dest, qx_rules::kDestSide, proto, dport_decoded,
                              &rec.source, &dst_done, &src_done);
    }
    if (dport_done == 0) {
      int opposite = static_cast<int>(rec.sourceport);
      rec.destport =
          sift_port(rs.ports, dst_decoded, qx_rules::kDestSide, proto,
                    static_cast<int>(dport_decoded), &opposite, &dport_done, &sport_done);
      rec.sourceport = static_cast<uint32_t>(opposite);
    }
  }
}

void reduce_v9(const RuleSet& rs, FlowRecord* recs, size_t n) {
  const bool keys = rs.keys.input_interface != 0 || rs.keys.output_interface != 0 ||
                    rs.keys.source_as != 0 || rs.keys.dest_as != 0;
  if (!keys && rs.net.empty() && rs.ports.empty()) return;
  for (size_t i = 0; i < n; ++i) {
    FlowRecord& rec = recs[i];
    const uint32_t src_decoded = rec.source;
    const uint32_t dst_decoded = rec.dest;

    if (rs.keys.input_interface) rec.snmpin = 0;
    if (rs.keys.output_interface) rec.snmpout = 0;
    if (rs.keys.source_as) rec.asnsrc = 0;
    if (rs.keys.dest_as) rec.asndst = 0;

    reduce_addresses(rs.net, &rec.source, &rec.dest, rec.sourceport, rec.destport, rec.proto);
    reduce_ports(rs.ports, src_decoded, dst_decoded, &rec.sourceport, &rec.destport, rec.proto);
  }
}

void reduce_v9_6(const RuleSet& rs, FlowRecord6* recs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    FlowRecord6& r = recs[i];
    if (rs.keys.input_interface) r.snmpin = 0;
    if (rs.keys.output_interface) r.snmpout = 0;
    if (rs.keys.source_as) r.asnsrc = 0;
    if (rs.keys.dest_as) r.asndst = 0;
    if (rs.v6 != nullptr) {
      sift6(*rs.v6, r);
    } else {
      r.source = r.source.cut(qx_rules::kDefaultCut6);
      r.dest = r.dest.cut(qx_rules::kDefaultCut6);
    }
  }
}
