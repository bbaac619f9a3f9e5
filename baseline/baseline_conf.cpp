// The baseline configuration file: common settings of the baseline and
// alerting, and the numbered rule sets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseline/baseline.h"
#include "base/conf_num.h"
#include "base/config_line.h"
#include "rules/network_rules.h"

namespace {

constexpr size_t kMaxLine = 511;  // characters of one line
constexpr size_t kMaxValue = CONF_NAME_LEN - 1;

// Common keys in the order they are checked at the end of the common block.
enum CommonKey {
  kAlertToSecond,
  kEntryLowerFold,
  kUpMoveMin,
  kEntryUpperFold,
  kDownMoveMin,
  kBytesLowerThreshold,
  kBytesUpperThreshold,
  kRefreshAll,
  kBaselineData,
  kValidPoints,
  kMaxBuildTimes,
  kDebugLevel,  // v9 collector only
  kHistBSfile,  // v9 collector only
  kCommonKeys
};

const char* const kCommonNames[kCommonKeys] = {
    "alertToSecond", "entryLowerFold",      "upMoveMin",           "entryUpperFold",
    "downMoveMin",   "bytesLowerThreshold", "bytesUpperThreshold", "refreshAll",
    "baselineData",  "validPoints",         "maxBuildTimes",       "debugLevel",
    "histBSfile"};

const char* const kMissing[kCommonKeys] = {
    "Missing alertToSecond in block <common rules> in file %s.\n",
    "Missing entryLowerFold in block <common rules> in file %s.\n",
    "Missing upMoveMin in block <common rules> in file %s.\n",
    "Missing entryUpperFold in block <common rules> in file %s.\n",
    "Missing downMoveMin in block <common rules> in file %s.\n",
    "Missing bytesLowerThreshold or wrong setting for that item in block <common rules> in file "
    "%s.\n",
    "Missing bytesUpperThreshold or wrong setting for that item in block <common rules> in file "
    "%s.\n",
    "Missing refreshAll in block <common rules> in file %s.\n",
    "Missing baselineData in block <common rules> in file %s.\n",
    "Missing validPoints in block <common rules> in file %s.\n",
    "Missing maxBuildTimes in block <common rules> in file %s.\n",
    "Missing debugLevel in block <common rules> in file %s.\n",
    "Missing histBSfile in block <common rules> in file %s.\n"};

enum RuleKey { kNetwconf, kPortconf, kKoptconf, kRuleKeys };
const char* const kRuleNames[kRuleKeys] = {"netwconf", "portconf", "koptconf"};
const char* const kRuleMissing[kRuleKeys] = {
    "Missing netwconf in block <%s> in conf file %s.\n",
    "Missing portconf in block <%s> in conf file %s.\n",
    "Missing koptconf in block <%s> in conf file %s.\n"};

// A byte threshold into the collector's int flag.
bool set_threshold(const char* v, double* fold, double* abs, int* useAbs) {
  bool use = false;
  const bool ok = qx_conf::parse_byte_threshold(v, fold, abs, &use);
  *useAbs = use ? 1 : 0;
  return ok;
}

}  // namespace

char (*Baseline::rule_slots(int k))[CONF_NAME_LEN] {
  switch (k) {
    case kNetwconf: return network_conf;
    case kPortconf: return port_conf;
    default: return keyopts_conf;
  }
}

// Sets a common key's setting from its value; false when the value does not
// count as given.
bool Baseline::set_common(int key, const char* v) {
  switch (key) {
    case kAlertToSecond:
      alertToSec = strcmp(v, "True") == 0 || strcmp(v, "true") == 0 ? 1 : 0;
      return true;
    case kEntryLowerFold: entryLowerFold = strtod(v, nullptr); return true;
    case kEntryUpperFold: entryUpperFold = strtod(v, nullptr); return true;
    case kBytesLowerThreshold:
      return set_threshold(v, &bytesLowerFold, &absBytesLowerLmt, &useAbsBytesLower);
    case kBytesUpperThreshold:
      return set_threshold(v, &bytesUpperFold, &absBytesUpperLmt, &useAbsBytesUpper);
    // The crossing is intended: moving up to a finer rule set waits for the
    // lower duration, moving down to a coarser one for the upper.
    case kUpMoveMin: lowerDuration = qx_conf::conf_uint(v); return true;
    case kDownMoveMin: upperDuration = qx_conf::conf_uint(v); return true;
    case kRefreshAll: refreshAll = qx_conf::conf_uint(v); return true;
    case kValidPoints: validPoints = qx_conf::conf_uint(v); return true;
    case kMaxBuildTimes: maxBuildTimes = qx_conf::conf_uint(v); return true;
    case kBaselineData: snprintf(baselineDataFile, CONF_NAME_LEN, "%s", v); return true;
    case kDebugLevel:
      debugLevel = qx_conf::conf_int(v);
      printf("debugLevel=%d\n", debugLevel);
      return true;
    case kHistBSfile: snprintf(baselineHistFile, CONF_NAME_LEN, "%s", v); return true;
    default: return false;
  }
}

int Baseline::readBaselineConf(const char* confFile) {
  rule_num = 0;
  ipv6Baseline = false;  // optional: IPv4 only unless the file says so
  FILE* fp = fopen(confFile, "r");
  if (fp == nullptr) {
    printf("the baseline conf file %s does not exist.\nPlease create a new one and try again.\n",
           confFile);
    return 0;
  }
  const int commonKeys = baselineV9 ? kCommonKeys : kDebugLevel;
  enum { kNone, kCommon, kRule } block = kNone;
  std::string tag, endTag;
  bool commonGiven[kCommonKeys] = {};
  bool ruleGiven[kRuleKeys] = {};
  bool tooManyBlocks = false;
  int lineNo = 0;
  qx_conf::ConfigLines lines(fp, kMaxLine);
  char kv[2][kMaxLine + 1];
  int n = 0;

  while (lines.next()) {
    lineNo = lines.number();
    if (lines.comment()) continue;
    if (lines.too_long()) {
      // Taking part of it could load a cut file name or number.
      printf("In conf file %s, line %d is longer than %zu characters and is ignored.\n", confFile,
             lineNo, kMaxLine);
      continue;
    }
    const char* line = lines.c_str();

    if (strstr(line, "<common rules>") != nullptr) {
      block = kCommon;
      endTag = "</common rules>";
      continue;
    }
    if (strstr(line, "</common rules>") != nullptr) {
      block = kNone;
      endTag.clear();
      for (int k = 0; k < kDebugLevel; ++k) {
        if (!commonGiven[k]) {
          printf(kMissing[k], confFile);
          fclose(fp);
          return 0;
        }
      }
      if (baselineV9) {
        if (!commonGiven[kDebugLevel]) {
          // Without a level the default diagnostics apply; the history file
          // is then optional.
          printf(kMissing[kDebugLevel], confFile);
          debugLevel = 2;
        } else if (!commonGiven[kHistBSfile]) {
          printf(kMissing[kHistBSfile], confFile);
          fclose(fp);
          return 0;
        }
      }
      continue;
    }
    if (const char* open = strstr(line, "<rule"); open != nullptr) {
      for (bool& g : ruleGiven) g = false;
      block = kNone;
      tag.clear();
      endTag.clear();
      if (rule_num >= static_cast<unsigned>(MAX_RULE_SETS)) {
        if (!tooManyBlocks) {
          printf("In conf file %s, rule blocks from line %d on are ignored: at most %d rule sets "
                 "are kept.\n",
                 confFile, lineNo, MAX_RULE_SETS);
          tooManyBlocks = true;
        }
        continue;
      }
      tag.assign(open + 1, strcspn(open + 1, ">"));
      int words = 0;
      parseStr_bySep(tag.c_str(), " \t\n", &kv[0][0], 2, static_cast<int>(sizeof(kv[0])),
                     &words);
      const int N = words >= 2 ? qx_conf::conf_int(kv[1]) : 0;
      if (N <= 0) {
        printf("Sorry wrong rule number in line %d of conf file %s.\nPlease modify the conf "
               "file.\n",
               lineNo, confFile);
        tag.clear();
        continue;
      }
      block = kRule;
      endTag = "</" + tag + ">";
      // the IPv6 files are optional: a block without them has none
      network6_conf[rule_num][0] = '\0';
      port6_conf[rule_num][0] = '\0';
      continue;
    }
    if (!endTag.empty() && strstr(line, endTag.c_str()) != nullptr) {
      if (block == kRule) {
        const bool complete = ruleGiven[kNetwconf] && ruleGiven[kPortconf] && ruleGiven[kKoptconf];
        if (complete) {
          ++rule_num;
        } else {
          network_conf[rule_num][0] = '\0';
          port_conf[rule_num][0] = '\0';
          keyopts_conf[rule_num][0] = '\0';
          network6_conf[rule_num][0] = '\0';
          port6_conf[rule_num][0] = '\0';
        }
        for (int k = 0; k < kRuleKeys; ++k)
          if (!ruleGiven[k]) printf(kRuleMissing[k], tag.c_str(), confFile);
      }
      block = kNone;
      endTag.clear();
      continue;
    }
    if (block == kNone) continue;

    parseStr_bySep(line, " \t\n", &kv[0][0], 2, static_cast<int>(sizeof(kv[0])), &n);
    if (n < 2) continue;  // blank line, or a key without a value: never given
    const char* key = kv[0];
    const char* value = kv[1];
    int ruleKey = -1, commonKey = -1;
    for (int k = 0; k < kRuleKeys; ++k)
      if (strcmp(key, kRuleNames[k]) == 0) ruleKey = k;
    for (int k = 0; k < commonKeys; ++k)
      if (strcmp(key, kCommonNames[k]) == 0) commonKey = k;
    // Keys an older collector skips, so a configuration that names them
    // stays usable after a rollback.
    const bool net6 = strcmp(key, "netwconf6") == 0, port6 = strcmp(key, "portconf6") == 0;
    if ((net6 || port6) && block == kRule && strlen(value) <= kMaxValue &&
        rule_num < static_cast<unsigned>(MAX_RULE_SETS)) {
      snprintf((net6 ? network6_conf : port6_conf)[rule_num], CONF_NAME_LEN, "%s", value);
      continue;
    }
    if (strcmp(key, "ipv6Baseline") == 0 && block == kCommon) {
      ipv6Baseline = strcmp(value, "true") == 0 || strcmp(value, "True") == 0;
      continue;
    }
    if (ruleKey < 0 && commonKey < 0) continue;
    if (strlen(value) > kMaxValue) {
      printf("In conf file %s line %d, the value of %s is longer than %zu characters and is "
             "ignored.\n",
             confFile, lineNo, key, kMaxValue);
      continue;
    }
    if (ruleKey >= 0) {
      if (rule_num >= static_cast<unsigned>(MAX_RULE_SETS)) continue;  // no slot left
      snprintf(rule_slots(ruleKey)[rule_num], CONF_NAME_LEN, "%s", value);
      ruleGiven[ruleKey] = true;
    } else {
      commonGiven[commonKey] = set_common(commonKey, value);
    }
  }
  fclose(fp);
  if (rule_num > 0) return 1;
  printf("The baseline conf file %s does not contain any rule.\nPlease modify it and try again.\n",
         confFile);
  return 0;
}
