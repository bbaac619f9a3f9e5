// Number conversion shared by the configuration readers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qx_conf {

// Decimal integer the way the configuration files in the field are written
// for (a value such as "10 # ten" or "+5" must keep meaning what it means):
// leading white space, an optional sign, digits up to the first non-digit
// (none gives 0). Values beyond 32 bits keep their low 32 bits, without the
// undefined behaviour of atoi on overflow.
inline int conf_int(const char* s) {
  return static_cast<int>(static_cast<uint32_t>(strtol(s, nullptr, 10)));
}
inline uint32_t conf_uint(const char* s) { return static_cast<uint32_t>(conf_int(s)); }

// The value of bytesLowerThreshold / bytesUpperThreshold, shared by the
// collector's configuration reader and qx_dump's baseline view:
// "number,S" is a fold of the deviation, "number,B" an absolute limit.
// False (and all three cleared) for any other form.
inline bool parse_byte_threshold(const char* v, double* fold, double* abs, bool* use_abs) {
  const char* comma = strchr(v, ',');
  const double num = strtod(v, nullptr);
  *fold = 0;
  *abs = 0;
  *use_abs = false;
  if (comma == nullptr) return false;
  if (comma[1] == 'S') {
    *fold = num;
    return true;
  }
  if (comma[1] == 'B') {
    *abs = num;
    *use_abs = true;
    return true;
  }
  return false;
}

}  // namespace qx_conf
