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
bool set_threshold(const char* v, double* fold, double* abs, int* use_abs) {
  bool use = false;
  const bool ok = qx_conf::parse_byte_threshold(v, fold, abs, &use);
  *use_abs = use ? 1 : 0;
  return ok;
}

}  // namespace

// Sets a common key's setting from its value; false when the value does not
// count as given.
bool Baseline::set_common(int key, const char* v) {
  switch (key) {
    case kAlertToSecond:
      settings_.alert_to_sec = strcmp(v, "True") == 0 || strcmp(v, "true") == 0 ? 1 : 0;
      return true;
    case kEntryLowerFold: settings_.entry_lower_fold = strtod(v, nullptr); return true;
    case kEntryUpperFold: settings_.entry_upper_fold = strtod(v, nullptr); return true;
    case kBytesLowerThreshold:
      return set_threshold(v, &settings_.bytes_lower_fold, &settings_.abs_bytes_lower,
                           &settings_.use_abs_bytes_lower);
    case kBytesUpperThreshold:
      return set_threshold(v, &settings_.bytes_upper_fold, &settings_.abs_bytes_upper,
                           &settings_.use_abs_bytes_upper);
    // The crossing is intended: moving up to a finer rule set waits for the
    // lower duration, moving down to a coarser one for the upper.
    case kUpMoveMin: settings_.lower_duration = qx_conf::conf_uint(v); return true;
    case kDownMoveMin: settings_.upper_duration = qx_conf::conf_uint(v); return true;
    case kRefreshAll: settings_.refresh_all = qx_conf::conf_uint(v); return true;
    case kValidPoints: settings_.valid_points = qx_conf::conf_uint(v); return true;
    case kMaxBuildTimes: settings_.max_build_times = qx_conf::conf_uint(v); return true;
    case kBaselineData: settings_.data_file = v; return true;
    case kDebugLevel:
      settings_.debug_level = qx_conf::conf_int(v);
      printf("debugLevel=%d\n", settings_.debug_level);
      return true;
    case kHistBSfile: settings_.history_file = v; return true;
    default: return false;
  }
}

// The collector's reading: every common key required, rule blocks complete
// with their three files, at most MAX_RULE_SETS of them.
class Baseline::ConfReader : public BaselineConfReader {
 public:
  ConfReader(Baseline& b, const char* file)
      : b_(b), file_(file), common_keys_(b.settings_.v9 ? kCommonKeys : kDebugLevel) {}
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
    if (b_.settings_.v9) {
      if (!common_given_[kDebugLevel]) {
        // Without a level the default diagnostics apply; the history file
        // is then optional.
        printf(kMissing[kDebugLevel], file_);
        b_.settings_.debug_level = 2;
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
    if (b_.rule_sets() >= static_cast<unsigned>(MAX_RULE_SETS)) {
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
    files_[kNetwork6].clear();
    files_[kPort6].clear();
    return true;
  }
  bool rule_close(const std::string& tag) override {
    if (rule_given_[kNetwconf] && rule_given_[kPortconf] && rule_given_[kKoptconf])
      b_.add_rule_set(files_[kNetwconf], files_[kPortconf], files_[kKoptconf], files_[kNetwork6],
                      files_[kPort6]);
    for (std::string& f : files_) f.clear();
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
        b_.rule_sets() < static_cast<unsigned>(MAX_RULE_SETS)) {
      files_[net6 ? kNetwork6 : kPort6] = value;
      return true;
    }
    if (strcmp(key, "ipv6Baseline") == 0 && block == Block::common) {
      b_.settings_.ipv6_baseline = strcmp(value, "true") == 0 || strcmp(value, "True") == 0;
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
      if (b_.rule_sets() >= static_cast<unsigned>(MAX_RULE_SETS)) return true;  // no set left
      files_[rule_key] = value;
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
  // The files of the block being read, by RuleKey and then the IPv6 pair.
  static constexpr int kNetwork6 = kRuleKeys, kPort6 = kRuleKeys + 1;
  std::string files_[kRuleKeys + 2];
  bool too_many_blocks_ = false;
};

int Baseline::read_conf(const char* conf_file) {
  clear_rule_sets();
  settings_.ipv6_baseline = false;  // optional: IPv4 only unless the file says so
  ConfReader reader(*this, conf_file);
  if (!walk_baseline_conf(conf_file, reader)) {
    printf("the baseline conf file %s does not exist.\nPlease create a new one and try again.\n",
           conf_file);
    return 0;
  }
  if (reader.failed) return 0;
  if (rule_sets() > 0) return 1;
  printf("The baseline conf file %s does not contain any rule.\nPlease modify it and try again.\n",
         conf_file);
  return 0;
}
