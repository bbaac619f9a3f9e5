// The value of bytesLowerThreshold / bytesUpperThreshold, shared by the
// collector's configuration reader and qx_dump's baseline view.
#pragma once

namespace qx_baseline {

// "number,S" is a fold of the deviation, "number,B" an absolute limit.
// False (and all three cleared) for any other form.
bool parse_byte_threshold(const char* v, double* fold, double* abs, bool* use_abs);

}  // namespace qx_baseline
