// STAND-IN: replaced by the real baseline configuration reader.
#include <cstring>
#include "baseline/baseline.h"
int alertToSec;
double entryLowerFold, entryUpperFold, bytesLowerFold, bytesUpperFold, absBytesLowerLmt,
    absBytesUpperLmt;
int useAbsBytesLower, useAbsBytesUpper;
unsigned lowerDuration, upperDuration, refreshAll, validPoints, maxBuildTimes;
char baselineDataFile[CONF_NAME_LEN], baselineHistFile[CONF_NAME_LEN];
char network_conf[MAX_RULE_SETS][CONF_NAME_LEN], port_conf[MAX_RULE_SETS][CONF_NAME_LEN],
    keyopts_conf[MAX_RULE_SETS][CONF_NAME_LEN];
unsigned rule_num;
int readBaselineConf(const char*) { rule_num = 1; return 1; }
void baseline_conf_reset_for_tests() {}
