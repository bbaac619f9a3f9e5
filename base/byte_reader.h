// Bounds-checked big-endian reading of untrusted datagram bytes. Every read
// names an offset and is checked against the byte count actually held; no
// struct is ever laid over packet bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  // True when [off, off + len) lies inside the bytes held (overflow-safe).
  bool has(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

  // Reads that fail leave *out untouched and return false.
  bool u8(size_t off, uint32_t* out) const {
    if (!has(off, 1)) return false;
    *out = data_[off];
    return true;
  }
  bool u16(size_t off, uint32_t* out) const {
    if (!has(off, 2)) return false;
    *out = (uint32_t{data_[off]} << 8) | data_[off + 1];
    return true;
  }
  bool u32(size_t off, uint32_t* out) const {
    if (!has(off, 4)) return false;
    *out = (uint32_t{data_[off]} << 24) | (uint32_t{data_[off + 1]} << 16) |
           (uint32_t{data_[off + 2]} << 8) | data_[off + 3];
    return true;
  }
  // Big-endian value of len bytes; bytes beyond the accumulator's width push
  // the older ones out, so the last sizeof(T) bytes remain.
  bool be32_tail(size_t off, size_t len, uint32_t* out) const {
    if (!has(off, len)) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) v = (v << 8) | data_[off + i];
    *out = v;
    return true;
  }
  bool be64_tail(size_t off, size_t len, uint64_t* out) const {
    if (!has(off, len)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) v = (v << 8) | data_[off + i];
    *out = v;
    return true;
  }

  // Copies n bytes as they are (addresses kept in network order).
  bool bytes(size_t off, size_t n, uint8_t* out) const {
    if (!has(off, n)) return false;
    for (size_t i = 0; i < n; ++i) out[i] = data_[off + i];
    return true;
  }

  // Unchecked forms for callers that have already proven has(off, n) for the
  // whole record; used on the per-record hot path.
  uint32_t u8_at(size_t off) const { return data_[off]; }
  // One load and a byte swap each, however the compiler treats the bytes.
  uint32_t u16_at(size_t off) const {
    uint16_t v;
    memcpy(&v, data_ + off, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
    return v;
  }
  uint32_t u32_at(size_t off) const {
    uint32_t v;
    memcpy(&v, data_ + off, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
  }
  uint64_t u64_at(size_t off) const {
    uint64_t v;
    memcpy(&v, data_ + off, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};
