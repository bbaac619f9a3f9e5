// Dumps handed to the writer thread faster than it writes them: they queue,
// the receive side never loses an interval, and the files are byte for byte
// those of dumps run inline.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/settings.h"
#include "collector/collector.h"

namespace {

constexpr uint32_t kT0 = 1270000140;

std::map<std::string, std::string> read_dir(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
    out[e->d_name] = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return out;
}

// Eight intervals of records, each dumped as soon as it is received, with a
// table small enough to overflow and a duration short enough to cut.
std::map<std::string, std::string> run(bool threaded) {
  char tmpl[] = "/tmp/qx_dump_thread_test_XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Settings s;
  s.working_log = dir + "/work.log";
  s.final_log = dir + "/pkt";
  s.user_id = static_cast<int>(getuid());
  s.group_id = static_cast<int>(getgid());
  s.hash_size = 2000;
  s.max_duration = 5;
  qx_clock::set_fake(kT0);
  srandom(7);
  {
    Collector c(s, threaded);
    EXPECT_FALSE(c.create_tables());
    c.start();
    for (uint32_t iv = 0; iv < 8; ++iv) {
      for (uint32_t k = 0; k < 3000; ++k) {
        FlowRecord r{};
        r.gmt_start = r.gmt_end = kT0 + (k % 20);
        r.bytecount = 100 + k;
        r.pktcount = 1;
        r.source = 0x0A000000 + (k * 7 + iv) % 2500;
        r.dest = 0xC0A80001;
        r.proto = 6;
        c.save(r);
      }
      c.router_ip() = 0x7F000001 + iv;
      c.dump();
    }
  }  // the writer finishes every queued dump before the collector goes
  qx_clock::use_real();
  auto files = read_dir(dir);
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
  return files;
}

TEST(DumpThread, QueuedDumpsWriteWhatInlineDumpsWrite) {
  testing::internal::CaptureStdout();  // the writer's lag reports
  auto threaded = run(true);
  testing::internal::GetCapturedStdout();
  auto inline_dumps = run(false);
  ASSERT_EQ(inline_dumps.size(), 8u);
  ASSERT_EQ(threaded.size(), inline_dumps.size());
  for (auto a = threaded.begin(), b = inline_dumps.begin(); a != threaded.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_GT(a->second.size(), 1000u) << a->first;
    EXPECT_TRUE(a->second == b->second) << a->first << " differs";
  }
}

}  // namespace
