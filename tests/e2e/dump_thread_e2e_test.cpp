// The dump writer thread writes exactly what a dump on the receive thread
// writes: the same datagrams and dump instants, once with the writer thread
// and once with the hidden single-thread switch, give byte-identical files
// under the same names. The clock stands still, so both runs see one time.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::read_file;

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

e2e::V5Record flow(uint32_t i) {
  e2e::V5Record r;
  r.src = 0x0A000000 + i % 300;
  r.dst = 0x0A010000 + i % 7;
  r.bytes = 100 + i;
  r.packets = 1 + i % 5;
  r.sport = static_cast<uint16_t>(1024 + i % 50);
  r.dport = 443;
  r.proto = 6;
  return r;
}

// Waits until the datagrams sent so far are off the socket, then sends a
// datagram of a version neither collector takes (it changes no state) and
// waits again: by then the datagrams taken off in the same batch as the last
// real ones have been decoded too, so a dump instant falls after all of them.
void settle(const e2e::Collector& c) {
  EXPECT_TRUE(c.wait_drained());
  std::vector<uint8_t> other_version(24, 0);
  other_version[1] = 8;
  c.send(other_version);
  EXPECT_TRUE(c.wait_drained());
}

// Runs one collector through three dump instants and termination; returns
// final name -> file bytes.
std::map<std::string, std::string> run(const std::string& program, bool single_thread) {
  e2e::TempDir dir;
  e2e::CollectorOptions opts;
  opts.program = program;
  opts.interval = 600;
  opts.maxduration = 0;  // every repeated key also cuts a transaction
  opts.env["QX_FAKE_CLOCK"] = "1270000140";
  if (single_thread) opts.env["QX_SINGLE_THREAD_DUMP"] = "1";
  e2e::Collector c(dir, opts);
  EXPECT_TRUE(c.start()) << c.out() << c.err();
  uint32_t seq = 1;
  for (size_t dump = 0; dump < 3; ++dump) {
    for (uint32_t d = 0; d < 40; ++d) {
      std::vector<e2e::V5Record> recs;
      for (uint32_t k = 0; k < 20; ++k) recs.push_back(flow(d * 20 + k + static_cast<uint32_t>(dump)));
      c.send(program == "qx_nf" ? e2e::make_v5(recs, seq) : e2e::make_v9(recs, seq));
      ++seq;
    }
    settle(c);
    c.signal(SIGALRM);
    // The next datagrams must belong to the next interval: wait until this
    // dump's file is there.
    EXPECT_TRUE(c.wait_for_final_logs(dump + 1));
  }
  c.send(program == "qx_nf" ? e2e::make_v5({flow(5)}, seq) : e2e::make_v9({flow(5)}, seq));
  EXPECT_TRUE(c.wait_drained());
  EXPECT_EQ(c.stop(), 0) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
  std::map<std::string, std::string> files;
  for (const std::string& f : c.final_logs()) files[base_name(f)] = read_file(f);
  return files;
}

class DumpThreadE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(DumpThreadE2E, WriterThreadFilesEqualSingleThreadFiles) {
  auto threaded = run(GetParam(), false);
  auto inline_dump = run(GetParam(), true);
  ASSERT_EQ(threaded.size(), 4u);
  ASSERT_EQ(inline_dump.size(), 4u);
  auto a = threaded.begin();
  auto b = inline_dump.begin();
  for (; a != threaded.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_TRUE(a->second == b->second) << a->first << " differs";
    EXPECT_GT(a->second.size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothCollectors, DumpThreadE2E, ::testing::Values("qx_nf", "quorix_nf"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
