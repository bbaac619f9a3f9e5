#include "baseline/alert_state.h"

#include <climits>
#include <cmath>


namespace {

// The fold as the alert fields print it: truncated after adding 0.001, so a
// fold stored as 2.9999999 reads 3. Out-of-range folds clamp instead of
// overflowing the conversion.
int fold_int(double fold) {
  double v = fold + 0.001;
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void AlertState::transactions_high(double count, double mean, double deviation, double fold) {
  entry_ = DumpAlert{DumpAlert::high, count, mean, deviation, fold_int(fold)};
}

void AlertState::transactions_low(double count, double mean, double deviation, double fold) {
  entry_ = DumpAlert{DumpAlert::low, count, mean, deviation, fold_int(fold)};
}

void AlertState::traffic_high(double bytes, double mean, double deviation, double fold) {
  traffic_ = DumpAlert{DumpAlert::high, bytes, mean, deviation, fold_int(fold)};
}

void AlertState::traffic_low(double bytes, double mean, double deviation, double fold) {
  traffic_ = DumpAlert{DumpAlert::low, bytes, mean, deviation, fold_int(fold)};
}

void AlertState::take_header(DumpAlert* entry, DumpAlert* traffic) {
  if (entry_.side != DumpAlert::none) *entry = entry_;
  if (traffic_.side != DumpAlert::none) *traffic = traffic_;
  clear_header();
}
