// The way of every datagram into a collector: the allow list, the
// exporter's 32-bit identity, the decoder of the flavour, the reduction by
// the rule set in force, and the hand-over of the records to where they are
// saved. The collector, the tests that feed decoders and the whole-path
// fuzzer all go through this one intake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/addr6.h"
#include "collector/allow_list.h"
#include "base/datagram_sender.h"
#include "base/record_sink.h"
#include "decode/classic.h"
#include "decode/decode_report.h"
#include "decode/v9.h"
#include "rules/reduce.h"
#include "rules/rule_set.h"

// The 32-bit identity each exporter's datagrams are decoded under: the dump
// header's exporter, the statistics lines and the decoders' exporter tables
// know an exporter by it. An IPv4 exporter is its address. An IPv6 exporter
// takes its alias from the allow list, else a stable mapping of its address
// into 240.0.0.0/4. An identity belongs to the first exporter that takes it;
// any other exporter that would take it later is refused.
class ExporterIdentities {
 public:
  // IPv6 exporters (and IPv4 ones whose address an IPv6 exporter could
  // take) remembered at most: a flood of spoofed IPv6 sources costs no more.
  static constexpr size_t kMaxClaims = 65536;

  enum class Verdict {
    Known,       // *id is the sender's identity
    New,         // the same, taken now by an IPv6 exporter: worth a line
    Taken,       // refused: *id is held by *holder
    Full,        // refused: no room for another identity
  };
  Verdict resolve(const DatagramSender& s, const AllowList* allow, uint32_t* id,
                  DatagramSender* holder);

  // The identity an IPv6 address maps to without an alias: 240.0.0.0/4 and
  // 28 bits of a hash of the address, the same in every run and build.
  static uint32_t mapped(const qx::Addr6& a);

  // Forgets every exporter (a new run).
  void clear();

 private:
  struct Addr6Hash {
    size_t operator()(const qx::Addr6& a) const { return mapped(a); }
  };
  std::unordered_map<qx::Addr6, uint32_t, Addr6Hash> ipv6_;  // IPv6 exporter -> identity
  std::unordered_map<uint32_t, DatagramSender> claims_;      // identity -> its exporter
};

class DatagramIntake {
 public:
  // v9: the v9/IPFIX exporter state (the v9 flavour); null for the classic
  // flavour. save and save6 take the reduced records; without save6, IPv6
  // records are counted as the decoder counts them when unwanted. report:
  // where drops are counted and messages held back.
  DatagramIntake(const RuleSet& rules, V9State* v9, RecordSink save, RecordSink6 save6 = {},
                 DecodeReport report = {});
  DatagramIntake(const DatagramIntake&) = delete;
  DatagramIntake& operator=(const DatagramIntake&) = delete;

  // The list senders are checked against; null or not in force: any sender.
  void use_allow_list(const AllowList* allow) { allow_ = allow; }
  // Classic flavour: the v5 header's sampling rate per exporter (null: off).
  void use_classic_sampling(ClassicSampling* sampling) { classic_sampling_ = sampling; }

  // Takes one datagram from `from`. Refused (counted, the sender named once
  // per interval) when the allow list in force does not name the sender or
  // its identity is another exporter's; else decoded under the exporter's
  // identity and its records reduced and saved. False when refused.
  bool take(const uint8_t* buf, size_t len, const DatagramSender& from);

  // Classic flavour: the latest exporter accepted (the header's), and the
  // exporters seen, by identity (bounded).
  uint32_t& router_ip() { return router_ip_; }
  size_t exporters_seen() const { return sources_.size(); }

  ExporterIdentities& identities() { return identities_; }

 private:
  bool refuse(const DatagramSender& from, ExporterIdentities::Verdict why, uint32_t id,
              const DatagramSender& holder);

  const RuleSet& rules_;
  V9State* v9_;
  ReduceFn reduce_;
  RecordSink save_;
  RecordSink6 save6_;
  DecodeReport report_;
  const AllowList* allow_ = nullptr;
  ClassicSampling* classic_sampling_ = nullptr;
  ExporterIdentities identities_;
  uint32_t router_ip_ = 0;
  std::unordered_set<uint32_t> sources_;
  uint32_t last_source_ = 0;
};
