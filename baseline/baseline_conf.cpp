// The baseline configuration file: common settings of the baseline and
// alerting, and the numbered rule sets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseline/baseline.h"
#include "base/conf_num.h"
#include "base/config_line.h"
#include "format/baseline_conf.h"
#include "rules/network_rules.h"

namespace {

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

// The collector's reading: every common key required, rule blocks complete
// with their three files, at most MAX_RULE_SETS of them.
class Baseline::ConfReader : public BaselineConfReader {
 public:
  ConfReader(Baseline& b, const char* file)
      : b_(b), file_(file), common_keys_(b.baselineV9 ? kCommonKeys : kDebugLevel) {}
  bool failed = false;

  bool too_long(int line) override {
    printf("In conf file %s, line %d is longer than %zu characters and is ignored.\n", file_, line,
           kBaselineConfMaxLine);
    return true;
  }
  bool common_close() override {
    for (int k = 0; k < kDebugLevel; ++k) {
      if (!common_given_[k]) {
        printf(kMissing[k], file_);
        return fail();
      }
    }
    if (b_.baselineV9) {
      if (!common_given_[kDebugLevel]) {
        // Without a level the default diagnostics apply; the history file
        // is then optional.
        printf(kMissing[kDebugLevel], file_);
        b_.debugLevel = 2;
      } else if (!common_given_[kHistBSfile]) {
        printf(kMissing[kHistBSfile], file_);
        return fail();
      }
    }
    return true;
  }
  bool rule_open(const std::string&, int number, int line, bool* take) override {
    for (bool& g : rule_given_) g = false;
    *take = false;
    if (b_.rule_num >= static_cast<unsigned>(MAX_RULE_SETS)) {
      if (!too_many_blocks_) {
        printf("In conf file %s, rule blocks from line %d on are ignored: at most %d rule sets "
               "are kept.\n",
               file_, line, MAX_RULE_SETS);
        too_many_blocks_ = true;
      }
      return true;
    }
    if (number <= 0) {
      printf("Sorry wrong rule number in line %d of conf file %s.\nPlease modify the conf "
             "file.\n",
             line, file_);
      return true;
    }
    *take = true;
    // the IPv6 files are optional: a block without them has none
    b_.network6_conf[b_.rule_num][0] = '\0';
    b_.port6_conf[b_.rule_num][0] = '\0';
    return true;
  }
  bool rule_close(const std::string& tag) override {
    const unsigned k = b_.rule_num;
    if (rule_given_[kNetwconf] && rule_given_[kPortconf] && rule_given_[kKoptconf]) {
      ++b_.rule_num;
    } else {
      b_.network_conf[k][0] = '\0';
      b_.port_conf[k][0] = '\0';
      b_.keyopts_conf[k][0] = '\0';
      b_.network6_conf[k][0] = '\0';
      b_.port6_conf[k][0] = '\0';
    }
    for (int r = 0; r < kRuleKeys; ++r)
      if (!rule_given_[r]) printf(kRuleMissing[r], tag.c_str(), file_);
    return true;
  }
  bool key(Block block, const char* key, const char* value, int line) override {
    int rule_key = -1, common_key = -1;
    for (int k = 0; k < kRuleKeys; ++k)
      if (strcmp(key, kRuleNames[k]) == 0) rule_key = k;
    for (int k = 0; k < common_keys_; ++k)
      if (strcmp(key, kCommonNames[k]) == 0) common_key = k;
    // Keys an older collector skips, so a configuration that names them
    // stays usable after a rollback.
    const bool net6 = strcmp(key, "netwconf6") == 0, port6 = strcmp(key, "portconf6") == 0;
    if ((net6 || port6) && block == Block::rule && strlen(value) <= kMaxValue &&
        b_.rule_num < static_cast<unsigned>(MAX_RULE_SETS)) {
      snprintf((net6 ? b_.network6_conf : b_.port6_conf)[b_.rule_num], CONF_NAME_LEN, "%s", value);
      return true;
    }
    if (strcmp(key, "ipv6Baseline") == 0 && block == Block::common) {
      b_.ipv6Baseline = strcmp(value, "true") == 0 || strcmp(value, "True") == 0;
      return true;
    }
    if (rule_key < 0 && common_key < 0) return true;
    if (strlen(value) > kMaxValue) {
      printf("In conf file %s line %d, the value of %s is longer than %zu characters and is "
             "ignored.\n",
             file_, line, key, kMaxValue);
      return true;
    }
    if (rule_key >= 0) {
      if (b_.rule_num >= static_cast<unsigned>(MAX_RULE_SETS)) return true;  // no slot left
      snprintf(b_.rule_slots(rule_key)[b_.rule_num], CONF_NAME_LEN, "%s", value);
      rule_given_[rule_key] = true;
    } else {
      common_given_[common_key] = b_.set_common(common_key, value);
    }
    return true;
  }

 private:
  bool fail() {
    failed = true;
    return false;
  }
  Baseline& b_;
  const char* file_;
  const int common_keys_;
  bool common_given_[kCommonKeys] = {};
  bool rule_given_[kRuleKeys] = {};
  bool too_many_blocks_ = false;
};

int Baseline::readBaselineConf(const char* confFile) {
  rule_num = 0;
  ipv6Baseline = false;  // optional: IPv4 only unless the file says so
  ConfReader reader(*this, confFile);
  if (!walk_baseline_conf(confFile, reader)) {
    printf("the baseline conf file %s does not exist.\nPlease create a new one and try again.\n",
           confFile);
    return 0;
  }
  if (reader.failed) return 0;
  if (rule_num > 0) return 1;
  printf("The baseline conf file %s does not contain any rule.\nPlease modify it and try again.\n",
         confFile);
  return 0;
}
