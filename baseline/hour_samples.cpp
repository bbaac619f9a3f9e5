#include "baseline/hour_samples.h"

#include <cmath>

#include "baseline/baseline_constants.h"

HourSamples::HourSamples() {
  // Room for a whole hour of one-second steps, so a step never allocates.
  trans_.reserve(MAX_SAMPLES);
  bytes_.reserve(MAX_SAMPLES);
}

void HourSamples::save() {
  if (trans_.size() >= static_cast<size_t>(MAX_SAMPLES)) return;
  trans_.push_back(trans_count_);
  bytes_.push_back(byte_count_);
}

void HourSamples::restart(uint32_t day, uint32_t hour) {
  trans_.clear();
  bytes_.clear();
  day_ = day;
  hour_ = hour;
}

HourFigures HourSamples::figures() const {
  const size_t n = trans_.size();
  HourFigures f;
  double t_sum = 0, b_sum = 0;
  f.trans_min = f.bytes_min = 9.9e99;
  for (size_t i = 0; i < n; ++i) {
    double tv = trans_[i], bv = bytes_[i];
    t_sum += tv;
    b_sum += bv;
    if (tv >= f.trans_max) f.trans_max = tv;
    if (bv >= f.bytes_max) f.bytes_max = bv;
    if (tv <= f.trans_min) f.trans_min = tv;
    if (bv <= f.bytes_min) f.bytes_min = bv;
  }
  f.trans_mean = t_sum / static_cast<double>(n);
  f.bytes_mean = b_sum / static_cast<double>(n);
  // One sample has no spread to measure: its deviation is 0.
  if (n > 1) {
    double t_sq = 0, b_sq = 0;
    for (size_t i = 0; i < n; ++i) {
      t_sq += (trans_[i] - f.trans_mean) * (trans_[i] - f.trans_mean);
      b_sq += (bytes_[i] - f.bytes_mean) * (bytes_[i] - f.bytes_mean);
    }
    f.trans_devia = std::sqrt(t_sq / static_cast<double>(n - 1));
    f.bytes_devia = std::sqrt(b_sq / static_cast<double>(n - 1));
  }
  return f;
}
