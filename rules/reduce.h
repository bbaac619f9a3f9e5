// The reduction step between decoding and the transaction table: the rule
// set in force applied to decoded flow records. Decoders only parse; the
// collector reduces each batch of a datagram's records here before storing
// them. The two collectors reduce differently (their rule semantics have
// always differed), so there is one step per flavour, picked once.
#pragma once

#include <cstddef>

#include "base/flow_record.h"
#include "base/flow_record6.h"
#include "rules/rule_set.h"

// Classic collector: key options clear the interface and AS fields (an AS
// field holding kNoAsNumber stays so), then the network and port rules sift
// each side in turn, a side done by one rule staying done.
void reduce_classic(const RuleSet& rs, FlowRecord* recs, size_t n);
// v9 collector: key options clear the interface and AS fields, then the
// network rules and the port rules are each applied to the record as
// decoded (the port rules see the addresses before reduction).
void reduce_v9(const RuleSet& rs, FlowRecord* recs, size_t n);
// v9 collector, IPv6 records: key options clear the interface and AS
// fields, then the block's IPv6 rules reduce the addresses and ports; without
// IPv6 network rules both addresses are cut to /64.
void reduce_v9_6(const RuleSet& rs, FlowRecord6* recs, size_t n);

using ReduceFn = void (*)(const RuleSet& rs, FlowRecord* recs, size_t n);
