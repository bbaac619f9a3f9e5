// STAND-IN: replaced by the real baseline.
#include "baseline/baseline.h"
int current_rule;
int entryAlertFlag, trafficAlertFlag, ruleChangeFlag;
std::string entryAlertMsg, trafficAlertMsg, ruleChangeMsg;
uint32_t build_flag[HOURS_PER_WEEK];
double trans_aver_baseline[HOURS_PER_WEEK], trans_devia_baseline[HOURS_PER_WEEK],
    trans_max_baseline[HOURS_PER_WEEK], trans_min_baseline[HOURS_PER_WEEK],
    bytes_aver_baseline[HOURS_PER_WEEK], bytes_devia_baseline[HOURS_PER_WEEK],
    bytes_max_baseline[HOURS_PER_WEEK], bytes_min_baseline[HOURS_PER_WEEK];
double DURATION_FACTOR;
void setInitialConditions() {}
int readOldBaseline(const char*) { return 0; }
int dumpBaseline(const char*) { return 0; }
int dumpHistBaseline(const char*, int64_t, int, int, double, double, double, double, double,
                     double, double, double) { return 0; }
void initialAltnBaseline() {}
void scheduleBaseline() {}
void dumpBaselineOnQuit() {}
void applyBaseline(int) {}
int searchAltnBaseline(int, int) { return -1; }
void baseline_reset_for_tests() {}
