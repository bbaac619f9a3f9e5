// IPFIX (NetFlow v10) message and set parsing. The parser only checks and
// walks the bytes; what the sets mean for the exporter's template cache and
// the flow records is up to the visitor.
//
// Every length read from the datagram is checked against the set and the
// message before it is used; nothing past the message (and never past the
// datagram) is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_reader.h"
#include "decode/flow_template.h"

constexpr size_t kIpfixHeaderLen = 16;
constexpr size_t kIpfixSetHeaderLen = 4;
constexpr uint32_t kIpfixTemplateSet = 2;
constexpr uint32_t kIpfixOptionsTemplateSet = 3;
constexpr uint32_t kIpfixFirstDataSet = 256;

struct IpfixHeader {
  uint32_t length;      // message length as sent
  uint32_t export_time;
  uint32_t sequence;    // data records sent before this message
  uint32_t domain;      // observation domain ID
};

// Reads the 16-byte header. False when the datagram is too short for it, the
// version is not 10 or the message length is below 16. The message ends at
// message_end: its length, or the datagram's end when that comes first.
bool ipfix_header(const ByteReader& r, IpfixHeader* h, size_t* message_end);

class IpfixVisitor {
 public:
  virtual ~IpfixVisitor() = default;
  // A template record (set 2) of n <= kMaxTemplateFields fields.
  virtual void on_template(uint16_t id, const FieldSpec* fields, int n) = 0;
  // A template record with more fields than a cached template may have.
  virtual void on_template_too_long(uint16_t id) = 0;
  // An options template record (set 3) of n fields, the first scope_count of
  // them scope fields; fields is null when n is more than kMaxTemplateFields.
  virtual void on_options_template(uint16_t id, const FieldSpec* fields, int n,
                                   int scope_count) = 0;
  // A template withdrawal (field count 0) in set 2 or 3.
  virtual void on_withdraw(uint16_t id) = 0;
  // Template ID 2 withdrawn in set 2: all of the exporter's templates.
  virtual void on_withdraw_all() = 0;
  // Template ID 3 withdrawn in set 3: all of its options templates.
  virtual void on_withdraw_all_options() = 0;
  // A data set; its records lie in [start, end).
  virtual void on_data_set(uint16_t id, size_t start, size_t end) = 0;
};

// Walks the sets from byte 16 to message_end (which lies in the datagram). A set
// whose header does not fit, whose length is below 4 or which reaches past
// message_end ends the message. Sets 0, 1 and 4..255 are skipped. In template
// sets a record that runs past the set, or a field count of more than the
// set holds, ends the set (the rest is padding).
void ipfix_walk(const ByteReader& r, size_t message_end, IpfixVisitor& v);
