// The dump cycle, run in a temporary directory with the fake clock; files
// are read back with the dump reader.
#include "output/dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "collector/collector.h"
#include "decode/exporter_stats.h"
#include "decode/v9.h"
#include "collector/exporter_records.h"
#include "format/dump_reader.h"
#include "format/line_codec.h"
#include "table/transaction_table.h"

namespace {

constexpr uint32_t kT0 = 1270000140;  // 0x4BB2AA0C

std::string hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string file_bytes(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx_dump_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    s_.working_log = dir_ + "/work.log";
    s_.final_log = dir_ + "/pkt";
    s_.user_id = static_cast<int>(getuid());
    s_.group_id = static_cast<int>(getgid());
    s_.max_duration = 60;
    qx_clock::set_fake(kT0);
    make_collector(1009);
  }

  // A fresh collector whose dumps run inline, with a table of `slots`,
  // its first interval begun.
  void make_collector(uint32_t slots) {
    s_.hash_size = slots;
    col_.reset();
    col_ = std::make_unique<Collector>(s_, false);
    ASSERT_FALSE(col_->create_tables());
    start_interval();
  }
  void save_packet(const FlowRecord* r) { col_->save(*r); }
  void alarm_handler_lagged() { col_->dump(); }
  void TearDown() override {
    qx_clock::use_real();
    col_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Seeds the generator and makes the interval's first header, as start-up
  // does; returns the header text it must produce.
  std::string start_interval(unsigned seed = 1) {
    srandom(seed);
    long r1 = random();
    long r2 = random();
    srandom(seed);
    col_->start();
    char b[64];
    snprintf(b, sizeof b, "CR%lx%x%lx", r2, qx_clock::now_sec(), r1);
    header_ = b;
    return header_;
  }

  std::string final_path(uint32_t t) const { return dir_ + "/pkt_" + hex8(t); }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> read_back(const std::string& path, int want_runs = 1) {
    DumpReadResult r = read_dump_file(path, ClientId{});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.runs, want_runs);
    return r.lines;
  }

  // Runs one dump cycle with standard error captured.
  std::string dump_capturing_stderr() {
    testing::internal::CaptureStderr();
    alarm_handler_lagged();
    return testing::internal::GetCapturedStderr();
  }

  std::string dir_;
  std::string header_;
  Settings s_;
  std::unique_ptr<Collector> col_;
};

FlowRecord rec(uint32_t start, uint32_t src, double bytes) {
  FlowRecord r{};
  r.gmt_start = start;
  r.gmt_end = start + 2;
  r.bytecount = bytes;
  r.pktcount = 1;
  r.source = src;
  r.dest = 0xC0A80102;
  r.destport = 443;
  r.proto = 6;
  return r;
}

TEST_F(DumpTest, ClassicFileHoldsHeaderAndSortedTransactionLines) {
  col_->router_ip() = 0x7F000001;
  FlowRecord a = rec(kT0 + 5, 0x0A000002, 1500);
  FlowRecord b = rec(kT0 + 1, 0x0A000001, 40);
  FlowRecord c{};  // every key field zero
  c.gmt_start = kT0 + 1;
  c.gmt_end = kT0 + 1;
  save_packet(&a);
  save_packet(&b);
  save_packet(&c);
  save_packet(&b);
  qx_clock::advance(60);
  alarm_handler_lagged();

  EXPECT_EQ(files(), std::vector<std::string>{"pkt_" + hex8(kT0 + 60)});
  const std::string s1 = hex8(kT0 + 1), s5 = hex8(kT0 + 5);
  EXPECT_EQ(read_back(final_path(kT0 + 60)),
            (std::vector<std::string>{
                header_ + "|NL7F000001|\n",
                "TI" + s1 + "|BY80|PK2|FL2|SI0A000001|DIC0A80102|DP1BB|PR6|TS0|DU2",
                "TI" + s1 + "|FL1|TS0|DU0",
                "TI" + s5 + "|BY1500|PK1|FL1|SI0A000002|DIC0A80102|DP1BB|PR6|TS0|DU2",
            }));
  EXPECT_EQ(col_->router_ip(), 0u);
  // The next interval starts with exactly its own header, made at the dump,
  // and an empty table.
  const std::string next = col_->header();
  ASSERT_EQ(next.compare(0, 2, "CR"), 0);
  char want_time[16];
  snprintf(want_time, sizeof want_time, "%x", kT0 + 60);
  EXPECT_NE(next.find(want_time), std::string::npos);
  EXPECT_EQ(col_->table().stored(), 0u);
  EXPECT_FALSE(access(s_.working_log.c_str(), F_OK) == 0);
}

TEST_F(DumpTest, MaxDurationRestartAndClockStepBackInTheFile) {
  FlowRecord r = rec(kT0, 0x0A000001, 10);
  save_packet(&r);
  r = rec(kT0 + 60, 0x0A000001, 20);
  save_packet(&r);
  r = rec(kT0 + 121, 0x0A000001, 30);
  save_packet(&r);
  FlowRecord s = rec(kT0 + 50, 0x0A000009, 7);
  save_packet(&s);
  s = rec(kT0 + 40, 0x0A000009, 8);  // the clock went back
  save_packet(&s);
  qx_clock::advance(180);
  alarm_handler_lagged();
  const std::string tail = "|DIC0A80102|DP1BB|PR6|TS0|DU";
  EXPECT_EQ(read_back(final_path(kT0 + 180)),
            (std::vector<std::string>{
                header_ + "|\n",
                "TI" + hex8(kT0) + "|BY30|PK2|FL2|SI0A000001" + tail + "3E",
                "TI" + hex8(kT0 + 40) + "|BY8|PK1|FL1|SI0A000009" + tail + "2",
                "TI" + hex8(kT0 + 50) + "|BY7|PK1|FL1|SI0A000009" + tail + "2",
                "TI" + hex8(kT0 + 121) + "|BY30|PK1|FL1|SI0A000001" + tail + "2",
            }));
}

TEST_F(DumpTest, FullTableKeepsWhatFitsAndDropsTheRest) {
  make_collector(1);
  FlowRecord a = rec(kT0, 1, 10), b = rec(kT0, 2, 20);
  save_packet(&a);
  save_packet(&b);
  save_packet(&a);
  EXPECT_EQ(col_->table().stats.overflow_packets, 1u);
  alarm_handler_lagged();
  auto lines = read_back(final_path(kT0));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "TI" + hex8(kT0) + "|BY20|PK2|FL2|SI00000001|DIC0A80102|DP1BB|PR6|TS0|DU2");
}

TEST_F(DumpTest, IntervalWithoutTrafficGivesHeaderOnly) {
  col_->baseline().set_header_fields(DumpAlert{DumpAlert::high, 12, 3, 2.5, 2}, {});
  alarm_handler_lagged();
  EXPECT_EQ(read_back(final_path(kT0)),
            std::vector<std::string>{header_ + "|SH12.00,3.00,2.50,2|\n"});
}

TEST_F(DumpTest, HeaderAdditionsInOrderAndEachOnlyOnce) {
  col_->router_ip() = 0x0A0B0C0D;
  col_->baseline().set_header_fields(DumpAlert{DumpAlert::high, 12, 3, 2.5, 2},
                                     DumpAlert{DumpAlert::low, 1, 2, 3, 2},
                                     DumpRuleChange{true, 1, 2});
  alarm_handler_lagged();
  EXPECT_EQ(read_back(final_path(kT0)),
            std::vector<std::string>{header_ +
                                     "|NL0A0B0C0D|SH12.00,3.00,2.50,2|BL1.00,2.00,3.00,2|RC1,2\n|\n"});
  EXPECT_EQ(col_->baseline().alert_state().transactions_side(), 0);
  EXPECT_EQ(col_->baseline().alert_state().traffic_side(), 0);
  EXPECT_FALSE(col_->baseline().rule_change_pending());

  // The next file shows none of them.
  qx_clock::advance(60);
  std::string next_header;
  next_header = col_->header();
  alarm_handler_lagged();
  EXPECT_EQ(read_back(final_path(kT0 + 60)), std::vector<std::string>{next_header + "|\n"});
}

TEST_F(DumpTest, OverlongAlertTextIsCutAndTheHeaderStillCloses) {
  col_->router_ip() = 1;
  // Numbers of 301 digits: two such alerts pass the room a header has.
  col_->baseline().set_header_fields(DumpAlert{DumpAlert::high, 7e300, 7e300, 7e300, 2},
                                     DumpAlert{DumpAlert::low, 7e300, 7e300, 7e300, 2});
  alarm_handler_lagged();
  // The header is the only line: its whole encoding stays below 1024 bytes.
  struct stat st;
  ASSERT_EQ(stat(final_path(kT0).c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1024);
  // Decoded line by line: the cut alert text is outside the line grammar.
  const std::string bytes = file_bytes(final_path(kT0));
  scram_state keys;
  scram_seed(&keys, ClientId{}, -1);
  char buf[4096];
  size_t len = 0, used = 0;
  ASSERT_EQ(scram_decode_line(&keys, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), sizeof buf, buf, &len, &used),
            ScramDecode::ok);
  EXPECT_EQ(used, bytes.size());
  std::string line(buf, len);
  EXPECT_EQ(line.size(), 1021u);
  EXPECT_EQ(line.substr(0, header_.size() + 14), header_ + "|NL00000001|SH");
  EXPECT_NE(line.find("|BL"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 2), "|\n");
  EXPECT_FALSE(parse_dump_line(line));  // cut inside the traffic alert
  EXPECT_EQ(col_->baseline().alert_state().traffic().side, DumpAlert::none);
}

TEST_F(DumpTest, V9HeaderCountsAndExporterLines) {
  s_.flavour = Flavour::V9;
  ASSERT_EQ(v9_tables_create(col_->v9()), 0);
  ASSERT_EQ(export_stats_create(col_->v9().stats), 0);
  col_->v9().latest_exporter_addr = 0xC0000201;
  col_->router_ip() = 0x01010101;  // the classic address plays no part
  ExporterEntry* a = col_->v9().add_exporter(0xC0000201, 3, 9);
  ExporterEntry* b = col_->v9().add_exporter(0xC0000202, 4, 9);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->packet_count = 5;
  a->lost_count = 2;
  b->packet_count = 7;
  b->lost_count = -1;
  a->sequence.start(0xC0000201, 3, 100, 9, 1);
  a->sequence.take_packet(9, 101, 4);
  b->sequence.start(0xC0000202, 4, 100, 9, 1);  // saw nothing this interval
  const std::string eg = statistics_line(a->sequence);
  ASSERT_NE(eg, "");

  FlowRecord t{};
  t.gmt_start = kT0;
  t.gmt_end = kT0 + 1;
  t.bytecount = 100;
  t.pktcount = 1;
  t.source = 0x0A000001;
  save_packet(&t);
  alarm_handler_lagged();
  EXPECT_EQ(read_back(final_path(kT0)),
            (std::vector<std::string>{
                header_ + "|NLC0000201|PR12|PL1|\n", eg,
                "TI" + hex8(kT0) +
                    "|BY100|PK1|FL1|SI0A000001|SP0|DP0|PR0|NH       0|MI0|MO0|TS0|AS0|AD0|DU1"}));
  EXPECT_EQ(col_->v9().latest_exporter_addr, 0u);
  EXPECT_EQ(col_->router_ip(), 0x01010101u);
  EXPECT_EQ(a->packet_count, 0);
  EXPECT_EQ(b->lost_count, 0);

  // Counts of an interval whose header names no exporter are discarded, and
  // a statistics record that was reset writes no line.
  a->packet_count = 9;
  qx_clock::advance(60);
  alarm_handler_lagged();
  auto lines = read_back(final_path(kT0 + 60));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("|NL"), std::string::npos);
  EXPECT_EQ(a->packet_count, 0);
}

TEST_F(DumpTest, DumpsInOneSecondKeepEveryFile) {
  const struct {
    const char* name;
    int mode;
  } modes[] = {{"exclusive rename", DUMP_RENAME_AUTO},
               {"link and unlink", DUMP_RENAME_LINK},
               {"look, then rename", DUMP_RENAME_CHECK}};
  uint32_t t = kT0;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    col_->writer().rename_mode = m.mode;
    t += 1000;
    qx_clock::set_fake(t);
    // A file from elsewhere already holds the second name.
    FILE* f = fopen(final_path(t + 1).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);
    for (uint32_t i = 0; i < 3; ++i) {
      FlowRecord r = rec(t, i + 1, 10);
      save_packet(&r);
      alarm_handler_lagged();
    }
    EXPECT_EQ(read_back(final_path(t))[1].substr(0, 34), "TI" + hex8(t) + "|BY10|PK1|FL1|SI00000001");
    EXPECT_EQ(read_back(final_path(t + 2))[1].substr(26, 8), "00000002");
    EXPECT_EQ(read_back(final_path(t + 3))[1].substr(26, 8), "00000003");
    struct stat st;
    ASSERT_EQ(stat(final_path(t + 1).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7);
    EXPECT_NE(access(s_.working_log.c_str(), F_OK), 0);
  }
}

TEST_F(DumpTest, FinalLogGetsTheConfiguredOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  s_.user_id = 12345;
  s_.group_id = 23456;
  alarm_handler_lagged();
  alarm_handler_lagged();  // same second: the owner goes to the name actually used
  for (uint32_t t : {kT0, kT0 + 1}) {
    struct stat st;
    ASSERT_EQ(stat(final_path(t).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
}

std::vector<std::string> g_chown_calls;
int failing_chown(const char* path, uid_t, gid_t) {
  g_chown_calls.push_back(path);
  errno = EPERM;
  return -1;
}

TEST_F(DumpTest, FailedChownIsReportedAndTheFileStays) {
  g_chown_calls.clear();
  col_->writer().chown_fn = failing_chown;
  std::string err = dump_capturing_stderr();
  EXPECT_EQ(err, final_path(kT0) + ": " + strerror(EPERM) + "\n");
  EXPECT_EQ(g_chown_calls, std::vector<std::string>{final_path(kT0)});
  EXPECT_EQ(read_back(final_path(kT0)).size(), 1u);
}

// A working log that cannot be opened (a vanished folder) is a failed
// write: the whole interval, header with address and alert included, waits
// and goes out as the first run of the next file.
TEST_F(DumpTest, WorkingLogThatCannotBeOpenedKeepsTheIntervalForTheNextFile) {
  ASSERT_EQ(mkdir(s_.working_log.c_str(), 0700), 0);  // stops an open even for root
  col_->router_ip() = 0x0A000001;
  col_->baseline().set_header_fields(DumpAlert{DumpAlert::high, 12, 3, 2.5, 2}, {});
  FlowRecord r = rec(kT0, 1, 10);
  save_packet(&r);
  std::string err = dump_capturing_stderr();
  EXPECT_EQ(err, s_.working_log + ": " + strerror(EISDIR) + "\n");
  EXPECT_EQ(files(), std::vector<std::string>{"work.log"});
  EXPECT_EQ(col_->table().stored(), 0u);
  EXPECT_TRUE(col_->writer().has_pending());
  EXPECT_EQ(col_->writer().pending_records(), 1u);

  ASSERT_EQ(rmdir(s_.working_log.c_str()), 0);
  qx_clock::advance(60);
  std::string next_header = col_->header();
  EXPECT_EQ(dump_capturing_stderr(), "");
  auto lines = read_back(final_path(kT0 + 60), 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], header_ + "|NL0A000001|SH12.00,3.00,2.50,2|\n");
  EXPECT_EQ(lines[1].substr(0, 10), "TI" + hex8(kT0));
  EXPECT_EQ(lines[2].compare(0, next_header.size(), next_header), 0) << lines[2];
  EXPECT_FALSE(col_->writer().has_pending());
}

// Bytes put into the working log behind the writer's back (another process,
// a restore from backup) are checked before anything is appended: a run cut
// short is moved aside, the whole run before it stays and is published with
// the dump; a second dump finds nothing to mend.
TEST_F(DumpTest, AWorkingLogEndingInACutRunIsMendedBeforeTheAppend) {
  FlowRecord r = rec(kT0, 1, 10);
  save_packet(&r);
  EXPECT_EQ(dump_capturing_stderr(), "");
  const std::string whole = file_bytes(final_path(kT0));
  ASSERT_EQ(unlink(final_path(kT0).c_str()), 0);
  const std::string cut = whole.substr(0, whole.size() - 5);
  {
    std::ofstream f(s_.working_log, std::ios::binary);
    f << whole << cut;
  }
  qx_clock::advance(60);
  std::string err = dump_capturing_stderr();
  const std::string aside = s_.working_log + ".damaged-20100331T015000Z";
  EXPECT_EQ(err, s_.working_log + ": ends in a damaged run (cut short while writing): kept " +
                     std::to_string(whole.size()) + " bytes (1 whole run), moved " +
                     std::to_string(cut.size()) + " bytes to " + aside + "\n");
  EXPECT_EQ(file_bytes(aside), cut);
  auto lines = read_back(final_path(kT0 + 60), 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(0, 10), "TI" + hex8(kT0));

  qx_clock::advance(60);
  EXPECT_EQ(dump_capturing_stderr(), "");
  EXPECT_EQ(files(), (std::vector<std::string>{"pkt_" + hex8(kT0 + 60), "pkt_" + hex8(kT0 + 120),
                                               "work.log.damaged-20100331T015000Z"}));
}

// The configured client identifier seeds every run written and is the one
// the working log is checked with before an append: a whole run in front of
// a cut one is kept.
TEST_F(DumpTest, RunsAreWrittenAndCheckedWithTheConfiguredClientIdentifier) {
  s_.client_id = ClientId{{0x1A2B3C4D, 0, 0, 7}};
  make_collector(1009);
  FlowRecord r = rec(kT0, 1, 10);
  save_packet(&r);
  EXPECT_EQ(dump_capturing_stderr(), "");
  EXPECT_TRUE(read_dump_file(final_path(kT0), s_.client_id).ok);
  EXPECT_FALSE(read_dump_file(final_path(kT0), ClientId{}).ok);

  const std::string whole = file_bytes(final_path(kT0));
  ASSERT_EQ(unlink(final_path(kT0).c_str()), 0);
  {
    std::ofstream f(s_.working_log, std::ios::binary);
    f << whole << whole.substr(0, whole.size() - 5);
  }
  qx_clock::advance(60);
  EXPECT_NE(dump_capturing_stderr().find(": kept " + std::to_string(whole.size()) +
                                         " bytes (1 whole run)"),
            std::string::npos);
  DumpReadResult back = read_dump_file(final_path(kT0 + 60), s_.client_id);
  EXPECT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.runs, 2);
}

TEST_F(DumpTest, FailedRenameLeavesTheWorkingLogAndTheNextDumpAppends) {
  const std::string good_prefix = s_.final_log;
  s_.final_log = dir_ + "/missing/pkt";
  FlowRecord r = rec(kT0, 1, 10);
  save_packet(&r);
  std::string err = dump_capturing_stderr();
  EXPECT_EQ(err, s_.final_log + "_" + hex8(kT0) + ": " + strerror(ENOENT) + "\n");
  EXPECT_EQ(files(), std::vector<std::string>{"work.log"});

  s_.final_log = good_prefix;
  qx_clock::advance(60);
  std::string second_header = col_->header();
  r = rec(kT0 + 30, 2, 20);
  save_packet(&r);
  EXPECT_EQ(dump_capturing_stderr(), "");
  EXPECT_EQ(files(), std::vector<std::string>{"pkt_" + hex8(kT0 + 60)});
  auto lines = read_back(final_path(kT0 + 60), 2);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], header_ + "|\n");
  EXPECT_EQ(lines[1].substr(0, 10), "TI" + hex8(kT0));
  EXPECT_EQ(lines[2], second_header + "|\n");
  EXPECT_EQ(lines[3].substr(0, 10), "TI" + hex8(kT0 + 30));
}

TEST_F(DumpTest, WriteFailureIsReportedOnceNothingIsPublishedAndTheIntervalWaits) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  s_.working_log = "/dev/full";
  for (uint32_t i = 0; i < 1000; ++i) {
    FlowRecord r = rec(kT0, i + 1, 10);
    save_packet(&r);
  }
  EXPECT_EQ(dump_capturing_stderr(), std::string("/dev/full: ") + strerror(ENOSPC) + "\n");
  EXPECT_TRUE(files().empty());  // the device was never renamed
  EXPECT_EQ(col_->table().stored(), 0u);
  EXPECT_TRUE(col_->writer().has_pending());
  EXPECT_EQ(col_->writer().pending_records(), 1000u);
}

// Writes beyond `limit` bytes fail (EFBIG) for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_sig_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit l = old_;
    l.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_FSIZE, &l) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_sig_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_;
  void (*old_sig_)(int);
  bool ok_ = false;
};

// A working log left by a failed rename holds a run; the next dump is cut
// off by a full disk: the log goes back to exactly that run, the interval
// waits, and the dump after it publishes all three runs in order.
TEST_F(DumpTest, FailedWriteIsCutBackBehindEarlierRunsAndGoesOutAsItsOwnRun) {
  const std::string good_prefix = s_.final_log;
  s_.final_log = dir_ + "/missing/pkt";
  FlowRecord r = rec(kT0, 1, 10);
  save_packet(&r);
  ASSERT_NE(dump_capturing_stderr(), "");
  const std::string first_run = file_bytes(s_.working_log);
  ASSERT_FALSE(first_run.empty());

  qx_clock::advance(60);
  const std::string second_header = col_->header();
  for (uint32_t i = 0; i < 500; ++i) {
    r = rec(kT0 + 60, 100 + i, 10);
    save_packet(&r);
  }
  {
    FileSizeLimit limit(first_run.size() + 1000);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(dump_capturing_stderr(), s_.working_log + ": " + strerror(EFBIG) + "\n");
  }
  EXPECT_EQ(file_bytes(s_.working_log), first_run);
  EXPECT_EQ(files(), std::vector<std::string>{"work.log"});
  EXPECT_EQ(col_->writer().pending_records(), 500u);

  s_.final_log = good_prefix;
  qx_clock::advance(60);
  const std::string third_header = col_->header();
  r = rec(kT0 + 150, 2, 20);
  save_packet(&r);
  EXPECT_EQ(dump_capturing_stderr(), "");
  EXPECT_FALSE(col_->writer().has_pending());
  EXPECT_EQ(files(), std::vector<std::string>{"pkt_" + hex8(kT0 + 120)});
  auto lines = read_back(final_path(kT0 + 120), 3);
  ASSERT_EQ(lines.size(), 505u);
  EXPECT_EQ(lines[0], header_ + "|\n");
  EXPECT_EQ(lines[2], second_header + "|\n");
  EXPECT_EQ(lines[503], third_header + "|\n");
  EXPECT_EQ(lines[504].substr(0, 10), "TI" + hex8(kT0 + 150));
  EXPECT_EQ(col_->writer().lost_intervals(), 0u);
}

}  // namespace
