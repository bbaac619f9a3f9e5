// One v9 or IPFIX exporter's state: its data templates, its options
// templates, the sampling rates it announced, its sequence statistics and
// the counts for the dump header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_reader.h"
#include "decode/decode_report.h"
#include "decode/exporter_stats.h"
#include "decode/flow_template.h"
#include "decode/sampling.h"

constexpr int kMaxTemplatesPerExporter = 256;

// What an options template's scope field names, by the scope numbering of
// v9 (1 System, 2 Interface, 3 Line card, 4 Cache, 5 Template) or the
// information element of an IPFIX scope.
enum class OptionsScope : uint8_t { Exporter, Interface, Template, Sampler, Other };

// A cached options template, compact: only where its scope fields and its
// sampling fields lie (steps as SamplingStep; `field` is a SamplingField,
// or kScopeStep + OptionsScope for a scope).
struct OptionsTemplate {
  static constexpr uint8_t kScopeStep = 64;
  uint16_t template_id = 0;
  uint16_t field_count = 0;
  int32_t total_length = 0;  // fixed: the record; variable: the least one takes
  bool variable = false;
  bool scoped = false;      // has a scope field (IPFIX may send none)
  std::vector<SamplingStep> steps;  // in field order
  std::vector<uint16_t> lengths;    // variable layout only

  // Builds the template of n fields, the first scope_count of them scope
  // fields; v9 scope types are their own numbering, IPFIX scopes are
  // information elements.
  static std::unique_ptr<OptionsTemplate> build(uint16_t id, const FieldSpec* f, int n,
                                                int scope_count, bool ipfix);
  size_t bytes() const;
};

// What one options data record says.
struct OptionsRecord {
  SamplingFields fields;
  OptionsScope scope = OptionsScope::Exporter;  // the most specific scope named
  uint64_t scope_id = 0;
};

// Reads the options record at p (fixed layout: total_length bytes, which the
// caller has checked lie in the set; variable: not past end) into *out. The
// record's length, 0 when it does not fit.
size_t options_record(const OptionsTemplate& t, const ByteReader& r, size_t p, size_t end,
                      OptionsRecord* out);

class ExporterEntry {
 public:
  ExporterEntry(uint32_t addr, uint32_t sid, uint8_t ver);
  ~ExporterEntry();
  ExporterEntry(const ExporterEntry&) = delete;
  ExporterEntry& operator=(const ExporterEntry&) = delete;
  // Whether the template storage was obtained.
  bool ready() const { return templates_ != nullptr; }

  const uint32_t exporter_addr;
  const uint32_t source_id;
  const uint8_t version;  // 9 or 10

  // Dump header counts of the interval being received.
  int32_t packet_count = 0;
  int32_t lost_count = 0;
  uint32_t last_seq = 0;
  uint32_t last_records = 0;  // IPFIX: data records of the latest message
  bool have_seq = false;      // IPFIX: last_seq holds a message's number

  SequenceStats sequence;
  SamplerTable samplers;
  ConfiguredRates configured;
  // Interval number in which each of the sampling messages was last printed
  // (+1; 0 never): once per exporter and interval.
  enum Message { kRateChanged, kRateUnknown, kOptionsIgnored, kMessages };
  uint64_t messaged[kMessages] = {};

  // Data templates.
  FlowTemplate* find_template(uint32_t id) const;
  int template_count() const { return template_count_; }
  FlowTemplate* template_at(int k) const { return templates_[k]; }
  // Stores or replaces the template with this ID (n > kMaxTemplateFields:
  // never cached, and the ID's old layout is dropped). An options template
  // of the ID goes.
  void store_template(uint32_t id, const FieldSpec* f, int n, bool ipfix,
                      const DecodeReport& report);
  void remove_template(uint32_t id);
  void remove_all_templates();
  size_t template_bytes() const;

  // Options templates, which share the ID space with data templates.
  const OptionsTemplate* find_options_template(uint32_t id) const;
  void store_options_template(std::unique_ptr<OptionsTemplate> t, const DecodeReport& report);
  int options_template_count() const { return static_cast<int>(options_.size()); }
  void remove_all_options_templates() { options_.clear(); }
  // Heap bytes of the whole entry (memory figures).
  size_t bytes() const;

 private:
  static constexpr uint32_t kTemplateIndexSlots = 512;  // power of two, > 2 x kMaxTemplatesPerExporter
  void index_add(uint32_t id, int pos);
  void index_rebuild();
  void drop_options_template(uint32_t id);

  FlowTemplate** templates_ = nullptr;  // kMaxTemplatesPerExporter slots
  // Template ID index into templates_ (open addressing; slot value is the
  // position + 1, 0 empty). Shares the allocation of templates_.
  uint16_t* template_index_ = nullptr;
  int template_count_ = 0;
  std::vector<std::unique_ptr<OptionsTemplate>> options_;
};
