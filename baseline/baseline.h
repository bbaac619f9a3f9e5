// The traffic baseline: its configuration, the baseline tables, per-step
// sampling, hourly building, alerts and rule switching. One object, owned by
// the collector and used on the receive thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "baseline/alert_events.h"
#include "baseline/baseline_constants.h"
#include "format/dump_records.h"
#include "rules/rule_set.h"

class Baseline {
 public:
  // --- Configuration -------------------------------------------------------
  // The collector flavour (the v9 collector reads debugLevel and prints
  // more), the v9 diagnostics level and the dump interval in seconds, set at
  // start-up.
  bool baselineV9 = false;
  // ipv6Baseline: IPv6 transactions count toward the baseline too (by
  // default it learns from IPv4 alone, so that existing thresholds and
  // learned hours keep their meaning).
  bool ipv6Baseline = false;
  int debugLevel = 1;
  long baselineInterval = 0;

  // Common settings of the baseline configuration file.
  int alertToSec = 0;
  double entryLowerFold = 0;
  double entryUpperFold = 0;
  double bytesLowerFold = 0;
  double bytesUpperFold = 0;
  double absBytesLowerLmt = 0;
  double absBytesUpperLmt = 0;
  int useAbsBytesLower = 0;
  int useAbsBytesUpper = 0;
  unsigned lowerDuration = 0;  // "upMoveMin"
  unsigned upperDuration = 0;  // "downMoveMin"
  unsigned refreshAll = 0;
  unsigned validPoints = 0;
  unsigned maxBuildTimes = 0;
  char baselineDataFile[CONF_NAME_LEN] = {};
  char baselineHistFile[CONF_NAME_LEN] = {};

  // Rule sets, finest first.
  char network_conf[MAX_RULE_SETS][CONF_NAME_LEN] = {};
  char port_conf[MAX_RULE_SETS][CONF_NAME_LEN] = {};
  char keyopts_conf[MAX_RULE_SETS][CONF_NAME_LEN] = {};
  // Optional per block: the IPv6 rules (empty: the defaults, see
  // rules/rules6.h). Read only while the collector keeps the IPv6 series.
  char network6_conf[MAX_RULE_SETS][CONF_NAME_LEN] = {};
  char port6_conf[MAX_RULE_SETS][CONF_NAME_LEN] = {};
  bool ipv6Series = false;
  unsigned rule_num = 0;

  // --- Rule switching ------------------------------------------------------
  int current_rule = 0;
  // Consecutive steps above / below the upper transaction limit.
  unsigned upperLength = 0;
  unsigned lowerLength = 0;

  // --- Pending header additions, consumed by the next dump -----------------
  int entryAlertFlag = 0;
  int trafficAlertFlag = 0;
  int ruleChangeFlag = 0;
  DumpAlert entryAlert;      // SH or SL
  DumpAlert trafficAlert;    // BH or BL
  DumpRuleChange ruleChange;  // RC

  // --- Operator events and alert state (beside the header texts) ---------
  AlertTracker alerts;

  // --- Sampling ------------------------------------------------------------
  // Traffic counters the baseline samples (new keys, bytes), added by the
  // collector at each dump instant and reset by the baseline.
  double trans_count = 0;
  double byte_count = 0;
  // Samples of the collected hour, per baseline step, in the order taken.
  double transForMin[MAX_SAMPLES] = {};
  double bytesForMin[MAX_SAMPLES] = {};
  uint32_t minSaved = 0;
  // Local day of week and hour of the collected hour.
  uint32_t lastDay = 0;
  uint32_t lastHour = 0;
  // 1 while the tables hold builds the baseline data file does not.
  uint32_t change_flag = 0;

  // --- Baseline tables, per sample, indexed by hour of week ---------------
  uint32_t build_flag[HOURS_PER_WEEK] = {};
  double trans_aver_baseline[HOURS_PER_WEEK] = {};
  double trans_devia_baseline[HOURS_PER_WEEK] = {};
  double trans_max_baseline[HOURS_PER_WEEK] = {};
  double trans_min_baseline[HOURS_PER_WEEK] = {};
  double bytes_aver_baseline[HOURS_PER_WEEK] = {};
  double bytes_devia_baseline[HOURS_PER_WEEK] = {};
  double bytes_max_baseline[HOURS_PER_WEEK] = {};
  double bytes_min_baseline[HOURS_PER_WEEK] = {};
  double DURATION_FACTOR = 0;

  // Nearest earlier hour of the week with a baseline (-1: none), and copies
  // of its values, used while the current hour has none of its own.
  int altnBaselineHr = -1;
  double altnEntryAver = 0;
  double altnEntryDevia = 0;
  double altnByteAver = 0;
  double altnByteDevia = 0;

  // --- Operations ----------------------------------------------------------
  // Baseline configuration file: 1 on success, 0 after a message.
  int readBaselineConf(const char* confFile);

  void setInitialConditions();
  int readOldBaseline(const char* confFile);
  // The same from text in memory; name stands for the file in messages.
  int readOldBaselineText(const std::string& text, const char* name);
  int dumpBaseline(const char* baselineFile);
  // What dumpBaseline writes.
  std::string baselineText() const;
  int dumpHistBaseline(const char* baselineFile, int64_t t, int wday, int hour, double trans_aver,
                       double trans_devia, double trans_max, double trans_min, double bytes_aver,
                       double bytes_devia, double bytes_max, double bytes_min);
  void initialAltnBaseline();
  // The step at a dump instant. Returns 0, or the exit status the collector
  // must end with (as at SIGTERM) when a new rule set cannot be read.
  int scheduleBaseline(RuleSet& rs);
  void dumpBaselineOnQuit();
  // Alerts and rule switching against the hour's baseline; a switch reads
  // the new set into rs. Returns 0, or the exit status as scheduleBaseline.
  int applyBaseline(RuleSet& rs, int useAltnBaseline);
  int searchAltnBaseline(int day, int hour);

  // Steps of the hourly collection, also used by tests.
  void saveThisMinute(uint32_t wday, uint32_t hour, uint32_t minute);
  void buildThisHour(uint32_t wday, uint32_t hour, int withOld, int64_t t);
  void updateVar(uint32_t day, uint32_t hour, uint32_t minute);
  void baselineModified();
  uint32_t isBaselineChanged();

 private:
  bool debug_on() const;
  void debug_flush() const;
  double file_value(double per_sample) const;
  void clear_baseline_tables();
  int readOldBaselineFrom(FILE* fp, const char* confFile);
  void append_data_line(std::string& out, int day, int hour, uint32_t flag,
                        const double v[8]) const;
  void slot_values(int s, double v[8]) const;
  int switch_rule(RuleSet& rs, int k);
  void finish_collected_hour(int64_t t);
  void save_if_changed(int64_t t);
  bool set_common(int key, const char* v);
  char (*rule_slots(int k))[CONF_NAME_LEN];
  class ConfReader;  // the configuration file's walk (baseline_conf.cpp)

  // Time of the baseline step in progress, -1 outside a step. The
  // evaluation uses the step's own reading of the clock, so a step that
  // straddles an hour boundary is judged against the hour it was sampled in.
  int64_t step_time_ = -1;
  // Steps taken since start; the first covers only part of its span.
  uint64_t steps_ = 0;
  bool partial_step_ = false;
};
