#include "collector/datagram_intake.h"

#include <cstdio>

#include "decode/classic.h"

namespace {

// Distinct exporters the classic collector remembers for its count; a flood
// of spoofed sources costs no more than this.
constexpr size_t kMaxSources = 65536;

std::string dotted(uint32_t a) { return DatagramSender::ipv4(a).address_text(); }

// True when this message about this sender is to be printed now.
bool may_print(const DecodeReport& r, MessageLimiter::Kind kind, const DatagramSender& from) {
  return r.limiter == nullptr || r.limiter->allow(kind, from);
}

}  // namespace

uint32_t ExporterIdentities::mapped(const qx::Addr6& a) {
  // FNV-1a over the bytes, then a 64-bit finalizer so that every bit of the
  // address reaches the 28 kept: fixed, so an exporter keeps its identity
  // across runs and builds
  uint64_t h = 14695981039346656037ull;
  for (uint8_t byte : a.b) h = (h ^ byte) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return 0xF0000000u | static_cast<uint32_t>(h >> 36);
}

ExporterIdentities::Verdict ExporterIdentities::resolve(const DatagramSender& s,
                                                        const AllowList* allow, uint32_t* id,
                                                        DatagramSender* holder) {
  if (s.is_ipv4()) {
    *id = s.v4;
    // Only an address an IPv6 exporter could take needs a look: one in
    // 240.0.0.0/4 or an alias. Every other IPv4 exporter is its address.
    const bool contested = (s.v4 >> 28) == 0xF || (allow != nullptr && allow->is_alias(s.v4));
    if (!contested) return Verdict::Known;
  } else {
    auto known = ipv6_.find(s.v6);
    if (known != ipv6_.end()) {
      *id = known->second;
      return Verdict::Known;
    }
    if (allow == nullptr || !allow->alias_of(s.v6, id)) *id = mapped(s.v6);
  }
  auto held = claims_.find(*id);
  if (held != claims_.end()) {
    if (held->second.same_address(s)) return Verdict::Known;
    *holder = held->second;
    return Verdict::Taken;
  }
  if (claims_.size() >= kMaxClaims) return Verdict::Full;
  DatagramSender claimant = s;
  claimant.port = 0;
  claims_.emplace(*id, claimant);
  if (s.is_ipv4()) return Verdict::Known;
  ipv6_.emplace(s.v6, *id);
  return Verdict::New;
}

void ExporterIdentities::clear() {
  ipv6_.clear();
  claims_.clear();
}

DatagramIntake::DatagramIntake(const RuleSet& rules, V9State* v9, RecordSink save,
                               RecordSink6 save6, DecodeReport report)
    : rules_(rules),
      v9_(v9),
      reduce_(v9 != nullptr ? reduce_v9 : reduce_classic),
      save_(save),
      save6_(save6),
      report_(report) {}

bool DatagramIntake::take(const uint8_t* buf, size_t len, const DatagramSender& from) {
  report_.count(&DumpCounters::datagrams);
  // before anything of the datagram is read: a refused source neither
  // creates exporter state nor becomes the interval's named exporter
  const AllowList* allow = allow_ != nullptr && allow_->in_force() ? allow_ : nullptr;
  if (allow != nullptr && !allow->allows(from)) {
    report_.count(&DumpCounters::not_allowed);
    if (may_print(report_, MessageLimiter::kNotAllowed, from))
      printf("not in the allow list: datagrams from %s dropped\n", from.address_text().c_str());
    return false;
  }
  uint32_t id = 0;
  DatagramSender holder;
  const ExporterIdentities::Verdict v = identities_.resolve(from, allow, &id, &holder);
  if (v == ExporterIdentities::Verdict::Taken || v == ExporterIdentities::Verdict::Full)
    return refuse(from, v, id, holder);
  if (v == ExporterIdentities::Verdict::New) {
    uint32_t alias = 0;
    const bool aliased = allow != nullptr && allow->alias_of(from.v6, &alias);
    printf("exporter %s is %08X in dump headers%s\n", from.address_text().c_str(), id,
           aliased ? (" (its alias " + dotted(alias) + ")").c_str() : "");
  }

  // Decoders parse; the rule set in force reduces each batch of records
  // before they are saved.
  RecordSink sink{[](void* c, const FlowRecord& r) {
                    auto* self = static_cast<DatagramIntake*>(c);
                    FlowRecord rec = r;
                    self->reduce_(self->rules_, &rec, 1);
                    self->save_(rec);
                  },
                  this,
                  [](void* c, FlowRecord* r, size_t n) {
                    auto* self = static_cast<DatagramIntake*>(c);
                    self->reduce_(self->rules_, r, n);
                    self->save_(r, n);
                  }};
  if (v9_ != nullptr) {
    RecordSink6 sink6;
    if (save6_)
      sink6 = RecordSink6{[](void* c, const FlowRecord6& r) {
                            auto* self = static_cast<DatagramIntake*>(c);
                            FlowRecord6 rec = r;
                            reduce_v9_6(self->rules_, &rec, 1);
                            self->save6_(rec);
                          },
                          this};
    nf_v9_decode(*v9_, buf, len, id, sink, sink6);
  } else {
    router_ip_ = id;
    if (id != last_source_ || sources_.empty()) {
      if (sources_.size() < kMaxSources) sources_.insert(id);
      last_source_ = id;
    }
    nf_classic_decode(buf, len, sink, id, report_, classic_sampling_);
  }
  return true;
}

bool DatagramIntake::refuse(const DatagramSender& from, ExporterIdentities::Verdict why,
                            uint32_t id, const DatagramSender& holder) {
  // Counted with the exporters a full table refuses: either way the
  // exporter has no place among those the collector tells apart.
  report_.count(&DumpCounters::exporter_table_full);
  if (why == ExporterIdentities::Verdict::Full) {
    if (may_print(report_, MessageLimiter::kExporterTableFull, from))
      printf("exporter table full: datagrams from %s dropped\n", from.address_text().c_str());
  } else if (may_print(report_, MessageLimiter::kExporterIdentity, from)) {
    printf("exporter %s refused: its identity %08X in dump headers is %s's\n",
           from.address_text().c_str(), id, holder.address_text().c_str());
  }
  return false;
}
