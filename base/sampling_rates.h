// Sampling rates an operator configures (--sampling-rates): per exporter or
// prefix of exporters, optionally per observation domain (v9 source ID) and
// per sampler, a rate used when the exporter announces none (a default) or
// in place of whatever it announces (forced). Read once at start-up; read
// only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SamplingRateLine {
  uint32_t address = 0;  // host order, masked to the prefix
  int prefix = 32;       // 0..32
  bool has_domain = false;
  uint32_t domain = 0;
  bool has_sampler = false;
  uint64_t sampler = 0;
  double rate = 1;  // 1 or more
  bool force = false;
  int line = 0;  // where it was read, for messages
};

class SamplingRates {
 public:
  void add(const SamplingRateLine& l) { lines_.push_back(l); }
  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const SamplingRateLine& line(size_t i) const { return lines_[i]; }

  // The line that gives the rate for a record of this exporter: among the
  // lines of the wanted kind (forced or default) that match, the most
  // specific one (a sampler named beats none, then a domain named beats
  // none, then the longer prefix; of equals, the first in the file).
  // sampler: the record's sampler ID, or null when it carries none, in
  // which case lines naming a sampler do not match. Null when none matches.
  const SamplingRateLine* find(uint32_t address, uint32_t domain, const uint64_t* sampler,
                               bool force) const;
  // Whether some line of the exporter names a sampler (so that a record's
  // sampler ID has to be looked up at all).
  bool names_samplers(uint32_t address, uint32_t domain) const;

 private:
  std::vector<SamplingRateLine> lines_;
};
