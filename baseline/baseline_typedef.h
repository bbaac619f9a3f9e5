// Declarations shared by the baseline modules: the baseline configuration,
// the rule sets, the baseline tables and the pending alert texts.
#pragma once

#include <cstdint>
#include <string>

constexpr int MAX_RULE_SETS = 1000;
constexpr int CONF_NAME_LEN = 256;
constexpr int HOURS_PER_WEEK = 168;
constexpr int MAX_SAMPLES = 3600;

// Common settings of the baseline configuration file.
// The collector flavour (the v9 collector reads debugLevel and prints more),
// the v9 diagnostics level and the dump interval in seconds, set at start-up.
extern bool baselineV9;
extern int debugLevel;
extern long baselineInterval;

// Traffic counters the baseline samples (new keys, bytes), added by the
// collector at each dump instant and reset by the baseline.
extern double trans_count;
extern double byte_count;

extern int alertToSec;
extern double entryLowerFold;
extern double entryUpperFold;
extern double bytesLowerFold;
extern double bytesUpperFold;
extern double absBytesLowerLmt;
extern double absBytesUpperLmt;
extern int useAbsBytesLower;
extern int useAbsBytesUpper;
extern unsigned lowerDuration;  // "upMoveMin"
extern unsigned upperDuration;  // "downMoveMin"
extern unsigned refreshAll;
extern unsigned validPoints;
extern unsigned maxBuildTimes;
extern char baselineDataFile[CONF_NAME_LEN];
extern char baselineHistFile[CONF_NAME_LEN];

// Rule sets, finest first.
extern char network_conf[MAX_RULE_SETS][CONF_NAME_LEN];
extern char port_conf[MAX_RULE_SETS][CONF_NAME_LEN];
extern char keyopts_conf[MAX_RULE_SETS][CONF_NAME_LEN];
extern unsigned rule_num;
extern int current_rule;

// Pending header additions, consumed by the next dump.
extern int entryAlertFlag;
extern int trafficAlertFlag;
extern int ruleChangeFlag;
extern std::string entryAlertMsg;
extern std::string trafficAlertMsg;
extern std::string ruleChangeMsg;

// Baseline tables, per sample, indexed by hour of week.
extern uint32_t build_flag[HOURS_PER_WEEK];
extern double trans_aver_baseline[HOURS_PER_WEEK];
extern double trans_devia_baseline[HOURS_PER_WEEK];
extern double trans_max_baseline[HOURS_PER_WEEK];
extern double trans_min_baseline[HOURS_PER_WEEK];
extern double bytes_aver_baseline[HOURS_PER_WEEK];
extern double bytes_devia_baseline[HOURS_PER_WEEK];
extern double bytes_max_baseline[HOURS_PER_WEEK];
extern double bytes_min_baseline[HOURS_PER_WEEK];
extern double DURATION_FACTOR;

// Samples of the collected hour, per baseline step, in the order taken.
extern double transForMin[MAX_SAMPLES];
extern double bytesForMin[MAX_SAMPLES];
extern uint32_t minSaved;
// Local day of week and hour of the collected hour.
extern uint32_t lastDay;
extern uint32_t lastHour;
// 1 while the tables hold builds the baseline data file does not.
extern uint32_t change_flag;

// Consecutive steps above / below the upper transaction limit.
extern unsigned upperLength;
extern unsigned lowerLength;

// Nearest earlier hour of the week with a baseline (-1: none), and copies of
// its values, used while the current hour has none of its own.
extern int altnBaselineHr;
extern double altnEntryAver;
extern double altnEntryDevia;
extern double altnByteAver;
extern double altnByteDevia;
