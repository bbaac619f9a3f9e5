// Traffic baseline: start-up state, the baseline data and history files,
// per-step sampling, hourly building, alerts and rule switching.
#include "baseline/baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/config_line.h"
#include "base/file_io.h"
#include "format/baseline_data.h"
#include "rules/rule_block.h"
#include "table/transaction_table.h"

namespace {

const char kDataHeader[] =
    "#Day Hour Flag Entry Aver.    Entry Devia.   Entry Max      Entry Min      Bytes Aver.    "
    "Bytes Devia.   Bytes Max      Bytes Min\n";

// printf into a string, whole whatever the length; reuses the string's
// storage so a step does not allocate once the texts have grown.
__attribute__((format(printf, 3, 0))) void vappendf(std::string& out, bool clear,
                                                    const char* fmt, va_list ap) {
  char buf[512];
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (clear) out.clear();
  if (n > 0) {
    if (static_cast<size_t>(n) < sizeof buf) {
      out.append(buf, static_cast<size_t>(n));
    } else {
      size_t old = out.size();
      out.resize(old + static_cast<size_t>(n) + 1);
      vsnprintf(&out[old], static_cast<size_t>(n) + 1, fmt, again);
      out.resize(old + static_cast<size_t>(n));
    }
  }
  va_end(again);
}

__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, false, fmt, ap);
  va_end(ap);
}

__attribute__((format(printf, 2, 3))) void setf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, true, fmt, ap);
  va_end(ap);
}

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

// Values a baseline file may carry: finite and at most 1e18 either way, so
// that a written line always reads back whole.
bool value_in_bound(double v) { return std::isfinite(v) && std::fabs(v) <= 1e18; }


}  // namespace

void Baseline::clear_baseline_tables() {
  memset(build_flag, 0, sizeof build_flag);
  memset(trans_aver_baseline, 0, sizeof trans_aver_baseline);
  memset(trans_devia_baseline, 0, sizeof trans_devia_baseline);
  memset(trans_max_baseline, 0, sizeof trans_max_baseline);
  memset(trans_min_baseline, 0, sizeof trans_min_baseline);
  memset(bytes_aver_baseline, 0, sizeof bytes_aver_baseline);
  memset(bytes_devia_baseline, 0, sizeof bytes_devia_baseline);
  memset(bytes_max_baseline, 0, sizeof bytes_max_baseline);
  memset(bytes_min_baseline, 0, sizeof bytes_min_baseline);
}

namespace {

int hour_of_week(const struct tm& lt) { return lt.tm_wday * 24 + lt.tm_hour; }

}  // namespace

void Baseline::append_data_line(std::string& out, int day, int hour, uint32_t flag,
                                const double v[8]) const {
  appendf(out, "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f", day, hour,
          static_cast<int>(flag), file_value(v[0]), file_value(v[1]), file_value(v[2]),
          file_value(v[3]), file_value(v[4]), file_value(v[5]), file_value(v[6]),
          file_value(v[7]));
}

void Baseline::slot_values(int s, double v[8]) const {
  v[0] = trans_aver_baseline[s];
  v[1] = trans_devia_baseline[s];
  v[2] = trans_max_baseline[s];
  v[3] = trans_min_baseline[s];
  v[4] = bytes_aver_baseline[s];
  v[5] = bytes_devia_baseline[s];
  v[6] = bytes_max_baseline[s];
  v[7] = bytes_min_baseline[s];
}

namespace {

void print_slot_values(const double v[8]) {
  printf("trans_aver:\t\t%f\n", v[0]);
  printf("trans_deviation:\t%f\n", v[1]);
  printf("trans_max:\t\t%f\n", v[2]);
  printf("trans_min:\t\t%f\n", v[3]);
  printf("bytes_aver:\t\t%f\n", v[4]);
  printf("bytes_deviation:\t%f\n", v[5]);
  printf("bytes_max:\t\t%f\n", v[6]);
  printf("bytes_min:\t\t%f\n", v[7]);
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

bool Baseline::debug_on() const { return baselineV9 && debugLevel > 1; }

void Baseline::debug_flush() const {
  if (baselineV9 && debugLevel > 2) fflush(stdout);
}

// Files never carry a value out of bound (only reachable through overflow or
// a damaged file): such a value is written as 0.
double Baseline::file_value(double per_sample) const {
  double v = per_sample * DURATION_FACTOR;
  return value_in_bound(v) ? v : 0.0;
}

int Baseline::switch_rule(RuleSet& rs, int k) {
  int j = current_rule;
  current_rule = k;
  setf(ruleChangeMsg, "|RC%d,%d\n", j + 1, k + 1);
  ruleChangeFlag = 1;
  printf("change conf file to rule %d\n", k + 1);

  const int status = load_rule_block(
      rs, {network_conf[k], port_conf[k], keyopts_conf[k], network6_conf[k], port6_conf[k]}, ipv6Series);
  if (status != 0) {
    // The new set never took effect: the last dump must not announce it.
    current_rule = j;
    ruleChangeFlag = 0;
    ruleChangeMsg.clear();
    fflush(stdout);
  } else {
    alerts.rule_switch(step_time_ >= 0 ? step_time_ : qx_clock::now().sec, j + 1, k + 1);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Start-up

void Baseline::setInitialConditions() {
  int64_t t = qx_clock::now().sec;
  struct tm lt = qx_clock::local_time(t);
  lastDay = static_cast<uint32_t>(lt.tm_wday);
  lastHour = static_cast<uint32_t>(lt.tm_hour);

  altnBaselineHr = -1;

  // Start-up refuses intervals of 0 or below; the guard keeps the factor
  // finite should this ever run without that check.
  DURATION_FACTOR = baselineInterval > 0 ? 60.0 / static_cast<double>(baselineInterval) : 1.0;
  if (alertToSec == 0 && DURATION_FACTOR >= 1) DURATION_FACTOR = 1;

  clear_baseline_tables();

  entryAlertMsg.clear();
  trafficAlertMsg.clear();
  ruleChangeMsg.clear();
  entryAlertFlag = trafficAlertFlag = ruleChangeFlag = 0;

  trans_count = 0;
  byte_count = 0;
  memset(transForMin, 0, sizeof transForMin);
  memset(bytesForMin, 0, sizeof bytesForMin);
  minSaved = 0;

  lowerLength = 0;
  upperLength = 0;
}

void Baseline::initialAltnBaseline() {
  int64_t t = qx_clock::now().sec;
  struct tm lt = qx_clock::local_time(t);
  int h = hour_of_week(lt);
  if (build_flag[h] != 0) {
    printf("initialize: baseline for Day %d, Hour %d found\n", lt.tm_wday, lt.tm_hour);
    if (debug_on()) {
      double v[8];
      slot_values(h, v);
      printf("========  baseline for day %d, hour %d during %3.1f seconds ========\n", lt.tm_wday,
             lt.tm_hour, 60 / DURATION_FACTOR);
      print_slot_values(v);
      printf("====================================================================\n");
      debug_flush();
    }
    return;
  }
  printf("initialize: baseline for Day %d, Hour %d unavailable\n", lt.tm_wday, lt.tm_hour);
  altnBaselineHr = searchAltnBaseline(lt.tm_wday, lt.tm_hour);
  if (altnBaselineHr == -1) {
    printf("initialize: alternative baseline not found.\n");
  } else {
    printf("initialize: alternative baseline found: Day %d, Hour %d\n", altnBaselineHr / 24,
           altnBaselineHr % 24);
  }
}

// ---------------------------------------------------------------------------
// Baseline files

int Baseline::readOldBaseline(const char* confFile) {
  FILE* fp = fopen(confFile, "r");
  if (fp == nullptr) {
    printf("The specified baseline file %s DOES NOT EXIST.\nThe program is going to build a new "
           "baseline.\n",
           confFile);
    return 0;
  }
  int r = readOldBaselineFrom(fp, confFile);
  fclose(fp);
  return r;
}

int Baseline::readOldBaselineText(const std::string& text, const char* name) {
  // fmemopen refuses a size of 0; an empty file reads as no lines either way
  static const char kNothing[] = "\n";
  FILE* fp = text.empty() ? fmemopen(const_cast<char*>(kNothing), 1, "r")
                          : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (fp == nullptr) return 0;
  int r = readOldBaselineFrom(fp, name);
  fclose(fp);
  return r;
}

int Baseline::readOldBaselineFrom(FILE* fp, const char* confFile) {
  BaselineWeek week;
  read_baseline_week(fp, &week, [confFile](BaselineSkip why, const qx_conf::ConfigLines& text) {
    // Lines this module never writes (short, or naming no hour of the
    // week) are skipped quietly and do not count as data.
    if (why == BaselineSkip::too_long) qx_conf::print_line_too_long(confFile, text);
    if (why == BaselineSkip::out_of_bound)
      printf("In %s, line %d holds a value that is not finite or beyond 1e18 and is ignored.\n", confFile,
             text.number());
  });
  for (int s = 0; s < HOURS_PER_WEEK; ++s) {
    const BaselineHour& h = week.hours[s];
    if (!h.named) continue;
    build_flag[s] = h.builds;
    trans_aver_baseline[s] = h.trans_mean / DURATION_FACTOR;
    trans_devia_baseline[s] = h.trans_devia / DURATION_FACTOR;
    trans_max_baseline[s] = h.trans_max / DURATION_FACTOR;
    trans_min_baseline[s] = h.trans_min / DURATION_FACTOR;
    bytes_aver_baseline[s] = h.bytes_mean / DURATION_FACTOR;
    bytes_devia_baseline[s] = h.bytes_devia / DURATION_FACTOR;
    bytes_max_baseline[s] = h.bytes_max / DURATION_FACTOR;
    bytes_min_baseline[s] = h.bytes_min / DURATION_FACTOR;
  }
  change_flag = 0;
  if (week.data_lines < HOURS_PER_WEEK) {
    printf("The baseline file contain insufficient data.\n The program is going to build the "
           "rest.\n");
    // The message above names no file; with several collectors on one host
    // the operator needs to know which file is short.
    printf("The baseline file is %s; it has data for %d of the %d hours of the week.\n", confFile,
           week.hours_named, HOURS_PER_WEEK);
  }
  if (refreshAll == 1) {
    if (baselineV9) printf("quorix is going to refresh all baseline.\n");
    memset(build_flag, 0, sizeof build_flag);
  }
  return 1;
}

int Baseline::dumpBaseline(const char* baselineFile) {
  const std::string text = baselineText();
  if (!replace_file(baselineFile, text)) {
    printf("Fail to write baseline file %s. Please try again later.\n", baselineFile);
    return 0;
  }
  change_flag = 0;
  return 1;
}

std::string Baseline::baselineText() const {
  std::string text;
  text.reserve(22000);
  text.append(kDataHeader);
  for (int day = 0; day < 7; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      int s = day * 24 + hour;
      double v[8];
      slot_values(s, v);
      append_data_line(text, day, hour, build_flag[s], v);
      text.push_back('\n');
    }
  }
  return text;
}

int Baseline::dumpHistBaseline(const char* baselineFile, int64_t t, int wday, int hour,
                               double trans_aver, double trans_devia, double trans_max,
                               double trans_min, double bytes_aver, double bytes_devia,
                               double bytes_max, double bytes_min) {
  std::string text;
  int s = ((wday * 24 + hour) % HOURS_PER_WEEK + HOURS_PER_WEEK) % HOURS_PER_WEEK;
  const double v[8] = {trans_aver, trans_devia, trans_max, trans_min,
                       bytes_aver, bytes_devia, bytes_max, bytes_min};
  append_data_line(text, wday, hour, build_flag[s], v);
  appendf(text, " ****%s", qx_clock::ctime_text(t));

  FILE* f = fopen(baselineFile, "a");
  if (f == nullptr) {
    perror(baselineFile);
    printf("Fail to write baseline file %s. Please try again later.\n", baselineFile);
    return 0;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!ok) perror(baselineFile);
  if (fclose(f) != 0 && ok) {
    perror(baselineFile);
    ok = false;
  }
  if (!ok) {
    printf("Fail to write baseline file %s. Please try again later.\n", baselineFile);
    return 0;
  }
  if (debug_on()) printf("dump history baseline datafile %s.\n", baselineFile);
  return 1;
}

// ---------------------------------------------------------------------------
// Sampling and building

void Baseline::baselineModified() { change_flag = 1; }
uint32_t Baseline::isBaselineChanged() { return change_flag; }

void Baseline::updateVar(uint32_t day, uint32_t hour, uint32_t /*minute*/) {
  memset(transForMin, 0, sizeof transForMin);
  memset(bytesForMin, 0, sizeof bytesForMin);
  minSaved = 0;
  lastDay = day;
  lastHour = hour;
}

void Baseline::saveThisMinute(uint32_t /*wday*/, uint32_t /*hour*/, uint32_t /*minute*/) {
  // A local hour can last longer than 3600 one-second steps (the hour
  // repeated when daylight saving ends); the surplus samples are dropped.
  if (minSaved >= static_cast<uint32_t>(MAX_SAMPLES)) return;
  transForMin[minSaved] = trans_count;
  bytesForMin[minSaved] = byte_count;
  ++minSaved;
}

void Baseline::buildThisHour(uint32_t wday, uint32_t hour, int withOld, int64_t t) {
  double minutes = minSaved / DURATION_FACTOR;
  if (debug_on()) {
    printf("Number of minutes done: %5.1f\n", minutes);
    debug_flush();
  }
  // An hour without any sample has nothing to build from, whatever
  // validPoints asks for.
  if (minSaved == 0 || static_cast<double>(minSaved) < validPoints * DURATION_FACTOR) {
    printf("Entries for day %d, hour %d are incomplete. number of minutes done: %5.1f\n",
           static_cast<int>(wday), static_cast<int>(hour), minutes);
    debug_flush();
    return;
  }
  printf("Entries for day %d, hour %d are complete. Ready for baseline building.\n",
         static_cast<int>(lastDay), static_cast<int>(lastHour));
  debug_flush();

  const uint32_t n = minSaved;
  double tSum = 0, bSum = 0;
  double tMax = 0, bMax = 0;
  double tMin = 9.9e99, bMin = 9.9e99;
  for (uint32_t i = 0; i < n; ++i) {
    double tv = transForMin[i], bv = bytesForMin[i];
    tSum += tv;
    bSum += bv;
    if (tv >= tMax) tMax = tv;
    if (bv >= bMax) bMax = bv;
    if (tv <= tMin) tMin = tv;
    if (bv <= bMin) bMin = bv;
  }
  double tAver = tSum / n, bAver = bSum / n;
  double tDevia = 0, bDevia = 0;
  // One sample has no spread to measure: its deviation is 0.
  if (n > 1) {
    double tSq = 0, bSq = 0;
    for (uint32_t i = 0; i < n; ++i) {
      tSq += (transForMin[i] - tAver) * (transForMin[i] - tAver);
      bSq += (bytesForMin[i] - bAver) * (bytesForMin[i] - bAver);
    }
    tDevia = sqrt(tSq / (n - 1));
    bDevia = sqrt(bSq / (n - 1));
  }

  const int s = static_cast<int>((wday * 24 + hour) % HOURS_PER_WEEK);
  if (debug_on()) {
    printf("--------  for day %d, hour %d during %3.1f seconds --------\n",
           static_cast<int>(wday), static_cast<int>(hour), 60 / DURATION_FACTOR);
    const double v[8] = {tAver, tDevia, tMax, tMin, bAver, bDevia, bMax, bMin};
    print_slot_values(v);
    printf("--------------------------------------------------------\n");
    debug_flush();
    // Without a configured history file there is no history to keep.
    if (baselineHistFile[0] != '\0') {
      dumpHistBaseline(baselineHistFile, t, static_cast<int>(lastDay),
                       static_cast<int>(lastHour), tAver, tDevia, tMax, tMin, bAver, bDevia, bMax,
                       bMin);
    }
    printf("build with old baseline required?  %d\n", withOld);
    debug_flush();
  }

  if (withOld == 1) {
    trans_aver_baseline[s] = (trans_aver_baseline[s] + tAver) / 2;
    trans_devia_baseline[s] = (trans_devia_baseline[s] + tDevia) / 2;
    bytes_aver_baseline[s] = (bytes_aver_baseline[s] + bAver) / 2;
    bytes_devia_baseline[s] = (bytes_devia_baseline[s] + bDevia) / 2;
    if (tMax > trans_max_baseline[s]) trans_max_baseline[s] = tMax;
    if (bMax > bytes_max_baseline[s]) bytes_max_baseline[s] = bMax;
    if (tMin < trans_min_baseline[s]) trans_min_baseline[s] = tMin;
    if (bMin < bytes_min_baseline[s]) bytes_min_baseline[s] = bMin;
  } else {
    trans_aver_baseline[s] = tAver;
    trans_devia_baseline[s] = tDevia;
    trans_max_baseline[s] = tMax;
    trans_min_baseline[s] = tMin;
    bytes_aver_baseline[s] = bAver;
    bytes_devia_baseline[s] = bDevia;
    bytes_max_baseline[s] = bMax;
    bytes_min_baseline[s] = bMin;
  }
  ++build_flag[s];
  baselineModified();
}

// Finishes the collected hour: builds it unless it is frozen.
void Baseline::finish_collected_hour(int64_t t) {
  const int L = static_cast<int>((lastDay * 24 + lastHour) % HOURS_PER_WEEK);
  if (debug_on()) {
    printf("Baseline for day %d, hour %d already built %d times\n", static_cast<int>(lastDay),
           static_cast<int>(lastHour), static_cast<int>(build_flag[L]));
    debug_flush();
  }
  if (build_flag[L] < maxBuildTimes) {
    printf("Collection for day %d, hour %d finish at %s", static_cast<int>(lastDay),
           static_cast<int>(lastHour), qx_clock::ctime_text(t));
    debug_flush();
    buildThisHour(lastDay, lastHour, build_flag[L] != 0 ? 1 : 0, t);
  }
}

void Baseline::save_if_changed(int64_t t) {
  if (isBaselineChanged() == 1) {
    printf("baseline modified since last save, dump to file %s at %s", baselineDataFile,
           qx_clock::ctime_text(t));
    debug_flush();
    dumpBaseline(baselineDataFile);
  }
}

int Baseline::scheduleBaseline(RuleSet& rs) {
  const int64_t t = qx_clock::now().sec;
  const struct tm lt = qx_clock::local_time(t);
  if (alertToSec == 0 && lt.tm_sec != 59) return 0;
  step_time_ = t;
  partial_step_ = steps_++ == 0;

  const uint32_t day = static_cast<uint32_t>(lt.tm_wday);
  const uint32_t hour = static_cast<uint32_t>(lt.tm_hour);
  const uint32_t minute = static_cast<uint32_t>(lt.tm_min);
  const int h = hour_of_week(lt);

  if (hour == lastHour) {
    if (debug_on()) {
      printf("Get entry for day %d, %02d:%02d:%02d, entry count: %3.0f, bytes: %3.0f\n",
             lt.tm_wday, lt.tm_hour, lt.tm_min, lt.tm_sec, trans_count, byte_count);
      debug_flush();
    }
    if (build_flag[h] < maxBuildTimes && current_rule == 0) saveThisMinute(day, hour, minute);
    if (maxBuildTimes != 0) {
      if (debug_on()) {
        printf("build time for baseline of Day %d, Hour %d:\t%d\n", lt.tm_wday, lt.tm_hour,
               static_cast<int>(build_flag[h]));
        debug_flush();
      }
      if (build_flag[h] != 0) {
        if (int st = applyBaseline(rs, 0); st != 0) return st;
      } else if (altnBaselineHr != -1) {
        if (int st = applyBaseline(rs, 1); st != 0) return st;
      }
    }
  } else {
    finish_collected_hour(t);
    updateVar(day, hour, minute);
    if (build_flag[h] < maxBuildTimes) {
      if (debug_on()) {
        printf("baseline for Day %d, Hour %d built for %d times. Go on building.\n", lt.tm_wday,
               lt.tm_hour, static_cast<int>(build_flag[h]));
        debug_flush();
      }
      if (current_rule == 0) saveThisMinute(day, hour, minute);
    }
    if (maxBuildTimes != 0) {
      if (build_flag[h] != 0) {
        if (int st = applyBaseline(rs, 0); st != 0) return st;
      } else {
        printf("baseline for Day %d, Hour %d not found, at %s", lt.tm_wday, lt.tm_hour,
               qx_clock::ctime_text(t));
        altnBaselineHr = searchAltnBaseline(lt.tm_wday, lt.tm_hour);
        if (altnBaselineHr == -1) {
          printf("Alternative baseline for Day %d, Hour %d not found.\n", lt.tm_wday,
                 lt.tm_hour);
        } else {
          if (int st = applyBaseline(rs, 1); st != 0) return st;
        }
      }
    }
    save_if_changed(t);
  }
  trans_count = 0;
  byte_count = 0;
  step_time_ = -1;
  return 0;
}

void Baseline::dumpBaselineOnQuit() {
  const int64_t t = qx_clock::now().sec;
  finish_collected_hour(t);
  save_if_changed(t);
}

// ---------------------------------------------------------------------------
// Alerts and rule switching

int Baseline::searchAltnBaseline(int day, int hour) {
  const int here = day * 24 + hour;
  for (int i = 1; i < HOURS_PER_WEEK; ++i) {
    int c = ((here - i) % HOURS_PER_WEEK + HOURS_PER_WEEK) % HOURS_PER_WEEK;
    if (build_flag[c] == 0) continue;
    altnEntryAver = trans_aver_baseline[c];
    altnEntryDevia = trans_devia_baseline[c];
    altnByteAver = bytes_aver_baseline[c];
    altnByteDevia = bytes_devia_baseline[c];
    printf("Found alternative baseline for Day %d, Hour %d\n", day, hour);
    if (debug_on()) {
      printf("Day: %d, Hour: %d\n", c / 24, c % 24);
      printf("Entry Aver: %f\n", altnEntryAver);
      printf("Entry Deviation: %f\n", altnEntryDevia);
      printf("Bytes Aver: %f\n", altnByteAver);
      printf("Bytes Deviation: %f\n", altnByteDevia);
      debug_flush();
    }
    return c;
  }
  return -1;
}

int Baseline::applyBaseline(RuleSet& rs, int useAltnBaseline) {
  const int64_t t = step_time_ >= 0 ? step_time_ : qx_clock::now().sec;
  const struct tm lt = qx_clock::local_time(t);

  double entryAver, entryDevia, byteAver, byteDevia;
  if (useAltnBaseline == 0) {
    const int h = hour_of_week(lt);
    entryAver = trans_aver_baseline[h];
    entryDevia = trans_devia_baseline[h];
    byteAver = bytes_aver_baseline[h];
    byteDevia = bytes_devia_baseline[h];
  } else {
    entryAver = altnEntryAver;
    entryDevia = altnEntryDevia;
    byteAver = altnByteAver;
    byteDevia = altnByteDevia;
  }

  const double upper = entryAver + entryDevia * entryUpperFold;
  const double lower = entryAver - entryDevia * entryLowerFold;
  const double byteUpper =
      useAbsBytesUpper == 1 ? absBytesUpperLmt : byteAver + byteDevia * bytesUpperFold;
  const double byteLower =
      useAbsBytesLower == 1 ? absBytesLowerLmt : byteAver - byteDevia * bytesLowerFold;

  // The same judgement as the header fields below: below wins over above
  // for traffic; transactions count as below only under the finest rules.
  const int trafficSide = byte_count < byteLower ? -1 : byte_count > byteUpper ? 1 : 0;
  const int entrySide =
      trans_count > upper ? 1 : (trans_count < upper && trans_count < lower && current_rule == 0)
                                    ? -1
                                    : 0;
  alerts.judge(t, {byte_count, byteAver, byteDevia, byteLower, byteUpper}, trafficSide,
               {trans_count, entryAver, entryDevia, lower, upper}, entrySide, current_rule + 1,
               partial_step_);

  if (byte_count > byteUpper) {
    if (baselineV9 && debugLevel > 2)
      printf("traffic volume exceeds upper limit at %s", qx_clock::ctime_text(t));
    setf(trafficAlertMsg, "|BH%4.2f,%4.2f,%4.2f,%d", byte_count, byteAver, byteDevia,
         fold_int(bytesUpperFold));
    trafficAlertFlag = 1;
  }
  if (byte_count < byteLower) {
    if (baselineV9 && debugLevel > 2)
      printf("traffic volume is below the lower limit at %s", qx_clock::ctime_text(t));
    setf(trafficAlertMsg, "|BL%4.2f,%4.2f,%4.2f,%d", byte_count, byteAver, byteDevia,
         fold_int(bytesLowerFold));
    trafficAlertFlag = -1;
  }
  debug_flush();

  if (trans_count > upper) {
    lowerLength = 0;
    ++upperLength;
    setf(entryAlertMsg, "|SH%4.2f,%4.2f,%4.2f,%d", trans_count, entryAver, entryDevia,
         fold_int(entryUpperFold));
    entryAlertFlag = 1;
    if (debug_on()) {
      printf("transaction number exceeds the upper limit, at %s", qx_clock::ctime_text(t));
      printf("Count: %f,\tupper limit: %f\n", trans_count, upper);
    }
    debug_flush();
    if (upperLength < upperDuration) return 0;
    printf("transaction number has exceeded the upper limit for %d time(s),\nby the time of "
           "%sThe program is going to change conf files.\n",
           static_cast<int>(upperLength), qx_clock::ctime_text(t));
    if (current_rule >= 0 && static_cast<unsigned>(current_rule) + 1 < rule_num) {
      if (int st = switch_rule(rs, current_rule + 1); st != 0) return st;
    } else {
      printf("The system is using the rules with the coarstest granuality.\nCan't switch to "
             "lower rules.\n");
    }
    debug_flush();
    lowerLength = 0;
    upperLength = 0;
  } else if (trans_count < upper) {
    ++lowerLength;
    upperLength = 0;
    if (trans_count < lower) {
      if (debug_on()) {
        printf("transaction number is below the lower limit, at %s", qx_clock::ctime_text(t));
        printf("count: %f,\tlower limit: %f\n", trans_count, lower);
      }
      if (current_rule == 0) {
        setf(entryAlertMsg, "|SL%4.2f,%4.2f,%4.2f,%d", trans_count, entryAver, entryDevia,
             fold_int(entryLowerFold));
        entryAlertFlag = -1;
      }
    }
    debug_flush();
    if (lowerLength < lowerDuration) return 0;
    printf("entry number has been below the lower limit for %d minute(s),\nby the time %s The "
           "program is going to change conf file.\n",
           static_cast<int>(lowerLength), qx_clock::ctime_text(t));
    if (current_rule > 0) {
      if (int st = switch_rule(rs, current_rule - 1); st != 0) return st;
    } else {
      printf("The system is using the rules with the finest granuality.\nCan't switch to higher "
             "rules.\n");
    }
    debug_flush();
    lowerLength = 0;
    upperLength = 0;
  } else {
    lowerLength = 0;
    upperLength = 0;
  }
  return 0;
}
