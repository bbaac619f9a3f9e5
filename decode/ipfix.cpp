// IPFIX message and set parsing.
#include "decode/ipfix.h"

namespace {

constexpr uint32_t kEnterpriseBit = 0x8000;
constexpr uint16_t kWithdrawAllTemplates = 2;
constexpr uint16_t kWithdrawAllOptionsTemplates = 3;
constexpr uint16_t kFirstTemplateId = 256;

// Reads n field specifiers from p, not past end, into out (when not null).
// The offset after them, or 0 when they run past end.
size_t read_specs(const ByteReader& r, size_t p, size_t end, uint32_t n, FieldSpec* out) {
  for (uint32_t i = 0; i < n; ++i) {
    if (end - p < 4) return 0;
    const uint32_t type = r.u16_at(p);
    const uint32_t len = r.u16_at(p + 2);
    p += 4;
    if (type & kEnterpriseBit) {
      if (end - p < 4) return 0;
      p += 4;  // enterprise number: the element is none of ours
    }
    if (out != nullptr) out[i] = FieldSpec{static_cast<uint16_t>(type), static_cast<uint16_t>(len)};
  }
  return p;
}

void template_set(const ByteReader& r, size_t p, size_t end, IpfixVisitor& v) {
  FieldSpec fields[kMaxTemplateFields];
  while (end - p >= 4) {
    const uint16_t id = static_cast<uint16_t>(r.u16_at(p));
    const uint32_t n = r.u16_at(p + 2);
    p += 4;
    if (n == 0) {
      if (id == kWithdrawAllTemplates)
        v.on_withdraw_all();
      else if (id >= kFirstTemplateId)
        v.on_withdraw(id);
      continue;  // reserved IDs (also zero padding) withdraw nothing
    }
    const bool keep = n <= static_cast<uint32_t>(kMaxTemplateFields);
    const size_t next = read_specs(r, p, end, n, keep ? fields : nullptr);
    if (next == 0) return;  // runs past the set: the rest is padding
    p = next;
    if (id < kFirstTemplateId) continue;  // not a template ID: nothing to cache
    if (keep)
      v.on_template(id, fields, static_cast<int>(n));
    else
      v.on_template_too_long(id);
  }
}

void options_template_set(const ByteReader& r, size_t p, size_t end, IpfixVisitor& v) {
  FieldSpec fields[kMaxTemplateFields];
  while (end - p >= 4) {
    const uint16_t id = static_cast<uint16_t>(r.u16_at(p));
    const uint32_t n = r.u16_at(p + 2);
    p += 4;
    if (n == 0) {
      if (id == kWithdrawAllOptionsTemplates)
        v.on_withdraw_all_options();
      else if (id >= kFirstTemplateId)
        v.on_withdraw(id);
      continue;
    }
    // scope field count, then n specifiers (the scope fields first)
    if (end - p < 2) return;
    const uint32_t scopes = r.u16_at(p);
    p += 2;
    const bool keep = n <= static_cast<uint32_t>(kMaxTemplateFields);
    const size_t next = read_specs(r, p, end, n, keep ? fields : nullptr);
    if (next == 0) return;
    p = next;
    if (id < kFirstTemplateId) continue;
    v.on_options_template(id, keep ? fields : nullptr, static_cast<int>(n),
                          static_cast<int>(scopes < n ? scopes : n));
  }
}

}  // namespace

bool ipfix_header(const ByteReader& r, IpfixHeader* h, size_t* message_end) {
  if (!r.has(0, kIpfixHeaderLen) || r.u16_at(0) != 10) return false;
  h->length = r.u16_at(2);
  h->export_time = r.u32_at(4);
  h->sequence = r.u32_at(8);
  h->domain = r.u32_at(12);
  if (h->length < kIpfixHeaderLen) return false;
  *message_end = h->length < r.size() ? h->length : r.size();
  return true;
}

void ipfix_walk(const ByteReader& r, size_t message_end, IpfixVisitor& v) {
  if (message_end > r.size()) message_end = r.size();
  size_t off = kIpfixHeaderLen;
  while (message_end > off && message_end - off >= kIpfixSetHeaderLen) {
    const uint32_t id = r.u16_at(off);
    const uint32_t len = r.u16_at(off + 2);
    if (len < kIpfixSetHeaderLen || len > message_end - off) return;
    const size_t start = off + kIpfixSetHeaderLen;
    const size_t end = off + len;
    if (id == kIpfixTemplateSet)
      template_set(r, start, end, v);
    else if (id == kIpfixOptionsTemplateSet)
      options_template_set(r, start, end, v);
    else if (id >= kIpfixFirstDataSet)
      v.on_data_set(static_cast<uint16_t>(id), start, end);
    off = end;
  }
}
