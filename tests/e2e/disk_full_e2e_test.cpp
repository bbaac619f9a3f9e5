// A full disk under the dump directory: the real v9 collector writes its
// working log and final logs on a tiny tmpfs that the test fills and frees.
// A dump that cannot be written whole is never published; its lines wait in
// memory (one interval at most) and go out as their own run in the next file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::count_of;

constexpr size_t kPage = 4096;

// A tmpfs of `size` bytes mounted over dir for the life of the object.
class TinyFs {
 public:
  TinyFs(const std::string& dir, size_t size) : dir_(dir) {
    std::string opts = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs (") + strerror(errno) +
             "); this test needs root or CAP_SYS_ADMIN";
    }
  }
  ~TinyFs() {
    if (mounted_ && umount(dir_.c_str()) != 0) umount2(dir_.c_str(), MNT_DETACH);
  }
  TinyFs(const TinyFs&) = delete;
  TinyFs& operator=(const TinyFs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes pages into path until the filesystem refuses one.
  static void fill(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0) << path;
    std::vector<char> page(kPage, 'x');
    for (int i = 0; i < 1 << 20; ++i) {
      if (write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) break;
    }
    close(fd);
  }
  static void write_page(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    std::vector<char> page(kPage, 'x');
    ASSERT_EQ(write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
    close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// Waits until standard error holds at least n copies of what.
bool wait_for_err_count(e2e::Collector& c, const std::string& what, size_t n, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (count_of(c.err(), what) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The working log is absent or empty: a failed run left nothing behind.
void expect_no_leftover(const std::string& working_log) {
  struct stat st;
  if (stat(working_log.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_size, 0) << working_log;
  }
}

// TCP 1024 to 10.0.0.2:80, 2 packets of 1000 bytes.
constexpr e2e::V5Record kWeb{.dst = 0x0A000002, .packets = 2, .bytes = 1000, .sport = 1024, .dport = 80, .proto = 6};
// Every field wide, for long dump lines.
constexpr e2e::V5Record kWide{.dst = 0x0A000002, .nexthop = 0xAAAAAAAA, .in_if = 0xFFFF, .out_if = 0xFFFF,
                              .packets = 0xFFFFFFF0, .bytes = 0xFFFFFFF0, .sport = 0xFFFF, .dport = 0xFFFF,
                              .proto = 6, .tos = 0xFF, .src_as = 0xFFFF, .dst_as = 0xFFFF};

// The lost-interval reports on standard error, as record counts.
std::vector<int> lost_counts(const std::string& err) {
  static const std::regex lost("working\\.log: dump at [0-9A-F]{8} lost \\(([0-9]+) records\\)\n");
  std::vector<int> v;
  for (std::sregex_iterator it(err.begin(), err.end(), lost), end; it != end; ++it)
    v.push_back(std::stoi((*it)[1].str()));
  return v;
}

std::string src_field(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "|SI%08X|", a);
  return buf;
}

const char kNoSpace[] = "working.log: No space left on device\n";

// A disk with one page free: the first interval's dump needs more and is cut
// there; the next one fails behind it. Only whole files are ever published,
// the older of two failed intervals is reported lost with its record count,
// and the newer one comes out as its own run ahead of the next dump's run.
TEST(DiskFullE2E, FailedDumpsAreNeverPublishedAndThePendingIntervalGoesOutWithTheNext) {
  e2e::TempDir conf_dir;
  e2e::TempDir data;
  TinyFs fs(data.path(), 32 * kPage);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::string page = data.file("page");
  const std::string fill = data.file("fill");
  TinyFs::write_page(page);
  TinyFs::fill(fill);
  ASSERT_EQ(unlink(page.c_str()), 0);

  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.conf = e2e::write_config(conf_dir);
  opts.interval = 6;
  e2e::Collector c(data, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  // 1: 40 long lines (one datagram) need more than the free page.
  c.send(e2e::make_v9(e2e::distinct_records(40, 0x0B000000, kWide), 1, 7));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_TRUE(wait_for_err_count(c, kNoSpace, 1, 60)) << c.err();
  expect_no_leftover(c.working_log());

  // 2: a small interval fails behind it; the large one is given up.
  c.send(e2e::make_v9(e2e::distinct_records(3, 0x0C000000, kWeb), 2, 7));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_TRUE(wait_for_err_count(c, kNoSpace, 2, 60)) << c.err();
  ASSERT_TRUE(wait_for_err_count(c, " lost (", 1, 30)) << c.err();
  expect_no_leftover(c.working_log());

  ASSERT_EQ(unlink(fill.c_str()), 0);
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();

  // Each failed dump reported once; the older of the two lost.
  const std::string err = c.err();
  std::vector<int> lost = lost_counts(err);
  EXPECT_EQ(count_of(err, kNoSpace), 2u) << err;
  EXPECT_EQ(lost, std::vector<int>{40}) << err;
  EXPECT_NE(access(c.working_log().c_str(), F_OK), 0);

  // Every published file is whole (an idle interval may have been published
  // before the first datagram came); the lost records never appear, the three
  // appear once, as the first run of their file, followed by that dump's run.
  auto logs = c.final_logs();
  ASSERT_FALSE(logs.empty());
  e2e::RunResult rd = e2e::run_program(e2e::program_path("qx_dump"), logs);
  EXPECT_EQ(rd.status, 0) << rd.err;
  int small_seen = 0;
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    auto lines = e2e::dump_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].compare(0, 2, "CR"), 0) << lines[0];
    size_t runs = 0;
    size_t small_in_first_run = 0;
    for (const std::string& l : lines) {
      if (l.compare(0, 2, "CR") == 0) ++runs;
      EXPECT_EQ(l.find(src_field(0x0B000000)), std::string::npos) << "a lost record came back";
      for (uint32_t i = 0; i < 3; ++i) {
        if (l.find(src_field(0x0C000000 + i)) != std::string::npos) {
          ++small_seen;
          if (runs == 1) ++small_in_first_run;
        }
      }
    }
    if (small_in_first_run > 0) {
      EXPECT_EQ(small_in_first_run, 3u);
      EXPECT_EQ(runs, 2u) << "the pending interval and the next one share a file";
    }
  }
  EXPECT_EQ(small_seen, 3);
}

// The last dump at termination fails too: nothing is published, nothing is
// left in the working log, and the interval is reported lost on the way out.
TEST(DiskFullE2E, AFailedLastDumpIsReportedLost) {
  e2e::TempDir conf_dir;
  e2e::TempDir data;
  TinyFs fs(data.path(), 8 * kPage);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  TinyFs::fill(data.file("fill"));

  e2e::CollectorOptions opts;
  opts.conf = e2e::write_config(conf_dir);
  e2e::Collector c(data, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  c.send(e2e::make_v5(e2e::distinct_records(5, 0x0B000000, kWeb)));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();

  EXPECT_EQ(count_of(c.err(), kNoSpace), 1u) << c.err();
  EXPECT_EQ(lost_counts(c.err()), std::vector<int>{5}) << c.err();
  EXPECT_TRUE(c.final_logs().empty());
  expect_no_leftover(c.working_log());
}

}  // namespace
