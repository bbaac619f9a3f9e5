// Baseline configuration, baseline files, sampling, hourly building, alerts
// and rule switching.
#pragma once

#include <cstdint>

#include "baseline/baseline_typedef.h"
#include "rules/rule_set.h"

// Baseline configuration file: 1 on success, 0 after a message.
int readBaselineConf(const char* confFile);
// Restores the configuration reader's settings to their initial values (tests).
void baseline_conf_reset_for_tests();

void setInitialConditions();
int readOldBaseline(const char* confFile);
int dumpBaseline(const char* baselineFile);
int dumpHistBaseline(const char* baselineFile, int64_t t, int wday, int hour, double trans_aver,
                     double trans_devia, double trans_max, double trans_min, double bytes_aver,
                     double bytes_devia, double bytes_max, double bytes_min);
void initialAltnBaseline();
// The step at a dump instant. Returns 0, or the exit status the collector
// must end with (as at SIGTERM) when a new rule set cannot be read.
int scheduleBaseline(RuleSet& rs);
void dumpBaselineOnQuit();
// Alerts and rule switching against the hour's baseline; a switch reads the
// new set into rs. Returns 0, or the exit status as scheduleBaseline.
int applyBaseline(RuleSet& rs, int useAltnBaseline);
int searchAltnBaseline(int day, int hour);

// Steps of the hourly collection, also used by tests.
void saveThisMinute(uint32_t wday, uint32_t hour, uint32_t minute);
void buildThisHour(uint32_t wday, uint32_t hour, int withOld, int64_t t);
void updateVar(uint32_t day, uint32_t hour, uint32_t minute);
void baselineModified();
uint32_t isBaselineChanged();

// Restores the baseline state (tables, samples, counters, alerts) (tests).
void baseline_reset_for_tests();
