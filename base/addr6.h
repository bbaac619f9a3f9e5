// A 128-bit address in network byte order: parsing and printing in the
// standard text form, cutting to a prefix, and the 32-hex-digit form the
// dump lines carry.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qx {

struct Addr6 {
  uint8_t b[16] = {};

  bool operator==(const Addr6& o) const { return memcmp(b, o.b, 16) == 0; }
  bool operator!=(const Addr6& o) const { return !(*this == o); }
  bool operator<(const Addr6& o) const { return memcmp(b, o.b, 16) < 0; }
  bool zero() const {
    static const uint8_t z[16] = {};
    return memcmp(b, z, 16) == 0;
  }

  // The first `len` bits kept (0..128; more keeps all).
  Addr6 cut(unsigned len) const {
    Addr6 r;
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned lo = i * 8;
      if (len >= lo + 8) r.b[i] = b[i];
      else if (len > lo) r.b[i] = static_cast<uint8_t>(b[i] & (0xFF00u >> (len - lo)));
    }
    return r;
  }
  // The last address of the prefix of `len` bits this address lies in.
  Addr6 last(unsigned len) const {
    Addr6 r = cut(len);
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned lo = i * 8;
      if (len <= lo) r.b[i] = 0xFF;
      else if (len < lo + 8) r.b[i] = static_cast<uint8_t>(r.b[i] | (0xFFu >> (len - lo)));
    }
    return r;
  }
  // The next address; false (and all zero) past the last one.
  bool next(Addr6* out) const {
    *out = *this;
    for (int i = 15; i >= 0; --i)
      if (++out->b[i] != 0) return true;
    return false;
  }

  // Standard text form ("2001:db8::1"); false on anything else.
  static bool parse(const char* s, Addr6* out) { return inet_pton(AF_INET6, s, out->b) == 1; }
  std::string str() const {
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, b, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }
  // 32 upper-case hex digits, no terminator.
  void hex32(char* out) const {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
      out[2 * i] = kHex[b[i] >> 4];
      out[2 * i + 1] = kHex[b[i] & 15];
    }
  }
  // Exactly 32 hex digits (either case); false on anything else.
  static bool from_hex32(const char* s, size_t n, Addr6* out) {
    if (n != 32) return false;
    for (int i = 0; i < 32; ++i) {
      const char c = s[i];
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else return false;
      if (i % 2 == 0) out->b[i / 2] = static_cast<uint8_t>(v << 4);
      else out->b[i / 2] = static_cast<uint8_t>(out->b[i / 2] | v);
    }
    return true;
  }
};

// "addr/len" with len 0..128 (no length: 128); false on anything else.
inline bool parse_prefix6(const char* s, Addr6* addr, unsigned* len) {
  const char* slash = strchr(s, '/');
  char buf[INET6_ADDRSTRLEN + 1];
  const size_t n = slash != nullptr ? static_cast<size_t>(slash - s) : strlen(s);
  if (n == 0 || n >= sizeof buf) return false;
  memcpy(buf, s, n);
  buf[n] = '\0';
  if (!Addr6::parse(buf, addr)) return false;
  *len = 128;
  if (slash != nullptr) {
    const char* d = slash + 1;
    if (*d == '\0' || strlen(d) > 3) return false;
    unsigned v = 0;
    for (; *d != '\0'; ++d) {
      if (*d < '0' || *d > '9') return false;
      v = v * 10 + static_cast<unsigned>(*d - '0');
    }
    if (v > 128) return false;
    *len = v;
  }
  *addr = addr->cut(*len);
  return true;
}

}  // namespace qx
