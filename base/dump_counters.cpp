#include "base/dump_counters.h"

#include <iterator>

void DumpCounters::add(const DumpCounters& i) {
  for (const CounterField& f : kCounterFields)
    this->*f.member = f.level ? i.*f.member : this->*f.member + i.*f.member;
  allow_list = i.allow_list;
  hooks = i.hooks;
  ipv6 = i.ipv6;
  sampling = i.sampling;
}

bool counter_shown(const DumpCounters& c, const CounterField& f) {
  switch (f.shown) {
    case CounterShown::Always: return true;
    case CounterShown::AllowList: return c.allow_list;
    case CounterShown::Hooks: return c.hooks;
    case CounterShown::Ipv6: return c.ipv6;
    case CounterShown::Sampling: return c.sampling;
  }
  return false;
}

// Every uint64_t of the struct is a counter with its row in the table (the
// four settings share the last word): a counter added to the struct alone
// fails here.
static_assert(sizeof(DumpCounters) == (std::size(kCounterFields) + 1) * sizeof(uint64_t),
              "every counter of DumpCounters has its row in kCounterFields");
