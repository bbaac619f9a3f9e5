// One transaction line as numbers, for selecting and summing.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/addr6.h"
#include "format/dump_reader.h"

namespace query {

struct Flow {
  uint32_t time = 0, src = 0, dst = 0, nexthop = 0;
  uint32_t sport = 0, dport = 0, proto = 0, in_if = 0, out_if = 0, tos = 0;
  uint32_t src_as = 0, dst_as = 0, duration = 0;
  double bytes = 0, packets = 0, flows = 0;
  // An IPv6 transaction (.v6 files): the addresses are these, src, dst and
  // nexthop above stay 0.
  bool v6 = false;
  qx::Addr6 src6, dst6, nexthop6;
};

// Upper-case (or blank-padded) hexadecimal as the dump writes it.
uint32_t hex_value(std::string_view v);
// The start of the interval from a header's CR value. The random numbers
// around it have 31 bits, so most splits are ruled out; when more than one
// remains, the time nearest ref (the time in the final log's name, else the
// run's first transaction) is taken. False when the time cannot be told.
bool header_time(std::string_view cr, bool have_ref, uint32_t ref, uint32_t* out);
// Fills f from a parsed transaction line; fields left out are 0.
void flow_from_line(const DumpLine& dl, Flow* f);

}  // namespace query
