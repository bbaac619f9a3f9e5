// The learned table: per hour of the week, how often it was built and the
// figures of its samples (per baseline step). The data file holds it scaled
// to a minute; the scaling is the caller's.
#pragma once

#include <array>
#include <cstdint>

#include "baseline/baseline_constants.h"

// Mean, deviation, largest and smallest of both measures of one hour.
struct HourFigures {
  double trans_mean = 0, trans_devia = 0, trans_max = 0, trans_min = 0;
  double bytes_mean = 0, bytes_devia = 0, bytes_max = 0, bytes_min = 0;
};

class LearnedTable {
 public:
  // Hour of the week (0 = Sunday 0h) of a weekday and hour, wrapped.
  static int slot(int day, int hour) {
    return ((day * 24 + hour) % HOURS_PER_WEEK + HOURS_PER_WEEK) % HOURS_PER_WEEK;
  }

  uint32_t builds(int s) const { return builds_[s]; }
  const HourFigures& figures(int s) const { return figures_[s]; }
  // An hour as a file or a test gives it; the table counts as saved.
  void set(int s, uint32_t builds, const HourFigures& f) {
    builds_[s] = builds;
    figures_[s] = f;
  }
  void set_builds(int s, uint32_t builds) { builds_[s] = builds; }
  // An hour's figures to change in place (a test's setting; nothing is
  // marked changed).
  HourFigures& edit(int s) { return figures_[s]; }

  // Builds hour s from a collected hour's figures: taken as they are the
  // first time, merged with the learned ones after (means and deviations
  // halved together, extremes widened).
  void build(int s, const HourFigures& f, bool with_old);
  // Every hour unbuilt (their figures stay until rebuilt).
  void forget_builds() { builds_.fill(0); }
  void clear();

  // The nearest earlier hour of the week that was built, -1 if none.
  int nearest_built_before(int s) const;

  // True while the table holds builds the data file does not.
  bool changed() const { return changed_; }
  void mark_changed() { changed_ = true; }
  void mark_saved() { changed_ = false; }

 private:
  std::array<uint32_t, HOURS_PER_WEEK> builds_{};
  std::array<HourFigures, HOURS_PER_WEEK> figures_{};
  bool changed_ = false;
};
