// The collected hour: the traffic counted since the last step and one
// sample per step taken in the hour, in the order taken.
#pragma once

#include <cstdint>
#include <vector>

#include "baseline/learned_table.h"

class HourSamples {
 public:
  HourSamples();

  // Traffic since the last step (new transactions, bytes).
  void add_counts(double trans, double bytes) {
    trans_count_ += trans;
    byte_count_ += bytes;
  }
  void set_counts(double trans, double bytes) {
    trans_count_ = trans;
    byte_count_ = bytes;
  }
  void clear_counts() { trans_count_ = byte_count_ = 0; }
  double trans_count() const { return trans_count_; }
  double byte_count() const { return byte_count_; }

  // The counts become the hour's next sample. A local hour can last longer
  // than MAX_SAMPLES one-second steps (the hour repeated when daylight
  // saving ends); the surplus is dropped.
  void save();
  // A new hour is collected: its samples start empty.
  void restart(uint32_t day, uint32_t hour);

  uint32_t size() const { return static_cast<uint32_t>(trans_.size()); }
  double trans_sample(uint32_t i) const { return trans_[i]; }
  double bytes_sample(uint32_t i) const { return bytes_[i]; }
  // Local weekday and hour of the collected hour.
  uint32_t day() const { return day_; }
  uint32_t hour() const { return hour_; }

  // Mean, deviation (of a sample: 0 with one), largest and smallest of
  // each measure; at least one sample is required.
  HourFigures figures() const;

 private:
  double trans_count_ = 0;
  double byte_count_ = 0;
  std::vector<double> trans_;
  std::vector<double> bytes_;
  uint32_t day_ = 0;
  uint32_t hour_ = 0;
};
