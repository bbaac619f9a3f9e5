// An exporter's template caches and sampling state.
#include "decode/exporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

inline uint32_t templ_slot(uint32_t id, uint32_t slots) {
  return (id * 0x9E3779B1u) >> 23 & (slots - 1);
}

OptionsScope scope_of(uint32_t type, bool ipfix) {
  if (!ipfix) {
    switch (type) {
      case 1:  // System
      case 3:  // Line card
      case 4:  // Cache: the whole metering cache
        return OptionsScope::Exporter;
      case 2: return OptionsScope::Interface;
      case 5: return OptionsScope::Template;
      default: return OptionsScope::Other;
    }
  }
  switch (type) {
    case 10: return OptionsScope::Interface;   // ingressInterface
    case 145: return OptionsScope::Template;   // template_id
    case 48:                                   // samplerId
    case 302: return OptionsScope::Sampler;    // selectorId
    case 141:                                  // lineCardId
    case 143:                                  // meteringProcessId
    case 144:                                  // exportingProcessId
    case 149: return OptionsScope::Exporter;   // observationDomainId
    default: return OptionsScope::Other;
  }
}

// How specific a scope is: the most specific one of a record places it.
int specificity(OptionsScope s) {
  switch (s) {
    case OptionsScope::Sampler: return 4;
    case OptionsScope::Interface: return 3;
    case OptionsScope::Template: return 2;
    case OptionsScope::Other: return 1;
    default: return 0;
  }
}

// A variable-length field's length at *q (1 byte, or 255 then 2 bytes);
// false when it or its field runs past end.
bool var_length(const ByteReader& r, size_t* q, size_t end, size_t* len) {
  uint32_t n;
  if (*q >= end || !r.u8(*q, &n)) return false;
  *q += 1;
  if (n == 255) {
    if (end - *q < 2 || !r.u16(*q, &n)) return false;
    *q += 2;
  }
  if (n > end - *q) return false;
  *len = n;
  return true;
}

void take_value(const SamplingStep& s, uint64_t v, OptionsRecord* out, int* best) {
  if (s.field < OptionsTemplate::kScopeStep) {
    out->fields.set(static_cast<SamplingField>(s.field), v);
    return;
  }
  OptionsScope scope = static_cast<OptionsScope>(s.field - OptionsTemplate::kScopeStep);
  // no interface has index 0: softflowd scopes its exporter-wide rate so
  if (scope == OptionsScope::Interface && v == 0) scope = OptionsScope::Exporter;
  if (specificity(scope) > *best) {
    *best = specificity(scope);
    out->scope = scope;
    out->scope_id = v;
  }
}

}  // namespace

std::unique_ptr<OptionsTemplate> OptionsTemplate::build(uint16_t id, const FieldSpec* f, int n,
                                                        int scope_count, bool ipfix) {
  auto t = std::make_unique<OptionsTemplate>();
  t->template_id = id;
  t->field_count = static_cast<uint16_t>(n);
  for (int i = 0; i < n; ++i)
    if (ipfix && f[i].length == kVarLength) t->variable = true;
  int64_t at = 0;
  for (int i = 0; i < n; ++i) {
    const uint16_t len = f[i].length;
    const bool var = t->variable && len == kVarLength;
    at += var ? 1 : len;
    uint8_t what;
    if (i < scope_count) {
      t->scoped = true;
      what = static_cast<uint8_t>(kScopeStep + static_cast<int>(scope_of(f[i].type, ipfix)));
    } else if (const int sf = sampling_field_of(f[i].type); sf >= 0) {
      what = static_cast<uint8_t>(sf);
    } else {
      continue;
    }
    const uint16_t pos = t->variable ? static_cast<uint16_t>(i)
                                     : static_cast<uint16_t>(at < 0xFFFF ? at : 0xFFFF);
    t->steps.push_back(SamplingStep{pos, static_cast<uint8_t>(var ? 255 : (len < 8 ? len : 8)), what});
  }
  t->total_length = static_cast<int32_t>(at);
  if (t->variable) {
    t->lengths.resize(n);
    for (int i = 0; i < n; ++i) t->lengths[i] = f[i].length;
  }
  t->steps.shrink_to_fit();
  return t;
}

size_t OptionsTemplate::bytes() const {
  return sizeof(*this) + steps.capacity() * sizeof(SamplingStep) +
         lengths.capacity() * sizeof(uint16_t);
}

size_t options_record(const OptionsTemplate& t, const ByteReader& r, size_t p, size_t end,
                      OptionsRecord* out) {
  *out = OptionsRecord{};
  int best = -1;
  if (!t.variable) {
    const size_t len = static_cast<size_t>(t.total_length);
    if (len == 0 || len > end - p || !r.has(p, len)) return 0;
    for (const SamplingStep& s : t.steps) {
      uint64_t v = 0;
      if (s.pos > len || s.len > s.pos || !r.be64_tail(p + s.pos - s.len, s.len, &v)) return 0;
      take_value(s, v, out, &best);
    }
    return len;
  }
  size_t q = p;
  auto s = t.steps.begin();
  for (uint32_t i = 0; i < t.field_count; ++i) {
    size_t n = t.lengths[i];
    if (n == kVarLength) {
      if (!var_length(r, &q, end, &n)) return 0;
    } else if (n > end - q) {
      return 0;
    }
    if (s != t.steps.end() && s->pos == i) {
      const size_t keep = n < 8 ? n : 8;
      uint64_t v = 0;
      if (keep != 0 && !r.be64_tail(q + n - keep, keep, &v)) return 0;
      take_value(*s, v, out, &best);
      ++s;
    }
    q += n;
  }
  return q - p;
}

ExporterEntry::ExporterEntry(uint32_t addr, uint32_t sid, uint8_t ver)
    : exporter_addr(addr), source_id(sid), version(ver) {
  void* mem =
      calloc(1, kMaxTemplatesPerExporter * sizeof(FlowTemplate*) + kTemplateIndexSlots * sizeof(uint16_t));
  if (mem == nullptr) return;
  templates_ = static_cast<FlowTemplate**>(mem);
  template_index_ = reinterpret_cast<uint16_t*>(static_cast<char*>(mem) +
                                            kMaxTemplatesPerExporter * sizeof(FlowTemplate*));
}

ExporterEntry::~ExporterEntry() {
  if (templates_ == nullptr) return;
  for (int k = 0; k < template_count_; ++k) templ_free(templates_[k]);
  free(templates_);  // also holds the index
}

FlowTemplate* ExporterEntry::find_template(uint32_t id) const {
  if (template_index_ == nullptr) return nullptr;
  for (uint32_t s = templ_slot(id, kTemplateIndexSlots);; s = (s + 1) & (kTemplateIndexSlots - 1)) {
    const uint32_t v = template_index_[s];
    if (v == 0) return nullptr;
    FlowTemplate* t = templates_[v - 1];
    if (static_cast<uint32_t>(t->template_id) == id) return t;
  }
}

void ExporterEntry::index_add(uint32_t id, int pos) {
  for (uint32_t s = templ_slot(id, kTemplateIndexSlots);; s = (s + 1) & (kTemplateIndexSlots - 1)) {
    if (template_index_[s] == 0) {
      template_index_[s] = static_cast<uint16_t>(pos + 1);
      return;
    }
  }
}

void ExporterEntry::index_rebuild() {
  memset(template_index_, 0, kTemplateIndexSlots * sizeof(uint16_t));
  for (int k = 0; k < template_count_; ++k)
    index_add(static_cast<uint32_t>(templates_[k]->template_id), k);
}

void ExporterEntry::remove_template(uint32_t id) {
  drop_options_template(id);
  const FlowTemplate* t = find_template(id);
  if (t == nullptr) return;
  int k = 0;
  while (templates_[k] != t) ++k;
  templ_free(templates_[k]);
  // the others keep their order of arrival
  for (; k + 1 < template_count_; ++k) templates_[k] = templates_[k + 1];
  template_count_ -= 1;
  templates_[template_count_] = nullptr;
  index_rebuild();
}

void ExporterEntry::remove_all_templates() {
  for (int k = 0; k < template_count_; ++k) {
    templ_free(templates_[k]);
    templates_[k] = nullptr;
  }
  template_count_ = 0;
  if (template_index_ != nullptr) memset(template_index_, 0, kTemplateIndexSlots * sizeof(uint16_t));
}

void ExporterEntry::store_template(uint32_t id, const FieldSpec* f, int n, bool ipfix,
                                   const DecodeReport& report) {
  drop_options_template(id);
  FlowTemplate* old = find_template(id);
  if (n > kMaxTemplateFields) {
    // a layout we cannot hold whole is never used cut short, and the old
    // layout of this ID is gone too, since the exporter has replaced it
    if (old != nullptr) {
      FlowTemplate* empty = templ_build(static_cast<uint16_t>(id), f, 0, ipfix);
      if (empty == nullptr) {
        remove_template(id);
        return;
      }
      for (int k = 0; k < template_count_; ++k)
        if (templates_[k] == old) templates_[k] = empty;
      templ_free(old);
    }
    return;
  }
  if (old == nullptr && template_count_ >= kMaxTemplatesPerExporter) {
    if (report.allow(MessageLimiter::kTooManyTemplates, exporter_addr, source_id))
      printf("Exceeding max templates number of %d\n", kMaxTemplatesPerExporter);
    return;
  }
  FlowTemplate* t = templ_build(static_cast<uint16_t>(id), f, n, ipfix);
  if (t == nullptr) {
    fprintf(stderr, "out of memory\n");
    return;
  }
  if (old != nullptr) {
    for (int k = 0; k < template_count_; ++k)
      if (templates_[k] == old) templates_[k] = t;
    templ_free(old);
    return;
  }
  templates_[template_count_] = t;
  index_add(id, template_count_);
  template_count_ += 1;
}

size_t ExporterEntry::template_bytes() const {
  size_t n = 0;
  for (int k = 0; k < template_count_; ++k) n += templ_bytes(templates_[k]);
  for (const auto& o : options_) n += o->bytes();
  return n;
}

size_t ExporterEntry::bytes() const {
  return sizeof(*this) + kMaxTemplatesPerExporter * sizeof(FlowTemplate*) +
         kTemplateIndexSlots * sizeof(uint16_t) + template_bytes() +
         options_.capacity() * sizeof(options_[0]) + samplers.bytes();
}

const OptionsTemplate* ExporterEntry::find_options_template(uint32_t id) const {
  for (const auto& o : options_)
    if (o->template_id == id) return o.get();
  return nullptr;
}

void ExporterEntry::drop_options_template(uint32_t id) {
  for (auto it = options_.begin(); it != options_.end(); ++it) {
    if ((*it)->template_id == id) {
      options_.erase(it);
      return;
    }
  }
}

void ExporterEntry::store_options_template(std::unique_ptr<OptionsTemplate> t,
                                           const DecodeReport& report) {
  const uint32_t id = t->template_id;
  // data under the ID are no flow records any more
  if (find_template(id) != nullptr) remove_template(id);
  for (auto& o : options_) {
    if (o->template_id == id) {
      o = std::move(t);
      return;
    }
  }
  if (options_.size() >= static_cast<size_t>(kMaxTemplatesPerExporter)) {
    if (report.allow(MessageLimiter::kTooManyTemplates, exporter_addr, source_id))
      printf("Exceeding max templates number of %d\n", kMaxTemplatesPerExporter);
    return;
  }
  options_.push_back(std::move(t));
}
