// What a crash, a vanished dump folder or a power cut must not cost: the
// real collectors killed while writing and restarted, their dump folder
// taken away and given back, and their publishing traced; the files read
// back with the real qx_dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::count_of;
using e2e::read_file;

const std::string qx_dump = e2e::program_path("qx_dump");

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// TCP 1024 to 10.0.0.2:80, 2 packets of 1000 bytes.
constexpr e2e::V5Record kWeb{.dst = 0x0A000002, .packets = 2, .bytes = 1000, .sport = 1024, .dport = 80, .proto = 6};

// Sends n records from base, 30 to a datagram, letting the collector keep up.
void send_records(e2e::Collector& c, uint32_t base, size_t n) {
  for (size_t i = 0; i < n; i += 30) {
    const int batch = static_cast<int>(std::min<size_t>(30, n - i));
    c.send(e2e::make_v5(e2e::distinct_records(batch, base + static_cast<uint32_t>(i), kWeb),
                        static_cast<uint32_t>(i)));
    if ((i / 30) % 200 == 199) {
      ASSERT_TRUE(c.wait_drained());
    }
  }
  ASSERT_TRUE(c.wait_drained());
}

// Transaction lines in qx_dump's raw output whose source lies in
// [base, base + n).
size_t lines_from(const std::string& out, uint32_t base, size_t n) {
  size_t k = 0;
  std::istringstream s(out);
  for (std::string l; std::getline(s, l);) {
    size_t p = l.find("|SI");
    if (l.compare(0, 2, "TI") != 0 || p == std::string::npos) continue;
    uint32_t a = static_cast<uint32_t>(std::stoul(l.substr(p + 3, 8), nullptr, 16));
    if (a >= base && a - base < n) ++k;
  }
  return k;
}

std::vector<std::string> new_logs(const e2e::Collector& c, const std::set<std::string>& before) {
  std::vector<std::string> v;
  for (const std::string& f : c.final_logs())
    if (before.count(f) == 0) v.push_back(f);
  return v;
}

// The aside files a mended working log left.
std::vector<std::string> damaged_files(const e2e::TempDir& dir) {
  std::vector<std::string> v;
  e2e::RunResult ls = e2e::run_program("/bin/ls", {dir.path()});
  std::istringstream s(ls.out);
  for (std::string name; std::getline(s, name);)
    if (name.rfind("working.log.damaged-", 0) == 0) v.push_back(dir.file(name));
  return v;
}

const std::regex kMended(
    "working\\.log: ends in a damaged run \\(cut short while writing\\): kept ([0-9]+) bytes "
    "\\(([0-9]+) whole runs?\\), moved ([0-9]+) bytes to (.*working\\.log\\.damaged-"
    "[0-9]{8}T[0-9]{6}Z)\n");

// A collector killed (SIGKILL) while writing a large dump leaves a cut run
// in its working log. The next start cuts it off, keeps it aside and says
// so once; the next dump is published whole and reads back without a fault.
// Where the kill comes too late (the dump already published), the working
// log is cut at a byte offset inside a line instead: what a crash leaves.
TEST(CrashRecoveryE2E, AWorkingLogCutByAKillIsMendedAtTheNextStart) {
  e2e::TempDir conf_dir;
  e2e::TempDir data;
  e2e::CollectorOptions opts;
  opts.conf = e2e::write_config(conf_dir);
  opts.hashsize = 400009;
  const size_t kBig = 150000;
  std::set<std::string> before;
  std::string cut_bytes;
  bool killed_while_writing = false;
  {
    e2e::Collector c(data, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    send_records(c, 0x0B000000, kBig);
    for (const std::string& f : c.final_logs()) before.insert(f);
    // The last dump at SIGTERM is large; kill the collector as soon as it
    // has begun to write it.
    c.signal(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (file_size(c.working_log()) <= 0 && new_logs(c, before).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    c.signal(SIGKILL);
    EXPECT_EQ(c.wait_exit(60), 256);
    std::vector<std::string> published = new_logs(c, before);
    if (published.empty() && file_size(c.working_log()) > 0) {
      killed_while_writing = true;
    } else {
      ASSERT_EQ(published.size(), 1u);
      std::string whole = read_file(published[0]);
      ASSERT_GT(whole.size(), 1000u);
      ASSERT_EQ(unlink(published[0].c_str()), 0);
      write_file(c.working_log(), whole.substr(0, whole.size() / 2 + 3));
    }
    cut_bytes = read_file(c.working_log());
  }
  std::cout << (killed_while_writing ? "killed while writing: " : "cut at a byte offset: ")
            << cut_bytes.size() << " bytes left in the working log\n";
  ASSERT_FALSE(cut_bytes.empty());

  // What the crash left reads up to the cut, and no further.
  e2e::RunResult crashed = e2e::run_program(qx_dump, {"--format", "raw", data.file("working.log")});
  EXPECT_EQ(crashed.status, 1);
  EXPECT_NE(crashed.err.find("byte offset"), std::string::npos) << crashed.err;

  e2e::Collector c(data, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  std::smatch m;
  std::string err = c.err();
  ASSERT_TRUE(std::regex_search(err, m, kMended)) << err;
  EXPECT_EQ(m[1].str(), "0");  // the cut run was the only one
  EXPECT_EQ(m[2].str(), "0");
  EXPECT_EQ(m[3].str(), std::to_string(cut_bytes.size()));
  EXPECT_EQ(read_file(m[4].str()), cut_bytes) << "the cut bytes are kept as they were";
  EXPECT_EQ(file_size(c.working_log()), 0);

  send_records(c, 0x0C000000, 3);
  ASSERT_EQ(c.stop(), 0) << c.err();
  EXPECT_EQ(count_of(c.err(), "ends in a damaged run"), 1u) << c.err();
  std::vector<std::string> published = new_logs(c, before);
  ASSERT_EQ(published.size(), 1u);
  e2e::RunResult rd = e2e::run_program(qx_dump, {"--format", "raw", "--strict", published[0]});
  EXPECT_EQ(rd.status, 0) << rd.err;
  EXPECT_EQ(lines_from(rd.out, 0x0C000000, 3), 3u) << rd.out;
  EXPECT_EQ(lines_from(rd.out, 0x0B000000, kBig), 0u);
  // The kept bytes still read up to the cut.
  rd = e2e::run_program(qx_dump, {"--format", "raw", m[4].str()});
  EXPECT_EQ(rd.status, 1);
  EXPECT_EQ(rd.out, crashed.out);
}

// A working log holding a whole run (a rename that failed) and behind it a
// run cut short: the whole run is kept and published with the next dump.
TEST(CrashRecoveryE2E, WholeRunsBeforeTheCutAreKept) {
  e2e::TempDir conf_dir;
  e2e::TempDir data;
  e2e::CollectorOptions opts;
  opts.conf = e2e::write_config(conf_dir);
  std::string whole;
  {
    e2e::Collector c(data, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    send_records(c, 0x0B000000, 50);
    ASSERT_EQ(c.stop(), 0) << c.err();
    std::vector<std::string> logs = c.final_logs();
    ASSERT_FALSE(logs.empty());
    for (const std::string& f : logs) {
      std::string b = read_file(f);
      if (b.size() > whole.size()) whole = b;
      ASSERT_EQ(unlink(f.c_str()), 0);
    }
  }
  const size_t cut = whole.size() * 2 / 3 + 1;
  write_file(data.file("working.log"), whole + whole.substr(0, cut));

  e2e::Collector c(data, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  std::smatch m;
  std::string err = c.err();
  ASSERT_TRUE(std::regex_search(err, m, kMended)) << err;
  EXPECT_EQ(m[1].str(), std::to_string(whole.size()));
  EXPECT_EQ(m[2].str(), "1");
  EXPECT_EQ(m[3].str(), std::to_string(cut));
  EXPECT_EQ(damaged_files(data), std::vector<std::string>{m[4].str()});
  send_records(c, 0x0C000000, 3);
  ASSERT_EQ(c.stop(), 0) << c.err();

  std::vector<std::string> logs = c.final_logs();
  ASSERT_EQ(logs.size(), 1u);
  e2e::RunResult rd = e2e::run_program(qx_dump, {"--strict", "--format", "csv", logs[0]});
  EXPECT_EQ(rd.status, 0) << rd.err;
  EXPECT_EQ(lines_from(e2e::run_program(qx_dump, {"--format", "raw", logs[0]}).out, 0x0B000000, 50), 50u);
  EXPECT_EQ(lines_from(e2e::run_program(qx_dump, {"--format", "raw", logs[0]}).out, 0x0C000000, 3), 3u);
  EXPECT_EQ(count_of(rd.out, ",header,"), 2u) << rd.out;
}

// A file holding damage and whole runs behind it (what an earlier collector
// published after a crash, or a bit gone bad): qx_dump reads on at the next
// run, says what it skipped and exits 1; --strict stops at the damage.
TEST(CrashRecoveryE2E, QxDumpReadsOnAfterDamageUnlessStrict) {
  e2e::TempDir conf_dir;
  e2e::TempDir data;
  e2e::CollectorOptions opts;
  opts.conf = e2e::write_config(conf_dir);
  std::vector<std::string> runs;  // two published files of one run each
  std::vector<std::string> texts;
  {
    e2e::Collector c(data, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    send_records(c, 0x0B000000, 40);
    ASSERT_EQ(c.stop(), 0) << c.err();
    e2e::Collector c2(data, opts);
    ASSERT_TRUE(c2.start()) << c2.out() << c2.err();
    send_records(c2, 0x0C000000, 40);
    ASSERT_EQ(c2.stop(), 0) << c2.err();
    for (const std::string& f : c2.final_logs()) {
      e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "raw", f});
      ASSERT_EQ(r.status, 0) << r.err;
      if (lines_from(r.out, 0x0B000000, 40) + lines_from(r.out, 0x0C000000, 40) == 0) continue;
      runs.push_back(read_file(f));
      texts.push_back(r.out);
    }
  }
  ASSERT_EQ(runs.size(), 2u);
  const std::string& a = runs[0];
  const std::string& b = runs[1];
  std::string flipped = a;
  flipped[a.size() / 2] ^= 0x55;

  struct Case {
    const char* what;
    std::string bytes;
    size_t damage_at;  // where the damage starts at the latest
    size_t skipped;    // bytes up to the next run
  };
  const std::vector<Case> cases = {
      {"a run cut short, then a whole run", a.substr(0, a.size() - 7) + b, a.size() - 7, 0},
      {"noise between two runs", a + std::string(300, '\x5a') + b, a.size(), 300},
      {"a byte gone bad inside a run", flipped + b, a.size() / 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string f = data.write("damaged", k.bytes);
    e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "raw", f});
    EXPECT_EQ(r.status, 1);
    // Every line of the second run, after whatever of the first survived.
    ASSERT_GE(r.out.size(), texts[1].size());
    EXPECT_EQ(r.out.substr(r.out.size() - texts[1].size()), texts[1]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.err, m,
        std::regex("qx_dump: " + f + ": [^\n]*damaged[^\n]* at byte offset ([0-9]+): [^\n]*; skipped "
                   "([0-9]+) bytes to the next run at byte offset ([0-9]+)\n")))
        << r.err;
    const size_t at = std::stoul(m[1].str()), skipped = std::stoul(m[2].str()),
                 next = std::stoul(m[3].str());
    EXPECT_LE(at, k.damage_at);
    EXPECT_EQ(next, k.bytes.size() - b.size());
    EXPECT_EQ(at + skipped, next);
    if (k.skipped != 0) {
      EXPECT_EQ(skipped, k.skipped);
    }

    // --strict: today's stop at the first damage, nothing of the second run.
    e2e::RunResult s = e2e::run_program(qx_dump, {"--format", "raw", "--strict", f});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(lines_from(s.out, 0x0C000000, 40), 0u);
    EXPECT_EQ(s.err.find("skipped"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("at byte offset " + m[1].str() + ": "), std::string::npos) << s.err;
  }
}

// The dump folder taken away while the collector runs (a clean-up, a lost
// mount): the interval waits, one at most, and is published when the folder
// is back; a second failure gives the older one up, with its record count.
TEST(CrashRecoveryE2E, AVanishedDumpFolderKeepsTheIntervalUntilItIsBack) {
  e2e::TempDir conf_dir;
  e2e::TempDir data;
  e2e::TempDir away;
  e2e::CollectorOptions opts;
  opts.conf = e2e::write_config(conf_dir);
  opts.interval = 6;
  e2e::Collector c(data, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  const std::string gone = away.file("gone");
  const std::string kNoDir = "working.log: No such file or directory\n";

  // 1: the folder goes, an interval with 3 records fails, the folder comes
  // back before the next dump.
  ASSERT_EQ(rename(data.path().c_str(), gone.c_str()), 0);
  send_records(c, 0x0B000000, 3);
  ASSERT_TRUE(c.wait_for_output(" records=3 ", 60)) << c.out() << c.err();
  ASSERT_EQ(mkdir(data.path().c_str(), 0755), 0);
  EXPECT_NE(c.err().find(kNoDir), std::string::npos) << c.err();
  std::string out = c.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(" records=3 [^\n]* file=(\\S+)\n")));
  EXPECT_EQ(m[1].str(), "-") << "the failed dump claims no file";
  ASSERT_TRUE(c.wait_for_final_logs(1, 60)) << c.err();
  // The 3 records come out once, as the first run of a file in the folder
  // that came back.
  size_t three = 0;
  for (const std::string& f : c.final_logs()) {
    e2e::RunResult r = e2e::run_program(qx_dump, {"--format", "raw", "--strict", f});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t n = lines_from(r.out, 0x0B000000, 3);
    three += n;
    if (n > 0) {
      EXPECT_EQ(r.out.rfind("CR", 0), 0u);
      EXPECT_EQ(count_of(r.out, "\nCR") + 1, 2u) << "the waiting run and the next one: " << r.out;
    }
  }

  // 2: the folder goes again; two dumps fail, the older (4 records) is lost.
  ASSERT_EQ(rename(data.path().c_str(), (gone + "2").c_str()), 0);
  send_records(c, 0x0D000000, 4);
  ASSERT_TRUE(c.wait_for_output(" records=4 ", 60)) << c.out() << c.err();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (c.err().find(" lost (4 records)") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(mkdir(data.path().c_str(), 0755), 0);
  ASSERT_EQ(c.stop(), 0) << c.err();
  EXPECT_TRUE(std::regex_search(c.err(), std::regex("working\\.log: dump at [0-9A-F]{8} lost \\(4 records\\)\n")))
      << c.err();
  size_t four = 0;
  for (const std::string& f : c.final_logs())
    four += lines_from(e2e::run_program(qx_dump, {"--format", "raw", f}).out, 0x0D000000, 4);
  EXPECT_EQ(three, 3u);
  EXPECT_EQ(four, 0u);
}

// Publishing is durable: the working log's bytes are synced before its
// rename, and the directory after it, on the dump writer's thread. Traced
// on the real collector with strace.
TEST(CrashRecoveryE2E, PublishingSyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  e2e::TempDir conf_dir;
  e2e::TempDir data;
  e2e::CollectorOptions opts;
  opts.conf = e2e::write_config(conf_dir);
  // The leak check at exit cannot run under ptrace; a sanitizer build would
  // fail the exit for that alone.
  const char* asan = getenv("ASAN_OPTIONS");
  opts.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  e2e::Collector c(data, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  const std::string trace = conf_dir.file("trace");
  e2e::RunResult st;
  std::thread tracer([&] {
    st = e2e::run_program("/usr/bin/strace",
                          {"-f", "-qq", "-o", trace, "-e",
                           "trace=openat,fsync,fdatasync,rename,renameat,renameat2,link",
                           "-p", std::to_string(c.pid())},
                          {}, 120);
  });
  // Attached when the collector names its tracer.
  bool attached = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!attached && std::chrono::steady_clock::now() < deadline) {
    std::string status = read_file("/proc/" + std::to_string(c.pid()) + "/status");
    attached = status.find("TracerPid:\t0\n") == std::string::npos &&
               status.find("TracerPid:") != std::string::npos;
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!attached) {
    c.stop();
    tracer.join();
    GTEST_SKIP() << "strace cannot attach here: " << st.err;
  }
  send_records(c, 0x0B000000, 10);
  ASSERT_EQ(c.stop(), 0) << c.err();
  tracer.join();

  // openat(..., ".../working.log", ...) = FD ... fsync(FD) ... rename ...
  // openat(..., "<dir>", O_RDONLY|O_DIRECTORY...) = DFD ... fsync(DFD)
  std::string t = read_file(trace);
  const std::string work = c.working_log();
  std::regex open_work("openat\\([^\n]*\"" + work + "\"[^\n]*\\) = ([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(t, m, open_work)) << t;
  const size_t opened = static_cast<size_t>(m.position(0));
  const std::string fd = m[1].str();
  size_t synced = t.find("fsync(" + fd + ")", opened);
  size_t renamed = t.find("\"" + work + "\"", opened + m.length(0));
  ASSERT_NE(synced, std::string::npos) << t;
  ASSERT_NE(renamed, std::string::npos) << t;
  EXPECT_LT(synced, renamed) << t;
  std::regex open_dir("openat\\([^\n]*\"" + data.path() + "\", O_RDONLY[^\n]*O_DIRECTORY[^\n]*\\) = ([0-9]+)");
  std::string after = t.substr(renamed);
  ASSERT_TRUE(std::regex_search(after, m, open_dir)) << after;
  EXPECT_NE(after.find("fsync(" + m[1].str() + ")", static_cast<size_t>(m.position(0))),
            std::string::npos)
      << after;
}

}  // namespace
