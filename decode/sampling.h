// Packet sampling: what an exporter says about how it sampled (in its
// records or in options records), the rates it announced, and the rule that
// turns them into one multiplier for a record's bytes and packets.
//
// Rates: samplingPacketInterval 305 > 0 with samplingPacketSpace 306 gives
// (305 + 306) / 305; samplingSize 309 with samplingPopulation 310 gives
// 310 / 309; samplingInterval 34 and samplerRandomInterval 50 are the rate.
// A value of 0 says nothing and is never a multiplier. Time-based sampling
// (selectorAlgorithm 304 = 2, or fields 307/308) and algorithms we do not
// know (35 or 49 other than 1 and 2, 304 other than 1, 3 and 4) cannot be
// renormalized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sampling_rates.h"
#include "decode/decode_report.h"

// The fields that tell how a record was sampled, by position in
// SamplingFields.
enum SamplingField : uint8_t {
  kSfInterval,           // 34 samplingInterval
  kSfAlgorithm,          // 35 samplingAlgorithm
  kSfSamplerId,          // 48 samplerId (FLOW_SAMPLER_ID)
  kSfSamplerMode,        // 49 samplerMode
  kSfRandomInterval,     // 50 samplerRandomInterval
  kSfSelectorId,         // 302 selectorId
  kSfSelectorAlgorithm,  // 304 selectorAlgorithm
  kSfPacketInterval,     // 305 samplingPacketInterval
  kSfPacketSpace,        // 306 samplingPacketSpace
  kSfTimeInterval,       // 307 samplingTimeInterval
  kSfTimeSpace,          // 308 samplingTimeSpace
  kSfSize,               // 309 samplingSize
  kSfPopulation,         // 310 samplingPopulation
  kSfCount
};

// The SamplingField of a field type, or -1.
int sampling_field_of(uint32_t type);

// The sampling fields one record carries, with their values (the low 8
// bytes of longer fields).
struct SamplingFields {
  uint32_t present = 0;  // bit per SamplingField
  uint64_t value[kSfCount];  // meaningful where present

  bool has(SamplingField f) const { return (present >> f) & 1u; }
  uint64_t get(SamplingField f) const { return has(f) ? value[f] : 0; }
  void set(SamplingField f, uint64_t v) {
    present |= 1u << f;
    value[f] = v;
  }
  // The sampler or selector ID (48, else 302) when the record names one
  // (non-zero).
  bool sampler(uint64_t* id) const;
};

// What a record or options record says about its rate.
struct RateFinding {
  enum Kind : uint8_t { kNone, kRate, kIgnored };
  Kind kind = kNone;
  double rate = 0;           // kRate: 1 or more
  bool time_based = false;   // kIgnored: time-based sampling
  uint32_t algorithm = 0;    // kIgnored otherwise: the algorithm named
};
RateFinding sampling_rate_of(const SamplingFields& f);

// A rate as messages print it: "10", "2.5".
std::string rate_text(double rate);

// Where a learned rate applies, from the most specific.
enum class SamplerScope : uint8_t { Sampler, Interface, Template, Exporter };

// The rates one exporter announced in its options records, by scope. Memory
// is taken only once the exporter announces a rate.
class SamplerTable {
 public:
  static constexpr size_t kMaxEntries = 256;
  enum Learn { kSame, kNew, kChanged, kFull };

  // The learned rate, or 0 when none is.
  double find(SamplerScope s, uint64_t id) const {
    if (s == SamplerScope::Exporter) return exporter_rate_;
    if (entries_.empty()) return 0;
    return find_slow(s, id);
  }
  bool any() const { return exporter_rate_ != 0 || !entries_.empty(); }
  bool has(SamplerScope s) const { return (scopes_ >> static_cast<int>(s)) & 1u; }
  // Records a rate; *old gets the rate it replaces.
  Learn learn(SamplerScope s, uint64_t id, double rate, double* old);
  size_t size() const { return entries_.size() + (exporter_rate_ != 0); }
  // Heap bytes held (memory figures).
  size_t bytes() const;

 private:
  struct Entry {
    uint64_t id;
    double rate;
    SamplerScope scope;
  };
  static constexpr uint32_t kSlots = 512;  // power of two, > 2 x kMaxEntries
  double find_slow(SamplerScope s, uint64_t id) const;
  static uint32_t slot(SamplerScope s, uint64_t id);

  std::vector<Entry> entries_;
  std::vector<uint16_t> index_;  // entry + 1, 0 empty
  double exporter_rate_ = 0;
  uint8_t scopes_ = 0;
};

// How the collector samples: off keeps every record as sent.
struct SamplingPolicy {
  bool on = false;
  bool drop_unknown = false;                // --sampling-unknown drop
  const SamplingRates* rates = nullptr;     // --sampling-rates, or none
};

// The rates file's answer for one exporter, looked up once when the
// exporter is first seen (the file does not change while running).
struct ConfiguredRates {
  double forced = 0;          // a forced rate for all its records, or 0
  double fallback = 0;        // a default rate, or 0
  bool per_sampler = false;   // some line names a sampler: look records' IDs up
  void look_up(const SamplingPolicy& p, uint32_t address, uint32_t domain);
};

// The classic collector's sampling: the v5 header's rate, the rates file's
// forced and default rates. Remembers each exporter's last header value to
// print a change once.
class ClassicSampling {
 public:
  // The multiplier for the records of one datagram from src. header: the
  // v5 header's sampling field, or -1 (v1, v7: none). n records: counted as
  // forced, default and scaled in report.
  double datagram_rate(uint32_t src, int header, uint32_t n, const DecodeReport& report);
  SamplingPolicy policy;

 private:
  static constexpr size_t kMaxExporters = 65536;
  std::unordered_map<uint32_t, uint16_t> last_;
};

// "a.b.c.d" of an address in host order.
std::string ipv4_text(uint32_t a);
