// base/file_io's one atomic replace: the temporary name is fixed beside the
// file, so what a crash leaves is taken over by the next replace, and no
// failure leaves a file behind or costs the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.h"

namespace {

namespace fs = std::filesystem;

class ReplaceFile : public testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/qx_file_io_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(ReplaceFile, ReplacesWithTheGivenModeAndTakesOverATemporaryLeftByACrash) {
  const std::string p = path("state");
  ASSERT_FALSE(qx::replace_file_durably(p, "one\n", 0600));
  EXPECT_EQ(read(p), "one\n");
  EXPECT_EQ(mode_of(p), 0600u);
  // A crash between create and rename left a longer temporary of another
  // mode: it is cut, given the mode asked for, and renamed.
  write(qx::replace_tmp_name(p), "left by a crash, longer than the new text\n");
  chmod(qx::replace_tmp_name(p).c_str(), 0666);
  ASSERT_FALSE(qx::replace_file_durably(p, "two\n", 0640));
  EXPECT_EQ(read(p), "two\n");
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"state"});
  EXPECT_EQ(qx::replace_tmp_name(p), p + ".tmp");
}

TEST_F(ReplaceFile, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  const std::string p = path("state");
  write(p, "old\n");
  {  // a link planted at the temporary name is not followed
    write(path("victim"), "victim\n");
    ASSERT_EQ(symlink(path("victim").c_str(), qx::replace_tmp_name(p).c_str()), 0);
    qx::FileIoError e = qx::replace_file_durably(p, "new\n", 0644);
    EXPECT_EQ(e.err, ELOOP);
    EXPECT_STREQ(e.step, "create");
    EXPECT_EQ(e.path, p + ".tmp");
    EXPECT_EQ(read(path("victim")), "victim\n");
    EXPECT_EQ(read(p), "old\n");
    unlink(qx::replace_tmp_name(p).c_str());
  }
  {  // a directory in the way of the final name: the rename fails
    ASSERT_EQ(mkdir(path("taken").c_str(), 0755), 0);
    qx::FileIoError e = qx::replace_file_durably(path("taken"), "x", 0644);
    EXPECT_EQ(e.err, EISDIR);
    EXPECT_STREQ(e.step, "rename");
  }
  {  // a directory that is not there
    qx::FileIoError e = qx::replace_file_durably(path("no/state"), "x", 0644);
    EXPECT_EQ(e.err, ENOENT);
    EXPECT_EQ(e.path, path("no/state.tmp"));
  }
  EXPECT_EQ(read(p), "old\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"state", "taken", "victim"}));
}

}  // namespace
