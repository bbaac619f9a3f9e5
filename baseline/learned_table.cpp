#include "baseline/learned_table.h"

void LearnedTable::build(int s, const HourFigures& f, bool with_old) {
  HourFigures& h = figures_[s];
  if (with_old) {
    h.trans_mean = (h.trans_mean + f.trans_mean) / 2;
    h.trans_devia = (h.trans_devia + f.trans_devia) / 2;
    h.bytes_mean = (h.bytes_mean + f.bytes_mean) / 2;
    h.bytes_devia = (h.bytes_devia + f.bytes_devia) / 2;
    if (f.trans_max > h.trans_max) h.trans_max = f.trans_max;
    if (f.bytes_max > h.bytes_max) h.bytes_max = f.bytes_max;
    if (f.trans_min < h.trans_min) h.trans_min = f.trans_min;
    if (f.bytes_min < h.bytes_min) h.bytes_min = f.bytes_min;
  } else {
    h = f;
  }
  ++builds_[s];
  changed_ = true;
}

void LearnedTable::clear() {
  builds_.fill(0);
  figures_.fill(HourFigures{});
}

int LearnedTable::nearest_built_before(int s) const {
  for (int i = 1; i < HOURS_PER_WEEK; ++i) {
    int c = ((s - i) % HOURS_PER_WEEK + HOURS_PER_WEEK) % HOURS_PER_WEEK;
    if (builds_[c] != 0) return c;
  }
  return -1;
}
