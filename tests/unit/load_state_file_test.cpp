// The loader's state file: its text read back as written (names with line
// feeds, tabs and backslashes included), every damaged or foreign form told
// apart, and the file on disk replaced with no stray file beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "load/state_file.h"

namespace {

namespace fs = std::filesystem;
using load::StateEntries;
using load::StateForm;

// There are four entries in all: two loaded, one rejected and one in flight. The names contain a
// line feed, a backslash and tabs, so every escape is exercised.
StateEntries sample() {
  StateEntries e;
  e.loaded = {"/d/pkt_6933C340", "/d/odd\nname\\with\ttab"};
  e.rejected["/d/pkt_6933C37C"] = "cut short at byte 12\tagain";
  e.in_flight = {"/d/six_6933C3B8.v6"};
  return e;
}

// The checksum the end line carries (FNV-1a, 64 bits), for texts altered
// yet summed right.
std::string with_end(const std::string& body, size_t count) {
  // This is FNV-1a: start from the offset basis, then for each byte XOR it in and multiply by the
  // prime, wrapping modulo 2^64.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : body) h = (h ^ c) * 0x100000001b3ULL;
  char end[64];
  // With %016 and PRIx64, the checksum is zero-padded to exactly 16 hex digits.
  snprintf(end, sizeof end, "end %zu %016" PRIx64 "\n", count, h);
  return body + end;
}

TEST(StateText, ReadsBackWhatItWrites) {
  const StateEntries e = sample();
  const std::string text = load::state_text(e);
  // rfind with position 0 tests for a prefix. The header line comes first, then the in-flight F
  // lines ahead of the loaded ones.
  EXPECT_EQ(text.rfind("quorix qx_load state 2\nF /d/six_6933C3B8.v6\n", 0), 0u) << text;
  EXPECT_NE(text.find("L /d/odd\\nname\\\\with\\ttab\n"), std::string::npos) << text;
  StateEntries back;
  std::string why;
  ASSERT_EQ(load::parse_state_text(text, &back, &why), StateForm::whole) << why;
  EXPECT_EQ(back.loaded, e.loaded);
  EXPECT_EQ(back.rejected, e.rejected);
  EXPECT_EQ(back.in_flight, e.in_flight);
  // No entries at all is a whole file too.
  ASSERT_EQ(load::parse_state_text(load::state_text({}), &back, &why), StateForm::whole);
  EXPECT_TRUE(back.loaded.empty());
}

TEST(StateText, TellsDamagedOldAndForeignFormsApart) {
  const std::string whole = load::state_text(sample());
  const size_t end_at = whole.rfind("end ");
  std::string flipped = whole;
  // The header is 23 bytes, so byte 30 falls inside the first entry line. The entry count is
  // unchanged, and only the checksum can catch the change.
  flipped[30] ^= 1;  // a byte of the first entry
  std::string miscounted = whole;
  // This turns "end 4" into "end 5", since sample() holds four entries.
  miscounted.replace(end_at, 5, "end 5");
  struct Case {
    const char* what;
    std::string text;
    StateForm form;
    const char* why;
  } cases[] = {
      {"empty", "", StateForm::damaged, "empty"},
      {"cut in the first line", "quorix qx_lo", StateForm::damaged, "cut short in its first line"},
      {"cut in an entry", whole.substr(0, end_at - 4), StateForm::damaged, "cut short (no end line)"},
      {"cut in the end line", whole.substr(0, whole.size() - 3), StateForm::damaged, "cut short (no end line)"},
      {"a byte altered", flipped, StateForm::damaged, "damaged (its checksum does not match)"},
      {"count wrong", miscounted, StateForm::damaged, "damaged (4 entries where its end line says 5)"},
      {"unknown line", with_end("quorix qx_load state 2\nL a\nZ b\n", 2), StateForm::damaged,
       "damaged (an unknown line)"},
      {"later version", "quorix qx_load state 3\nend 0 0\n", StateForm::foreign,
       "written by another version of qx_load"},
      {"another program's file", "[settings]\nx=1\n", StateForm::foreign, "not a qx_load state file"},
      {"no line feed at all", "hello", StateForm::foreign, "not a qx_load state file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateEntries out;
    // The seeded stale name shows that every failed parse empties the output rather than leaving
    // old entries in it.
    out.loaded.insert("stale");
    std::string why;
    EXPECT_EQ(load::parse_state_text(c.text, &out, &why), c.form);
    EXPECT_EQ(why, c.why);
    EXPECT_TRUE(out.loaded.empty() && out.rejected.empty() && out.in_flight.empty());
  }
  // The first form has no end line; what it holds is read, unknown lines skipped.
  StateEntries out;
  std::string why;
  // The "? x" line is skipped without error. The R line's tab splits the name /d/b from its reason
  // "bad".
  ASSERT_EQ(load::parse_state_text("quorix qx_load state 1\nL /d/a\n? x\nR /d/b\tbad\nF /d/c\n", &out, &why),
            StateForm::old);
  EXPECT_EQ(out.loaded, std::set<std::string>{"/d/a"});
  EXPECT_EQ(out.rejected.at("/d/b"), "bad");
  EXPECT_EQ(out.in_flight, std::set<std::string>{"/d/c"});
}

// Each test gets its own directory from mkdtemp, removed afterwards, so names() can detect any
// file left beside the state.
class StateFileOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable array rather than a string
    // literal.
    char t[] = "/tmp/qx_state_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    path_ = dir_ + "/state";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // Reads a whole file. A missing file reads as an empty string.
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
};

TEST_F(StateFileOnDisk, ChangesSurviveAReopenAndLeaveOnlyTheStateAndItsLock) {
  std::string error;
  {
    load::StateFile s(path_);
    ASSERT_TRUE(s.open(&error)) << error;
    // The path does not exist yet, so open succeeds, but nothing is recorded as having existed or
    // being trusted.
    EXPECT_FALSE(s.existed());
    EXPECT_FALSE(s.trusted());
    ASSERT_TRUE(s.begin({"/d/a", "/d/b"}, &error)) << error;
    ASSERT_TRUE(s.finish({"/d/a"}, "/d/c", &error)) << error;
    ASSERT_TRUE(s.reject("/d/b", "undecodable", &error)) << error;
    // A second loader on the same state is refused while the first holds it.
    load::StateFile other(path_);
    EXPECT_FALSE(other.open(&error));
    EXPECT_EQ(error, path_ + ": in use by another qx_load");
    ASSERT_TRUE(s.forget([](const std::string& f) { return f == "/d/c"; }, &error)) << error;
  }
  // The first object's lifetime ended at the brace, so this reopen is allowed. It reads a state
  // written whole, which is why it is trusted.
  load::StateFile s(path_);
  ASSERT_TRUE(s.open(&error)) << error;
  EXPECT_TRUE(s.trusted());
  EXPECT_TRUE(s.loaded("/d/a"));
  EXPECT_TRUE(s.rejected("/d/b"));
  EXPECT_FALSE(s.in_flight("/d/b"));
  EXPECT_TRUE(s.in_flight().empty());
  // The state file is replaced in place, so no temporary file remains. The lock file stays on
  // disk.
  EXPECT_EQ(names(), (std::vector<std::string>{"state", "state.lock"}));
}

TEST_F(StateFileOnDisk, ADamagedFileIsKeptAsideAndAForeignOneRefusedUntouched) {
  const std::string whole = load::state_text(sample());
  // Removing the last 10 bytes drops the end line, so the file reads as damaged.
  const std::string cut = whole.substr(0, whole.size() - 10);
  std::ofstream(path_) << cut;
  std::string error;
  {
    load::StateFile s(path_);
    ASSERT_TRUE(s.open(&error)) << error;
    EXPECT_FALSE(s.trusted());
    // Nothing from the damaged text is trusted or read back, and its exact bytes are kept under
    // the .damaged name.
    EXPECT_EQ(s.damage(), path_ + ": cut short (no end line); kept as " + path_ + ".damaged");
    EXPECT_FALSE(s.loaded("/d/pkt_6933C340"));
    EXPECT_EQ(read(path_ + ".damaged"), cut);
    // Writing still works after damage. This creates a fresh state beside the kept copy.
    ASSERT_TRUE(s.finish({"/d/x"}, "", &error)) << error;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"state", "state.damaged", "state.lock"}));

  // Content that is not a state file is refused, and the file is left unchanged.
  std::ofstream(path_) << "[settings]\nx=1\n";
  load::StateFile s(path_);
  EXPECT_FALSE(s.open(&error));
  EXPECT_EQ(error, path_ + ": not a qx_load state file");
  EXPECT_EQ(read(path_), "[settings]\nx=1\n");
}

}  // namespace
