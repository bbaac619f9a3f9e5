#include "baseline/alert_state.h"

#include <climits>
#include <cmath>

#include "baseline/text_printf.h"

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
  setf(entry_text_, "|SH%4.2f,%4.2f,%4.2f,%d", count, mean, deviation, fold_int(fold));
  entry_side_ = 1;
}

void AlertState::transactions_low(double count, double mean, double deviation, double fold) {
  setf(entry_text_, "|SL%4.2f,%4.2f,%4.2f,%d", count, mean, deviation, fold_int(fold));
  entry_side_ = -1;
}

void AlertState::traffic_high(double bytes, double mean, double deviation, double fold) {
  setf(traffic_text_, "|BH%4.2f,%4.2f,%4.2f,%d", bytes, mean, deviation, fold_int(fold));
  traffic_side_ = 1;
}

void AlertState::traffic_low(double bytes, double mean, double deviation, double fold) {
  setf(traffic_text_, "|BL%4.2f,%4.2f,%4.2f,%d", bytes, mean, deviation, fold_int(fold));
  traffic_side_ = -1;
}

void AlertState::take_header(std::string* entry, std::string* traffic) {
  if (entry_side_ != 0) *entry = entry_text_;
  if (traffic_side_ != 0) *traffic = traffic_text_;
  clear_header();
}

void AlertState::set_header(int entry_side, const std::string& entry, int traffic_side,
                            const std::string& traffic) {
  entry_side_ = entry_side;
  entry_text_ = entry;
  traffic_side_ = traffic_side;
  traffic_text_ = traffic;
}
