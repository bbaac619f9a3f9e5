// Number conversion shared by the configuration readers.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qx_rules {

// Decimal integer the way the configuration files have always been read:
// leading white space, an optional sign, digits up to the first non-digit
// (none gives 0). Values beyond 32 bits keep their low 32 bits, without the
// undefined behaviour of atoi on overflow.
inline int conf_int(const char* s) {
  return static_cast<int>(static_cast<uint32_t>(strtol(s, nullptr, 10)));
}
inline uint32_t conf_uint(const char* s) { return static_cast<uint32_t>(conf_int(s)); }

}  // namespace qx_rules
