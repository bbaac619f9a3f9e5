#include "decode/sampling.h"

#include <cmath>
#include <cstdio>

int sampling_field_of(uint32_t type) {
  switch (type) {
    case 34: return kSfInterval;
    case 35: return kSfAlgorithm;
    case 48: return kSfSamplerId;
    case 49: return kSfSamplerMode;
    case 50: return kSfRandomInterval;
    case 302: return kSfSelectorId;
    case 304: return kSfSelectorAlgorithm;
    case 305: return kSfPacketInterval;
    case 306: return kSfPacketSpace;
    case 307: return kSfTimeInterval;
    case 308: return kSfTimeSpace;
    case 309: return kSfSize;
    case 310: return kSfPopulation;
    default: return -1;
  }
}

bool SamplingFields::sampler(uint64_t* id) const {
  if (get(kSfSamplerId) != 0) {
    *id = value[kSfSamplerId];
    return true;
  }
  if (get(kSfSelectorId) != 0) {
    *id = value[kSfSelectorId];
    return true;
  }
  return false;
}

RateFinding sampling_rate_of(const SamplingFields& f) {
  RateFinding r;
  // most records carry their sampler's ID and nothing else
  constexpr uint32_t kIds = 1u << kSfSamplerId | 1u << kSfSelectorId;
  if ((f.present & ~kIds) == 0) return r;
  // 0 names no algorithm (as a rate of 0 names no rate)
  const uint64_t sel = f.get(kSfSelectorAlgorithm);
  if (sel == 2 || f.get(kSfTimeInterval) != 0 || f.get(kSfTimeSpace) != 0) {
    r.kind = RateFinding::kIgnored;
    r.time_based = true;
    return r;
  }
  for (SamplingField a : {kSfAlgorithm, kSfSamplerMode, kSfSelectorAlgorithm}) {
    const uint64_t v = f.get(a);
    const bool known = a == kSfSelectorAlgorithm ? (v == 0 || v == 1 || v == 3 || v == 4) : v <= 2;
    if (!known) {
      r.kind = RateFinding::kIgnored;
      r.algorithm = static_cast<uint32_t>(v);
      return r;
    }
  }
  double rate = 0;
  const uint64_t interval = f.get(kSfPacketInterval);
  if (interval != 0 && f.has(kSfPacketSpace)) {
    rate = (static_cast<double>(interval) + static_cast<double>(f.value[kSfPacketSpace])) /
           static_cast<double>(interval);
  } else if (f.get(kSfSize) != 0 && f.get(kSfPopulation) != 0) {
    rate = static_cast<double>(f.value[kSfPopulation]) / static_cast<double>(f.value[kSfSize]);
  } else if (f.get(kSfInterval) != 0) {
    rate = static_cast<double>(f.value[kSfInterval]);
  } else if (f.get(kSfRandomInterval) != 0) {
    rate = static_cast<double>(f.value[kSfRandomInterval]);
  }
  if (rate == 0) return r;
  if (!(rate >= 1)) {
    // more packets sampled than there were: nonsense, never a multiplier
    r.kind = RateFinding::kIgnored;
    return r;
  }
  r.kind = RateFinding::kRate;
  r.rate = rate;
  return r;
}

std::string rate_text(double rate) {
  char buf[48];
  if (rate == std::floor(rate) && rate < 1e15)
    snprintf(buf, sizeof buf, "%.0f", rate);
  else
    snprintf(buf, sizeof buf, "%.6g", rate);
  return buf;
}

std::string ipv4_text(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

uint32_t SamplerTable::slot(SamplerScope s, uint64_t id) {
  const uint64_t h = (id ^ (static_cast<uint64_t>(s) << 56)) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 55) & (kSlots - 1);
}

double SamplerTable::find_slow(SamplerScope s, uint64_t id) const {
  for (uint32_t k = slot(s, id);; k = (k + 1) & (kSlots - 1)) {
    const uint16_t v = index_[k];
    if (v == 0) return 0;
    const Entry& e = entries_[v - 1];
    if (e.id == id && e.scope == s) return e.rate;
  }
}

SamplerTable::Learn SamplerTable::learn(SamplerScope s, uint64_t id, double rate, double* old) {
  *old = 0;
  if (s == SamplerScope::Exporter) {
    *old = exporter_rate_;
    exporter_rate_ = rate;
    scopes_ |= 1u << static_cast<int>(s);
    return *old == 0 ? kNew : *old == rate ? kSame : kChanged;
  }
  if (!entries_.empty()) {
    for (uint32_t k = slot(s, id);; k = (k + 1) & (kSlots - 1)) {
      const uint16_t v = index_[k];
      if (v == 0) break;
      Entry& e = entries_[v - 1];
      if (e.id == id && e.scope == s) {
        *old = e.rate;
        if (e.rate == rate) return kSame;
        e.rate = rate;
        return kChanged;
      }
    }
  }
  if (entries_.size() >= kMaxEntries) return kFull;
  if (index_.empty()) index_.assign(kSlots, 0);
  entries_.push_back(Entry{id, rate, s});
  for (uint32_t k = slot(s, id);; k = (k + 1) & (kSlots - 1)) {
    if (index_[k] == 0) {
      index_[k] = static_cast<uint16_t>(entries_.size());
      break;
    }
  }
  scopes_ |= 1u << static_cast<int>(s);
  return kNew;
}

size_t SamplerTable::bytes() const {
  return entries_.capacity() * sizeof(Entry) + index_.capacity() * sizeof(uint16_t);
}

void ConfiguredRates::look_up(const SamplingPolicy& p, uint32_t address, uint32_t domain) {
  *this = ConfiguredRates{};
  if (!p.on || p.rates == nullptr || p.rates->empty()) return;
  if (const SamplingRateLine* l = p.rates->find(address, domain, nullptr, true)) forced = l->rate;
  if (const SamplingRateLine* l = p.rates->find(address, domain, nullptr, false))
    fallback = l->rate;
  per_sampler = p.rates->names_samplers(address, domain);
}

double ClassicSampling::datagram_rate(uint32_t src, int header, uint32_t n,
                                      const DecodeReport& report) {
  if (!policy.on || n == 0) return 1;
  ConfiguredRates conf;
  conf.look_up(policy, src, 0);
  if (header >= 0) {
    auto it = last_.find(src);
    const bool known = it != last_.end();
    if ((!known || it->second != header) && (known || last_.size() < kMaxExporters)) {
      const uint32_t interval = static_cast<uint32_t>(header) & 0x3FFF;
      const uint32_t mode = static_cast<uint32_t>(header) >> 14;
      const uint32_t before = known ? it->second & 0x3FFF : 0;
      // only a rate worth naming: a header of 0 (or 1 packet in 1) on a
      // new exporter says it is unsampled
      if (interval > 1 || before > 1)
        printf("exporter %s: v5 header rate 1:%u (mode %u) learned%s\n", ipv4_text(src).c_str(),
               interval == 0 ? 1 : interval, mode,
               known ? (" (was 1:" + std::to_string(before == 0 ? 1 : before) + ")").c_str() : "");
      last_[src] = static_cast<uint16_t>(header);
    }
  }
  double rate = 1;
  if (conf.forced != 0) {
    rate = conf.forced;
    report.count(&DumpCounters::rate_forced, n);
  } else if (header >= 0 && (header & 0x3FFF) != 0) {
    rate = header & 0x3FFF;
  } else if (conf.fallback != 0) {
    rate = conf.fallback;
    report.count(&DumpCounters::rate_default, n);
  }
  if (rate != 1) report.count(&DumpCounters::scaled, n);
  return rate;
}
