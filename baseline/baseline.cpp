// Traffic baseline: start-up state, the baseline data and history files,
// per-step sampling, hourly building, alerts and rule switching.
#include "baseline/baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/config_line.h"
#include "base/file_io.h"
#include "baseline/text_printf.h"
#include "format/baseline_data.h"
#include "rules/rule_block.h"
#include "table/transaction_table.h"

namespace {

const char kDataHeader[] =
    "#Day Hour Flag Entry Aver.    Entry Devia.   Entry Max      Entry Min      Bytes Aver.    "
    "Bytes Devia.   Bytes Max      Bytes Min\n";

// Values a baseline file may carry: finite and at most 1e18 either way, so
// that a written line always reads back whole.
bool value_in_bound(double v) { return std::isfinite(v) && std::fabs(v) <= 1e18; }

int hour_of_week(const struct tm& lt) { return lt.tm_wday * 24 + lt.tm_hour; }

void print_figures(const HourFigures& f) {
  printf("trans_aver:\t\t%f\n", f.trans_mean);
  printf("trans_deviation:\t%f\n", f.trans_devia);
  printf("trans_max:\t\t%f\n", f.trans_max);
  printf("trans_min:\t\t%f\n", f.trans_min);
  printf("bytes_aver:\t\t%f\n", f.bytes_mean);
  printf("bytes_deviation:\t%f\n", f.bytes_devia);
  printf("bytes_max:\t\t%f\n", f.bytes_max);
  printf("bytes_min:\t\t%f\n", f.bytes_min);
}

// Replaces `path` with `text` so that the old file survives any failure: a
// temporary file beside it (<path>.tmp) is written, synced and closed, each step checked,
// and only then renamed over the old one; the directory is synced after. A symbolic link is followed, so the
// file it names is replaced and the link stays. False after a perror report.
bool replace_file(const char* path, const std::string& text) {
  std::string target = path;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(path, nullptr)) {
      target = real;
      free(real);
    }
  }
  mode_t mode;
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;  // keep the permissions the file had
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  qx::FileIoError e = qx::replace_file_durably(target, text, mode);
  if (e) {
    errno = e.err;
    perror((std::string(e.step) + " " + e.path).c_str());
    return false;
  }
  return true;
}

// Loads rule set k in place of the one in force. A rule file that cannot be
// read ends the collector the way SIGTERM does: the reader's status is
// returned (0 when the new set is in force) for the collector to end with.
}  // namespace

bool Baseline::debug_on() const { return settings_.v9 && settings_.debug_level > 1; }

void Baseline::debug_flush() const {
  if (settings_.v9 && settings_.debug_level > 2) fflush(stdout);
}

// Files never carry a value out of bound (only reachable through overflow or
// a damaged file): such a value is written as 0.
double Baseline::file_value(double per_sample) const {
  double v = per_sample * duration_factor_;
  return value_in_bound(v) ? v : 0.0;
}

int Baseline::switch_rule(RuleSet& rs, int k) {
  const int from = switcher_.in_force();
  const int status = switcher_.switch_to(rs, k);
  if (status == 0)
    alerts.rule_switch(step_time_ >= 0 ? step_time_ : qx_clock::now().sec, from + 1, k + 1);
  return status;
}

void Baseline::take_header_fields(DumpAlert* entry, DumpAlert* traffic,
                                  DumpRuleChange* rule_change) {
  alerts.take_header(entry, traffic);
  switcher_.take_change(rule_change);
}

void Baseline::set_header_fields(const DumpAlert& entry, const DumpAlert& traffic,
                                 const DumpRuleChange& rule_change) {
  alerts.set_header(entry, traffic);
  switcher_.set_change(rule_change);
}

// ---------------------------------------------------------------------------
// Start-up

void Baseline::start() {
  int64_t t = qx_clock::now().sec;
  struct tm lt = qx_clock::local_time(t);
  samples_.restart(static_cast<uint32_t>(lt.tm_wday), static_cast<uint32_t>(lt.tm_hour));
  samples_.clear_counts();

  alternative_hour_ = -1;

  // Start-up refuses intervals of 0 or below; the guard keeps the factor
  // finite should this ever run without that check.
  duration_factor_ =
      settings_.interval > 0 ? 60.0 / static_cast<double>(settings_.interval) : 1.0;
  if (settings_.alert_to_sec == 0 && duration_factor_ >= 1) duration_factor_ = 1;

  table_.clear();

  alerts.clear_header();
  switcher_.set_change(DumpRuleChange{});
  switcher_.reset_steps();
}

void Baseline::find_start_hour() {
  int64_t t = qx_clock::now().sec;
  struct tm lt = qx_clock::local_time(t);
  int h = hour_of_week(lt);
  if (table_.builds(h) != 0) {
    printf("initialize: baseline for Day %d, Hour %d found\n", lt.tm_wday, lt.tm_hour);
    if (debug_on()) {
      printf("========  baseline for day %d, hour %d during %3.1f seconds ========\n", lt.tm_wday,
             lt.tm_hour, 60 / duration_factor_);
      print_figures(table_.figures(h));
      printf("====================================================================\n");
      debug_flush();
    }
    return;
  }
  printf("initialize: baseline for Day %d, Hour %d unavailable\n", lt.tm_wday, lt.tm_hour);
  alternative_hour_ = search_alternative(lt.tm_wday, lt.tm_hour);
  if (alternative_hour_ == -1) {
    printf("initialize: alternative baseline not found.\n");
  } else {
    printf("initialize: alternative baseline found: Day %d, Hour %d\n", alternative_hour_ / 24,
           alternative_hour_ % 24);
  }
}

// ---------------------------------------------------------------------------
// Baseline files

int Baseline::read_data_file(const char* file) {
  FILE* fp = fopen(file, "r");
  if (fp == nullptr) {
    printf("The specified baseline file %s DOES NOT EXIST.\nThe program is going to build a new "
           "baseline.\n",
           file);
    return 0;
  }
  int r = read_data_from(fp, file);
  fclose(fp);
  return r;
}

int Baseline::read_data_text(const std::string& text, const char* name) {
  // fmemopen refuses a size of 0; an empty file reads as no lines either way
  static const char kNothing[] = "\n";
  FILE* fp = text.empty() ? fmemopen(const_cast<char*>(kNothing), 1, "r")
                          : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (fp == nullptr) return 0;
  int r = read_data_from(fp, name);
  fclose(fp);
  return r;
}

int Baseline::read_data_from(FILE* fp, const char* file) {
  BaselineWeek week;
  read_baseline_week(fp, &week, [file](BaselineSkip why, const qx_conf::ConfigLines& text) {
    // Lines this module never writes (short, or naming no hour of the
    // week) are skipped quietly and do not count as data.
    if (why == BaselineSkip::too_long) qx_conf::print_line_too_long(file, text);
    if (why == BaselineSkip::out_of_bound)
      printf("In %s, line %d holds a value that is not finite or beyond 1e18 and is ignored.\n", file,
             text.number());
  });
  const double d = duration_factor_;
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    const BaselineHour& h = week.hours[s];
    if (!h.named) continue;
    table_.set(s, h.builds,
               {h.trans_mean / d, h.trans_devia / d, h.trans_max / d, h.trans_min / d,
                h.bytes_mean / d, h.bytes_devia / d, h.bytes_max / d, h.bytes_min / d});
  }
  table_.mark_saved();
  if (week.data_lines < HOURS_PER_WEEK) {
    printf("The baseline file contain insufficient data.\n The program is going to build the "
           "rest.\n");
    // The message above names no file; with several collectors on one host
    // the operator needs to know which file is short.
    printf("The baseline file is %s; it has data for %d of the %d hours of the week.\n", file,
           week.hours_named, HOURS_PER_WEEK);
  }
  if (settings_.refresh_all == 1) {
    if (settings_.v9) printf("quorix is going to refresh all baseline.\n");
    table_.forget_builds();
  }
  return 1;
}

int Baseline::save_data_file(const char* file) {
  const std::string text = data_text();
  if (!replace_file(file, text)) {
    printf("Fail to write baseline file %s. Please try again later.\n", file);
    return 0;
  }
  table_.mark_saved();
  return 1;
}

void Baseline::append_data_line(std::string& out, int day, int hour, uint32_t builds,
                                const HourFigures& f) const {
  appendf(out, "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f", day, hour,
          static_cast<int>(builds), file_value(f.trans_mean), file_value(f.trans_devia),
          file_value(f.trans_max), file_value(f.trans_min), file_value(f.bytes_mean),
          file_value(f.bytes_devia), file_value(f.bytes_max), file_value(f.bytes_min));
}

std::string Baseline::data_text() const {
  std::string text;
  text.reserve(22000);
  text.append(kDataHeader);
  for (int day = 0; day < 7; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      int s = day * 24 + hour;
      append_data_line(text, day, hour, table_.builds(s), table_.figures(s));
      text.push_back('\n');
    }
  }
  return text;
}

int Baseline::append_history(const char* file, int64_t t, int wday, int hour,
                             const HourFigures& f) {
  std::string text;
  append_data_line(text, wday, hour, table_.builds(LearnedTable::slot(wday, hour)), f);
  appendf(text, " ****%s", qx_clock::ctime_text(t));

  FILE* out = fopen(file, "a");
  if (out == nullptr) {
    perror(file);
    printf("Fail to write baseline file %s. Please try again later.\n", file);
    return 0;
  }
  bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
  if (!ok) perror(file);
  if (fclose(out) != 0 && ok) {
    perror(file);
    ok = false;
  }
  if (!ok) {
    printf("Fail to write baseline file %s. Please try again later.\n", file);
    return 0;
  }
  if (debug_on()) printf("dump history baseline datafile %s.\n", file);
  return 1;
}

// ---------------------------------------------------------------------------
// Sampling and building

void Baseline::build_hour(uint32_t wday, uint32_t hour, bool with_old, int64_t t) {
  const uint32_t n = samples_.size();
  double minutes = n / duration_factor_;
  if (debug_on()) {
    printf("Number of minutes done: %5.1f\n", minutes);
    debug_flush();
  }
  // An hour without any sample has nothing to build from, whatever
  // validPoints asks for.
  if (n == 0 || static_cast<double>(n) < settings_.valid_points * duration_factor_) {
    printf("Entries for day %d, hour %d are incomplete. number of minutes done: %5.1f\n",
           static_cast<int>(wday), static_cast<int>(hour), minutes);
    debug_flush();
    return;
  }
  printf("Entries for day %d, hour %d are complete. Ready for baseline building.\n",
         static_cast<int>(samples_.day()), static_cast<int>(samples_.hour()));
  debug_flush();

  const HourFigures f = samples_.figures();
  if (debug_on()) print_built_hour(wday, hour, f, with_old, t);
  table_.build(static_cast<int>((wday * 24 + hour) % HOURS_PER_WEEK), f, with_old);
}

// The v9 diagnostics of a built hour, and its line in the history file.
void Baseline::print_built_hour(uint32_t wday, uint32_t hour, const HourFigures& f,
                                bool with_old, int64_t t) {
  printf("--------  for day %d, hour %d during %3.1f seconds --------\n", static_cast<int>(wday),
         static_cast<int>(hour), 60 / duration_factor_);
  print_figures(f);
  printf("--------------------------------------------------------\n");
  debug_flush();
  // Without a configured history file there is no history to keep.
  if (!settings_.history_file.empty()) {
    append_history(settings_.history_file.c_str(), t, static_cast<int>(samples_.day()),
                   static_cast<int>(samples_.hour()), f);
  }
  printf("build with old baseline required?  %d\n", with_old ? 1 : 0);
  debug_flush();
}

// Finishes the collected hour: builds it unless it is frozen.
void Baseline::finish_collected_hour(int64_t t) {
  const uint32_t day = samples_.day(), hour = samples_.hour();
  const uint32_t builds = table_.builds(static_cast<int>((day * 24 + hour) % HOURS_PER_WEEK));
  if (debug_on()) {
    printf("Baseline for day %d, hour %d already built %d times\n", static_cast<int>(day),
           static_cast<int>(hour), static_cast<int>(builds));
    debug_flush();
  }
  if (builds < settings_.max_build_times) {
    printf("Collection for day %d, hour %d finish at %s", static_cast<int>(day),
           static_cast<int>(hour), qx_clock::ctime_text(t));
    debug_flush();
    build_hour(day, hour, builds != 0, t);
  }
}

void Baseline::save_if_changed(int64_t t) {
  if (table_.changed()) {
    printf("baseline modified since last save, dump to file %s at %s",
           settings_.data_file.c_str(), qx_clock::ctime_text(t));
    debug_flush();
    save_data_file(settings_.data_file.c_str());
  }
}

int Baseline::step(RuleSet& rs) {
  const int64_t t = qx_clock::now().sec;
  const struct tm lt = qx_clock::local_time(t);
  if (settings_.alert_to_sec == 0 && lt.tm_sec != 59) return 0;
  step_time_ = t;
  partial_step_ = steps_++ == 0;

  const int st = static_cast<uint32_t>(lt.tm_hour) == samples_.hour() ? step_in_hour(rs, lt)
                                                                       : step_new_hour(rs, lt, t);
  if (st != 0) return st;
  samples_.clear_counts();
  step_time_ = -1;
  return 0;
}

// A step within the collected hour: a sample, then the judgement against
// the hour's baseline or the alternative one.
int Baseline::step_in_hour(RuleSet& rs, const struct tm& lt) {
  const int h = hour_of_week(lt);
  if (debug_on()) {
    printf("Get entry for day %d, %02d:%02d:%02d, entry count: %3.0f, bytes: %3.0f\n",
           lt.tm_wday, lt.tm_hour, lt.tm_min, lt.tm_sec, samples_.trans_count(),
           samples_.byte_count());
    debug_flush();
  }
  if (table_.builds(h) < settings_.max_build_times && switcher_.in_force() == 0) samples_.save();
  if (settings_.max_build_times == 0) return 0;
  if (debug_on()) {
    printf("build time for baseline of Day %d, Hour %d:\t%d\n", lt.tm_wday, lt.tm_hour,
           static_cast<int>(table_.builds(h)));
    debug_flush();
  }
  if (table_.builds(h) != 0) return apply(rs, false);
  if (alternative_hour_ != -1) return apply(rs, true);
  return 0;
}

// The first step of a new hour: the collected one is built, the new one
// collected, judged, and the table saved when it changed.
int Baseline::step_new_hour(RuleSet& rs, const struct tm& lt, int64_t t) {
  const int h = hour_of_week(lt);
  finish_collected_hour(t);
  samples_.restart(static_cast<uint32_t>(lt.tm_wday), static_cast<uint32_t>(lt.tm_hour));
  if (table_.builds(h) < settings_.max_build_times) {
    if (debug_on()) {
      printf("baseline for Day %d, Hour %d built for %d times. Go on building.\n", lt.tm_wday,
             lt.tm_hour, static_cast<int>(table_.builds(h)));
      debug_flush();
    }
    if (switcher_.in_force() == 0) samples_.save();
  }
  if (settings_.max_build_times != 0) {
    if (table_.builds(h) != 0) {
      if (int st = apply(rs, false); st != 0) return st;
    } else {
      printf("baseline for Day %d, Hour %d not found, at %s", lt.tm_wday, lt.tm_hour,
             qx_clock::ctime_text(t));
      alternative_hour_ = search_alternative(lt.tm_wday, lt.tm_hour);
      if (alternative_hour_ == -1) {
        printf("Alternative baseline for Day %d, Hour %d not found.\n", lt.tm_wday, lt.tm_hour);
      } else {
        if (int st = apply(rs, true); st != 0) return st;
      }
    }
  }
  save_if_changed(t);
  return 0;
}

void Baseline::save_on_quit() {
  const int64_t t = qx_clock::now().sec;
  finish_collected_hour(t);
  save_if_changed(t);
}

// ---------------------------------------------------------------------------
// Alerts and rule switching

int Baseline::search_alternative(int day, int hour) {
  const int c = table_.nearest_built_before(day * 24 + hour);
  if (c < 0) return -1;
  const HourFigures& f = table_.figures(c);
  alternative_ = HourFigures{};
  alternative_.trans_mean = f.trans_mean;
  alternative_.trans_devia = f.trans_devia;
  alternative_.bytes_mean = f.bytes_mean;
  alternative_.bytes_devia = f.bytes_devia;
  printf("Found alternative baseline for Day %d, Hour %d\n", day, hour);
  if (debug_on()) {
    printf("Day: %d, Hour: %d\n", c / 24, c % 24);
    printf("Entry Aver: %f\n", alternative_.trans_mean);
    printf("Entry Deviation: %f\n", alternative_.trans_devia);
    printf("Bytes Aver: %f\n", alternative_.bytes_mean);
    printf("Bytes Deviation: %f\n", alternative_.bytes_devia);
    debug_flush();
  }
  return c;
}

int Baseline::apply(RuleSet& rs, bool use_alternative) {
  const int64_t t = step_time_ >= 0 ? step_time_ : qx_clock::now().sec;
  const struct tm lt = qx_clock::local_time(t);
  const HourFigures& base = use_alternative ? alternative_ : table_.figures(hour_of_week(lt));
  const BaselineSettings& c = settings_;

  const double upper = base.trans_mean + base.trans_devia * c.entry_upper_fold;
  const double lower = base.trans_mean - base.trans_devia * c.entry_lower_fold;
  const double byte_upper = c.use_abs_bytes_upper == 1
                                ? c.abs_bytes_upper
                                : base.bytes_mean + base.bytes_devia * c.bytes_upper_fold;
  const double byte_lower = c.use_abs_bytes_lower == 1
                                ? c.abs_bytes_lower
                                : base.bytes_mean - base.bytes_devia * c.bytes_lower_fold;

  // The same judgement as the header fields below: below wins over above
  // for traffic; transactions count as below only under the finest rules.
  const double trans = samples_.trans_count(), bytes = samples_.byte_count();
  const int traffic_side = bytes < byte_lower ? -1 : bytes > byte_upper ? 1 : 0;
  const int entry_side =
      trans > upper ? 1 : (trans < upper && trans < lower && switcher_.in_force() == 0) ? -1 : 0;
  alerts.judge(t, {bytes, base.bytes_mean, base.bytes_devia, byte_lower, byte_upper},
               traffic_side, {trans, base.trans_mean, base.trans_devia, lower, upper}, entry_side,
               switcher_.in_force() + 1, partial_step_);

  judge_traffic(base, byte_upper, byte_lower, t);
  debug_flush();
  return judge_transactions(rs, base, upper, lower, t);
}

// The traffic header field of the step.
void Baseline::judge_traffic(const HourFigures& base, double upper, double lower, int64_t t) {
  const double bytes = samples_.byte_count();
  const bool verbose = settings_.v9 && settings_.debug_level > 2;
  if (bytes > upper) {
    if (verbose) printf("traffic volume exceeds upper limit at %s", qx_clock::ctime_text(t));
    alerts.traffic_high(bytes, base.bytes_mean, base.bytes_devia, settings_.bytes_upper_fold);
  }
  if (bytes < lower) {
    if (verbose)
      printf("traffic volume is below the lower limit at %s", qx_clock::ctime_text(t));
    alerts.traffic_low(bytes, base.bytes_mean, base.bytes_devia, settings_.bytes_lower_fold);
  }
}

// The transaction header field of the step, and the rule switch: to a
// coarser set after "downMoveMin" steps in a row above the band, to a finer
// one after "upMoveMin" steps below it. Returns 0, or the exit status of a
// failed switch.
int Baseline::judge_transactions(RuleSet& rs, const HourFigures& base, double upper,
                                 double lower, int64_t t) {
  const double trans = samples_.trans_count();
  if (trans > upper) {
    const unsigned above = switcher_.step_above();
    alerts.transactions_high(trans, base.trans_mean, base.trans_devia,
                             settings_.entry_upper_fold);
    if (debug_on()) {
      printf("transaction number exceeds the upper limit, at %s", qx_clock::ctime_text(t));
      printf("Count: %f,\tupper limit: %f\n", trans, upper);
    }
    debug_flush();
    if (above < settings_.upper_duration) return 0;
    printf("transaction number has exceeded the upper limit for %d time(s),\nby the time of "
           "%sThe program is going to change conf files.\n",
           static_cast<int>(above), qx_clock::ctime_text(t));
    const int k = switcher_.in_force();
    if (k >= 0 && static_cast<unsigned>(k) + 1 < rule_sets()) {
      if (int st = switch_rule(rs, k + 1); st != 0) return st;
    } else {
      printf("The system is using the rules with the coarstest granuality.\nCan't switch to "
             "lower rules.\n");
    }
  } else if (trans < upper) {
    const unsigned below = switcher_.step_below();
    if (trans < lower) {
      if (debug_on()) {
        printf("transaction number is below the lower limit, at %s", qx_clock::ctime_text(t));
        printf("count: %f,\tlower limit: %f\n", trans, lower);
      }
      if (switcher_.in_force() == 0)
        alerts.transactions_low(trans, base.trans_mean, base.trans_devia,
                                settings_.entry_lower_fold);
    }
    debug_flush();
    if (below < settings_.lower_duration) return 0;
    printf("entry number has been below the lower limit for %d minute(s),\nby the time %s The "
           "program is going to change conf file.\n",
           static_cast<int>(below), qx_clock::ctime_text(t));
    if (switcher_.in_force() > 0) {
      if (int st = switch_rule(rs, switcher_.in_force() - 1); st != 0) return st;
    } else {
      printf("The system is using the rules with the finest granuality.\nCan't switch to higher "
             "rules.\n");
    }
  } else {
    switcher_.reset_steps();
    return 0;
  }
  debug_flush();
  switcher_.reset_steps();
  return 0;
}
