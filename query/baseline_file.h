// The alert folds of the collector's baseline configuration, read for
// pictures beside its data file (format/baseline_data.h); nothing of the
// collector's state touched.
#pragma once

#include <cstdint>
#include <string>

#include "format/baseline_data.h"

namespace query {

// The alert settings of a baseline configuration file. A byte threshold is
// either a fold of the deviation ("2.5,S") or an absolute limit in bytes per
// baseline step ("1000000,B").
struct BaselineFolds {
  double entry_upper = 0, entry_lower = 0;
  double bytes_upper = 0, bytes_lower = 0;
  double bytes_upper_abs = 0, bytes_lower_abs = 0;
  bool use_bytes_upper_abs = false, use_bytes_lower_abs = false;
  bool have_entry_upper = false, have_entry_lower = false;
  bool have_bytes_upper = false, have_bytes_lower = false;
};

// Reads the fold keys of a baseline configuration file (walked as the
// collector walks it, format/baseline_conf.h): keys taken inside the common
// block or a rule block, the last occurrence winning. Other keys and the rule sets are not
// checked here. False when the file cannot be opened.
bool read_baseline_folds(const char* path, BaselineFolds* folds);

}  // namespace query
