// Decoding with a rule set, as the collector does it: the decoder parses and
// the flavour's reduction step applies the rules to each batch before the
// records reach the sink. For tests, fuzzers and benchmarks that feed
// decoders directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/record_sink.h"
#include "decode/classic.h"
#include "decode/v9.h"
#include "rules/reduce.h"
#include "rules/rule_set.h"

// A sink that reduces records by rs, then hands them to inner. Lives as
// long as the decode call it serves.
class ReducingSink {
 public:
  ReducingSink(const RuleSet& rs, ReduceFn reduce, RecordSink inner)
      : rs_(rs), reduce_(reduce), inner_(inner) {}
  RecordSink sink() {
    return RecordSink{[](void* c, const transfer_T& r) {
                        auto* self = static_cast<ReducingSink*>(c);
                        transfer_T rec = r;
                        self->reduce_(self->rs_, &rec, 1);
                        self->inner_(rec);
                      },
                      this,
                      [](void* c, transfer_T* r, size_t n) {
                        auto* self = static_cast<ReducingSink*>(c);
                        self->reduce_(self->rs_, r, n);
                        self->inner_(r, n);
                      }};
  }

 private:
  const RuleSet& rs_;
  ReduceFn reduce_;
  RecordSink inner_;
};

inline void nf_classic_decode(const uint8_t* buf, size_t len, const RuleSet& rs, RecordSink sink,
                              uint32_t src = 0, const DecodeReport& report = DecodeReport{}) {
  ReducingSink reducing(rs, reduce_classic, sink);
  nf_classic_decode(buf, len, reducing.sink(), src, report);
}

inline void nf_v9_decode(V9State& st, const uint8_t* buf, size_t len, uint32_t srcaddr,
                         const RuleSet& rs, RecordSink sink) {
  ReducingSink reducing(rs, reduce_v9, sink);
  nf_v9_decode(st, buf, len, srcaddr, reducing.sink());
}

// The same with the IPv6 series on: IPv6 records are reduced by the IPv6
// step before they reach sink6.
inline void nf_v9_decode(V9State& st, const uint8_t* buf, size_t len, uint32_t srcaddr,
                         const RuleSet& rs, RecordSink sink, RecordSink6 sink6) {
  ReducingSink reducing(rs, reduce_v9, sink);
  if (!sink6) {
    nf_v9_decode(st, buf, len, srcaddr, reducing.sink());
    return;
  }
  struct Six {
    const RuleSet& rs;
    RecordSink6 inner;
  } six{rs, sink6};
  RecordSink6 reducing6{[](void* c, const transfer6_S& r) {
                          auto* self = static_cast<Six*>(c);
                          transfer6_S rec = r;
                          reduce_v9_6(self->rs, &rec, 1);
                          self->inner(rec);
                        },
                        &six};
  nf_v9_decode(st, buf, len, srcaddr, reducing.sink(), reducing6);
}
