// Key options: which interface and AS fields are cleared.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "rules/key_options.h"
#include "tests/unit/rules_test_util.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"

// The rule set in force for the code under test.

namespace {

using rules_test::captured;
using rules_test::TempFiles;

using Flags = std::array<int, 6>;

// Returns the six flags in the order source MAC, dest MAC, input interface, output interface,
// source AS, dest AS, which is the order every Flags literal below uses.
Flags flags() {
  return {g_rs.keys.source_mac, g_rs.keys.dest_mac, g_rs.keys.input_interface,
          g_rs.keys.output_interface, g_rs.keys.source_as, g_rs.keys.dest_as};
}
// Fills every flag with v, so a later load shows which flags it overwrote.
void set_all(int v) {
  g_rs.keys.source_mac = g_rs.keys.dest_mac = g_rs.keys.input_interface = g_rs.keys.output_interface = g_rs.keys.source_as =
      g_rs.keys.dest_as = v;
}

class KeyOptions : public testing::Test {
 protected:
  // The flags live in the shared g_rs, so they are reset before and after each test to keep tests
  // independent.
  void SetUp() override { g_rs.keys = {}; }
  void TearDown() override { g_rs.keys = {}; }
  std::string load(const std::string& text) {
    // Each call writes a fresh file (kopt1.conf, kopt2.conf, ...), and path_ keeps the latest one
    // for the expected messages; the text the reader prints is returned.
    path_ = files_.write("kopt" + std::to_string(++seq_) + ".conf", text);
    return captured([&] { EXPECT_EQ(read_key_options(g_rs, path_.c_str()), 0); });
  }
  TempFiles files_;
  std::string path_;
  int seq_ = 0;
};

TEST_F(KeyOptions, NamedFlagsAreSetTheRestCleared) {
  // With 7 in every flag, the result shows that flags not named in the file go to 0.
  set_all(7);
  EXPECT_EQ(load("# clear these\nsnmpinItf 1\n\nasnSource\t1 extra fields\n"), "");
  EXPECT_EQ(flags(), (Flags{0, 0, 1, 0, 1, 0}));
  // The later asnDestin 0 wins over the earlier 1, and the non-numeric value abc gives 0 without
  // any message.
  EXPECT_EQ(load("sourceMAC 1\ndestinMAC 1\nsnmpouItf 2\nasnDestin 1\nasnDestin 0\n"
                 "snmpinItf abc\n"),
            "");
  EXPECT_EQ(flags(), (Flags{1, 1, 0, 2, 0, 0}));
}

TEST_F(KeyOptions, EmptyFileClearsAllFlags) {
  set_all(1);
  EXPECT_EQ(load(""), "");
  EXPECT_EQ(flags(), (Flags{0, 0, 0, 0, 0, 0}));
}

TEST_F(KeyOptions, MissingFileKeepsTheFlagsInForce) {
  load("snmpinItf 1\nasnDestin 3\n");
  const std::string missing = files_.path("absent.conf");
  std::string out = captured([&] { EXPECT_EQ(read_key_options(g_rs, missing.c_str()), 0); });
  EXPECT_EQ(out, "The keyopt config file " + missing + " does NOT exist. no reset\n");
  EXPECT_EQ(flags(), (Flags{0, 0, 1, 0, 0, 3}));
}

TEST_F(KeyOptions, UnknownNamesAndMissingValues) {
  // SNMPINITF is refused, so names are case sensitive; the 40-character name is reported cut to 31
  // characters.
  const std::string out =
      load("SNMPINITF 1\nsnmpouItf 1\nsnmpouItf\nfoo\n" + std::string(40, 'n') + " 1\n");
  EXPECT_EQ(out,
            "Wrong column name:SNMPINITF in " + path_ + "\n" + "In " + path_ +
                ", snmpouItf has no value; it is set to 0\n" + "Wrong column name:foo in " +
                path_ + "\n" + "Wrong column name:" + std::string(31, 'n') + " in " + path_ +
                "\n");
  // a name without a value never takes one left from an earlier line
  EXPECT_EQ(flags(), (Flags{0, 0, 0, 0, 0, 0}));
}

}  // namespace
