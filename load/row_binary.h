// ClickHouse RowBinary rows: every value little-endian in its column's
// width, strings as a LEB128 length and the bytes, DateTime as UInt32
// seconds, Enum8 as its Int8 code. The bytes depend only on the values, so
// a retried insert is byte for byte the same block.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace load {

class RowBinary {
 public:
  void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void i32(int32_t v) { le(static_cast<uint32_t>(v), 4); }
  void u64(uint64_t v) { le(v, 8); }
  void i64(int64_t v) { le(static_cast<uint64_t>(v), 8); }
  void f64(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    le(bits, 8);
  }
  // FixedString(N): exactly N bytes as they are.
  void raw(const uint8_t* p, size_t n) { buf_.append(reinterpret_cast<const char*>(p), n); }
  void str(std::string_view s) {
    uint64_t n = s.size();
    do {
      uint8_t b = n & 0x7F;
      n >>= 7;
      u8(n != 0 ? (b | 0x80) : b);
    } while (n != 0);
    buf_.append(s.data(), s.size());
  }

  const std::string& bytes() const { return buf_; }
  std::string take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }

 private:
  void le(uint64_t v, int n) {
    char b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>(v >> (8 * i));
    buf_.append(b, static_cast<size_t>(n));
  }
  std::string buf_;
};

}  // namespace load
