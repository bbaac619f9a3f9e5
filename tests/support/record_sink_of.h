// A record sink over any callable, for benchmarks and tests.
#pragma once

#include "base/record_sink.h"

// A sink calling f(const FlowRecord&) on an object that outlives the sink.
template <class F>
RecordSink make_sink(F& f) {
  return RecordSink{[](void* c, const FlowRecord& r) { (*static_cast<F*>(c))(r); }, &f};
}
