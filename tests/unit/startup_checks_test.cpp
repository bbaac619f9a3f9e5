// Start-up checks of the dump directories.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "collector/startup_checks.h"

namespace {

// The cases expect everything before the last slash: a bare name gives ".", a name directly under
// the root gives "/" even after a doubled slash, repeated slashes before the name are dropped, and
// "out/" gives "out".
TEST(DirectoryOf, FileNamesToTheirDirectory) {
  EXPECT_EQ(directory_of("out/pkt"), "out");
  EXPECT_EQ(directory_of("pkt"), ".");
  EXPECT_EQ(directory_of("/pkt"), "/");
  EXPECT_EQ(directory_of("//pkt"), "/");
  EXPECT_EQ(directory_of("/var/lib/qx//pkt"), "/var/lib/qx");
  EXPECT_EQ(directory_of("out/"), "out");
}

// Each test gets its own new directory from mkdtemp. mkdtemp rewrites the XXXXXX in place, so the
// template must be a writable array and not a string literal.
class DumpDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx_dirs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The read-only subdirectory gets its write bit back first, so the recursive remove can delete
    // anything under it. The chmod result is ignored because only one test creates that
    // subdirectory.
    chmod((dir_ + "/ro").c_str(), 0755);
    EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }
  std::string dir_;
};

TEST_F(DumpDirs, UsableDirectoriesPass) {
  std::string msg;
  EXPECT_TRUE(check_dump_directories(dir_ + "/working.log", dir_ + "/pkt", &msg)) << msg;
}

TEST_F(DumpDirs, RefusalNamesTheDirectory) {
  ASSERT_EQ(mkdir((dir_ + "/ro").c_str(), 0555), 0);
  ASSERT_EQ(close(creat((dir_ + "/file").c_str(), 0644)), 0);
  // Root passes write checks whatever the mode bits say. Under root the read-only case therefore
  // has an empty expectation: it is run but not judged.
  const bool root = geteuid() == 0;
  struct Case {
    std::string working, prefix, want;
  } cases[] = {
      {dir_ + "/nodir/working.log", dir_ + "/pkt",
       "working log directory " + dir_ + "/nodir: No such file or directory"},
      {dir_ + "/working.log", dir_ + "/nodir/pkt",
       "final log directory " + dir_ + "/nodir: No such file or directory"},
      {dir_ + "/file/working.log", dir_ + "/pkt",
       "working log directory " + dir_ + "/file: Not a directory"},
      {dir_ + "/working.log", dir_ + "/ro/pkt",
       root ? "" : "final log directory " + dir_ + "/ro: Permission denied"},
  };
  for (const Case& c : cases) {
    std::string msg;
    bool ok = check_dump_directories(c.working, c.prefix, &msg);
    if (c.want.empty()) continue;  // root writes anywhere
    EXPECT_FALSE(ok) << c.working << " " << c.prefix;
    EXPECT_EQ(msg, c.want);
  }
}

TEST_F(DumpDirs, AnyDirectoryByItsRole) {
  std::string msg;
  EXPECT_TRUE(check_writable_directory("stats file", dir_, &msg)) << msg;
  EXPECT_FALSE(check_writable_directory("stats file", dir_ + "/none", &msg));
  EXPECT_EQ(msg, "stats file directory " + dir_ + "/none: No such file or directory");
}

TEST_F(DumpDirs, DifferentFilesystemsNameBothPaths) {
  // /dev/shm (tmpfs) and /proc are on filesystems of their own on every Linux
  struct stat a {}, b {};
  // The test needs two different st_dev values. If /dev/shm cannot be stat'ed, or it sits on the
  // same device as the temporary directory, the test is skipped rather than failed.
  if (stat("/dev/shm", &a) != 0 || stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second filesystem at /dev/shm";
  }
  std::string msg;
  EXPECT_FALSE(check_dump_directories(dir_ + "/working.log", "/dev/shm/pkt", &msg));
  EXPECT_EQ(msg, "working log " + dir_ + "/working.log and final logs /dev/shm/pkt lie on "
                 "different filesystems: final logs are published by renaming the working log");
}

}  // namespace
