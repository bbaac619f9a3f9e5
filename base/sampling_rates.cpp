#include "base/sampling_rates.h"

namespace {

bool covers(const SamplingRateLine& l, uint32_t address, uint32_t domain) {
  const uint32_t mask = l.prefix == 0 ? 0 : ~0u << (32 - l.prefix);
  if ((address & mask) != l.address) return false;
  return !l.has_domain || l.domain == domain;
}

int rank(const SamplingRateLine& l) {
  return (l.has_sampler ? 1 << 8 : 0) + (l.has_domain ? 1 << 7 : 0) + l.prefix;
}

}  // namespace

const SamplingRateLine* SamplingRates::find(uint32_t address, uint32_t domain,
                                            const uint64_t* sampler, bool force) const {
  const SamplingRateLine* best = nullptr;
  for (const SamplingRateLine& l : lines_) {
    if (l.force != force || !covers(l, address, domain)) continue;
    if (l.has_sampler && (sampler == nullptr || *sampler != l.sampler)) continue;
    if (best == nullptr || rank(l) > rank(*best)) best = &l;
  }
  return best;
}

bool SamplingRates::names_samplers(uint32_t address, uint32_t domain) const {
  for (const SamplingRateLine& l : lines_)
    if (l.has_sampler && covers(l, address, domain)) return true;
  return false;
}
