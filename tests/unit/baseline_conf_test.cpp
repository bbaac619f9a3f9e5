// The baseline configuration file: common settings, rule sets, messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "baseline/baseline.h"
#include "base/settings.h"
#include "tests/unit/rules_test_util.h"
#include "tests/support/baseline.h"

namespace {

using rules_test::captured;
using rules_test::TempFiles;

// The common keys in the order common() writes them, each with a value the reader accepts. That
// order fixes line numbers used below: the block is the opening tag, these eleven lines and the
// closing tag, thirteen lines in all, with baselineData on line ten.
const std::vector<std::pair<std::string, std::string>> kCommon = {
    {"alertToSecond", "true"},        {"entryLowerFold", "2.5"},
    {"entryUpperFold", "3.5"},        {"upMoveMin", "30"},
    {"downMoveMin", "5"},             {"bytesLowerThreshold", "1.5,S"},
    {"bytesUpperThreshold", "1000000,B"}, {"refreshAll", "1"},
    {"baselineData", "/var/qx/base.dat"}, {"validPoints", "10"},
    {"maxBuildTimes", "20"}};

// The common block with every key, some replaced or left out.
std::string common(const std::map<std::string, std::string>& change = {},
                   const std::vector<std::string>& drop = {}, const std::string& extra = "") {
  // A key in drop gets no line at all, and a key in change keeps its place with the new value,
  // which may be empty to write the key alone.
  std::string s = "<common rules>\n";
  for (const auto& [k, v] : kCommon) {
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    auto it = change.find(k);
    s += k + "\t" + (it == change.end() ? v : it->second) + "\n";
  }
  // extra goes after every default line, so a key repeated in it is the later occurrence the
  // reader sees.
  return s + extra + "</common rules>\n";
}

// An empty argument omits that key's line, which is how the tests build incomplete blocks; with
// all three given the block is five lines long.
std::string rule(const std::string& n, const std::string& net, const std::string& port,
                 const std::string& kopt) {
  std::string s = "<rule " + n + ">\n";
  if (!net.empty()) s += "netwconf " + net + "\n";
  if (!port.empty()) s += "portconf " + port + "\n";
  if (!kopt.empty()) s += "koptconf " + kopt + "\n";
  return s + "</rule " + n + ">\n";
}

class BaselineConf : public testing::Test {
 protected:
  // Each call writes a new file (base1.conf, base2.conf, ...), so messages quoting path_ name this
  // load's file. r starts at -1 so a call that never reached read_conf shows up. bl is not
  // recreated here, so earlier loads in the same test can leave settings behind.
  int load(const std::string& text) {
    path_ = files_.write("base" + std::to_string(++seq_) + ".conf", text);
    int r = -1;
    out_ = captured([&] { r = bl.read_conf(path_.c_str()); });
    return r;
  }
  // Quotes path_, so build it only after the load it checks.
  std::string missing(const std::string& what) {
    return "Missing " + what + " in block <common rules> in file " + path_ + ".\n";
  }
  Baseline bl;
  TempFiles files_;
  std::string path_, out_;
  int seq_ = 0;
};

// Rules 1, 2 and 5 land in slots 0, 1 and 2, so sets are kept in block order. The comment line and
// the stray text outside any block print nothing.
TEST_F(BaselineConf, ReadsSettingsAndRuleSetsInBlockOrder) {
  ASSERT_EQ(1, load("# baseline\n" + common() + "\n" + rule("1", "n1", "p1", "k1") +
                    rule("2", "n2", "p2", "k2") + "stray line outside blocks\n" +
                    rule("5", "n5", "p5", "k5")));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(bl.settings().alert_to_sec, 1);
  EXPECT_DOUBLE_EQ(bl.settings().entry_lower_fold, 2.5);
  EXPECT_DOUBLE_EQ(bl.settings().entry_upper_fold, 3.5);
  EXPECT_EQ(bl.settings().lower_duration, 30u);  // upMoveMin
  EXPECT_EQ(bl.settings().upper_duration, 5u);   // downMoveMin
  // A ,S suffix makes a fold: 1.5,S sets the fold and leaves the absolute figure and its switch at
  // zero. A ,B suffix is absolute: 1000000,B sets abs_bytes_upper and use_abs_bytes_upper, and the
  // fold stays zero.
  EXPECT_DOUBLE_EQ(bl.settings().bytes_lower_fold, 1.5);
  EXPECT_DOUBLE_EQ(bl.settings().abs_bytes_lower, 0);
  EXPECT_EQ(bl.settings().use_abs_bytes_lower, 0);
  EXPECT_DOUBLE_EQ(bl.settings().bytes_upper_fold, 0);
  EXPECT_DOUBLE_EQ(bl.settings().abs_bytes_upper, 1000000);
  EXPECT_EQ(bl.settings().use_abs_bytes_upper, 1);
  EXPECT_EQ(bl.settings().refresh_all, 1u);
  EXPECT_STREQ(bl.settings().data_file.c_str(), "/var/qx/base.dat");
  EXPECT_EQ(bl.settings().valid_points, 10u);
  EXPECT_EQ(bl.settings().max_build_times, 20u);
  ASSERT_EQ(bl.rule_sets(), 3u);
  const char* want[3][3] = {{"n1", "p1", "k1"}, {"n2", "p2", "k2"}, {"n5", "p5", "k5"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(bl.rule_files(i).network, want[i][0]);
    EXPECT_STREQ(bl.rule_files(i).port, want[i][1]);
    EXPECT_STREQ(bl.rule_files(i).keyopts, want[i][2]);
  }
}

// A missing file and a file without any rule block both return 0, each with its own message. The
// second file's only rule tag is behind a hash, so it reads as a comment.
TEST_F(BaselineConf, FailuresAndTheirMessages) {
  const std::string missingFile = files_.path("absent.conf");
  int r = -1;
  std::string out = captured([&] { r = bl.read_conf(missingFile.c_str()); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "the baseline conf file " + missingFile +
                     " does not exist.\nPlease create a new one and try again.\n");

  EXPECT_EQ(0, load("# only comments\n#<rule 1>\n"));
  EXPECT_EQ(out_, "The baseline conf file " + path_ +
                      " does not contain any rule.\nPlease modify it and try again.\n");
}

TEST_F(BaselineConf, FirstMissingCommonKeyInCheckOrder) {
  // Each case drops keys and expects exactly one message, so checking stops at the first absent
  // key. Dropping upMoveMin with entryLowerFold reports entryLowerFold, and dropping
  // entryUpperFold with refreshAll reports entryUpperFold. The common block sits between two rule
  // blocks, so its position plays no part.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"alertToSecond"}, "alertToSecond"},
      {{"entryLowerFold"}, "entryLowerFold"},
      {{"upMoveMin", "entryLowerFold"}, "entryLowerFold"},
      {{"upMoveMin"}, "upMoveMin"},
      {{"entryUpperFold", "refreshAll"}, "entryUpperFold"},
      {{"downMoveMin"}, "downMoveMin"},
      {{"bytesLowerThreshold"}, "bytesLowerThreshold or wrong setting for that item"},
      {{"bytesUpperThreshold"}, "bytesUpperThreshold or wrong setting for that item"},
      {{"refreshAll"}, "refreshAll"},
      {{"baselineData", "maxBuildTimes"}, "baselineData"},
      {{"validPoints"}, "validPoints"},
      {{"maxBuildTimes"}, "maxBuildTimes"},
  };
  for (const auto& [drop, what] : cases) {
    SCOPED_TRACE(what);
    qxtest::fresh_baseline_for_conf(bl);
    EXPECT_EQ(0, load(rule("1", "n", "p", "k") + common({}, drop) + rule("2", "n", "p", "k")));
    EXPECT_EQ(out_, missing(what));
  }
}

TEST_F(BaselineConf, ValueForms) {
  struct Case {
    std::string key, value;
    bool ok;
  };
  // alertToSecond counts as given in any spelling; the loads after the loop show which spelling
  // sets the flag. A threshold needs a comma and an uppercase S or B. No suffix, a lowercase s or
  // a semicolon is refused, but extra characters after S are accepted.
  const Case cases[] = {
      {"alertToSecond", "True", true},        {"alertToSecond", "TRUE", true},
      {"bytesLowerThreshold", "2.5,S", true}, {"bytesLowerThreshold", "1000000,B", true},
      {"bytesLowerThreshold", "2.5", false},  {"bytesLowerThreshold", "2.5,s", false},
      {"bytesLowerThreshold", "2.5;S", false}, {"bytesUpperThreshold", "7,Sx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    qxtest::fresh_baseline_for_conf(bl);
    const int r = load(common({{c.key, c.value}}) + rule("1", "n", "p", "k"));
    EXPECT_EQ(r, c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(out_, missing(c.key + " or wrong setting for that item"));
      EXPECT_DOUBLE_EQ(bl.settings().bytes_lower_fold, 0);
      EXPECT_DOUBLE_EQ(bl.settings().abs_bytes_lower, 0);
      EXPECT_EQ(bl.settings().use_abs_bytes_lower, 0);
    }
  }
  // True sets alert_to_sec to 1 while TRUE leaves it 0. 1000000,B switches the lower threshold to
  // the absolute form with the fold at zero.
  load(common({{"alertToSecond", "True"}}) + rule("1", "n", "p", "k"));
  EXPECT_EQ(bl.settings().alert_to_sec, 1);
  load(common({{"alertToSecond", "TRUE"}}) + rule("1", "n", "p", "k"));
  EXPECT_EQ(bl.settings().alert_to_sec, 0);
  load(common({{"bytesLowerThreshold", "1000000,B"}}) + rule("1", "n", "p", "k"));
  EXPECT_DOUBLE_EQ(bl.settings().bytes_lower_fold, 0);
  EXPECT_DOUBLE_EQ(bl.settings().abs_bytes_lower, 1000000);
  EXPECT_EQ(bl.settings().use_abs_bytes_lower, 1);
  // the last occurrence wins, also when the later form is refused
  EXPECT_EQ(0, load(common({}, {}, "bytesLowerThreshold 9,S\nbytesLowerThreshold 9\n") +
                    rule("1", "n", "p", "k")));
  // For plain numbers the later value is kept: 3 then 4 stores 4.
  EXPECT_EQ(1, load(common({}, {}, "validPoints 3\nvalidPoints 4\n") + rule("1", "n", "p", "k")));
  EXPECT_EQ(bl.settings().valid_points, 4u);
}

TEST_F(BaselineConf, RuleBlocks) {
  ASSERT_EQ(1, load(common() +
                    // numbers play no part beyond their tag
                    rule("7", "n7", "p7", "k7") +
                    // not a positive number: message, block ignored
                    rule("0", "n0", "p0", "k0") + rule("-2", "nm", "pm", "km") +
                    "<rule>\nnetwconf x\n</rule>\n" +
                    // incomplete: messages, dropped, its slot taken by the next
                    rule("4", "n4", "p4", "") + rule("9", "", "", "") +
                    rule("3", "n3", "p3", "k3")));
  const int base = 18;  // lines of the common block and the first rule block
  EXPECT_EQ(out_, "Sorry wrong rule number in line " + std::to_string(base + 1) +
                      " of conf file " + path_ + ".\nPlease modify the conf file.\n" +
                      "Sorry wrong rule number in line " + std::to_string(base + 6) +
                      " of conf file " + path_ + ".\nPlease modify the conf file.\n" +
                      "Sorry wrong rule number in line " + std::to_string(base + 11) +
                      " of conf file " + path_ + ".\nPlease modify the conf file.\n" +
                      "Missing koptconf in block <rule 4> in conf file " + path_ + ".\n" +
                      "Missing netwconf in block <rule 9> in conf file " + path_ + ".\n" +
                      "Missing portconf in block <rule 9> in conf file " + path_ + ".\n" +
                      "Missing koptconf in block <rule 9> in conf file " + path_ + ".\n");
  // Only rules 7 and 3 are complete, so two sets remain and rule 3 takes slot 1. The load still
  // returns 1.
  ASSERT_EQ(bl.rule_sets(), 2u);
  EXPECT_STREQ(bl.rule_files(0).network, "n7");
  EXPECT_STREQ(bl.rule_files(1).network, "n3");
  EXPECT_STREQ(bl.rule_files(1).keyopts, "k3");
}

TEST_F(BaselineConf, KeysAreNotTiedToTheirBlock) {
  // a common key in a rule block before the common block counts as given;
  // a rule key in the common block fills the next slot until a block overwrites it
  ASSERT_EQ(1, load("<rule 1>\nnetwconf n1\nportconf p1\nkoptconf k1\nrefreshAll 9\n</rule 1>\n" +
                    common({}, {"refreshAll"}, "netwconf early\n") + rule("2", "", "p2", "k2") +
                    rule("3", "n3", "p3", "k3")));
  // refreshAll inside rule 1 satisfied the common block, whose own refreshAll line was dropped.
  // netwconf early did not spare rule 2: it is still reported and dropped, and rule 3's n3 fills
  // slot 1.
  EXPECT_EQ(bl.settings().refresh_all, 9u);
  EXPECT_EQ(bl.rule_sets(), 2u);
  EXPECT_STREQ(bl.rule_files(1).network, "n3");
  EXPECT_EQ(out_, "Missing netwconf in block <rule 2> in conf file " + path_ + ".\n");
}

TEST_F(BaselineConf, KeyWithoutValueIsNotGiven) {
  // A key with nothing after it counts as absent. A bare refreshAll fails the common check, and a
  // bare netwconf makes rule 1 incomplete, leaving only rule 2.
  EXPECT_EQ(0, load(common({{"refreshAll", ""}}) + rule("1", "n", "p", "k")));
  EXPECT_EQ(out_, missing("refreshAll"));
  EXPECT_EQ(1, load(common() + "<rule 1>\nnetwconf\nportconf p\nkoptconf k\n</rule 1>\n" +
                    rule("2", "n", "p", "k")));
  EXPECT_EQ(out_, "Missing netwconf in block <rule 1> in conf file " + path_ + ".\n");
  EXPECT_EQ(bl.rule_sets(), 1u);
}

TEST_F(BaselineConf, OverLongLinesAndValuesAreRefusedWhole) {
  // 256 characters is one too many for a value; 255 fits, both for baselineData and for a rule
  // file name.
  const std::string longPath(256, 'p');
  const std::string okPath(255, 'q');
  // a value that does not fit is never stored cut
  EXPECT_EQ(0, load(common({{"baselineData", longPath}}) + rule("1", "n", "p", "k")));
  // The refused value gets its own message, and the key then counts as missing. So the load
  // returns 0 and data_file stays empty rather than holding a cut value.
  EXPECT_EQ(out_, "In conf file " + path_ + " line 10, the value of baselineData is longer than "
                                            "255 characters and is ignored.\n" +
                      missing("baselineData"));
  EXPECT_STREQ(bl.settings().data_file.c_str(), "");
  EXPECT_EQ(1, load(common({{"baselineData", okPath}}) + rule("1", okPath, "p", "k")));
  EXPECT_EQ(std::string(bl.settings().data_file.c_str()), okPath);
  EXPECT_EQ(std::string(bl.rule_files(0).network), okPath);

  // a line beyond 511 characters is ignored whole, with its rest
  const std::string pad(300, ' ');
  EXPECT_EQ(1, load(common() + "<rule 1>\nnetwconf" + pad + std::string(250, 'x') +
                    "\nportconf p\nkoptconf k\nnetwconf n\n</rule 1>\n"));
  EXPECT_EQ(out_, "In conf file " + path_ +
                      ", line 15 is longer than 511 characters and is ignored.\n");
  EXPECT_STREQ(bl.rule_files(0).network, "n");
  // 511 characters are fine; an over-long comment is skipped silently
  const std::string line511 = "netwconf" + std::string(511 - 8 - 3, ' ') + "abc";
  ASSERT_EQ(line511.size(), 511u);
  EXPECT_EQ(1, load("#" + std::string(2000, '#') + "\n" + common() + "<rule 1>\n" + line511 +
                    "\nportconf p\nkoptconf k\n</rule 1>\n"));
  EXPECT_EQ(out_, "");
  EXPECT_STREQ(bl.rule_files(0).network, "abc");
}

TEST_F(BaselineConf, LongTagsAndTooManyBlocks) {
  // The messages quote the whole 107-character tag, so the block was read under it.
  const std::string tag = "rule 3 " + std::string(100, 't');
  EXPECT_EQ(1, load(common() + "<" + tag + ">\nnetwconf n\n</" + tag + ">\n" +
                    rule("1", "a", "b", "c")));
  EXPECT_EQ(out_, "Missing portconf in block <" + tag + "> in conf file " + path_ + ".\n" +
                      "Missing koptconf in block <" + tag + "> in conf file " + path_ + ".\n");

  std::string text = common();
  // This is MAX_RULE_SETS + 2 complete blocks, then stray rule keys and a second common block. The
  // first MAX_RULE_SETS sets are kept, the last being n1000, and one message names where the
  // ignored blocks start.
  for (int i = 1; i <= MAX_RULE_SETS + 2; ++i)
    text += rule(std::to_string(i), "n" + std::to_string(i), "p", "k");
  text += "netwconf late\n";
  EXPECT_EQ(1, load(text + common({}, {}, "netwconf late\n")));
  EXPECT_EQ(bl.rule_sets(), static_cast<unsigned>(MAX_RULE_SETS));
  EXPECT_STREQ(bl.rule_files(MAX_RULE_SETS - 1).network, "n1000");
  const int line = 13 + 5 * MAX_RULE_SETS + 1;
  EXPECT_EQ(out_, "In conf file " + path_ + ", rule blocks from line " + std::to_string(line) +
                      " on are ignored: at most 1000 rule sets are kept.\n");
}

TEST_F(BaselineConf, ClassicIgnoresTheV9Keys) {
  // Without v9 both keys are skipped silently: debug_level keeps 1 and history_file stays empty.
  EXPECT_EQ(1, load(common({}, {}, "debugLevel 4\nhistBSfile h\n") + rule("1", "n", "p", "k")));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(bl.settings().debug_level, 1);
  EXPECT_STREQ(bl.settings().history_file.c_str(), "");
}

TEST_F(BaselineConf, V9DebugLevelAndHistoryFile) {
  bl.settings().v9 = true;
  EXPECT_EQ(1, load(common({}, {}, "debugLevel 4\nhistBSfile /h.txt\n") + rule("1", "n", "p", "k")));
  EXPECT_EQ(out_, "debugLevel=4\n");
  EXPECT_EQ(bl.settings().debug_level, 4);
  EXPECT_STREQ(bl.settings().history_file.c_str(), "/h.txt");

  // with a level but no history file: refused
  EXPECT_EQ(0, load(common({}, {}, "debugLevel 0\n") + rule("1", "n", "p", "k")));
  EXPECT_EQ(out_, "debugLevel=0\n" + missing("histBSfile"));

  // without a level: level 2, the history file optional, and the rule blocks
  // after the common block are still read
  qxtest::fresh_baseline_for_conf(bl);
  // A missing level only prints a message. The load returns 1, debug_level becomes 2, and the
  // blocks before and after the common block are both kept.
  EXPECT_EQ(1, load(rule("1", "n1", "p1", "k1") + common() + rule("2", "n2", "p2", "k2")));
  EXPECT_EQ(out_, missing("debugLevel"));
  EXPECT_EQ(bl.settings().debug_level, 2);
  EXPECT_EQ(bl.rule_sets(), 2u);
  EXPECT_STREQ(bl.rule_files(1).network, "n2");
  // the common keys are still checked first
  EXPECT_EQ(0, load(common({}, {"maxBuildTimes"}) + rule("1", "n", "p", "k")));
  EXPECT_EQ(out_, missing("maxBuildTimes"));
}

TEST_F(BaselineConf, Ipv6KeysAreOptionalPerBlock) {
  // a block without them, one with both, an incomplete one that names them
  // (dropped with its IPv6 files), and one with netwconf6 alone
  const std::string with6 = "<rule 2>\nnetwconf n2\nnetwconf6 n2six\nportconf p2\n"
                            "portconf6 p2six\nkoptconf k2\n</rule 2>\n";
  const std::string broken = "<rule 3>\nnetwconf6 n3six\nportconf6 p3six\n</rule 3>\n";
  const std::string net6 = "<rule 4>\nnetwconf n4\nportconf p4\nkoptconf k4\nnetwconf6 n4six\n</rule 4>\n";
  ASSERT_EQ(1, load(common({}, {}, "ipv6Baseline true\n") + rule("1", "n1", "p1", "k1") + with6 +
                    broken + net6));
  EXPECT_TRUE(bl.settings().ipv6_baseline);
  ASSERT_EQ(bl.rule_sets(), 3u);
  const char* want[3][2] = {{"", ""}, {"n2six", "p2six"}, {"n4six", ""}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(bl.rule_files(i).network6, want[i][0]) << i;
    EXPECT_STREQ(bl.rule_files(i).port6, want[i][1]) << i;
  }
  // IPv4 only unless asked
  ASSERT_EQ(1, load(common() + rule("1", "n1", "p1", "k1")));
  EXPECT_FALSE(bl.settings().ipv6_baseline);
}

}  // namespace
