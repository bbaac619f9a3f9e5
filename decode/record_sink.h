// Where the decoders hand every finished flow record: the collector's
// transaction table, or a recorder in a test.
#pragma once

#include "table/transfer.h"

struct RecordSink {
  void (*fn)(void* ctx, const transfer_T& r);
  void* ctx;
  void operator()(const transfer_T& r) const { fn(ctx, r); }
};

// A sink calling f(const transfer_T&) on an object that outlives the sink.
template <class F>
RecordSink make_sink(F& f) {
  return RecordSink{[](void* c, const transfer_T& r) { (*static_cast<F*>(c))(r); }, &f};
}
